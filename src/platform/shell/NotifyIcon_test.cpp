/*
 * Tests the notification area from both sides: records go in through Shell_NotifyIconW, and what
 * comes out is read from win::test::NotifyIcons or from the messages the owner window receives.
 * Clicks and the taskbar restart are only posted, so a test pumps before it looks at g_got, which
 * TrayOwnerProc fills. The fixture resets the area, which is shared by the whole process, before
 * and after each test.
 */
#include "platform/shell/NotifyIcon.h"

#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr UINT kCallback = WM_USER + 500;
constexpr UINT kIconId = 135;

std::mutex g_lock;
std::vector<MSG> g_got;   // callback, "TaskbarCreated" and WM_COMMAND messages
HMENU g_trayMenu = nullptr;
UINT g_created = 0;

LRESULT TrayOwnerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    // Until SetUp registers the message, g_created is 0, which is also WM_NULL; the check keeps
    // that message from being recorded.
    if (m == kCallback || m == WM_COMMAND || (g_created && m == g_created)) {
        {
            // Released before the menu opens: TrackPopupMenuEx runs its own message loop, which
            // can enter this procedure again on the same thread.
            std::lock_guard<std::mutex> g(g_lock);
            g_got.push_back(MSG{w, m, wp, lp, 0, {}});
        }
        // As the tray icon does: the menu opens on the right button's release.
        if (m == kCallback && lp == WM_RBUTTONUP && g_trayMenu) {
            // A version 4 message has the icon id in lp's high word, so with the ids used here the
            // menu opens for older versions alone. Taking the foreground first and posting WM_NULL
            // afterwards is the usual Windows way to let a tray menu close when the user clicks
            // elsewhere.
            SetForegroundWindow(w);
            POINT pt;
            GetCursorPos(&pt);
            TrackPopupMenuEx(g_trayMenu, 0, pt.x, pt.y, w, nullptr);
            PostMessageW(w, WM_NULL, 0, 0);
        }
        return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
}

NOTIFYICONDATAW Record(HWND w, UINT id) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = w;
    d.uID = id;
    return d;
}

class NotifyArea : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        win::test::ResetNotifyIcons();
        // The same string gives the same number as in the code that posts the message, so
        // TrayOwnerProc can recognise it.
        g_created = RegisterWindowMessageW(u"TaskbarCreated");
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_got.clear();
        }
        RegisterTestClass(u"TrayOwner", TrayOwnerProc);
        m_owner = MakeOwner();
    }
    void TearDown() override {
        if (IsWindow(m_owner)) DestroyWindow(m_owner);
        g_trayMenu = nullptr;
        win::test::ResetNotifyIcons();
        HeadlessWindows::TearDown();
    }
    HWND MakeOwner() {
        return CreateWindowExW(0, u"TrayOwner", u"Tray owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, TestModule(),
                               nullptr);
    }
    // Adds an icon for m_owner and sets a nonzero version in a second call, since NIM_ADD does not
    // read uVersion. False when either call is refused.
    bool Add(UINT id, UINT version) {
        NOTIFYICONDATAW d = Record(m_owner, id);
        d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        d.uCallbackMessage = kCallback;
        d.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        std::memcpy(d.szTip, u"Kestrova Connect", sizeof(u"Kestrova Connect"));
        if (!Shell_NotifyIconW(NIM_ADD, &d)) return false;
        d.uVersion = version;
        return version == 0 || Shell_NotifyIconW(NIM_SETVERSION, &d);
    }
    std::vector<MSG> Got() {
        std::lock_guard<std::mutex> g(g_lock);
        return g_got;
    }

    HWND m_owner = nullptr;
};

