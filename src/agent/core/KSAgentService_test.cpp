// What the service module says about other services, over the service manager's definitions.
#include "agent/core/KSAgentService.h"

#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

class AgentServiceTest : public kes::test::TempRoot {};

TEST_F(AgentServiceTest, ExistenceAndStateOfAnotherService) {
    test::ServiceDefinition firewall;
    firewall.name = u"MpsSvc";
    firewall.imagePath = u"C:\\Windows\\System32\\svchost.exe -k LocalServiceNoNetwork";
    ASSERT_TRUE(test::DefineService(firewall));
    struct Case {
        const WCHAR* name;
        bool exists;
        bool stopped;  // a service never started reads stopped
    } cases[] = {
        {u"MpsSvc", true, true},
        {u"mpssvc", true, true},  // names are case-insensitive
        {u"NoSuchSvc", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        EXPECT_EQ(CKSAgentService::ServiceExists(c.name), c.exists);
        EXPECT_EQ(CKSAgentService::IsServiceInState(c.name, SERVICE_STOPPED), c.stopped);
        EXPECT_FALSE(CKSAgentService::IsServiceInState(c.name, SERVICE_RUNNING));
    }
}

}  // namespace

// ---- The service module itself ----

#include "agent/core/KSAgent.h"
#include "agent/core/RegisteredBrokerList.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/net/Winsock.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/process/Thread.h"
#include "platform/ui/window/Message.h"
#include "platform/wmi/Wbem.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/WaitUntil.h"
#include "support/ScopedEnv.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace win;

constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
// Log on, with errors, warnings, information, traces and details.
constexpr DWORD kFullTrace = 0x803F;

void AgentValue(const WCHAR* name, DWORD number) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteDWORD(name, number));
}
void AgentValue(const WCHAR* name, const WCHAR* text) {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteString(name, text));
}

test::NetAdapter TestAdapter() {
    test::NetAdapter a;
    a.name = "eth0";
    a.description = "Test Ethernet";
    a.type = MIB_IF_TYPE_ETHERNET;
    a.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    a.addresses = {"10.0.0.5"};
    return a;
}

