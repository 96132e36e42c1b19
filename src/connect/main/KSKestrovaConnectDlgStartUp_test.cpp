// The client's start-up thread against the stub broker: which broker address it takes, the one
// fallback to the configured address, the general policy and its checks, and the first login
// request it hands to the window thread.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSKscFile.h"
#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/net/IpHelper.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/gui/KSMruComboBox.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedDialogs.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Opened under HKEY_LOCAL_MACHINE for the machine's settings and, in the StartupLogin cases, under
// HKEY_CURRENT_USER for the user's own.
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";
// Upper limit for waits on another thread. It is a ceiling for a run that hangs, not a delay that
// a passing test sits through.
constexpr auto kBound = std::chrono::seconds(60);

// A null pointer becomes an empty string, so an unset text shows up as a failed comparison rather
// than a crash.
std::string Narrow(const WCHAR* text) { return text ? Utf16ToUtf8(text) : std::string(); }

// The defaults describe a working Ethernet adapter, so a test names just the property it varies: a
// status that is not up, a loopback type, or the DNS suffix that discovery needs for its lookup
// domain.
test::NetAdapter Lan(const std::string& name, IF_OPER_STATUS status = IfOperStatusUp, const std::string& suffix = "",
                     UINT type = MIB_IF_TYPE_ETHERNET) {
    test::NetAdapter a;
    a.name = name;
    a.description = name + " adapter";
    a.type = type;
    a.mac = {0, 1, 2, 3, 4, 5};
    a.addresses = {"10.0.0.9"};
    a.dnsSuffix = suffix;
    a.operStatus = status;
    return a;
}

// Counts calls to the application's exit hook. It is global because the hook is a plain function
// pointer and can carry no state of its own.
int g_exits = 0;
// Unlike a real process exit this returns, so the test program survives and the client code runs
// on past the call.
void RecordExit(int) { ++g_exits; }

// Each test sets registry values, adapters and identity first, then calls Start, then judges the
// run by four traces: the log file, the recorded message boxes, the stub's received requests and
// the login messages left in the window's queue. What a test configures after Start has returned
// comes too late for the start-up thread.
class StartUpTest : public kes::test::TempRoot {
protected:
    // The base class goes first, because the registry writes below need the root it prepares.
    void SetUp() override {
        TempRoot::SetUp();
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        // Tracing must be on before the client starts: Start recognises the end of the start-up
        // thread by a line in this log, and many checks read nothing else.
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        // Discovery is off unless a test turns it on, so the other tests choose among the command
        // line, the address list and the configured address without asking a DNS server.
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        test::SetAdapters({Lan("eth0")});
        // The counter outlives a single test, so each one starts it again from zero.
        g_exits = 0;
        CKSKestrovaConnect::s_exitProcess = RecordExit;
        m_caDir = RootPath() + "/stub-ca";
    }
    // Undoes SetUp and Start from the client outwards: first the references still held through the
    // dialog, then the application, then the dialog set and the stubs it was using, and the file
    // root last.
    void TearDown() override {
        // There is no application when a test was skipped or has already reset it.
        if (m_app && m_app->m_pMainDlg) {
            // A login request carries a context reference in its message. No handler ran to take
            // it over, so whatever is still queued is released here.
            for (CKSUserContext* context : TakeLoginRequests()) context->Release();
            // The dialog's reference is given back here and the pointer cleared, so that the
            // dialog is not left holding a released manager when it is destroyed below.
            if (m_app->m_pMainDlg->m_pXyLocManager) m_app->m_pMainDlg->m_pXyLocManager->Release();
            m_app->m_pMainDlg->m_pXyLocManager = nullptr;
        }
        m_app.reset();
        m_dialogs.reset();
        m_stubs.clear();
        test::ClearAdapters();
        TempRoot::TearDown();
    }

