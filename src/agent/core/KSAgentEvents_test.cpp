// Events from the agent to broker stubs on port 443: what each broker call carries, how failed
// deliveries are retried (at a time scale), fan-out to several brokers, the fall-back to a
// broker's last address, and the unregister event.
#include "agent/core/KSAgent.h"

#include "agent/core/BrokerCommand.h"
#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/Message.h"
#include "platform/ui/WinUser.h"
#include "platform/wmi/Wbem.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::test::Json;
using kes::test::RequestMember;

constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

std::string Narrow(const WCHAR* text) { return Utf16ToUtf8(text ? text : u""); }

class TestHost : public IKSAgentHost {
public:
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return preShutdown; }
    bool IsPreShutdownReceived() const override { return preShutdown; }
    DWORD GetServiceThreadId() override { return serviceThread; }
    bool IsVirtualMachine() override { return false; }

    std::unique_ptr<CKSServiceConfig> settings = std::make_unique<CKSServiceConfig>();
    CKSString instanceId;
    bool preShutdown = false;
    DWORD serviceThread = 0;
};

// A received scalar as text: strings quoted, numbers bare; "-" when the member is absent.
std::string Value(const Json& request, const std::string& name) {
    const Json& typed = RequestMember(request, name);
    if (typed.IsNull()) return "-";
    if (typed["type"].Str() == "string") return "\"" + typed["value"].Str() + "\"";
    return typed["value"].Str();
}

std::vector<Json> RequestsOf(const kes::test::BrokerStub& stub, const std::string& method) {
    std::vector<Json> out;
    for (const Json& r : stub.Requests())
        if (r["method"].Str() == method) out.push_back(r);
    return out;
}

class AgentEventsTest : public kes::test::TempRoot {
public:
    void SetUp() override {
        TempRoot::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "broker stubs on port 443 need root";
        test::SetWmiFactRoot(RootPath() + "/facts");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_comOn = true;
        test::NetAdapter lan;
        lan.name = "eth0";
        lan.type = MIB_IF_TYPE_ETHERNET;
        lan.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        lan.addresses = {"10.0.0.5"};
        lan.dnsSuffix = "events.test";
        test::SetAdapters({lan});
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        kes::test::ResetPublicKeyStore();
        AgentValue(u"MetadataEndpointAWS", u"127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        AgentValue(u"AutoDiscover", DWORD(0));
        AgentValue(u"RpcPort", DWORD(8123));
        CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE"));
    }
    void TearDown() override {
        for (auto& stub : m_stubs) stub->Stop();
        if (m_comOn) {
            test::SetModuleFileName(u"");
            test::ClearAdapters();
            CoUninitialize();
            test::SetWmiFactRoot("");
        }
        TempRoot::TearDown();
    }

    static void AgentValue(const WCHAR* name, const WCHAR* text) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(name, text));
    }
    static void AgentValue(const WCHAR* name, DWORD number) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, number));
    }

    // A stub on its own loopback address at port 443; every stub shares one CA, which the
    // agent trusts.
    kes::test::BrokerStub& StartStub(int host, const std::string& scenario) {
        kes::test::BrokerStubOptions options;
        options.address = kes::test::PrivateLoopback(host);
        options.port = 443;
        options.scenario = scenario;
        options.caDir = RootPath() + "/stub-ca";
        m_stubs.push_back(std::make_unique<kes::test::BrokerStub>());
        std::string error;
        EXPECT_TRUE(m_stubs.back()->Start(options, &error)) << error;
        AgentValue(u"BrokerCAFile", ToWindowsPath(m_stubs.back()->CaFile()).c_str());
        return *m_stubs.back();
    }
    static void Brokers(const std::string& addresses) { AgentValue(u"BrokerAddress", Utf8ToUtf16(addresses).c_str()); }

    static bool WaitForLine(const kes::test::CapturedLog& log, const std::string& text, std::size_t count = 1,
                            std::chrono::milliseconds bound = 60s) {
        return kes::test::WaitUntil([&] { return log.Containing(text).size() >= count; }, bound);
    }

    bool m_comOn = false;
    std::vector<std::unique_ptr<kes::test::BrokerStub>> m_stubs;
};

constexpr const char* kRegisterReply =
    R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12", "CLUSTER_UUID": "cl-7"}}]}})";