// Each case departs from an acceptable call in one respect. Id 8 is unused, so a refusal there
// comes from the size or the window and not from the key.
TEST_F(NotifyArea, RefusesWhatDoesNotFitItsIcons) {
    ASSERT_TRUE(Add(kIconId, NOTIFYICON_VERSION));
    struct Case {
        const char* name;
        DWORD message;
        UINT id;
        std::function<void(NOTIFYICONDATAW&)> change;
    } cases[] = {
        {"a key added twice", NIM_ADD, kIconId, {}},
        {"changing an unknown icon", NIM_MODIFY, 7, {}},
        {"deleting an unknown icon", NIM_DELETE, 7, {}},
        {"focus to an unknown icon", NIM_SETFOCUS, 7, {}},
        {"version of an unknown icon", NIM_SETVERSION, 7, {}},
        {"a version above 4", NIM_SETVERSION, kIconId, [](NOTIFYICONDATAW& d) { d.uVersion = 5; }},
        {"a record too short", NIM_ADD, 8, [](NOTIFYICONDATAW& d) { d.cbSize = 88; }},
        {"a record too long", NIM_ADD, 8, [](NOTIFYICONDATAW& d) { d.cbSize = sizeof d + 4; }},
        {"a window that is none", NIM_ADD, 8, [](NOTIFYICONDATAW& d) { d.hWnd = reinterpret_cast<HWND>(0x7FFFFFF0); }},
        {"an unknown message", 9, kIconId, {}},
    };
    for (const Case& c : cases) {
        NOTIFYICONDATAW d = Record(m_owner, c.id);
        if (c.change) c.change(d);
        EXPECT_FALSE(Shell_NotifyIconW(c.message, &d)) << c.name;
    }
    ASSERT_EQ(win::test::NotifyIcons().size(), 1u);
    EXPECT_EQ(win::test::NotifyIcons()[0].version, NOTIFYICON_VERSION) << "a refused version changed nothing";

    // A scripted failure refuses the next add only; the same key then goes in.
    win::test::FailNotifyIconAdds(1);
    // Version 0 keeps Add to the single NIM_ADD call, which meets the scripted failure and uses it
    // up.
    EXPECT_FALSE(Add(9, 0));
    EXPECT_TRUE(Add(9, 0));
    NOTIFYICONDATAW d = Record(m_owner, 9);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &d));
}

// Changes a few fields at a time and reads them all back at the end, which shows that a modify
// leaves unflagged fields as they were.
TEST_F(NotifyArea, KeepsTipStateBalloonAndVersion) {
    ASSERT_TRUE(Add(kIconId, NOTIFYICON_VERSION_4));
    NOTIFYICONDATAW d = Record(m_owner, kIconId);
    d.uFlags = NIF_STATE | NIF_INFO;
    d.dwState = NIS_HIDDEN;
    d.dwStateMask = NIS_HIDDEN;
    std::memcpy(d.szInfo, u"Connected", sizeof(u"Connected"));
    std::memcpy(d.szInfoTitle, u"Kestrova", sizeof(u"Kestrova"));
    // Same storage as uVersion: NIM_MODIFY reads it as the timeout, and the version stays 4.
    d.uTimeout = 10000;
    d.dwInfoFlags = NIIF_WARNING | NIIF_NOSOUND;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &d));
    // A tip that fills its field without a terminator is read no further than the field.
    d.uFlags = NIF_TIP;
    for (WCHAR& c : d.szTip) c = u'x';
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &d));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_SETFOCUS, &d));

    auto icons = win::test::NotifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    const auto& f = icons[0];
    EXPECT_EQ(f.window, m_owner);
    EXPECT_EQ(f.id, kIconId);
    EXPECT_EQ(f.callbackMessage, kCallback);
    EXPECT_EQ(f.icon, LoadIconW(nullptr, IDI_APPLICATION));
    EXPECT_EQ(f.tip, std::u16string(128, u'x'));
    EXPECT_EQ(f.state, NIS_HIDDEN);
    EXPECT_EQ(f.balloonText, u"Connected");
    EXPECT_EQ(f.balloonTitle, u"Kestrova");
    EXPECT_EQ(f.balloonFlags, NIIF_WARNING | NIIF_NOSOUND);
    EXPECT_EQ(f.balloonTimeout, 10000u);
    EXPECT_EQ(f.version, NOTIFYICON_VERSION_4);
    EXPECT_TRUE(f.focused);
}