    // Starts a stub on port 443 and makes the client trust it. The fixture keeps ownership: the
    // returned pointer is good until m_stubs is cleared. On failure the test is marked failed and
    // null comes back, which is why callers assert on the result before using it.
    kes::test::BrokerStub* StartStub(const std::string& scenario = "{}") {
        kes::test::BrokerStubOptions options;
        // The stub settles its own address, so tests ask Address() for it and do not assume one.
        options.address = "auto";
        options.port = 443;
        options.caDir = m_caDir;
        options.scenario = scenario;
        auto stub = std::make_unique<kes::test::BrokerStub>();
        std::string error;
        if (!stub->Start(options, &error)) {
            ADD_FAILURE() << "stub: " << error;
            return nullptr;
        }
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        // The client verifies the broker against this certificate file, so it must be written
        // before the client connects. A later stub overwrites the entry of an earlier one.
        EXPECT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(stub->CaFile()).c_str()));
        m_stubs.push_back(std::move(stub));
        return m_stubs.back().get();
    }
    static std::string PolicyScenario(const std::string& members) {
        return R"({"methods": {"Quillane.get_policy": [{"result": {"ERROR": 0)" + members + "}}]}}";
    }
    // A failed ASSERT leaves this helper but not the test that called it; the test is still
    // reported as failed.
    static void Configure(const WCHAR* name, DWORD value) {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, value));
    }
    // The user's most recent broker address, as the address list keeps it.
    static void RememberAddress(const std::string& address) {
        // The list belongs to the user, hence HKEY_CURRENT_USER, while the configured address
        // below is the machine's. Tests use the two hives to tell which source the client took.
        CKSRegistry key(u"Software\\Kestrova\\Kestrova Connect\\AddrMRU", HKEY_CURRENT_USER, true);
        ASSERT_TRUE(key.WriteString(u"Addr_1", Utf8ToUtf16(address).c_str()));
    }
    // Sets the machine-wide address, the one the client falls back to. An empty string leaves the
    // machine without a configured address.
    static void ConfigureAddress(const std::string& address) {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", Utf8ToUtf16(address).c_str()));
    }

    // The program's start: the dialog's initialisation runs the start-up thread, which is
    // waited for unless asked not to.
    CKSKestrovaConnectDlg& Start(const std::u16string& commandLine = u"", bool waitForStartUp = true) {
        // The set restores the makers it replaced: the old one goes first.
        m_app.reset();
        // Must follow the application's reset and precede the new set: two sets alive at once
        // would restore their makers in the wrong order.
        m_dialogs.reset();
        m_dialogs = std::make_unique<kes::test::ScriptedDialogs>();
        m_app = std::make_unique<CKSKestrovaConnect>();
        // Kept in a member because the call below receives a pointer into this buffer, which must
        // stay valid while the application lives.
        m_commandLine = commandLine;
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        // Counted before the start because one log can hold several runs. With one earlier exit
        // line, for instance, the wait below ends when a second appears, not at once on the old
        // one.
        const int ended = Count("StartUpThread: exit");
        EXPECT_TRUE(m_app->InitInstance());
        if (waitForStartUp) {
            EXPECT_TRUE(StartUpEnded(ended)) << Log();
        }
        // The reference is good until the next Start or until m_app is reset.
        return *m_app->m_pMainDlg;
    }
    // The start-up thread's end after `before` earlier ones in the same log.
    static bool StartUpEnded(int before = 0) {
        return kes::test::WaitUntil([&] { return Count("StartUpThread: exit") > before; }, kBound);
    }
    CKSKestrovaConnectDlg& Dlg() { return *m_app->m_pMainDlg; }

    // Removes the queued login requests without dispatching them, so the dialog's handler does not
    // act on them. The caller takes over one reference for each context and must release it. It
    // has to run on the thread that owns the window, since PeekMessage sees only the calling
    // thread's queue.
    std::vector<CKSUserContext*> TakeLoginRequests() {
        std::vector<CKSUserContext*> contexts;
        MSG msg{};
        // Using the same value for both ends of the filter leaves other messages queued for later
        // checks.
        while (PeekMessageW(&msg, Dlg().m_hWnd, CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST,
                            CKSKestrovaConnectDlg::WM_KS_LOGIN_REQUEST, PM_REMOVE))
            contexts.push_back(reinterpret_cast<CKSUserContext*>(msg.lParam));
        return contexts;
    }
    // Reads the whole file afresh on each call, because the client may still be writing to it. A
    // file that does not exist yet gives an empty string, which lets the polling helpers start
    // before the first line is logged.
    static std::string Log() {
        std::ifstream in(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
    static int Count(const std::string& part) {
        const std::string text = Log();
        int n = 0;
        // An empty part would match at every position, so callers pass real text. Moving on by one
        // character counts overlapping matches too.
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // The records add up over several starts within a test. A test that wants the boxes of one
    // step notes the size beforehand and looks at what was added after it.
    static std::vector<std::string> Boxes() {
        std::vector<std::string> texts;
        for (const auto& box : test::MessageBoxRecords()) texts.push_back(Utf16ToUtf8(box.text));
        return texts;
    }
    // Matches a remote call by its method name or a page by its path and query, so the same helper
    // counts policy requests, version checks and downloads. A request that matched both ways would
    // count once.
    static int Requests(const kes::test::BrokerStub& stub, const std::string& methodOrPath) {
        int n = 0;
        for (const auto& r : stub.Requests())
            if (r["method"].Str() == methodOrPath || r["path"].Str() == methodOrPath) ++n;
        return n;
    }

    // Shared by the stubs of one test and placed under its temporary root.
    std::string m_caDir;
    // Owns the stubs. Clearing it invalidates pointers from StartStub, and one test does so on
    // purpose to make the broker unreachable.
    std::vector<std::unique_ptr<kes::test::BrokerStub>> m_stubs;
    std::unique_ptr<kes::test::ScriptedDialogs> m_dialogs;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    std::u16string m_commandLine;
};

// The page the client fetches to find out whether a broker answers at an address. Counting it
// shows how often an address was tried, separately from the policy request that follows a
// successful try.
constexpr const char* kVersionPage = "/index.pl?action=cb_version";

TEST_F(StartUpTest, ACommandLineAddressIsUsedOnPort443WhenTheUserMayChangeTheBrokerAddress) {
    // Binding a port below 1024 normally needs root on Linux, so the test is skipped rather than
    // failed for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    auto* stub = StartStub(PolicyScenario(R"(, "VERSION": "9.1.0.12")"));
    ASSERT_NE(stub, nullptr);
    // The port in the address differs from the stub's on purpose: the policy request can arrive
    // only if the client drops 8443 and connects on 443.
    CKSKestrovaConnectDlg& dlg = Start(u"-address " + Utf8ToUtf16(stub->Address()) + u":8443 -np");
    EXPECT_TRUE(Logged("Using command line specified broker(" + stub->Address() + ":8443) address")) << Log();
    EXPECT_TRUE(Logged("Using Connection Broker address(" + stub->Address() + ":8443)")) << Log();
    EXPECT_EQ(Narrow(m_app->m_communicator.GetAddress()), stub->Address());
    EXPECT_EQ(m_app->m_communicator.GetPort(), 443);
    EXPECT_EQ(Requests(*stub, "Quillane.get_policy"), 1);
    EXPECT_TRUE(dlg.m_generalPolicy.m_valid);
    // The address list keeps the text as typed, port included, although the connection did not use
    // that port.
    EXPECT_EQ(Narrow(dlg.m_pBrokerAddresses->GetMostRecent()), stub->Address() + ":8443");
}

TEST_F(StartUpTest, ANonAdministratorsCommandLineAddressGivesWayToTheAddressListWithoutDiscovery) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    auto* stub = StartStub(PolicyScenario(""));
    ASSERT_NE(stub, nullptr);
    // Discovery is on and has a record to find, so the absence of cb1.test from the log below
    // shows that it was passed over, not that it had nothing to offer.
    Configure(u"AutoDiscover", 1);
    kes::test::DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.site.test,cb1.test,443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    test::SetAdapters({Lan("eth0", IfOperStatusUp, "site.test")});
    // Must be in place before Start, because the application determines administrator rights while
    // it starts.
    test::ScopedIdentity user(test::MakeIdentity(u"alice", 4242, false));
    // The stub's address is stored in the user's list alone, so its one policy request proves
    // which source was taken.
    RememberAddress(stub->Address());
    Start(u"-address 127.0.0.1 -np");
    EXPECT_TRUE(Logged("Unable to use specified broker address(127.0.0.1), user cannot modify broker address")) << Log();
    EXPECT_TRUE(Logged("Using user configured broker(" + stub->Address() + ") address")) << Log();
    EXPECT_FALSE(Logged("auto-discover")) << Log();
    EXPECT_FALSE(Logged("cb1.test")) << Log();
    EXPECT_EQ(Requests(*stub, "Quillane.get_policy"), 1);
}

TEST_F(StartUpTest, DiscoveryTakesTheServiceRecordOrEndsTheChoice) {
    // Discovery is tested by calling ChooseBrokerAddress directly after a normal start. That gives
    // access to the returned address and times, which the start-up thread keeps to itself.
    Configure(u"AutoDiscover", 1);
    // A value for discovery to replace: the first part ends by checking that the stored address
    // has become cb1.test.
    ConfigureAddress("127.0.0.1");
    {
        SCOPED_TRACE("a record");
        kes::test::DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.site.test,cb1.test,443,0,0"});
        ASSERT_TRUE(dns.Started()) << dns.Output();
        test::SetAdapters({Lan("eth0", IfOperStatusUp, "site.test")});
        CKSKestrovaConnectDlg& dlg = Start(u"-np");
        CKSString address;
        // Started at -1 so that a 0 found afterwards must have been written by the call.
        std::int64_t ttl = -1, ttlStart = -1;
        EXPECT_TRUE(dlg.ChooseBrokerAddress(nullptr, address, ttl, ttlStart));
        EXPECT_EQ(Narrow(address), "cb1.test");
        EXPECT_EQ(ttl, 600);  // dnsmasq's records carry no time to live of their own
        EXPECT_TRUE(Logged("Using auto-discovered broker(cb1.test) address")) << Log();
        EXPECT_EQ(Narrow(m_app->m_settings.ReadBrokerAddress()), "cb1.test");
        // The client goes while the DNS server of this block is still running; the server ends
        // with the scope.
        m_app.reset();
    }
    {
        SCOPED_TRACE("no record");
        // Written again because the first part replaced the stored address with the discovered
        // one.
        ConfigureAddress("127.0.0.1");
        kes::test::DnsServer dns({"local=/test/"});
        ASSERT_TRUE(dns.Started()) << dns.Output();
        // Now the user's list and the machine's settings both hold a usable address. The choice
        // must still fail, which shows that discovery without a result ends the search instead of
        // moving on to them.
        RememberAddress("127.0.0.1");
        CKSKestrovaConnectDlg& dlg = Start(u"-np");
        CKSString address;
        std::int64_t ttl = -1, ttlStart = -1;
        EXPECT_FALSE(dlg.ChooseBrokerAddress(nullptr, address, ttl, ttlStart));
        EXPECT_TRUE(address.IsEmpty());
        EXPECT_EQ(ttl, 0);
        EXPECT_EQ(ttlStart, 0);
        EXPECT_TRUE(Logged("Unable to auto-discover broker address")) << Log();
        EXPECT_FALSE(Logged("Using user configured broker")) << Log();
        EXPECT_FALSE(Logged("Using system configured broker")) << Log();
        // A failed discovery leaves the stored address as it was.
        EXPECT_EQ(Narrow(m_app->m_settings.ReadBrokerAddress()), "127.0.0.1");
    }
}

TEST_F(StartUpTest, AnUnreachableChosenAddressFallsBackOnceToTheConfiguredOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    auto* configured = StartStub(PolicyScenario(R"(, "VERSION": "9.1.0.12")"));
    ASSERT_NE(configured, nullptr);
    ConfigureAddress(configured->Address());
    // A resolvable address where nothing listens.
    const std::string nowhere = kes::test::PrivateLoopback(7);
    // The stub sits at the configured address only, so whatever it receives is the result of the
    // fallback.
    Start(u"-address " + Utf8ToUtf16(nowhere) + u" -np");
    // One version check and one policy request: the fallback is tried a single time and then used
    // like a directly chosen address.
    EXPECT_EQ(Requests(*configured, kVersionPage), 1) << Log();
    EXPECT_EQ(Count("Configured CB address is unreachable"), 1) << Log();
    EXPECT_EQ(Narrow(m_app->m_communicator.GetAddress()), configured->Address());
    EXPECT_EQ(Requests(*configured, "Quillane.get_policy"), 1);
    // Since the fallback worked, the user is not told about the first failure.
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(StartUpTest, AWebServerThatIsNoBrokerIsNamedInTheWarning) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    // The server answers, but with a redirect to a login page where a broker would give its
    // version. That separates "something is listening" from "a broker is listening".
    auto* stub = StartStub(R"({"pages": {"/index.pl?action=cb_version": [{"status": 302, "location": "/login"}]}})");
    ASSERT_NE(stub, nullptr);
    ConfigureAddress(stub->Address());
    Start(u"-np");
    // The configured address was the chosen one: nothing to fall back to.
    EXPECT_EQ(Requests(*stub, kVersionPage), 1);
    // Comparing the whole list also proves that no second box followed, such as a general failure
    // message.
    EXPECT_EQ(Boxes(), std::vector<std::string>{"A Webserver is running (" + stub->Address() +
                                                ":443) but it's not a broker."})
        << Log();
    // An address that fails the version check gets no policy request, and without a broker no
    // login is asked for either.
    EXPECT_EQ(Requests(*stub, "Quillane.get_policy"), 0);
    EXPECT_TRUE(TakeLoginRequests().empty());
}

TEST_F(StartUpTest, TheMinimumBrokerVersionIsEnforcedByAWarning) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    const struct {
        const char* version;
        const char* warning;  // empty: none
    } cases[] = {
        {"8.1.43.0",
         "Kestrova Connect 2024.1 requires Connection Broker 8.1.44, or higher. Please, contact your System "
         "Administrator."},
        {"8.1.44.0", ""},
        {"0.0.0.0",
         "Unable to communicate with the Connection Broker. Please ensure that a valid Kestrova address is entered "
         "in the Kestrova Connect Options dialog."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto* stub = StartStub(PolicyScenario(std::string(R"(, "VERSION": ")") + c.version + "\""));
        ASSERT_NE(stub, nullptr);
        // An earlier case's policy stored its stub's address for the machine; this stub may have
        // that address again, and the start-up thread would then ask it and show the box itself.
        ConfigureAddress("");
        CKSKestrovaConnectDlg& dlg = Start(u"-np");
        ASSERT_EQ(Requests(*stub, "Quillane.get_policy"), 0) << Log();
        // Points the client at the stub by hand after start-up, so that the GetPolicy call below
        // is the first to reach it and its boxes can be told apart.
        m_app->m_communicator.SetAddress(Utf8ToUtf16(stub->Address()).c_str(), 443, 0, 0, false);
        // Start-up has already shown a box about the missing address; skipping the earlier records
        // keeps it out of the comparison.
        const std::size_t before = Boxes().size();
        // The warning does not make the call fail: the policy was retrieved, and its version is
        // stored even when it is too old.
        EXPECT_TRUE(dlg.GetPolicy(nullptr));
        const std::vector<std::string> all = Boxes();
        std::vector<std::string> shown(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (*c.warning)
            EXPECT_EQ(shown, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(shown.empty());
        EXPECT_EQ(Narrow(CKSString(dlg.m_generalPolicy.m_brokerVersion.m_text)), c.version);
        // Retrieved once: a second call asks nobody.
        EXPECT_TRUE(dlg.GetPolicy(nullptr));
        EXPECT_EQ(Requests(*stub, "Quillane.get_policy"), 1);
        // The client goes before the stub it is connected to, and the next case starts with a new
        // pair.
        m_app.reset();
        m_stubs.clear();
    }
}

TEST_F(StartUpTest, TwoThreadsAskingForThePolicyAtOnceMakeOneRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    // A slow answer keeps the first call inside while the second arrives.
    auto* stub = StartStub(
        R"({"methods": {"Quillane.get_policy": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12"}, "delay": 1}]}})");
    ASSERT_NE(stub, nullptr);
    CKSKestrovaConnectDlg& dlg = Start(u"-np");
    // Set after start-up, so the start-up thread has not already fetched the policy and left the
    // two threads nothing to ask for.
    m_app->m_communicator.SetAddress(Utf8ToUtf16(stub->Address()).c_str(), 443, 0, 0, false);
    std::atomic<int> succeeded{0};
    std::thread first([&] { succeeded += dlg.GetPolicy(nullptr) ? 1 : 0; });
    // The second thread starts once the stub has received a request. The one-second delay then
    // holds the first call open, so the two calls overlap by construction and not by luck.
    ASSERT_TRUE(stub->WaitForRequests(1, kBound));
    std::thread second([&] { succeeded += dlg.GetPolicy(nullptr) ? 1 : 0; });
    first.join();
    second.join();
    // The call that sent no request succeeds as well, because it uses the policy the other one
    // fetched.
    EXPECT_EQ(succeeded.load(), 2);
    EXPECT_EQ(Requests(*stub, "Quillane.get_policy"), 1);
}

