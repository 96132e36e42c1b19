// The client end to end on a screen (Xvfb): a user logged in at the test broker connects a
// TigerVNC desktop from the tray menu, the connection thread runs TigerVNC's vncviewer against
// Xvnc, and the menu's Disconnect, answered Yes, stops it and tells the broker the connection
// closed.
#include "connect/main/KSKestrovaConnectDlg_test.h"

#include "connect/app/KSThreadContext.h"
#include "connect/dialogs/KSStandInDialogs.h"
#include "connect/launch/IKSRemoteViewer.h"
#include "platform/file/Path.h"
#include "platform/shell/NotifyIcon.h"
#include "platform/text/Text.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/ModalTest.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/ModalResponder.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"
#include "support/XvncServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace win;

namespace {

// Drives the client's main dialog from two threads. The test's thread pumps the dialog's messages,
// and m_person plays the user who picks from the tray menu. The broker is a stub that keeps the
// requests it gets, so a test acts on the screen and then checks what reached the broker.
class EndToEnd : public kes::test::MainDialogTestOn<kes::test::ScreenWindows> {
protected:
    // The order matters. The person's thread writes to members of the fixture, so it is joined
    // first; the task queue stops before the user contexts go; the stub stops last, so it still
    // answers while the base class tears down. The null checks cover a test that was skipped
    // before it made the app or the dialog.
    void TearDown() override {
        if (m_person.joinable()) m_person.join();
        if (m_app) m_app->m_taskQueue.Stop();
        if (m_dialog) m_dialog->m_userContexts.RemoveAll();
        m_boxes.reset();
        MainDialogTestOn::TearDown();
        m_stub.Stop();
    }
    // Opens the tray menu and chooses the item by its texts on a thread of the person's, since
    // the menu's loop runs on the test's.
    bool ChooseFromTray(std::vector<std::u16string> path) {
        // Assigning to a std::thread that is still joinable ends the process, and m_shownMenu has
        // no lock, so an earlier person must be done before either is touched.
        if (m_person.joinable()) m_person.join();
        m_chose = false;
        m_shownMenu.clear();
        m_person = std::thread([this, path] {
            // When no menu appears within 20 seconds, m_shownMenu stays empty and the failure
            // message lists no items.
            if (!test::WaitForMenu(20000)) return;
            m_chose = test::ChooseMenuItemByText(path);
            if (m_chose) return;
            // What was there instead, for the failure's message; the menu is closed.
            if (const auto open = test::ReadOpenMenu())
                for (const auto& item : open->items) m_shownMenu += Utf16ToUtf8(item.text) + "; ";
            // Without a choice the menu's loop would keep hold of the test's thread.
            test::DismissMenu();
        });
        // A failed click returns with the person's thread still waiting for a menu; the next call
        // or TearDown joins it.
        if (!test::RightClickNotifyIcon(m_dialog->GetSafeHwnd(), 135)) return false;
        // The result of the wait is not needed: after a timeout the join still brings the thread
        // to its end, and m_chose then decides.
        PumpUntilScreen([&] { return m_chose.load(); });
        m_person.join();
        EXPECT_TRUE(m_chose.load()) << "the menu held: " << m_shownMenu;
        return m_chose.load();
    }
    // Returns a copy of what has arrived so far, so a wait has to call it again on each try.
    std::vector<kes::test::Json> Requests(const std::string& method) const {
        std::vector<kes::test::Json> out;
        for (const auto& request : m_stub.Requests())
            if (request["method"].Str() == method) out.push_back(request);
        return out;
    }
    // The list is searched under its own lock, and the shared pointer keeps the context alive
    // after the lock is released. Null means that the list holds no such session and resource.
    std::shared_ptr<CKSThreadContext> Connection(const WCHAR* session, const WCHAR* resource) {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        return m_dialog->m_threadContexts.Find(session, resource);
    }
    std::vector<std::string> Boxes() {
        std::lock_guard<std::mutex> hold(m_boxLock);
        return m_boxTexts;
    }