// A service module on a machine the agent can start on without waiting: one adapter with an
// address, no cloud, one broker that is not there.
class AgentServiceShell : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        test::SetWmiFactRoot(RootPath() + "/facts");
        test::SetAdapters({TestAdapter()});
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        kes::test::ResetPublicKeyStore();
        AgentValue(u"MetadataEndpointAWS", u"127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        AgentValue(u"BrokerAddress", u"127.0.0.1");
        AgentValue(u"AutoDiscover", DWORD(0));
        AgentValue(u"TraceLevel", kFullTrace);
        // The listener takes a port of its own, never one another test may hold.
        m_port = kes::test::ClosedPort("0.0.0.0");
        AgentValue(u"RpcPort", DWORD(m_port));
    }
    void TearDown() override {
        if (m_loop.joinable()) {
            PostThreadMessageW(m_service->GetServiceThreadId(), WM_QUIT, 0, 0);
            m_loop.join();
        }
        m_service.reset();
        test::SetModuleFileName(u"");
        test::ClearAdapters();
        test::SetWmiFactRoot("");
        TempRoot::TearDown();
    }

    // The module, with its loop running in debug mode on a thread of its own.
    void StartInDebugMode() {
        m_service = std::make_unique<CKSAgentService>();
        m_startAt = LogText().size();
        m_service->SetDebug(true);
        ASSERT_TRUE(m_service->Init(nullptr, nullptr));
        m_loop = std::thread([this] { m_service->Start(); });
        const ULONGLONG began = GetTickCount64();
        while (m_service->GetServiceThreadId() == 0 && GetTickCount64() - began < 10000) Sleep(1);
        ASSERT_NE(m_service->GetServiceThreadId(), 0u);
    }
    // Waits (bounded) until the agent's start thread is done (its last step announces the start),
    // so that the handler's calls do not meet the start still reading the settings.
    void WaitForAgentStarted() {
        const ULONGLONG began = GetTickCount64();
        auto done = [this] {
            const std::string text = LogText();
            return text.size() > m_startAt && text.find("Process event(AGENT_START)", m_startAt) != std::string::npos;
        };
        while (!done() && GetTickCount64() - began < 60000 * static_cast<ULONGLONG>(rt::TimeScale())) Sleep(1);
        ASSERT_TRUE(done());
        CKSAgent* agent = m_service->GetAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_NE(agent->m_capabilities.load() & KS_CAPABILITY_DESKTOP_SETTINGS, 0u);
    }

    std::string LogText() {
        std::ifstream in(ToLinuxPath(m_service->GetLog().GetLogPath()), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // What the log got since the last call.
    std::string NewLines() {
        const std::string text = LogText();
        std::string fresh = text.size() >= m_seen ? text.substr(m_seen) : text;
        m_seen = text.size();
        return fresh;
    }

    std::unique_ptr<CKSAgentService> m_service;
    std::uint16_t m_port = 0;
    std::thread m_loop;
    std::size_t m_seen = 0;
    std::size_t m_startAt = 0;  // where this module's lines begin in the log
};

// Every code the handler is given, with its line and its answer, around a stop that ends the loop.
TEST_F(AgentServiceShell, ControlCodesLogAndAnswer) {
    StartInDebugMode();
    WaitForAgentStarted();
    struct Case {
        DWORD code;
        DWORD result;
        const char* line;  // what the code logs; null: nothing of the handler's
    };
    const Case beforeStop[] = {
        {SERVICE_CONTROL_PAUSE, 0, "DIG: SERVICE_CONTROL_PAUSE request NOT handled"},
        {SERVICE_CONTROL_CONTINUE, 0, "DIG: SERVICE_CONTROL_CONTINUE request NOT handled"},
        {SERVICE_CONTROL_INTERROGATE, 0, nullptr},
        {129, 0, "DIG: Handling SERVICE_CONTROL_CHANGETRACELEVEL"},
        {131, 0, "INF: Maximum log file size changed to 10 MB"},
        {132, 0, "DIG: Handling SERVICE_CONTROL_CHANGEARCHIVETYPE"},
        {133, 0, "DIG: Handling SERVICE_CONTROL_CHANGE_LOGFREQUENCY request"},
        {134, 0, "DIG: Handling SERVICE_CONTROL_CHANGE_LISTENPORTS"},
        {135, 0, "DIG: Handling SERVICE_CONTROL_CHANGE_BROKER_ADDRESS"},
        {138, ERROR_CALL_NOT_IMPLEMENTED, "WRN: Unrecognized service request: 138"},
        {139, 0, "DIG: Handling SERVICE_CONTROL_CHANGE_TIME_ZONE"},
        {200, ERROR_CALL_NOT_IMPLEMENTED, "WRN: Unrecognized service request: 200"},
        {130, 0, "INF: Log filename changed to "},
        {SERVICE_CONTROL_STOP, 0, "TRC: Handling SERVICE_CONTROL_STOP"},
    };
    auto handle = [this](const Case& c) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(m_service->Handler(c.code, 0, nullptr), c.result);
        const std::string lines = NewLines();
        if (c.line) {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines.find("Handling"), std::string::npos) << lines;
            EXPECT_EQ(lines.find("request"), std::string::npos) << lines;
        }
    };
    NewLines();
    for (const Case& c : beforeStop) handle(c);
    // The stop ended the loop, which stopped and deleted the agent.
    m_loop.join();
    EXPECT_EQ(m_service->GetAgent(), nullptr);
    EXPECT_TRUE(m_service->IsStopRequested());
    const Case afterStop[] = {
        {SERVICE_CONTROL_PAUSE, 0, "DIG: SERVICE_CONTROL_PAUSE request NOT handled"},
        {SERVICE_CONTROL_CONTINUE, 0, "DIG: SERVICE_CONTROL_CONTINUE request NOT handled"},
        {SERVICE_CONTROL_INTERROGATE, 0, nullptr},
        {136, 0, "TRC: Handling SERVICE_CONTROL_START_SHUTDOWN"},
        {137, 0, "TRC: Handling SERVICE_CONTROL_FINISH_SHUTDOWN"},
        {SERVICE_CONTROL_SESSIONCHANGE, 0, "ERR: Invalid terminal services session notification structure"},
    };
    for (const Case& c : afterStop) handle(c);
    // Without a status handle (debug mode) no state is reported.
    EXPECT_EQ(LogText().find("New service state"), std::string::npos);
}

