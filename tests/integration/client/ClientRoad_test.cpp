// The client's main job end to end, in this process and headless: the program's application
// object with its own dialog makers against the test broker on port 443 over TLS, a person's
// answers to the logon prompt, the tray menu's Connect, the viewer (the recording fake at the
// RDP viewer's configured path), Disconnect and Exit.
#include "connect/dialogs/login/KSLoginDlg.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/net/IpHelper.h"
#include "platform/shell/NotifyIcon.h"
#include "platform/text/Text.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/FakeViewer.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::test::Json;

constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";
constexpr const char16_t* kViewerPath = u"C:\\Program Files\\Remote Desktop\\mstsc.exe";
constexpr UINT kTrayIcon = 135;
constexpr const char* kTypedPassword = "Typed-Pass-9931";
constexpr const char* kConfigurationPassword = "Cfg-Secret-4711";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Narrow(const std::u16string& text) { return Utf16ToUtf8(text); }

// The menu items' texts of an open menu, its sub-menus' after their parent, for messages.
void Texts(const std::vector<win::test::MenuItemFacts>& items, std::string& out) {
    for (const auto& item : items) {
        out += "[" + Narrow(item.text) + "]";
        Texts(item.items, out);
    }
}

class ClientRoad : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "the client talks to its broker on port 443, which needs root";
        kes::test::BrokerStubOptions options;
        options.address = "auto";
        options.port = 443;
        options.scenario = ReadFile(KES_CLIENT_DEMO_SCENARIO);
        ASSERT_FALSE(options.scenario.empty());
        std::string error;
        ASSERT_TRUE(m_stub.Start(options, &error)) << error;
        // The message secrets this machine shares with the broker: the login's password goes
        // protected with them.
        kes::test::InstallStubSecrets(m_stub);

        // The machine's settings: this broker, its authority, no discovery, the log, the viewer.
        CKSRegistry machine(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(machine.WriteString(u"BrokerAddress", CKSString(m_stub.Address().c_str())));
        ASSERT_TRUE(machine.WriteDWORD(u"AutoDiscover", 0));
        ASSERT_TRUE(machine.WriteString(u"BrokerCAFile", CKSString(ToZPath(m_stub.CaFile()).c_str())));
        ASSERT_TRUE(machine.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(machine.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        ASSERT_TRUE(machine.WriteString(u"PathRDP", kViewerPath));
        // The user's: no connection right after the login; the tray menu connects.
        CKSRegistry user(kClientKey, HKEY_CURRENT_USER, true);
        ASSERT_TRUE(user.WriteDWORD(u"LoginConnect", 0));

        m_viewer = std::make_unique<kes::test::FakeViewer>(kViewerPath);
        ASSERT_TRUE(m_viewer->Installed());
        // The network is up at once: a wired adapter.
        win::test::NetAdapter lan;
        lan.name = "eth0";
        lan.description = "Wired";
        lan.addresses = {"10.0.2.15"};
        win::test::SetAdapters({lan});
    }
    void TearDown() override {
        if (m_loop.joinable()) {
            // A failed step leaves the client running: its exit command ends it.
            if (HWND main = MainWindow()) PostMessageW(main, WM_COMMAND, 1123, 0);
            while (HWND modal = win::test::WaitForModal(2000)) win::test::EndModal(modal, IDCANCEL);
            m_loop.join();
        }
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        win::test::ClearAdapters();
        m_viewer.reset();
        if (m_stub.Running()) {
            EXPECT_TRUE(m_stub.Stop()) << m_stub.Log();
        }
        HeadlessWindows::TearDown();
    }

    static std::string Log() { return ReadFile(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log")); }
    std::vector<std::string> Methods() const {
        std::vector<std::string> out;
        for (const Json& request : m_stub.Requests()) out.push_back(request["method"].Str());
        return out;
    }
    bool Received(const std::string& method) const {
        for (const std::string& m : Methods())
            if (m == method) return true;
        return false;
    }
    // The window of the client's tray icon (its hidden main window), as the notification area
    // has it: the application's members belong to the client's thread.
    static HWND MainWindow() {
        for (const auto& icon : win::test::NotifyIcons())
            if (icon.id == kTrayIcon) return icon.window;
        return nullptr;
    }
    // A person's right click on the tray icon; the open menu once it is there.
    std::optional<win::test::OpenMenuFacts> OpenTrayMenu() {
        if (!win::test::RightClickNotifyIcon(MainWindow(), kTrayIcon)) return std::nullopt;
        if (!win::test::WaitForMenu(20000)) return std::nullopt;
        return win::test::ReadOpenMenu();
    }

    kes::test::BrokerStub m_stub;
    std::unique_ptr<kes::test::FakeViewer> m_viewer;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    std::u16string m_commandLine;
    std::thread m_loop;
    std::atomic<int> m_exitCode{-1};
    std::atomic<bool> m_started{false};
};

TEST_F(ClientRoad, ALoginTheTrayMenusConnectTheViewerDisconnectAndExit) {
    // The program's application object, made as the program makes it: no dialog set is
    // installed, so it hosts its own.
    m_app = std::make_unique<CKSKestrovaConnect>();
    mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
    m_loop = std::thread([this] {
        if (!m_app->InitInstance()) {
            m_exitCode = -2;
            return;
        }
        m_started = true;
        m_exitCode = m_app->Run();
    });

    // The logon prompt, as a person answers it.
    HWND logon = win::test::WaitForModal(60000);
    ASSERT_NE(logon, nullptr) << Log();
    {
        const auto facts = win::test::ReadModal(logon);
        ASSERT_TRUE(facts);
        ASSERT_FALSE(facts->messageBox) << Narrow(facts->text);
    }
    ASSERT_TRUE(win::test::SetControlText(logon, CKSLoginDlg::IDC_USERNAME, u"alice"));
    ASSERT_TRUE(win::test::SetControlText(logon, CKSLoginDlg::IDC_PASSWORD, Utf8ToUtf16(kTypedPassword)));
    // Posted: OK's handler runs the login, whose boxes would wait for this thread.
    ASSERT_TRUE(PostMessageW(logon, WM_COMMAND, IDOK, 0));
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !IsWindow(logon) || win::test::WaitForModal(0, {logon}); }, 60s));
    if (HWND box = win::test::WaitForModal(0, {logon})) {
        const auto facts = win::test::ReadModal(box);
        FAIL() << "a box after the login: " << (facts ? Narrow(facts->text) : std::string()) << "\n" << Log();
    }

    // The offer of two desktops is in the tray menu.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Received("Quillane.connection_list"); }, 60s)) << Log();
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Log().find("resource list:") != std::string::npos; }, 30s)) << Log();
    auto menu = OpenTrayMenu();
    ASSERT_TRUE(menu) << Log();
    std::string shown;
    Texts(menu->items, shown);
    EXPECT_NE(shown.find("[Desk1]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[Desk2]"), std::string::npos) << shown;
    ASSERT_TRUE(win::test::ChooseMenuItemByText({u"Desk1", u"Connect"})) << shown;

    // The viewer starts with the connection file made from the configuration.
    ASSERT_TRUE(m_viewer->WaitForStarts(1, 60000)) << Log();
    const auto starts = m_viewer->Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0]["file"].Str().find("full address:s:192.0.2.42"), std::string::npos) << starts[0]["file"].Str();

    // The connection thread watches the viewer (the broker hears of the end only from there).
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] { return Log().find("Wait for resource(42: Desk1) to end") != std::string::npos; }, 60s))
        << Log();
    // The menu names the running desktop; Disconnect asks first.
    std::string connected;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            auto again = OpenTrayMenu();
            if (!again) return false;
            connected.clear();
            Texts(again->items, connected);
            if (connected.find("[Desk1 (Connected)]") != std::string::npos) return true;
            win::test::DismissMenu();
            return false;
        },
        60s))
        << connected;
    ASSERT_TRUE(win::test::ChooseMenuItemByText({u"Desk1 (Connected)", u"Disconnect"})) << connected;
    HWND question = win::test::WaitForModal(30000);
    ASSERT_NE(question, nullptr) << Log();
    {
        const auto facts = win::test::ReadModal(question);
        ASSERT_TRUE(facts);
        EXPECT_TRUE(facts->messageBox);
    }
    EXPECT_TRUE(PostMessageW(question, WM_COMMAND, IDYES, 0));
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Received("Quillane.logout"); }, 60s)) << Log();

    // Exit ends the loop with 0.
    ASSERT_TRUE(OpenTrayMenu()) << Log();
    ASSERT_TRUE(win::test::ChooseMenuItemByText({u"Exit"}));
    m_loop.join();
    EXPECT_TRUE(m_started.load());
    EXPECT_EQ(m_exitCode.load(), 0);

    // The broker's record of the road, in order.
    const std::vector<std::string> road = {"Quillane.get_policy",         "Quillane.login",
                                           "Quillane.connection_list",    "Quillane.connection_start",
                                           "Quillane.get_resource_configuration", "Quillane.logout"};
    std::vector<std::string> seen;
    for (const std::string& method : Methods())
        if (std::find(road.begin(), road.end(), method) != road.end() &&
            (seen.empty() || seen.back() != method))
            seen.push_back(method);
    EXPECT_EQ(seen, road);
    for (const Json& request : m_stub.Requests()) {
        if (request["method"].Str() != "Quillane.logout") continue;
        std::string connection = kes::test::RequestMember(request, "CONNECTION_ID")["value"].Str();
        // The event's arguments may come as a nested struct.
        if (connection.empty()) {
            const std::string raw = kes::test::RequestRaw(request);
            EXPECT_NE(raw.find("<name>CONNECTION_ID</name><value><string>42</string>"), std::string::npos) << raw;
        } else {
            EXPECT_EQ(connection, "42");
        }
    }
    // No secret reached the log.
    const std::string log = Log();
    EXPECT_EQ(log.find(kTypedPassword), std::string::npos);
    EXPECT_EQ(log.find(kConfigurationPassword), std::string::npos);
}

}  // namespace