    kes::test::BrokerStub m_stub;
    std::thread m_person;
    std::atomic<bool> m_chose{false};
    std::string m_shownMenu;   // the person's, read after the join
    // Members are destroyed in reverse order, so the lock and the texts below would go before this
    // responder, whose callback uses both. TearDown therefore resets it early.
    std::unique_ptr<kes::test::ModalResponder> m_boxes;
    std::mutex m_boxLock;
    std::vector<std::string> m_boxTexts;
};

TEST_F(EndToEnd, ALoggedInUserConnectsATigerVncDesktopFromTheTrayAndDisconnectsIt) {
    if (!kes::test::InstallTigerVncViewer()) GTEST_SKIP() << "tigervnc-viewer is not installed";
    const std::string folder = ToLinuxPath(u"C:\\xvnc");
    const std::string address = kes::test::PrivateLoopback(131);
    kes::test::XvncServer server(address, folder);
    if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
    // The viewer inherits this, so its window opens on the fixture's screen, where xdotool looks
    // for it.
    kes::test::ScopedEnv display("DISPLAY", Server().Display().c_str());
    std::filesystem::create_directories(folder + "/home");
    kes::test::ScopedEnv home("HOME", (folder + "/home").c_str());
    // The login leaves the choice of the desktop to the user.
    ASSERT_TRUE(CKSRegistry(kClientKey, HKEY_CURRENT_USER, true).WriteBool(u"LoginConnect", false));

    // JSON escapes for the line ends.
    const std::string file = "TigerVNC Configuration file Version 1.0\\nServerName=" + address + "::" +
                             std::to_string(server.Port()) + "\\nSecurityTypes=X509None\\nX509CA=" +
                             server.AuthorityPath() + "\\n";
    kes::test::BrokerStubOptions options;
    // The raw string is closed twice to splice in the configuration and the address. In ServerName
    // the double colon marks a TCP port: "::5901" is port 5901, while ":1" would be display 1.
    // S-31, 18 and Lab come back below as the session, the resource and the menu text.
    options.scenario = R"({"methods": {"Quillane.get_policy": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12"}}],
        "Quillane.login": [{"result": {"ERROR": 0, "SESSION_ID": "S-31", "USER_ID": "u31"}}],
        "Quillane.connection_list": [{"result": {"ERROR": 0, "CONNECTION_LIST": [{"RESOURCE_ID": "18",
            "DISPLAY_NAME": "Lab", "TYPE": 0, "OS": "UBUNTU"}]}}],
        "Quillane.connection_start": [{"result": {"ERROR": 0, "STATUS": "DONE"}}],
        "Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "TIGER_VNC",
            "CONFIG_FILE": {"$base64_text": ")" + file + R"("}, "HOST_IP": ")" + address + R"("}}],
        "Quillane.logout": [{"result": {"ERROR": 0}}]}})";
    std::string error;
    ASSERT_TRUE(m_stub.Start(options, &error)) << error;
    kes::test::InstallStubSecrets(m_stub);
    MakeApp(u"-np");
    kes::test::AimAtStub(m_app->m_communicator, m_stub);
    m_app->m_taskQueue.Start();
    // The policy is checked right after this call with no pumping between, so the stub must
    // already be running and the communicator aimed at it.
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    ASSERT_TRUE(dialog.m_generalPolicy.m_valid) << Log();

    // Logged in at the broker with the password, silently, by the login job.
    {
        CKSStandInDialogs standIn(m_app->m_communicator);
        IKSClientDialogs* previous = KSSetClientDialogs(&standIn);
        dialog.m_generalPolicy.m_flags = 0;  // the password prompt
        dialog.m_silentReloginMode = 2;
        dialog.Login(new CKSUserContext(u"bob", u"CORP", u"Secret-1"));  // the job takes the reference
        const bool loggedIn = PumpUntilScreen([&] {
            // FindBySession hands out a reference, which is released on the same try once the
            // state has been read.
            CKSUserContext* user = dialog.m_userContexts.FindBySession(u"S-31");
            if (!user) return false;
            const bool done = user->GetLoginState() == CKSUserContext::LOGIN_DONE;
            user->Release();
            return done && Count("LoginInternal: exit") == 1;
        });
        // Restored before the assertion, since a failed one leaves the block and destroys standIn
        // while it would still be installed.
        KSSetClientDialogs(previous);
        ASSERT_TRUE(loggedIn) << Log();
    }
    ASSERT_EQ(Requests("Quillane.login").size(), 1u);
    EXPECT_TRUE(Requests("Quillane.connection_start").empty()) << "nothing connects before the user asks";

    // The tray menu's Connect of the offered desktop runs the connection thread.
    ASSERT_TRUE(ChooseFromTray({u"Lab", u"Connect"})) << Log();
    std::shared_ptr<CKSThreadContext> context;
    ASSERT_TRUE(PumpUntilScreen([&] { return (context = Connection(u"S-31", u"18")) != nullptr; })) << Log();
    EXPECT_TRUE(server.WaitForLog({"Connections: accepted: 127.0.0.1::"}, 20000)) << server.Log();
    std::string window;
    ASSERT_TRUE(PumpUntilScreen([&] {
        // Cleared on each try, so that output from an earlier search cannot satisfy this one.
        window.clear();
        return Tool({"xdotool", "search", "--name", "^Kestrova test - TigerVNC$"}, &window) == 0 && !window.empty();
    }))
        << server.Log() << Log();
    // Keeps the first window id: "4194310\n" becomes "4194310". With no line end, find gives npos
    // and the whole text stays.
    window = window.substr(0, window.find('\n'));
    std::shared_ptr<IKSRemoteViewer> viewer;
    ASSERT_TRUE(PumpUntilScreen([&] {
        // The connection thread works on the same context, so its state and viewer are read
        // together under the list's lock.
        CKSAutoLock hold(dialog.m_threadContexts.GetLock());
        viewer = context->m_viewer;
        return context->m_state == CKSThreadContext::STATE_RUNNING && viewer && viewer->GetProcessId() != 0;
    }));
    std::string pid;
    ASSERT_EQ(Tool({"xdotool", "getwindowpid", window}, &pid), 0);
    // Ties the window on the screen to the process the client holds as its viewer. stoul stops at
    // the line end after the number.
    EXPECT_EQ(std::stoul(pid), viewer->GetProcessId());
    const auto start = Requests("Quillane.connection_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(kes::test::RequestMember(start[0], "SESSION_ID")["value"].Str(), "S-31");
    EXPECT_EQ(kes::test::RequestMember(start[0], "RESOURCE_ID")["value"].Str(), "18");

    // Disconnect, answered Yes, once the connection waits for the viewer's end, stops the
    // viewer; the broker hears that the connection closed.
    ASSERT_TRUE(PumpUntilScreen([&] { return Count("Wait for resource(18: Lab) to end") == 1; })) << Log();
    // Installed only now, so the texts hold just the boxes shown from the disconnect on.
    m_boxes = std::make_unique<kes::test::ModalResponder>([this](const win::test::ModalFacts& facts) {
        {
            std::lock_guard<std::mutex> hold(m_boxLock);
            m_boxTexts.push_back(Utf16ToUtf8(facts.text));
        }
        // Pressed after the inner block has released the lock, so Boxes() is not held up by what
        // the button sets off.
        win::test::PressButton(facts.hwnd, IDYES);
    });
    // The item's text now carries the connection's state, so the path differs from the one used to
    // connect.
    ASSERT_TRUE(ChooseFromTray({u"Lab (Connected)", u"Disconnect"})) << Log();
    ASSERT_TRUE(PumpUntilScreen([&] { return Count("Connection to resource(18: Lab) ended") == 1; }, 30000)) << Log();
    // Comparing the whole list also fails on a second box or a repeated question.
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Do you wish to disconnect from 'Lab'?"});
    EXPECT_EQ(Count("User manually disconnected from resource(18), Lab"), 1);
    ASSERT_TRUE(PumpUntilScreen([&] { return !Requests("Quillane.logout").empty(); }, 30000)) << Log();
    const auto closed = Requests("Quillane.logout");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(kes::test::RequestMember(closed[0], "SESSION_ID")["value"].Str(), "S-31");
    EXPECT_EQ(kes::test::RequestMember(closed[0], "RESOURCE_ID")["value"].Str(), "18");
    EXPECT_EQ(kes::test::RequestMember(closed[0], "CONNECTION_ID")["value"].Str(), "18");
    // xdotool reports failure when no window matches, so either a nonzero result or empty output
    // means the viewer's window is gone.
    EXPECT_TRUE(PumpUntilScreen([&] {
        std::string out;
        return Tool({"xdotool", "search", "--name", "^Kestrova test - TigerVNC$"}, &out) != 0 || out.empty();
    }));
    // The finished connection leaves the list, and its notice thread has ended.
    EXPECT_TRUE(PumpUntilScreen([&] { return Connection(u"S-31", u"18") == nullptr; })) << Log();
    dialog.WaitForNotificationThreads(30000);
}

}  // namespace
