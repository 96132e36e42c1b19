/*
 * Checks monitor lookups, system metrics and system parameters in a headless session. One test
 * takes the default screen as it is, the next sets two monitors with a gap between them, and the
 * last covers a system parameter and refused calls. The same layout is read through several calls,
 * so that metrics, work areas, monitor info and display devices have to agree.
 */
#include "platform/ui/window/Monitor.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/sysinfo/Display.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace win;

class MonitorTest : public kes::test::HeadlessWindows {
protected:
    // The base fixture is set up before the window class is registered. A failed ASSERT here keeps
    // gtest from running the test body.
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_NE(RegisterTestClass(u"KesMonitor", DefWindowProcW), 0);
    }
};

bool Same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Asks for the larger structure to get the device name too. It uses EXPECT because gtest's ASSERT
// macros need a function that returns void.
MONITORINFOEXW InfoOf(HMONITOR m) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    EXPECT_TRUE(GetMonitorInfoW(m, &info));
    return info;
}

TEST_F(MonitorTest, TheDefaultScreenIsOneFullHdMonitorWithATaskbar) {
    struct Metric {
        int index;
        int value;
    };
    // The maximized sizes follow from the others: frame 4 plus padded border 4 is 8 on each side,
    // so 1920 + 16 = 1936 and the work area's 1040 + 16 = 1056. Index 999 is no known metric and
    // gives 0.
    for (auto m : {Metric{SM_CXSCREEN, 1920}, Metric{SM_CYSCREEN, 1080}, Metric{SM_XVIRTUALSCREEN, 0},
                   Metric{SM_CXVIRTUALSCREEN, 1920}, Metric{SM_CYVIRTUALSCREEN, 1080}, Metric{SM_CMONITORS, 1},
                   Metric{SM_CYCAPTION, 23}, Metric{SM_CXFRAME, 4}, Metric{SM_CXPADDEDBORDER, 4},
                   Metric{SM_CXSMICON, 16}, Metric{SM_CXMENUCHECK, 15}, Metric{SM_CXVSCROLL, 17},
                   Metric{SM_CXMAXIMIZED, 1936}, Metric{SM_CYMAXIMIZED, 1056}, Metric{SM_CXDOUBLECLK, 4}, Metric{999, 0}})
        EXPECT_EQ(GetSystemMetrics(m.index), m.value) << "metric " << m.index;
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_TRUE(Same(work, RECT{0, 0, 1920, 1040}));
    // A point far off the screen still finds the sole monitor, so the test needs no fixed handle
    // value.
    HMONITOR only = MonitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONEAREST);
    auto info = InfoOf(only);
    EXPECT_TRUE(Same(info.rcMonitor, RECT{0, 0, 1920, 1080}));
    EXPECT_TRUE(Same(info.rcWork, work));
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
    EXPECT_EQ(std::u16string(info.szDevice), u"\\\\.\\DISPLAY1");

    // A maximized window fills the work area, its side frames just off it.
    HWND h = CreateWindowExW(0, u"KesMonitor", u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                             TestModule(), nullptr);
    ASSERT_NE(h, nullptr);
    ShowWindow(h, SW_SHOWMAXIMIZED);
    RECT r;
    GetWindowRect(h, &r);
    // Each edge lies 8 pixels outside the work area 0,0,1920,1040, which gives the 1936 by 1056 of
    // the maximized metrics above.
    EXPECT_TRUE(Same(r, RECT{-8, -8, 1928, 1048}));
    EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(MonitorTest, MonitorsComeFromTheDisplaySettingAndAnswerPointsRectsAndWindows) {
    // A primary 1920x1080 and a 1280x1024 to its right, 200 pixels apart, its taskbar on the left.
    ASSERT_TRUE(test::SetMonitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true},
                                   {{2120, 0, 3400, 1024}, {2180, 0, 3400, 1024}, false}}));
    // The list keeps the order given to SetMonitors, so all[0] is the primary and all[1] the one
    // to its right.
    auto all = ui_detail::Monitors();
    ASSERT_EQ(all.size(), 2u);
    HMONITOR primary = all[0].handle, right = all[1].handle;
    struct Case {
        POINT p;
        DWORD flags;
        HMONITOR want;
    };
    // The distances behind the nearest cases: x = 2100 is 181 from the primary's last pixel and 20
    // from the second monitor. For 3000,2000 the second is 977 away straight up, while the primary
    // is 1081 across and 921 up.
    const Case cases[] = {
        {{100, 100}, MONITOR_DEFAULTTONULL, primary},
        {{2500, 500}, MONITOR_DEFAULTTONULL, right},
        {{1919, 1079}, MONITOR_DEFAULTTONULL, primary},
        {{2000, 500}, MONITOR_DEFAULTTONEAREST, primary},    // between them, nearer the primary
        {{2100, 500}, MONITOR_DEFAULTTONEAREST, right},      // between them, nearer the second
        {{2100, 500}, MONITOR_DEFAULTTONULL, nullptr},
        {{2100, 500}, MONITOR_DEFAULTTOPRIMARY, primary},
        {{3000, 2000}, MONITOR_DEFAULTTONEAREST, right},     // off both, below the second
        {{-50, -50}, MONITOR_DEFAULTTONEAREST, primary},     // off both, up and left
        {{3000, 2000}, MONITOR_DEFAULTTONULL, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MonitorFromPoint(c.p, c.flags), c.want) << c.p.x << "," << c.p.y << " flags " << c.flags;

    // Its left edge is on the primary, so the larger overlap has to decide, not the corner.
    RECT mostlyRight{1800, 0, 2400, 100};   // 120 wide on the primary, 280 on the second
    EXPECT_EQ(MonitorFromRect(&mostlyRight, MONITOR_DEFAULTTONULL), right);
    // Wholly in the gap, 31 from the primary and 121 from the second monitor.
    RECT between{1950, 0, 2000, 100};
    EXPECT_EQ(MonitorFromRect(&between, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(MonitorFromRect(&between, MONITOR_DEFAULTTONEAREST), primary);

    // The virtual screen runs from 0 to 3400 with the gap included, and takes its height from the
    // taller monitor. SM_CXSCREEN stays the primary's width.
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3400);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1080);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    auto info = InfoOf(right);
    EXPECT_TRUE(Same(info.rcWork, RECT{2180, 0, 3400, 1024}));
    EXPECT_EQ(info.dwFlags, 0u);
    EXPECT_EQ(std::u16string(info.szDevice), u"\\\\.\\DISPLAY2");
    MONITORINFO bad{};
    // 7 is neither accepted size, so the call fails though the handle is good; the next one has a
    // good size and an unknown handle.
    bad.cbSize = 7;
    EXPECT_FALSE(GetMonitorInfoW(primary, &bad));
    MONITORINFO none{};
    none.cbSize = sizeof none;
    EXPECT_FALSE(GetMonitorInfoW(reinterpret_cast<HMONITOR>(0x77), &none));

    // The display devices name the same monitors, with their positions.
    DISPLAY_DEVICEW dev{};
    dev.cb = sizeof dev;
    ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 1, &dev, 0));
    EXPECT_EQ(std::u16string(dev.DeviceName), u"\\\\.\\DISPLAY2");
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    ASSERT_TRUE(EnumDisplaySettingsW(dev.DeviceName, ENUM_CURRENT_SETTINGS, &mode));
    EXPECT_EQ(mode.display.dmPosition.x, 2120);
    EXPECT_EQ(mode.dmPelsWidth, 1280u);

    struct Seen {
        std::vector<std::pair<HMONITOR, RECT>> list;
    } seen;
    // The clip covers the primary's last 20 pixels, the gap and the first 80 of the second
    // monitor, so two cut rectangles are expected.
    RECT clip{1900, 0, 2200, 10};
    // A lambda passed as a plain function pointer can't capture, so the list travels through the
    // LPARAM.
    EXPECT_TRUE(EnumDisplayMonitors(nullptr, &clip, [](HMONITOR m, HDC, RECT* r, LPARAM data) -> BOOL {
        reinterpret_cast<Seen*>(data)->list.emplace_back(m, *r);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&seen)));
    ASSERT_EQ(seen.list.size(), 2u);
    EXPECT_TRUE(Same(seen.list[0].second, RECT{1900, 0, 1920, 10}));
    EXPECT_TRUE(Same(seen.list[1].second, RECT{2120, 0, 2200, 10}));

    // The window spans 2000 to 2400: nothing on the primary, 280 pixels on the second. Once it is
    // destroyed, the same query gives null.
    HWND h = CreateWindowExW(0, u"KesMonitor", u"", WS_POPUP, 2000, 100, 400, 100, nullptr, nullptr, TestModule(), nullptr);
    EXPECT_EQ(MonitorFromWindow(h, MONITOR_DEFAULTTONULL), right);
    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_EQ(MonitorFromWindow(h, MONITOR_DEFAULTTONULL), nullptr);
}

TEST_F(MonitorTest, TheForegroundLockTimeOutIsKeptForTheUser) {
    // Starts at 1, as `seen` does below, so that neither expected value can be a leftover.
    DWORD value = 1;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &value, 0));
    EXPECT_EQ(value, 200000u);
    // This parameter's new value travels in the pointer argument itself, so nullptr sets 0.
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, SPIF_SENDCHANGE | SPIF_UPDATEINIFILE));
    DWORD seen = 1;
    // Another thread of the user reads the same value.
    std::thread([&] { SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &seen, 0); }).join();
    EXPECT_EQ(seen, 0u);
    // A null output pointer is refused with an error code, and so is an unknown action below with
    // a plain failure.
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETWORKAREA, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SystemParametersInfoW(0x7777, 0, &value, 0));
}

}  // namespace
