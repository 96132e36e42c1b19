// The notifier on an X screen: where its bitmap has the transparent colour the screen below shows
// and takes the clicks; a click on the picture reaches its parent as KS_NOTIFIER_CLICKED.
#include "shared/gui/KSTaskbarNotifier.h"

#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/ScreenWindows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// The test passes the same three components to SetBackgroundBitmap, which must match the pixels
// exactly.
constexpr COLORREF kMagenta = RGB(255, 0, 255);   // the transparent colour
constexpr COLORREF kBlue = RGB(20, 40, 200);
constexpr COLORREF kGreen = RGB(0, 160, 0);

// Appends the lowest bytes first, as BMP headers store numbers: 54 in four bytes becomes 54, 0, 0,
// 0.
void Put(std::vector<BYTE>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// A 200 by 100 24-bit BMP: its left half magenta, the rest blue.
std::vector<BYTE> HalfTransparentBmp() {
    constexpr int width = 200, height = 100;
    constexpr std::uint32_t stride = width * 3;   // already a multiple of 4
    std::vector<BYTE> out{'B', 'M'};
    // 54 is the 14 bytes of the file header and the 40 of the info header. With 600 bytes for each
    // of 100 rows the file comes to 60054 bytes.
    Put(out, 54 + stride * height, 4);
    Put(out, 0, 4);
    Put(out, 54, 4);
    for (std::uint32_t v : {40u, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}) Put(out, v, 4);
    Put(out, 1, 2);
    Put(out, 24, 2);
    for (std::uint32_t v : {0u, stride * height, 0u, 0u, 0u, 0u}) Put(out, v, 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const COLORREF c = x < 100 ? kMagenta : kBlue;
            // BMP pixels are stored blue first. The rows are all alike, so their bottom-up order
            // in the file makes no difference here.
            out.push_back(GetBValue(c));
            out.push_back(GetGValue(c));
            out.push_back(GetRValue(c));
        }
    return out;
}

std::atomic<int> g_notified{0};
std::atomic<int> g_belowClicks{0};

LRESULT ParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == KS_NOTIFIER_CLICKED) {
        ++g_notified;
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Counts the button going down, while the notifier answers to the button going up; a single click
// gives each side one event to count.
LRESULT BelowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN) ++g_belowClicks;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class KSTaskbarNotifierScreenTest : public kes::test::ScreenWindows {
protected:
    // Reads from the screen and not from a window, so the result is what a user would see there,
    // whichever window drew it.
    static COLORREF ScreenPixel(int x, int y) {
        HDC screen = GetDC(nullptr);
        const COLORREF c = GetPixel(screen, x, y);
        ReleaseDC(nullptr, screen);
        return c;
    }
    // Clicks at the screen point; true once the count moved.
    bool ClickUntil(POINT at, const std::atomic<int>& count) {
        const int before = count.load();
        // The tool runs on a second thread so that this one can go on pumping the messages the
        // click produces.
        std::thread driver([&] {
            Tool({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"});
        });
        const bool heard = PumpUntilScreen([&] { return count.load() != before; });
        // The thread uses the point by reference, so it must end before this function returns.
        driver.join();
        return heard;
    }
};

TEST_F(KSTaskbarNotifierScreenTest, TheTransparentColourLetsClicksThroughAndThePictureNotifiesTheParent) {
    g_notified = 0;
    g_belowClicks = 0;
    ASSERT_NE(RegisterTestClass(u"KesNotifierParent", &ParentProc), 0);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = BelowProc;
    wc.hInstance = TestModule();
    wc.lpszClassName = u"KesNotifierBelow";
    wc.hbrBackground = CreateSolidBrush(kGreen);
    ASSERT_NE(RegisterClassExW(&wc), 0);
    mfc::CWnd parent;
    ASSERT_TRUE(parent.Attach(CreateWindowExW(0, u"KesNotifierParent", u"Kestrova parent", WS_POPUP, 0, 0, 100, 100,
                                              nullptr, nullptr, TestModule(), nullptr)));
    // A window over the screen's bottom right corner, where the notifier slides out.
    HWND below = CreateWindowExW(0, u"KesNotifierBelow", u"Kestrova below", WS_POPUP | WS_VISIBLE, 900, 700, 380, 324,
                                 nullptr, nullptr, TestModule(), nullptr);
    // The window covers 900,700 to 1280,1024, which holds the whole place of the shown notifier.
    // Its green therefore shows wherever the notifier is cut out.
    ASSERT_NE(below, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova below"));

    CKSTaskbarNotifier notifier;
    ASSERT_TRUE(notifier.Create(&parent));
    const std::vector<BYTE> bmp = HalfTransparentBmp();
    std::ofstream(ToLinuxPath(u"C:\\notifier.bmp"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    ASSERT_EQ(notifier.SetBackgroundBitmap(u"C:\\notifier.bmp", 255, 0, 255), 1);
    // 200 ms over 50 steps makes a tick every 4 ms. The stay of 600000 ms keeps the slide back
    // from starting while the test looks and clicks.
    notifier.Popup(u"", 200, 600000, 200);

    // Shown in full at the bottom right of Xvfb's 1280x1024 screen.
    const RECT shown{1080, 924, 1280, 1024};
    // Real timers drive the slide here, so the test pumps until the window has its full size and
    // final place.
    ASSERT_TRUE(PumpUntilScreen([&] {
        RECT r{};
        GetWindowRect(notifier.GetSafeHwnd(), &r);
        return r.left == shown.left && r.top == shown.top && r.right == shown.right && r.bottom == shown.bottom;
    }));
    // The points are 1130,974 in the magenta half, which ends at x = 1180, and 1230,974 in the
    // blue half.
    const POINT transparent{shown.left + 50, shown.top + 50}, opaque{shown.left + 150, shown.top + 50};
    COLORREF seen = CLR_INVALID;
    EXPECT_TRUE(PumpUntilScreen([&] { return (seen = ScreenPixel(opaque.x, opaque.y)) == kBlue; })) << std::hex << seen;
    EXPECT_TRUE(PumpUntilScreen([&] { return (seen = ScreenPixel(transparent.x, transparent.y)) == kGreen; }))
        << std::hex << seen;

    EXPECT_TRUE(ClickUntil(transparent, g_belowClicks)) << "the window below got no click";
    // Checked before the second click, since afterwards a wrong notification from the first could
    // no longer be told apart.
    EXPECT_EQ(g_notified.load(), 0);
    EXPECT_TRUE(ClickUntil(opaque, g_notified)) << "no notification reached the parent";
    EXPECT_EQ(g_notified.load(), 1);
    EXPECT_EQ(g_belowClicks.load(), 1);

    // The notifier goes before the parent window that owns it.
    notifier.DestroyWindow();
    DestroyWindow(below);
    parent.DestroyWindow();
}

}  // namespace