// Code 129 with the level changed, kept and logging switched off: the lines, the configuration
// flag of the desktop settings block and its event only on a change.
TEST_F(AgentServiceShell, TraceLevelChanges) {
    StartInDebugMode();
    WaitForAgentStarted();
    CKSDesktopSettings* block = m_service->GetAgent()->m_pDesktopSettings.get();
    ASSERT_TRUE(block && block->GetBlock());
    HANDLE changed = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    ASSERT_NE(changed, nullptr);
    struct Case {
        DWORD level;
        const char* line;  // null: no line of a change
        bool signalled;    // the configuration flag and the event
    } cases[] = {
        {kFullTrace, nullptr, false},                                         // the same level
        {kFullTrace | 0x40, "INF: Log level changed to 0x0000807f", true},   // a new one
        {0x807E, "INF: Logging disabled", false},  // logging off: the level itself stays
        {0x807F, "INF: Logging enabled", false},   // on again
    };
    NewLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        block->GetBlock()->flags &= ~DWORD(0x20);
        ResetEvent(changed);
        AgentValue(u"TraceLevel", c.level);
        EXPECT_EQ(m_service->Handler(129, 0, nullptr), 0u);
        const std::string lines = NewLines();
        if (c.line) {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines.find("Log level changed"), std::string::npos) << lines;
            EXPECT_EQ(lines.find("Logging"), std::string::npos) << lines;
        }
        EXPECT_EQ((block->GetBlock()->flags & 0x20) != 0, c.signalled);
        EXPECT_EQ(WaitForSingleObject(changed, 0) == WAIT_OBJECT_0, c.signalled);
        if ((c.level & 1) == 0) {
            // While off, the handler's own line does not reach the log (a line another thread began
            // before the switch, such as the registration's dump, may still end there).
            EXPECT_EQ(m_service->Handler(SERVICE_CONTROL_PAUSE, 0, nullptr), 0u);
            EXPECT_EQ(NewLines().find("SERVICE_CONTROL_PAUSE"), std::string::npos);
        }
    }
    CloseHandle(changed);
}