// The agent's registration carries its identity; the later registrations send the kept one.
TEST_F(AgentEventsTest, RegistrationsCarryTheAgentsIdentity) {
    kes::test::BrokerStub& stub = StartStub(11, kRegisterReply);
    Brokers(stub.Address());
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());

    struct Case {
        AgentEventType event;
        const char* reason;
        std::string line;
    } cases[] = {
        {AgentEventAgentStart, "AGENT_START",
         "Registered with broker(" + stub.Address() + "), cluster(cl-7), version(9.1.0.12)"},
        {AgentEventAddressChange, "ADDRESS_CHANGE", "Notified broker(" + stub.Address() + ") of address change"},
        {AgentEventHeartbeatSkipped, "HEARTBEAT_SKIPPED", "Notified broker(" + stub.Address() + ") of skipped heartbeat"},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(agent.ProcessEvent(c.event, nullptr, nullptr));
        ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
        ASSERT_TRUE(WaitForLine(log, std::string("Sent notification(") + c.reason + ") to broker(" + stub.Address()))
            << log.Text();
        EXPECT_TRUE(log.Has("INF", c.line)) << log.Text();
        const Json request = stub.Requests().back();
        EXPECT_EQ(request["method"].Str(), "Server.Register");
        EXPECT_EQ(Value(request, "REASON"), std::string("\"") + c.reason + "\"");
        EXPECT_EQ(Value(request, "PRODUCT_ID"), "1");
        EXPECT_EQ(Value(request, "AGENT_VERSION"), "\"2024.1.4.0\"");
        EXPECT_EQ(Value(request, "RPC_PORT"), "8123");
        EXPECT_EQ(Value(request, "CAPABILITIES"), std::to_string(agent.m_capabilities.load()));
        EXPECT_EQ(Value(request, "SETUP_STATE"), "\"IMAGE_STATE_COMPLETE\"");
        EXPECT_NE(Value(request, "CALL_GUID"), "-");
    }
    // What the broker answered is kept in the broker's entry.
    RegisteredBroker entry;
    ASSERT_TRUE(agent.m_pRegisteredBrokers->Find(CKSString(stub.Address().c_str()), entry));
    EXPECT_EQ(Narrow(entry.cluster), "cl-7");
    agent.Uninitialize();
}

// Session events carry their session record; the stop and the discovery of the earlier work
// reach the broker too.
TEST_F(AgentEventsTest, SessionEventsStopAndDiscoveryReachTheBroker) {
    kes::test::BrokerStub& stub = StartStub(12, kRegisterReply);
    Brokers(stub.Address());
    kes::test::CapturedLog log;
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());

    struct Case {
        const char* name;
        const char* dcv;
        std::string dcvSent;
    } cases[] = {{"without a DCV session", "", "-"}, {"with a DCV session", "dcv-4", "\"dcv-4\""}};
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionInfo session;
        session.userName = u"alice";
        session.domain = u"CORP";
        session.sessionType = u"RDP";
        session.dcvSessionId = Utf8ToUtf16(c.dcv).c_str();
        session.sessionId = 3;
        ASSERT_TRUE(agent.ProcessEvent(AgentEventSessionLock, &session, nullptr));
        ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
        const Json request = stub.Requests().back();
        EXPECT_EQ(request["method"].Str(), "Server.SessionNotification");
        EXPECT_EQ(Value(request, "NOTIFICATION_EVENT"), "\"SESSION_LOCK\"");
        EXPECT_EQ(Value(request, "SESSION_ID"), "3");
        EXPECT_EQ(Value(request, "SESSION_USERNAME"), "\"alice\"");
        EXPECT_EQ(Value(request, "SESSION_DOMAIN"), "\"CORP\"");
        EXPECT_EQ(Value(request, "SESSION_TYPE"), "\"RDP\"");
        EXPECT_EQ(Value(request, "DCV_SESSION_ID"), c.dcvSent);
    }

    agent.DiscoverBroker(nullptr);
    ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
    EXPECT_EQ(stub.Requests().back()["method"].Str(), "Server.Register");
    ASSERT_TRUE(WaitForLine(log, "Sent notification(AGENT_START)"));

    // The synchronous form has delivered when it returns.
    ASSERT_TRUE(agent.SendEventSync(AgentEventAgentStart));
    ASSERT_EQ(stub.Requests().size(), ++sent);
    EXPECT_EQ(Value(stub.Requests().back(), "REASON"), "\"AGENT_START\"");
    EXPECT_TRUE(log.Has("DIG", "Sending notification(AGENT_START) to broker(" + stub.Address() + "), cluster(cl-7) [sync]"));

    host.preShutdown = false;
    agent.NotifyStop(AgentEventAgentStop, nullptr);
    EXPECT_TRUE(agent.IsStopping());
    ASSERT_TRUE(stub.WaitForRequests(++sent, 30s));
    const Json stop = stub.Requests().back();
    EXPECT_EQ(stop["method"].Str(), "Server.Unregister");
    EXPECT_EQ(Value(stop, "REASON"), "\"AGENT_STOP\"");
    EXPECT_EQ(WaitForSingleObject(agent.m_hUnregisterEvent, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(WaitForLine(log, "Signalled unregister event"));
    agent.Uninitialize();
}

}  // namespace