// Catches what reaches the main window as the policy message and frees it as its handler would.
struct CaughtMessage {
    // The procedure that was replaced. It gets the other messages, and the test puts it back at
    // the end.
    static inline WNDPROC previous = nullptr;
    static inline std::atomic<int> count{0};
    // A window procedure has no object to belong to, so what it sees is copied into static
    // members. The message itself is gone by the time the test compares them.
    static inline std::string placement, text;
    static inline bool resizable = false, closeButton = false;
    // Handles the policy message itself and passes on everything else.
    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == CKSKestrovaConnectDlg::WM_KS_DISPLAY_MESSAGE) {
            auto* shown = reinterpret_cast<CKSMessage*>(lParam);
            placement = Narrow(shown->m_placementName);
            text = Narrow(shown->m_text);
            resizable = shown->m_resizable;
            closeButton = shown->m_closeButton;
            // The receiver owns the message object, so it is freed here after its texts have been
            // copied. Returning without calling the previous procedure keeps the dialog from using
            // or freeing it again.
            delete shown;
            ++count;
            return 0;
        }
        return CallWindowProcW(previous, window, message, wParam, lParam);
    }
};

TEST_F(StartUpTest, ThePolicyMessageIsSentToTheMainWindowOncePerRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    auto* stub = StartStub(PolicyScenario(R"(, "VERSION": "9.1.0.12", "MESSAGE_TEXT": "Maintenance at 6")"));
    ASSERT_NE(stub, nullptr);
    CKSKestrovaConnectDlg& dlg = Start(u"-np");
    m_app->m_communicator.SetAddress(Utf8ToUtf16(stub->Address()).c_str(), 443, 0, 0, false);
    // Static members keep their values between runs in the same process, so the count is cleared
    // first.
    CaughtMessage::count = 0;
    CaughtMessage::previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(dlg.m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CaughtMessage::Proc)));
    std::atomic<bool> done{false};
    // The call waits for the window thread, which is this one.
    std::thread caller([&] {
        // The reset makes the second call ask the broker again. Two requests but one caught
        // message show that the "once" belongs to the run and not to the stored policy.
        dlg.GetPolicy(nullptr);
        dlg.ResetGeneralPolicy();
        dlg.GetPolicy(nullptr);
        done = true;
    });
    // A message sent from another thread is delivered while this one looks at its queue. Joining
    // the caller straight away would leave each thread waiting for the other.
    while (!done) {
        MSG msg{};
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        // Waits at most 10 ms, so the loop neither spins nor misses the flag, which posts no
        // message when it is set.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    caller.join();
    // Put back before the window is destroyed, so that the dialog's own procedure sees its last
    // messages.
    SetWindowLongPtrW(dlg.m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CaughtMessage::previous));
    EXPECT_EQ(Requests(*stub, "Quillane.get_policy"), 2);
    EXPECT_EQ(CaughtMessage::count.load(), 1);
    EXPECT_EQ(CaughtMessage::placement, "DisplayMsgWP");
    EXPECT_EQ(CaughtMessage::text, "Maintenance at 6");
    EXPECT_TRUE(CaughtMessage::resizable);
    EXPECT_TRUE(CaughtMessage::closeButton);
}