// Code 134: an unchanged port does nothing more; a new one goes to the desktop settings block
// and the agent restarts with it.
TEST_F(AgentServiceShell, ListenPortChanges) {
    StartInDebugMode();
    WaitForAgentStarted();
    CKSAgent* agent = m_service->GetAgent();
    DesktopSettingsBlock* block = agent->m_pDesktopSettings->GetBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->rpcPort, m_port);
    NewLines();
    EXPECT_EQ(m_service->Handler(134, 0, nullptr), 0u);
    std::string lines = NewLines();
    EXPECT_NE(lines.find("DIG: Handling SERVICE_CONTROL_CHANGE_LISTENPORTS"), std::string::npos);
    EXPECT_EQ(lines.find("RPC port changed"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Agent::Stop"), std::string::npos) << lines;

    const std::uint16_t next = kes::test::ClosedPort("0.0.0.0");
    AgentValue(u"RpcPort", DWORD(next));
    // The agent's own threads (its registrations) may read the new value first.
    EXPECT_EQ(m_service->GetSettings().GetRpcPort(), next);
    EXPECT_EQ(m_service->Handler(134, 0, nullptr), 0u);
    lines = NewLines();
    EXPECT_NE(lines.find("TRC: RPC port changed from " + std::to_string(m_port) + " to " + std::to_string(next)),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Agent::Stop"), std::string::npos) << lines;
    EXPECT_EQ(m_service->GetSettings().m_rpcPort, next);
    // The restart made the block again, with the new port.
    ASSERT_TRUE(agent->m_pDesktopSettings && agent->m_pDesktopSettings->GetBlock());
    EXPECT_EQ(agent->m_pDesktopSettings->GetBlock()->rpcPort, next);
    EXPECT_EQ(agent->GetState(), KS_AGENT_RUNNING);
}

// Code 135: the registered brokers and the communicator follow a new BrokerAddress; an unchanged
// one leaves them as they are.
TEST_F(AgentServiceShell, BrokerAddressChanges) {
    StartInDebugMode();
    WaitForAgentStarted();
    CKSAgent* agent = m_service->GetAgent();
    struct Case {
        const WCHAR* configured;
        const WCHAR* registered;
        const WCHAR* gone;
    } cases[] = {
        {u"127.0.0.1", u"127.0.0.1", nullptr},
        {u"127.0.0.2", u"127.0.0.2", u"127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.configured));
        AgentValue(u"BrokerAddress", c.configured);
        EXPECT_EQ(m_service->Handler(135, 0, nullptr), 0u);
        RegisteredBroker entry;
        EXPECT_TRUE(agent->m_pRegisteredBrokers->Find(c.registered, entry));
        if (c.gone) {
            EXPECT_FALSE(agent->m_pRegisteredBrokers->Find(c.gone, entry));
        }
        EXPECT_EQ(agent->m_pRegisteredBrokers->GetCount(), 1u);
        ASSERT_TRUE(agent->GetCommunicator());
        EXPECT_EQ(std::u16string(agent->GetCommunicator()->GetAddress()), std::u16string(c.configured));
    }
}

// The loop's end waits for pending unregistrations: until the agent's event, or 45000 ms of
// platform time when the brokers never answer.
TEST_F(AgentServiceShell, AStopWaitsForPendingUnregistrationsWithABound) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");  // before any thread of the test
    struct Case {
        bool unregistered;  // the agent's event is set before the stop
        const char* line;
    } cases[] = {
        {true, "DIG: Agent unregistered"},
        {false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unregistered);
        StartInDebugMode();
        WaitForAgentStarted();
        CKSAgent* agent = m_service->GetAgent();
        ASSERT_NE(agent->m_hUnregisterEvent, nullptr);
        agent->m_nPendingUnregister = 1;
        if (c.unregistered) SetEvent(agent->m_hUnregisterEvent);
        NewLines();
        const ULONGLONG began = GetTickCount64();
        EXPECT_EQ(m_service->Handler(SERVICE_CONTROL_STOP, 0, nullptr), 0u);
        m_loop.join();
        const ULONGLONG waited = GetTickCount64() - began;
        const std::string lines = NewLines();
        EXPECT_NE(lines.find("DIG: Waiting for agent to unregister"), std::string::npos) << lines;
        if (c.line) {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
            EXPECT_LT(waited, 45000u);
        } else {
            EXPECT_EQ(lines.find("Agent unregistered"), std::string::npos) << lines;
            EXPECT_GE(waited, 45000u);
        }
        m_service.reset();
        m_seen = 0;
    }
}

// A WM_QUIT posted as the loop starts ends it: the queue exists before the thread id is known.
TEST_F(AgentServiceShell, AQuitPostedAsTheLoopStartsEndsIt) {
    StartInDebugMode();
    EXPECT_TRUE(PostThreadMessageW(m_service->GetServiceThreadId(), WM_QUIT, 0, 0));
    m_loop.join();
    EXPECT_EQ(m_service->GetAgent(), nullptr);
    EXPECT_NE(LogText().find("Service::Run: exit"), std::string::npos);
}

// Session changes are named by their event type (UNKNOWN for others); before the agent is
// initialised they wait for it.
TEST_F(AgentServiceShell, SessionChangesBeforeTheAgentIsInitialized) {
    m_service = std::make_unique<CKSAgentService>();
    ASSERT_TRUE(m_service->Init(nullptr, nullptr));
    const DWORD notification[2] = {sizeof notification, 3};
    struct Case {
        DWORD eventType;
        const char* name;
    } cases[] = {{5, "SESSION_LOGON"}, {7, "SESSION_LOCK"}, {200, "UNKNOWN"}};
    NewLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventType);
        EXPECT_EQ(m_service->Handler(SERVICE_CONTROL_SESSIONCHANGE, c.eventType, const_cast<DWORD*>(notification)),
                  0u);
        const std::string lines = NewLines();
        EXPECT_NE(lines.find(std::string("TRC: Handling SERVICE_CONTROL_SESSIONCHANGE(") + c.name + ")"),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find("INF: Agent is not initialized yet. Event will be processed after Agent initialization."),
                  std::string::npos)
            << lines;
    }
}

