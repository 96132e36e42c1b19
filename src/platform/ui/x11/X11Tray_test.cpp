// The notification area on an X screen with a system tray (trayer): an icon docks in the tray,
// a click on it reaches its owner as the callback message, and the owner's tray menu is chosen
// from by a click; a tray that comes up later is told to the owners as "TaskbarCreated".
#include "platform/gdi/Gdi.h"
#include "platform/shell/NotifyIcon.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace kes::test {
namespace {

using namespace win;

constexpr UINT kCallback = WM_APP + 7;
constexpr UINT kIconId = 5;

// What the icon's owner saw.
std::atomic<int> g_rightUps{0};
std::atomic<WPARAM> g_rightUpId{0};
std::atomic<int> g_command{0};
std::atomic<int> g_created{0};
std::atomic<bool> g_menuOnRightUp{false};
std::atomic<int> g_doubleClicks{0};
std::atomic<int> g_leftDowns{0};

bool AddIcon(HWND owner) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = owner;
    d.uID = kIconId;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kCallback;
    d.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    std::u16string tip = u"Kestrova";
    tip.copy(d.szTip, tip.size());
    return Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
}

LRESULT OwnerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    static const UINT created = RegisterWindowMessageW(u"TaskbarCreated");
    if (message == kCallback && lParam == WM_LBUTTONDBLCLK) ++g_doubleClicks;
    if (message == kCallback && lParam == WM_LBUTTONDOWN) ++g_leftDowns;
    if (message == kCallback && lParam == WM_RBUTTONUP) {
        g_rightUpId = wParam;
        ++g_rightUps;
        if (g_menuOnRightUp) {
            HMENU menu = CreatePopupMenu();
            AppendMenuW(menu, MF_STRING, 61, u"Open");
            AppendMenuW(menu, MF_STRING, 62, u"Quit");
            POINT at{};
            GetCursorPos(&at);
            SetForegroundWindow(hwnd);
            TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
            DestroyMenu(menu);
        }
        return 0;
    }
    if (message == WM_COMMAND) {
        g_command = LOWORD(wParam);
        return 0;
    }
    if (created && message == created) {
        ++g_created;
        AddIcon(hwnd);   // as every owner does after a restart of the shell
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class X11TrayTest : public ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        if (IsSkipped()) return;
        if (!Xvfb::HasTool("trayer")) GTEST_SKIP() << "trayer is not installed";
        m_x = xcb_connect(Server().Display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(m_x), 0);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data->root;
        g_rightUps = 0;
        g_doubleClicks = 0;
        g_leftDowns = 0;
        g_rightUpId = 0;
        g_command = 0;
        g_created = 0;
        g_menuOnRightUp = false;
        RegisterTestClass(u"KesTrayOwner", OwnerProc);
        m_owner = CreateWindowExW(0, u"KesTrayOwner", u"Kestrova tray owner", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  nullptr, nullptr, TestModule(), nullptr);
        ASSERT_NE(m_owner, nullptr);
    }
    void TearDown() override {
        if (m_owner) DestroyWindow(m_owner);
        win::test::ResetNotifyIcons();
        m_trayer.reset();
        if (m_x) xcb_disconnect(m_x);
        ScreenWindows::TearDown();
    }

    void StartTrayer() {
        m_trayer = std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/env", "DISPLAY=" + Server().Display(), "trayer", "--edge", "top", "--align", "right",
            "--widthtype", "pixel", "--width", "120", "--heighttype", "pixel", "--height", "24"});
        ASSERT_TRUE(m_trayer->Started());
    }

    xcb_window_t IconWindow() const {
        auto screen = ui_detail::ScreenBackend();
        return screen ? screen->TrayIconWindow(m_owner, kIconId) : 0;
    }

    // The process owning the top-level window that holds `w` (0 when it sits on the root).
    std::uint32_t HolderPid(xcb_window_t w) {
        xcb_window_t top = 0;
        while (w) {
            auto* r = xcb_query_tree_reply(m_x, xcb_query_tree(m_x, w), nullptr);
            if (!r) return 0;
            const xcb_window_t parent = r->parent;
            std::free(r);
            if (parent == m_root) break;
            top = w = parent;
        }
        if (!top) return 0;
        // The window manager's frame is not in the way here: there is none.
        xcb_atom_t pidAtom = 0;
        if (auto* a = xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, 11, "_NET_WM_PID"), nullptr)) {
            pidAtom = a->atom;
            std::free(a);
        }
        std::uint32_t pid = 0;
        auto* p = xcb_get_property_reply(m_x, xcb_get_property(m_x, 0, top, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (p && xcb_get_property_value_length(p) == 4) pid = *static_cast<std::uint32_t*>(xcb_get_property_value(p));
        std::free(p);
        return pid;
    }

    bool Viewable(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(m_x, xcb_get_window_attributes(m_x, w), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return viewable;
    }

    bool DockedInTrayer() {
        const xcb_window_t w = IconWindow();
        return w && Viewable(w) && HolderPid(w) == static_cast<std::uint32_t>(m_trayer->Pid());
    }

    xcb_connection_t* m_x = nullptr;
    xcb_window_t m_root = 0;
    HWND m_owner = nullptr;
    std::unique_ptr<PeerProcess> m_trayer;
};

TEST_F(X11TrayTest, AnIconDocksInTheTrayAndARightClickGivesTheCallbackThenTheMenuChoiceByClick) {
    StartTrayer();
    // The tray owns its selection before the icon asks to dock.
    xcb_atom_t selection = 0;
    if (auto* a = xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, 19, "_NET_SYSTEM_TRAY_S0"), nullptr)) {
        selection = a->atom;
        std::free(a);
    }
    ASSERT_TRUE(PumpUntilScreen([&] {
        auto* r = xcb_get_selection_owner_reply(m_x, xcb_get_selection_owner(m_x, selection), nullptr);
        const bool owned = r && r->owner != XCB_NONE;
        std::free(r);
        return owned;
    })) << m_trayer->Output();
    ASSERT_TRUE(AddIcon(m_owner));
    ASSERT_TRUE(PumpUntilScreen([&] { return DockedInTrayer(); })) << m_trayer->Output();
    // The middle of the icon on the screen.
    const xcb_window_t iconId = IconWindow();
    auto* where = xcb_translate_coordinates_reply(m_x, xcb_translate_coordinates(m_x, iconId, m_root, 0, 0), nullptr);
    auto* size = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, iconId), nullptr);
    ASSERT_TRUE(where && size);
    const std::string atX = std::to_string(where->dst_x + size->width / 2), atY = std::to_string(where->dst_y + size->height / 2);
    EXPECT_GE(size->width, 16);   // a picture, not a pixel
    std::free(where);
    std::free(size);

    // A right click: the callback in the form of the icon's version (id, mouse message).
    ASSERT_EQ(Tool({"xdotool", "mousemove", atX, atY, "click", "3"}), 0);
    ASSERT_TRUE(PumpUntilScreen([] { return g_rightUps == 1; }));
    EXPECT_EQ(g_rightUpId.load(), kIconId);

    // Two left clicks in quick succession: the dock has no double click, the icon makes one.
    ASSERT_EQ(Tool({"xdotool", "mousemove", atX, atY, "click", "--repeat", "2", "--delay", "60", "1"}), 0);
    ASSERT_TRUE(PumpUntilScreen([] { return g_doubleClicks == 1; }));
    EXPECT_EQ(g_leftDowns.load(), 1);

    // Again, now the owner opens its tray menu; its second item is clicked.
    g_menuOnRightUp = true;
    std::thread driver([&] {
        std::string geometry;
        Tool({"xdotool", "search", "--sync", "--onlyvisible", "--class", "^#32768$", "getwindowgeometry", "--shell"},
             &geometry);
        std::istringstream in(geometry);
        std::string line;
        long x = 0, y = 0, w = 0, h = 0;
        while (std::getline(in, line)) {
            if (line.rfind("X=", 0) == 0) x = std::stol(line.substr(2));
            if (line.rfind("Y=", 0) == 0) y = std::stol(line.substr(2));
            if (line.rfind("WIDTH=", 0) == 0) w = std::stol(line.substr(6));
            if (line.rfind("HEIGHT=", 0) == 0) h = std::stol(line.substr(7));
        }
        // Two items of one height: the lower quarter is the second's.
        Tool({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h * 3 / 4), "click", "1"});
    });
    ASSERT_EQ(Tool({"xdotool", "mousemove", atX, atY, "click", "3"}), 0);
    EXPECT_TRUE(PumpUntilScreen([] { return g_command != 0; }));
    driver.join();
    EXPECT_EQ(g_command.load(), 62);
    EXPECT_EQ(g_rightUps.load(), 2);
}

TEST_F(X11TrayTest, WithoutATrayIconsAreRecordedAndATrayComingUpHasThemAddedAgain) {
    ASSERT_TRUE(AddIcon(m_owner));
    ASSERT_EQ(win::test::NotifyIcons().size(), 1u);
    ASSERT_NE(IconWindow(), 0u);
    EXPECT_EQ(HolderPid(IconWindow()), 0u);   // on the root, never mapped
    EXPECT_FALSE(Viewable(IconWindow()));

    StartTrayer();
    ASSERT_TRUE(PumpUntilScreen([&] { return g_created == 1 && DockedInTrayer(); })) << m_trayer->Output();
    ASSERT_EQ(win::test::NotifyIcons().size(), 1u);
    EXPECT_EQ(win::test::NotifyIcons()[0].callbackMessage, kCallback);
}

}  // namespace
}  // namespace kes::test