TEST_F(StartUpTest, AnUpdateOfferedToANonAdministratorIsAskedForUnlessForced) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    const struct {
        const char* what;
        const char* forced;
        bool downloads;
        const char* box;
    } cases[] = {
        {"declined", "false", false,
         "A new version of Kestrova Connect is available. Would you like to install it now?"},
        {"forced", "true", true, "A new version of Kestrova Connect is available. Click OK to upgrade Kestrova Connect."},
    };
    // Once a script exists every box is answered from it: the others by their caption.
    ASSERT_TRUE(test::WriteAnswerScript({{u"Would you like to install it now?", u"No"}, {u"Kestrova Connect", u"OK"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first literal ends with a comma that joins it to the second. The forced value is
        // inserted without quotes, which makes it a JSON true or false and not a string.
        auto* stub = StartStub(PolicyScenario(std::string(R"(, "VERSION": "9.1.0.12", "UPDATE_VERSION": "2024.2.0.0",)") +
                                              R"( "CLIENT_URL": "/files/setup.exe", "FORCE_UPDATE": )" + c.forced));
        ASSERT_NE(stub, nullptr);
        test::ScopedIdentity user(test::MakeIdentity(u"alice", 4242, false));
        CKSKestrovaConnectDlg& dlg = Start(u"-np");
        ASSERT_FALSE(m_app->m_bAdmin);
        m_app->m_communicator.SetAddress(Utf8ToUtf16(stub->Address()).c_str(), 443, 0, 0, false);
        // Start-up shows a box for the missing broker address, so only boxes added after this
        // point count.
        const std::size_t before = Boxes().size();
        EXPECT_TRUE(dlg.GetPolicy(nullptr));
        const std::vector<std::string> all = Boxes();
        std::vector<std::string> shown(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(shown.empty());
        // Only the first box is compared, since a forced upgrade goes on to the download and may
        // show more.
        EXPECT_EQ(shown.front(), c.box);
        // Answering "No" must stop before the file is fetched; the forced case has no such choice
        // and fetches it once.
        EXPECT_EQ(Requests(*stub, "/files/setup.exe"), c.downloads ? 1 : 0);
        EXPECT_EQ(g_exits, 0);  // the stub's file is no signed setup
        m_app.reset();
        m_stubs.clear();
    }
}

TEST_F(StartUpTest, AConnectionFileAsksForTheFirstLoginWithItsAccountAndResource) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    auto* stub = StartStub(PolicyScenario(R"(, "VERSION": "9.1.0.12")"));
    ASSERT_NE(stub, nullptr);
    const struct {
        const char* what;
        bool protectedPassword;
    } cases[] = {{"protected password", true}, {"clear password", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CKSKscFile file(u"C:\\files\\desk.ksc");
        // The folder must exist before the file is saved further down.
        std::filesystem::create_directories(ToLinuxPath(u"C:\\files"));
        file.SetValue(CKSKscFile::KEY_BROKER_ADDRESS, Utf8ToUtf16(stub->Address()).c_str());
        file.SetValue(CKSKscFile::KEY_USERNAME, u"bob");
        file.SetValue(CKSKscFile::KEY_DOMAIN, u"CORP");
        file.SetValue(CKSKscFile::KEY_RESOURCE_ID, u"R42");
        if (c.protectedPassword) {
            // The file holds two different passwords here. Getting "Secret-1" back below proves
            // that the protected one wins over the clear one.
            ASSERT_TRUE(KSSetConnectionFilePassword(file, u"Secret-1"));
            file.SetValue(CKSKscFile::KEY_PLAIN_PASSWORD, u"Other-2");
        } else {
            // The reverse case: the protected entry cannot be decoded, so the clear password is
            // used.
            file.SetValue(CKSKscFile::KEY_PASSWORD, u"00FF");  // not decodable
            file.SetValue(CKSKscFile::KEY_PLAIN_PASSWORD, u"Secret-1");
        }
        ASSERT_TRUE(file.Save());
        CKSKestrovaConnectDlg& dlg = Start(u"C:\\files\\desk.ksc");
            // Start has waited for the start-up thread to end, so a request it posted is already
            // in the queue.
            auto requests = TakeLoginRequests();
        // An assertion that ends the test, because the first element is used right after it.
        ASSERT_EQ(requests.size(), 1u) << Log();
        CKSUserContext* context = requests[0];
        EXPECT_EQ(Narrow(context->m_userName), "bob");
        EXPECT_EQ(Narrow(context->m_domain), "CORP");
        CKSString password;
        context->GetPassword(password);
        EXPECT_EQ(Narrow(password), "Secret-1");
        password.SecureEmpty();
        context->Release();
        EXPECT_EQ(Narrow(dlg.m_resourceToPick), "R42");
        EXPECT_EQ(dlg.m_silentReloginMode.load(), 2);
        EXPECT_TRUE(dlg.m_bStartedWithKscFile.load());
        // The warning is expected only when the clear password was actually used. In the protected
        // case the file also contains one, but it is ignored.
        EXPECT_EQ(Logged("The connection file holds a password in clear text"), !c.protectedPassword) << Log();
        EXPECT_FALSE(Logged("Secret-1")) << Log();
        // The file's address is the file's: never the machine's.
        EXPECT_TRUE(m_app->m_settings.ReadBrokerAddress() != CKSString(Utf8ToUtf16(stub->Address()).c_str()));
        m_app.reset();
        // Each case checks that certain lines are absent, so lines of the previous case must not
        // remain in the log.
        std::filesystem::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
    }
}

TEST_F(StartUpTest, NoLoginIsAskedForWhenTheUserSaidNoOrTheBrokerIsUnreachable) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    auto* stub = StartStub(PolicyScenario(R"(, "VERSION": "9.1.0.12")"));
    ASSERT_NE(stub, nullptr);
    ConfigureAddress(stub->Address());
    const struct {
        const char* what;
        const char16_t* commandLine;
        bool startupLogin;
        bool reachable;
        std::size_t requests;
    } cases[] = {
        {"asked", u"-user bob -pwd Secret-1", true, true, 1},
        {"noprompt", u"-user bob -pwd Secret-1 -np", true, true, 0},
        {"StartupLogin off", u"-user bob -pwd Secret-1", false, true, 0},
        {"broker unreachable", u"-user bob -pwd Secret-1", true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stopping the stub makes the configured address unreachable. No new stub is started
        // afterwards, so this case must stay last.
        if (!c.reachable) m_stubs.clear();
        {
            CKSRegistry user(kClientKey, HKEY_CURRENT_USER, true);
            // Written in every case, so the value switched off by one case does not carry over
            // into the next.
            ASSERT_TRUE(user.WriteDWORD(u"StartupLogin", c.startupLogin ? 1 : 0));
        }
        CKSKestrovaConnectDlg& dlg = Start(c.commandLine);
            auto requests = TakeLoginRequests();
        EXPECT_EQ(requests.size(), c.requests);
        for (CKSUserContext* context : requests) {
            EXPECT_EQ(Narrow(context->m_userName), "bob");
            EXPECT_TRUE(context->HasPassword());
            context->Release();
        }
        // Holds in all four cases: the mode follows from the credentials on the command line, not
        // from whether a login was requested.
        EXPECT_EQ(dlg.m_silentReloginMode.load(), 2);
        // The command line's copy of the password is gone either way.
        EXPECT_EQ(m_app->m_commandLine.m_params.m_password[0], 0);
        m_app.reset();
    }
}

TEST_F(StartUpTest, SingleSignOnOrXyLocFillTheFirstLogin) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    auto* stub = StartStub(PolicyScenario(R"(, "VERSION": "9.1.0.12")"));
    ASSERT_NE(stub, nullptr);
    ConfigureAddress(stub->Address());
    {
        SCOPED_TRACE("single sign-on");
        Configure(u"SignOnEnabled", 1);
        CKSString account;
        {
            // What the credential provider leaves for the client of this account.
            CKSBrokerCommunicator identity(nullptr, false, false);
            // The account is taken from the same class the client uses, so the stored credentials
            // match whichever user runs the tests.
            account = identity.GetAccountName();
            CKSConnectConfig config;
            ASSERT_TRUE(config.WriteUserSettings(account, identity.GetAccountDomain(), u"Sso-Pass", true));
        }
        // Started without -np, which would suppress the login request this part is about.
        CKSKestrovaConnectDlg& dlg = Start();
            auto requests = TakeLoginRequests();
        ASSERT_EQ(requests.size(), 1u) << Log();
        EXPECT_EQ(requests[0]->m_userName, account);
        CKSString password;
        requests[0]->GetPassword(password);
        EXPECT_EQ(Narrow(password), "Sso-Pass");
        password.SecureEmpty();
        requests[0]->Release();
        // Differs from the 2 expected for credentials from a command line or connection file, so
        // later code can tell the sources apart.
        EXPECT_EQ(dlg.m_silentReloginMode.load(), 1);
        EXPECT_FALSE(Logged("Sso-Pass"));
        m_app.reset();
    }
    {
        SCOPED_TRACE("sign-on and XyLoc");
        // The first part logged its use of the sign-on credentials; with the old log in place the
        // check for their absence would fail.
        std::filesystem::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
        // Sign-on is still enabled from the first part, so both sources are on. XyLoc takes
        // precedence, and even its failed initialisation does not bring the sign-on credentials
        // back.
        Configure(u"XyLocSupportEnabled", 1);
        CKSKestrovaConnectDlg& dlg = Start();
            EXPECT_NE(m_dialogs->XyLoc(), nullptr);
        // The dialog holds the manager the scripted set made; TearDown releases that reference.
        EXPECT_EQ(dlg.m_pXyLocManager, m_dialogs->XyLoc());
        EXPECT_TRUE(Logged("Unable to initialize XyLoc interface")) << Log();
        EXPECT_FALSE(Logged("Using single sign on credentials")) << Log();
        EXPECT_EQ(dlg.m_silentReloginMode.load(), 0);
    }
}

TEST_F(StartUpTest, WithoutANetworkStartUpGoesOnAfterItsWait) {
    // Set before the first start so that the network wait in each case runs under it.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "200");
    // Three ways of having no network: a loopback adapter does not count even when it is up, an
    // Ethernet adapter does not count while it is down, and the list may be empty.
    const struct {
        const char* what;
        std::vector<test::NetAdapter> adapters;
    } cases[] = {
        {"loopback only", {Lan("lo", IfOperStatusUp, "", MIB_IF_TYPE_LOOPBACK)}},
        {"adapter down", {Lan("eth0", IfOperStatusDown)}},
        {"no adapters", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::SetAdapters(c.adapters);
        const std::size_t before = Boxes().size();
        Start(u"-np");
        EXPECT_EQ(Count("No network found after 30 sec"), 1) << Log();
        EXPECT_TRUE(Logged("Using Connection Broker address")) << Log();
        // Only what follows the wait: no address is configured.
        const std::vector<std::string> boxes = Boxes();
        // Exactly one box was added, so the wait itself ended without a message to the user.
        ASSERT_EQ(boxes.size(), before + 1);
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for the prefix.
        EXPECT_EQ(boxes.back().rfind("Please enter the Connection Broker address", 0), 0u) << boxes.back();
        m_app.reset();
        // Without this the second case would count two "No network found" lines where it expects
        // one.
        std::filesystem::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
    }
}

TEST_F(StartUpTest, InShellModeAnAdministratorIsAskedUntilTheNetworkComes) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    test::SetAdapters({Lan("eth0", IfOperStatusDown)});
    // Not waited for: the thread keeps asking while the adapter is down, so waiting for its end
    // would run into the time limit.
    Start(u"-np -shell", false);
    ASSERT_TRUE(m_app->m_bAdmin);
    const std::string asked = "No network found. Please check your network settings. Once the network is available, click OK.";
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            auto boxes = Boxes();
            // Two identical boxes prove that the question is repeated after OK; one could be a
            // single warning.
            return std::count(boxes.begin(), boxes.end(), asked) >= 2;
        },
        kBound));
    // Checked before the adapter comes up: the thread must not have gone on to choosing an address
    // yet.
    EXPECT_FALSE(Logged("Using Connection Broker address")) << Log();
    // Changed while the start-up thread is running, which is what lets its next check succeed and
    // end the loop.
    test::SetAdapters({Lan("eth0")});
    EXPECT_TRUE(StartUpEnded()) << Log();
    EXPECT_TRUE(Logged("Using Connection Broker address")) << Log();
    // The timed wait of normal mode was not used here; its log line would begin with this text.
    EXPECT_FALSE(Logged("No network found after")) << Log();
    EXPECT_TRUE(test::ShutdownRecords().empty());
}