// A fault inside the handler is a crash: its EXP line, and the process ends with 1.
TEST_F(AgentServiceShell, AFaultInTheHandlerEndsTheProcessWithOne) {
    m_service = std::make_unique<CKSAgentService>();
    ASSERT_TRUE(m_service->Init(nullptr, nullptr));
    const pid_t child = ::fork();
    if (child == 0) {
        // A session notification at an address that is not there.
        CKSAgentService::_Handler(SERVICE_CONTROL_SESSIONCHANGE, 5, reinterpret_cast<LPVOID>(0x10), m_service.get());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(LogText().find("EXP: CKSAgentService::Handler exited abnormally!"), std::string::npos);
}

// The module's start stores the host's name and addresses in the agent key.
TEST_F(AgentServiceShell, TheStartRecordsTheHostsNameAndAddresses) {
    m_service = std::make_unique<CKSAgentService>();
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
    WCHAR text[256] = {};
    ASSERT_TRUE(key.ReadString(u"IpAddresses", text, sizeof text));
    EXPECT_EQ(Utf16ToUtf8(text), "10.0.0.5");
    char host[256] = {};
    ASSERT_EQ(win::gethostname(host, sizeof host), 0);
    const HOSTENT* named = win::gethostbyname(host);
    const std::string official = named && named->h_name ? named->h_name : host;
    ASSERT_TRUE(key.ReadString(u"Hostname", text, sizeof text));  // written narrow, read wide
    EXPECT_EQ(Utf16ToUtf8(text), official);
}

// The module with its broker: a stub on port 443 of a loopback address of its own.
class AgentServiceShellWithBroker : public AgentServiceShell {
protected:
    void SetUp() override {
        AgentServiceShell::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "a broker on port 443 needs root";
        StartStub(m_stub, 81, R"({"methods": {"Server.Unregister": [{"result": {"ERROR": 0}, "delay": 1}]}})");
        AgentValue(u"BrokerAddress", Utf8ToUtf16(m_stub.Address()).c_str());
        // The started agent's registrations carry their token.
        ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    }
    void StartStub(kes::test::BrokerStub& stub, int host, const std::string& scenario) {
        kes::test::BrokerStubOptions options;
        options.address = kes::test::PrivateLoopback(host);
        options.port = 443;
        options.scenario = scenario;
        options.caDir = RootPath() + "/stub-ca";
        std::string error;
        ASSERT_TRUE(stub.Start(options, &error)) << error;
        AgentValue(u"BrokerCAFile", ToWindowsPath(stub.CaFile()).c_str());
    }
    static std::vector<kes::test::Json> Calls(const kes::test::BrokerStub& stub, const std::string& method) {
        std::vector<kes::test::Json> calls;
        for (const kes::test::Json& r : stub.Requests())
            if (r["method"].Str() == method) calls.push_back(r);
        return calls;
    }
    static std::string Reason(const kes::test::Json& request) {
        return kes::test::RequestMember(request, "REASON")["value"].Str();
    }
    // The position of the first line holding the text, npos when none.
    std::size_t At(const std::string& text) { return LogText().find(text, m_startAt); }
    // Ends the loop ourselves when it did not end within the bound.
    bool LoopEnds(std::chrono::milliseconds bound) {
        const bool ended = kes::test::WaitUntil([this] { return m_service->GetAgent() == nullptr; }, bound);
        if (!ended) PostThreadMessageW(m_service->GetServiceThreadId(), WM_QUIT, 0, 0);
        m_loop.join();
        return ended;
    }

    kes::test::BrokerStub m_stub;
};

// A stop unregisters before the loop ends, and the agent stops only after that.
TEST_F(AgentServiceShellWithBroker, AStopUnregistersBeforeTheAgentStops) {
    StartInDebugMode();
    WaitForAgentStarted();
    ASSERT_TRUE(kes::test::WaitUntil([this] { return Calls(m_stub, "Server.Register").size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(Reason(Calls(m_stub, "Server.Register")[0]), "AGENT_START");
    EXPECT_EQ(m_service->Handler(SERVICE_CONTROL_STOP, 0, nullptr), 0u);
    ASSERT_TRUE(LoopEnds(std::chrono::seconds(60)));
    const std::vector<kes::test::Json> stops = Calls(m_stub, "Server.Unregister");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(Reason(stops[0]), "AGENT_STOP");
    const std::size_t sent = At("Sent notification(AGENT_STOP)"), stopped = At("Agent::Stop");
    ASSERT_NE(sent, std::string::npos) << LogText();
    EXPECT_LT(sent, stopped);
}

// A pre-shutdown leaves the loop running until its SYSTEM_SHUTDOWN delivery has ended; the
// shutdown that follows sends nothing more.
TEST_F(AgentServiceShellWithBroker, APreShutdownEndsTheLoopOnceTheBrokerIsTold) {
    StartInDebugMode();
    WaitForAgentStarted();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(m_service->Handler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr), 0u);
    EXPECT_NE(m_service->GetAgent(), nullptr);  // the stub answers after a second
    ASSERT_TRUE(LoopEnds(std::chrono::seconds(60)));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    std::vector<kes::test::Json> stops = Calls(m_stub, "Server.Unregister");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(Reason(stops[0]), "SYSTEM_SHUTDOWN");
    EXPECT_LT(At("Sent notification(SYSTEM_SHUTDOWN)"), At("Service::Run: exit")) << LogText();

    EXPECT_EQ(m_service->Handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr), 0u);
    EXPECT_NE(At("Handling SERVICE_CONTROL_SHUTDOWN"), std::string::npos);
    EXPECT_EQ(Calls(m_stub, "Server.Unregister").size(), 1u);
}

// Code 135 with another broker: the agent registers with it.
TEST_F(AgentServiceShellWithBroker, ANewBrokerAddressRegistersWithTheNewBroker) {
    kes::test::BrokerStub next;
    StartStub(next, 82, "{}");
    StartInDebugMode();
    WaitForAgentStarted();
    ASSERT_TRUE(kes::test::WaitUntil([this] { return Calls(m_stub, "Server.Register").size() == 1; }, std::chrono::seconds(30)));
    AgentValue(u"BrokerAddress", Utf8ToUtf16(next.Address()).c_str());
    EXPECT_EQ(m_service->Handler(135, 0, nullptr), 0u);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Calls(next, "Server.Register").size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(Reason(Calls(next, "Server.Register")[0]), "AGENT_START");
    EXPECT_EQ(Calls(m_stub, "Server.Register").size(), 1u);
}

}  // namespace