TEST_F(NotifyArea, ClicksArriveInTheFormOfTheIconsVersion) {
    // The cursor position is read when a click is posted, so the point expected below is 1050 *
    // 65536 + 1800 = 68814600.
    SetCursorPos(1800, 1050);
    struct Case {
        UINT version;
        std::function<bool(HWND, UINT)> click;
        std::vector<UINT> mouse;
    } cases[] = {
        {NOTIFYICON_VERSION, win::test::RightClickNotifyIcon, {WM_RBUTTONDOWN, WM_RBUTTONUP}},
        {NOTIFYICON_VERSION, win::test::DoubleClickNotifyIcon, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
        {0, win::test::ClickNotifyIcon, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {NOTIFYICON_VERSION_4, win::test::RightClickNotifyIcon, {WM_RBUTTONDOWN, WM_RBUTTONUP}},
    };
    UINT id = 200;
    for (const Case& c : cases) {
        // Icons of earlier cases stay in the area, so each case takes its own id, 201 to 204; a
        // repeated one would be refused.
        ++id;
        ASSERT_TRUE(Add(id, c.version));
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_got.clear();
        }
        ASSERT_TRUE(c.click(m_owner, id));
        // Pumping hands the posted clicks to TrayOwnerProc. g_trayMenu is null in this test, so
        // the right clicks open no menu.
        Pump();
        std::vector<MSG> got = Got();
        ASSERT_EQ(got.size(), c.mouse.size()) << c.version;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].message, kCallback);
            if (c.version >= NOTIFYICON_VERSION_4) {
                EXPECT_EQ(LOWORD(got[i].lParam), c.mouse[i]);
                EXPECT_EQ(HIWORD(got[i].lParam), id);
                EXPECT_EQ(got[i].wParam, MAKELONG(1800, 1050)) << "the point";
            } else {
                EXPECT_EQ(got[i].wParam, id);
                EXPECT_EQ(static_cast<UINT>(got[i].lParam), c.mouse[i]);
            }
        }
    }
    EXPECT_FALSE(win::test::ClickNotifyIcon(m_owner, 999));
}

TEST_F(NotifyArea, IconsLeaveWithTheirWindowAndTheTaskbar) {
    HWND other = MakeOwner();
    // Destroyed along with its parent below, so it is not among the windows told of the restart.
    HWND child = CreateWindowExW(0, u"TrayOwner", u"child", WS_CHILD, 0, 0, 5, 5, other, nullptr, TestModule(), nullptr);
    ASSERT_TRUE(Add(1, 0));
    NOTIFYICONDATAW d = Record(other, 2);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    DestroyWindow(other);
    auto icons = win::test::NotifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].window, m_owner);

    HWND second = MakeOwner();
    win::test::RestartTaskbar();
    // The list is emptied within the call, while the messages wait in the queue until Pump.
    EXPECT_TRUE(win::test::NotifyIcons().empty());
    Pump();
    std::vector<HWND> told;
    for (const MSG& m : Got())
        if (m.message == g_created) told.push_back(m.hwnd);
    EXPECT_EQ(told.size(), 2u);
    EXPECT_NE(std::find(told.begin(), told.end(), m_owner), told.end());
    EXPECT_NE(std::find(told.begin(), told.end(), second), told.end());
    (void)child;
    DestroyWindow(second);
}

// Follows a right click through to a chosen menu command, then another to a dismissal.
// TrackPopupMenuEx keeps the pumping thread busy until the menu closes, so a second thread plays
// the user each time.
TEST_F(NotifyArea, ARightClickOpensTheTrayMenu) {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 32771, u"&Open");
    AppendMenuW(menu, MF_STRING, 57665, u"E&xit");
    g_trayMenu = menu;
    ASSERT_TRUE(Add(kIconId, NOTIFYICON_VERSION));
    std::thread person([] {
        if (!win::test::WaitForMenu(20000)) return;
        EXPECT_TRUE(win::test::ChooseMenuItemByText({u"Exit"}));
    });
    ASSERT_TRUE(win::test::RightClickNotifyIcon(m_owner, kIconId));
    bool chosen = PumpUntil([&] {
        // The first recorded command decides: 57665 ends the wait, while another id keeps it going
        // until the timeout and fails the test.
        for (const MSG& m : Got())
            if (m.message == WM_COMMAND) return m.wParam == 57665;
        return false;
    }, 20000);
    person.join();
    EXPECT_TRUE(chosen);

    // Closing the menu with a key press alone, as the tray icon's dismissal does.
    std::thread dismisser([] {
        if (!win::test::WaitForMenu(20000)) return;
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = VK_ESCAPE;
        SendInput(1, &in, sizeof in);
    });
    ASSERT_TRUE(win::test::RightClickNotifyIcon(m_owner, kIconId));
    bool closed = PumpUntil([] { return win::test::WaitForMenu(0) == nullptr; }, 20000);
    dismisser.join();
    EXPECT_TRUE(closed);
    // Releases Escape, which was only pressed above, so that later input does not find it held
    // down.
    INPUT up{};
    up.type = INPUT_KEYBOARD;
    up.ki.wVk = VK_ESCAPE;
    up.ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(1, &up, sizeof up);
    Pump();
    // g_got is not cleared between the two halves, so the one command counted is the Exit of the
    // first.
    int commands = 0;
    for (const MSG& m : Got()) commands += m.message == WM_COMMAND;
    EXPECT_EQ(commands, 1) << "the dismissed menu gave no command";
    DestroyMenu(menu);
}

}  // namespace
}  // namespace kes::test