TEST_F(StartUpTest, InShellModeANonAdministratorWithoutABrokerIsLoggedOff) {
    test::ScopedIdentity user(test::MakeIdentity(u"alice", 4242, false));
    // No address is configured and discovery is off, so the start-up thread finds no broker. An
    // administrator could enter one, but this user cannot.
    CKSKestrovaConnectDlg& dlg = Start(u"-np -shell");
    ASSERT_FALSE(m_app->m_bAdmin);
    EXPECT_TRUE(Logged("Connection Broker address not configured, non-administrator")) << Log();
    EXPECT_EQ(Boxes(), std::vector<std::string>{
                           "The Connection Broker address is not set. This will need to be done by an Administrator."});
    const auto shutdowns = test::ShutdownRecords();
    // Must hold before the first record is read below.
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].flags, EWX_LOGOFF);
    EXPECT_TRUE(Logged("Logout user")) << Log();
    MSG msg{};
    // Besides the log-off the dialog is told to close. The exit command was posted, not sent, so
    // it is still in the queue and can be read from there.
    EXPECT_TRUE(PeekMessageW(&msg, dlg.m_hWnd, WM_COMMAND, WM_COMMAND, PM_REMOVE));
    EXPECT_EQ(msg.wParam, CKSKestrovaConnectDlg::kCommandExit);
    EXPECT_TRUE(TakeLoginRequests().empty());
}

}  // namespace
