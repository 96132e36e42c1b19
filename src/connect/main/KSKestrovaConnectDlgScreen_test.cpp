// The tray, the hover menu and the hot keys of the main dialog on an X screen (Xvfb): the icon
// docks in trayer, xdotool's clicks, pointer moves and key presses reach the dialog.
#include "connect/main/KSKestrovaConnectDlg_test.h"

#include "platform/shell/NotifyIcon.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/menus/MenuTest.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"

#include <atomic>
#include <memory>
#include <thread>
#include <sstream>
#include <string>

using namespace win;

namespace {

class MainDialogScreen : public kes::test::MainDialogTestOn<kes::test::ScreenWindows> {
protected:
    void TearDown() override {
        JoinPerson();
        MainDialogTestOn::TearDown();
        m_trayer.reset();
    }
    void StartTrayer() {
        m_trayer = std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{
            "/usr/bin/env", "DISPLAY=" + Server().Display(), "trayer", "--edge", "top", "--align", "right",
            "--widthtype", "pixel", "--width", "120", "--heighttype", "pixel", "--height", "24"});
        ASSERT_TRUE(m_trayer->Started());
    }
    std::uint32_t IconWindow() {
        auto screen = ui_detail::ScreenBackend();
        return screen ? screen->TrayIconWindow(m_dialog->GetSafeHwnd(), 135) : 0;
    }
    // On another thread, since the menu's loop runs on the test's: waits for the menu, sees it
    // on the screen and closes it.
    void CloseMenuWhenShown() {
        m_person = std::thread([this] {
            if (!test::WaitForMenu(20000)) return;
            m_menuOnScreen = Tool({"xdotool", "search", "--sync", "--onlyvisible", "--class", "^#32768$"}) == 0;
            m_menuClosed = test::DismissMenu();
        });
    }
    void JoinPerson() {
        if (m_person.joinable()) m_person.join();
    }
    std::thread m_person;
    std::atomic<bool> m_menuOnScreen{false};
    std::atomic<bool> m_menuClosed{false};
    std::unique_ptr<kes::test::PeerProcess> m_trayer;
};

TEST_F(MainDialogScreen, TheIconDocksAndItsClicksRunTheDefaultItemAndOpenTheMenu) {
    if (!kes::test::Xvfb::HasTool("trayer")) GTEST_SKIP() << "trayer is not installed";
    StartTrayer();
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    AddUser(u"alice", u"S1");
    AddUser(u"bob", u"S2");
    // A tray that comes up after the icon adds it again when it docks.
    ASSERT_TRUE(PumpUntilScreen([&] { return IconWindow() != 0; })) << m_trayer->Output();
    // A tray that came up after the icon was made docks a new window of it: asked each time.
    std::string icon;
    // The default item is Switch User, which two users turn into a warning. The icon is clicked
    // once trayer (top right, 24 pixels high) holds it.
    std::string geometry;
    ASSERT_TRUE(PumpUntilScreen([&] {
        geometry.clear();
        icon = std::to_string(IconWindow());
        if (Tool({"xdotool", "getwindowgeometry", "--shell", icon}, &geometry) != 0) return false;
        long x = -1, y = -1;
        std::istringstream in(geometry);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("X=", 0) == 0) x = std::stol(line.substr(2));
            if (line.rfind("Y=", 0) == 0) y = std::stol(line.substr(2));
        }
        return x > 100 && y >= 0 && y < 24;
    })) << geometry << m_trayer->Output();
    ASSERT_EQ(Tool({"xdotool", "mousemove", "--window", icon, "6", "6"}), 0);
    ASSERT_EQ(Tool({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"}), 0);
    EXPECT_TRUE(PumpUntilScreen(
        [] { return Count("Switch user menu item enabled, when there is more than 1 user session") == 1; }))
        << Log();
    // A right click opens the menu on the screen.
    CloseMenuWhenShown();
    ASSERT_EQ(Tool({"xdotool", "click", "3"}), 0);
    EXPECT_TRUE(PumpUntilScreen([&] { return m_menuClosed.load(); })) << Log();
    JoinPerson();
    EXPECT_TRUE(m_menuOnScreen.load());
    (void)dialog;
}

TEST_F(MainDialogScreen, ThePointerAtTheEdgeReachesTheHoverHook) {
    {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"HoverMenuEdge", u"left"));
        ASSERT_TRUE(key.WriteDWORD(u"HoverMenuDelay", 300));
    }
    MakeApp(u"-shell");
    MakeDialog();
    AddUser(u"alice", u"S1");
    CloseMenuWhenShown();
    ASSERT_EQ(Tool({"xdotool", "mousemove", "2", "500"}), 0);
    EXPECT_TRUE(PumpUntilScreen([&] { return m_menuClosed.load(); })) << Log();
    JoinPerson();
    EXPECT_EQ(Count("Show hover menu"), 1) << Log();
}

TEST_F(MainDialogScreen, AKeyPressReachesTheHotKeyHandler) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    CKSUserContext* alice = AddUser(u"alice", u"S1");
    alice->m_resources.AddTail(Resource(u"R1", u"Desk1", u"S1"));
    alice->m_resources.AddTail(Resource(u"R2", u"Desk2", u"S1"));
    // Ctrl+Shift+C is hot key 167: the Connect command asks which resources to start.
    ASSERT_EQ(Tool({"xdotool", "key", "ctrl+shift+c"}), 0);
    EXPECT_TRUE(PumpUntilScreen([&] { return m_dialogs->Calls("selectResource").size() == 1; })) << Log();
    (void)dialog;
}

}  // namespace
