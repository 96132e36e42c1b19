// The agent's XML-RPC service: start and stop, the worker jobs, the request addresses, against
// python3's ssl as the broker's TLS client and a probe method the test registers.
// poll()'s own bit value, kept before the Winsock header gives the name Winsock's value.
#include <poll.h>
namespace {
constexpr short kPollIn = POLLIN;
}  // namespace

#include "agent/core/KSAgent.h"

#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/RunningAgent_test.h"
#include "agent/core/SessionInfo.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "agent/rpc/AbyssServer.h"
#include "agent/rpc/RpcAcceptLoop.h"
#include "agent/rpc/SSLAbyssSocket.h"
#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/NetPeers.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/TlsTestClient.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::test::PeerProcess;
using kes::test::WaitUntil;

constexpr const WCHAR* kAgentKey = kes::test::kAgentParametersKey;
const std::string kClient = KES_TEST_PEERS_DIR "/tls_probe_client.py";

using kes::test::CanConnect;
using kes::test::FreePort;

// What the probe saw of its own request, and a gate that holds its callers.
struct Probe {
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool open = true;
    std::vector<std::string> addresses;
    std::vector<bool> local;
    std::vector<int> inProgress;  // the agent's count of requests in progress, as each call saw it
};
Probe g_probe;

xmlrpc_value* ProbeMethod(xmlrpc_env* env, xmlrpc_value*, void* agentPointer) {
    auto* agent = static_cast<CKSAgent*>(agentPointer);
    const std::string address = Utf16ToUtf8(static_cast<const WCHAR*>(agent->GetRequestAddress()));
    const bool local = agent->IsRequestFromLocalHost();
    std::unique_lock lock(g_probe.lock);
    g_probe.addresses.push_back(address);
    g_probe.local.push_back(local);
    g_probe.inProgress.push_back(agent->m_nRequestsInProgress.load());
    ++g_probe.arrived;
    g_probe.changed.notify_all();
    g_probe.changed.wait_for(lock, 60s, [] { return g_probe.open; });
    return xmlrpc_build_value(env, "s", ("probe answered " + address).c_str());
}

void RegisterProbe(xmlrpc_registry* registry, void* agent) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_registry_add_method(&env, registry, nullptr, "Test.Probe", &ProbeMethod, agent);
    xmlrpc_env_clean(&env);
}

test::NetAdapter Adapter(const std::string& address) {
    test::NetAdapter a;
    a.name = "eth0";
    a.description = "Test Ethernet";
    a.type = MIB_IF_TYPE_ETHERNET;
    a.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    a.addresses = {address};
    return a;
}

class AgentListenerTest : public kes::test::RunningAgentTest {
protected:
    void SetUpBeforeLog() override {
        test::SetAdapters({Adapter("10.0.0.5")});
        KSGetNetworkAddresses(true);
        m_port = FreePort();
        SetPort(m_port);
        {
            std::lock_guard lock(g_probe.lock);
            g_probe.arrived = 0;
            g_probe.open = true;
            g_probe.addresses.clear();
            g_probe.local.clear();
            g_probe.inProgress.clear();
        }
        kes::rpc::SetMethodRegistrar(&RegisterProbe);
    }
    void TearDown() override {
        OpenGate();
        RunningAgentTest::TearDown();
    }
    void AfterAgentStopped() override {
        kes::rpc::SetMethodRegistrar(nullptr);
        test::ClearAdapters();
        ::unsetenv("KESTROVA_TIME_SCALE");
    }
    static void SetPort(DWORD port) {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"RpcPort", port));
    }
    std::vector<std::string> ClientArgs(std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/python3", kClient, "127.0.0.1", std::to_string(m_port), "post"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string Post(std::vector<std::string> args = {}) {
        std::string output;
        kes::test::RunProgram(ClientArgs(std::move(args)), &output, 60s);
        return output;
    }
    static void OpenGate() {
        std::lock_guard lock(g_probe.lock);
        g_probe.open = true;
        g_probe.changed.notify_all();
    }
    // The position of each text's first line, -1 when missing.
    std::vector<int> Order(const std::vector<std::string>& texts) {
        const std::vector<std::string> lines = m_log->Lines();
        std::vector<int> at;
        for (const std::string& text : texts) {
            int found = -1;
            for (std::size_t i = 0; i < lines.size() && found < 0; ++i)
                if (lines[i].find(text) != std::string::npos) found = static_cast<int>(i);
            at.push_back(found);
        }
        return at;
    }
};

TEST_F(AgentListenerTest, PortZeroIsRefusedAndNothingListens) {
    SetPort(0);
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    EXPECT_TRUE(m_log->Has("ERR", "Unable to start agent, invalid listener port(0) specified"));
    EXPECT_EQ(agent.m_pListenSocket, nullptr);
    EXPECT_EQ(agent.m_hListenerThread, nullptr);
    EXPECT_EQ(agent.m_pServer, nullptr);
    EXPECT_TRUE(m_log->Containing("Initializing listener service").empty());
    agent.StopXmlRpcServices();
    EXPECT_TRUE(m_log->Containing("Stopping RPC services").empty());
}

// A port another program holds leaves the agent without a listener, but what it sends the
// broker still carries the token: the switch is on whether or not the listener came up.
TEST_F(AgentListenerTest, APortAnotherProgramHoldsLeavesNoListenerButTheTokenSwitchOn) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    KSSetSecurityTokenSwitch(false);
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    EXPECT_TRUE(m_log->Has("ERR", "Failed to bind")) << m_log->Text();
    EXPECT_EQ(agent.m_pListenSocket, nullptr);
    EXPECT_EQ(agent.m_hListenerThread, nullptr);
    EXPECT_TRUE(KSGetSecurityTokenSwitch());
    agent.StopXmlRpcServices();
    ::close(holder);
}

// Two starts make one listener, two stops end it once; then nothing listens, the thread has
// ended and the agent runs on.
TEST_F(AgentListenerTest, StartAndStopActOnceAndStopLeavesNothingListening) {
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    ASSERT_NE(agent.m_pListenSocket, nullptr);
    EXPECT_TRUE(agent.m_pListenSocket->IsAccepting());
    const HANDLE thread = agent.m_hListenerThread;
    ASSERT_NE(thread, nullptr);
    agent.StartXmlRpcServices();
    EXPECT_EQ(agent.m_hListenerThread, thread);
    EXPECT_EQ(m_log->Containing("Starting RPC services").size(), 1u);
    EXPECT_EQ(m_log->Containing("Initializing listener service on port(" + std::to_string(m_port) + ")").size(), 1u);
    EXPECT_TRUE(CanConnect("127.0.0.1", m_port));
    EXPECT_NE(Post().find("probe answered 127.0.0.1"), std::string::npos);

    agent.StopXmlRpcServices();
    agent.StopXmlRpcServices();
    EXPECT_EQ(m_log->Containing("Stopping RPC services").size(), 1u);
    const std::vector<int> at =
        Order({"Stopping RPC services", "RPCListenerThread: exit", "Terminated RPC listener thread", "Closed RPC listener socket"});
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << i << "\n" << m_log->Text();
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << m_log->Text();
    EXPECT_EQ(m_log->Containing("Terminated RPC listener thread").size(), 1u);
    EXPECT_EQ(agent.m_pListenSocket, nullptr);
    EXPECT_EQ(agent.m_hListenerThread, nullptr);
    EXPECT_FALSE(CanConnect("127.0.0.1", m_port));
    EXPECT_EQ(agent.GetState(), KS_AGENT_RUNNING);

    // The port can be had again at once.
    m_log->Take();
    agent.StartXmlRpcServices();
    EXPECT_NE(Post().find("probe answered"), std::string::npos);
    EXPECT_TRUE(m_log->Containing("Failed to initialize").empty()) << m_log->Text();
}

// The listener thread ends by itself once the agent stops, and marks the agent stopped.
// Without a client-certificate bundle the warning comes once per listener start: not from the
// agent's TLS set-up before it, nor from every accepted channel.
TEST_F(AgentListenerTest, TheMissingBundleIsReportedOncePerListenerStart) {
    CKSAgent& agent = MakeAgent();
    { kes::KesSSL setUp(true, u""); }  // as the agent's start prepares TLS
    for (int start = 1; start <= 2; ++start) {
        agent.StartXmlRpcServices();
        for (int call = 0; call < 2; ++call) EXPECT_NE(Post().find("probe answered"), std::string::npos);
        EXPECT_EQ(m_log->Containing("No client certificate bundle").size(), static_cast<std::size_t>(start))
            << m_log->Text();
        agent.StopXmlRpcServices();
    }
}

// Without readable message secrets the listener start says so once, naming the setting, not
// the file's path; with them it says nothing.
TEST_F(AgentListenerTest, MissingSecretsAreReportedOnceByTheirSettingsName) {
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    for (int call = 0; call < 2; ++call) EXPECT_NE(Post().find("probe answered"), std::string::npos);
    const std::vector<std::string> errors = m_log->Containing("Message secrets are not available");
    ASSERT_EQ(errors.size(), 1u) << m_log->Text();
    EXPECT_NE(errors[0].find(" ERR: Message secrets are not available: cannot open the setting 'message-secrets': "),
              std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find(RootPath()), std::string::npos) << errors[0];
    agent.StopXmlRpcServices();

    ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    win::test::RootChanged();
    m_log->Take();
    agent.StartXmlRpcServices();
    EXPECT_TRUE(m_log->Containing("Message secrets").empty()) << m_log->Text();
    agent.StopXmlRpcServices();
}

TEST_F(AgentListenerTest, ListenerEndsWhenTheAgentStops) {
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    ASSERT_NE(agent.m_hListenerThread, nullptr);
    agent.m_state = KS_AGENT_STOPPING;
    EXPECT_EQ(WaitForSingleObject(agent.m_hListenerThread, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(agent.GetState(), KS_AGENT_STOPPED);
    EXPECT_TRUE(m_log->Has("DIG", "Not listening on RPC port, agent stopping"));
    agent.StopXmlRpcServices();
    EXPECT_FALSE(CanConnect("127.0.0.1", m_port));
}

TEST_F(AgentListenerTest, RequestAddressIsRecordedPerWorkerAndLocalHostIsKnown) {
    struct Case {
        const char* source;           // the client's local address
        const char* adapter;          // the machine's one adapter
        bool local;
    } cases[] = {
        {"127.0.0.1", "10.0.0.5", true},
        {"127.0.0.7", "127.0.0.7", true},
        {"127.0.0.7", "10.0.0.5", false},
    };
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + std::string(" with adapter ") + c.adapter);
        test::SetAdapters({Adapter(c.adapter)});
        KSGetNetworkAddresses(true);
        {
            std::lock_guard lock(g_probe.lock);
            g_probe.addresses.clear();
            g_probe.local.clear();
        }
        const std::string reply = Post({"--source", c.source});
        EXPECT_NE(reply.find(std::string("probe answered ") + c.source), std::string::npos) << reply;
        std::lock_guard lock(g_probe.lock);
        ASSERT_EQ(g_probe.local.size(), 1u);
        EXPECT_EQ(g_probe.addresses[0], c.source);
        EXPECT_EQ(g_probe.local[0], c.local);
    }
    // The serving trace names the client.
    EXPECT_TRUE(m_log->Has("DIG", "ProcessRequest(127.0.0.7): enter")) << m_log->Text();

    // A thread that never served has no address.
    m_log->Take();
    std::string address = "unset";
    bool local = true;
    CKSString kept(u"kept");
    std::thread([&] {
        address = Utf16ToUtf8(static_cast<const WCHAR*>(agent.GetRequestAddress()));
        local = agent.IsRequestFromLocalHost();
        agent.LookupRequestAddress(kept);
    }).join();
    EXPECT_EQ(address, "");
    EXPECT_FALSE(local);
    EXPECT_EQ(kept, u"kept");
    EXPECT_TRUE(m_log->Has("ERR", "Unable to determine address of request"));
}

// 64 clients that hold their connections and call: connections waiting for a request, and
// requests queued for a worker, are not requests in progress, so the throttle never pauses them.
TEST_F(AgentListenerTest, SixtyFourActiveClientsNeverSeeTheThrottle) {
    constexpr int kClients = 64, kCalls = 10;
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    const std::shared_ptr<SSL_CTX> context = kes::test::TlsTestClient::MakeContext();
    std::vector<std::unique_ptr<kes::test::TlsTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<kes::test::TlsTestClient>(context));
        ASSERT_TRUE(clients.back()->Connect(m_port, 20s)) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return agent.m_pAcceptLoop->IdleCount() == kClients; }, 20s));
    EXPECT_EQ(agent.m_nRequestsInProgress.load(), 0);

    // One call among 63 waiting connections is the one request in progress.
    const std::string call = kes::test::TlsTestClient::CallOf("Test.Probe");
    EXPECT_NE(clients[0]->Call(call, 20s).find("probe answered"), std::string::npos);
    {
        std::lock_guard lock(g_probe.lock);
        EXPECT_EQ(g_probe.inProgress, std::vector<int>{1});
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&, c = client.get()] {
            for (int n = 0; n < kCalls; ++n)
                if (c->Call(call, 30s).find("probe answered") != std::string::npos) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kClients * kCalls);
    EXPECT_TRUE(m_log->Containing("RPC Listener throttling connections").empty()) << m_log->Text();
    EXPECT_TRUE(WaitUntil([&] { return agent.m_nRequestsInProgress.load() == 0; }, 20s));
    // A new client is taken at once.
    kes::test::TlsTestClient late(context);
    ASSERT_TRUE(late.Connect(m_port, 20s));
    EXPECT_NE(late.Call(call, 20s).find("probe answered"), std::string::npos);
}

// At a time scale of 5, set before the agent's threads start: the 15 s pause is 3 s.
class ScaledAgentListenerTest : public AgentListenerTest {
protected:
    void SetUp() override {
        ::setenv("KESTROVA_TIME_SCALE", "5", 1);
        AgentListenerTest::SetUp();
    }
};

// 16 requests held by workers at once are all answered; the 17th connection waits out the
// throttle pause and is answered after it.
TEST_F(ScaledAgentListenerTest, SixteenConcurrentRequestsAreAnsweredAndTheSeventeenthWaits) {
    {
        std::lock_guard lock(g_probe.lock);
        g_probe.open = false;
    }
    CKSAgent& agent = MakeAgent();
    agent.StartXmlRpcServices();
    std::vector<std::unique_ptr<PeerProcess>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<PeerProcess>(ClientArgs({})));
    ASSERT_TRUE(WaitUntil([] { std::lock_guard lock(g_probe.lock); return g_probe.arrived == 16; }, 60s));
    EXPECT_EQ(agent.m_nRequestsInProgress.load(), 16);
    const ULONGLONG allArrived = GetTickCount64();
    PeerProcess late(ClientArgs({}));
    ASSERT_TRUE(WaitUntil([&] { return !m_log->Containing("RPC Listener throttling connections, maximum limit exceeded").empty(); }, 30s));
    EXPECT_FALSE(late.WaitForOutput("cipher", 0ms)) << "handshaken during the pause";
    OpenGate();
    for (auto& client : clients) {
        EXPECT_EQ(client->WaitForExit(60s), 0);
        EXPECT_NE(client->Output().find("probe answered"), std::string::npos) << client->Output();
    }
    EXPECT_EQ(late.WaitForExit(60s), 0);
    EXPECT_NE(late.Output().find("probe answered"), std::string::npos) << late.Output();
    EXPECT_GE(GetTickCount64(), allArrived + RpcAcceptLoop::kThrottlePauseMs);
    std::lock_guard lock(g_probe.lock);
    EXPECT_EQ(g_probe.arrived, 17);
    EXPECT_TRUE(WaitUntil([&] { return agent.m_nRequestsInProgress.load() == 0; }, 20s));
}

// 60 brokers that cannot be reached, each notification retrying for its window on the task
// queue: the broker notifications are capped by MaxNotificationServers (15 unless set), and even
// with all 60 under way a call is still served at once.
TEST_F(ScaledAgentListenerTest, UnreachableBrokersLeaveCallsTheirWorkers) {
    for (const DWORD limit : {DWORD(0), DWORD(100)}) {
        SCOPED_TRACE(limit);
        if (limit) {
            CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
            ASSERT_TRUE(key.WriteDWORD(u"MaxNotificationServers", limit));
        }
        m_log->Take();
        CKSAgent& agent = MakeAgent();
        for (int i = 0; i < 60; ++i) {
            const std::string address = "127.0.2." + std::to_string(100 + i);  // nothing listens there
            const CKSString text(Utf8ToUtf16(address).c_str());
            agent.m_pRegisteredBrokers->Add({text, text, text});
        }
        agent.StartXmlRpcServices();
        SessionInfo session;
        session.userName = u"carol";
        session.sessionId = 5;
        ASSERT_TRUE(agent.ProcessEvent(AgentEventSessionLogon, &session, nullptr));
        EXPECT_EQ(m_log->Containing("Sending notification(SESSION_LOGON)").size(), limit ? 60u : 15u);

        PeerProcess client(ClientArgs({}));
        ASSERT_TRUE(client.WaitForOutput("cipher", 30s)) << client.Output();  // handshaken by the listener
        const auto handshaken = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil([] { std::lock_guard lock(g_probe.lock); return g_probe.arrived >= 1; }, 30s));
        EXPECT_LT(std::chrono::steady_clock::now() - handshaken, 1s) << "the call waited for a worker";
        EXPECT_EQ(client.WaitForExit(30s), 0);
        EXPECT_NE(client.Output().find("probe answered"), std::string::npos) << client.Output();
        {
            std::lock_guard lock(g_probe.lock);
            g_probe.arrived = 0;
        }
        agent.m_pRegisteredBrokers->Clear();
        agent.StopXmlRpcServices();
        m_agent.reset();
    }
}

// The agent's own methods, called as the broker calls them.
class AgentListenerSignedTest : public kes::test::RunningAgentTest {};

// 100 TLS connections that never send a request hold no worker and no place in the throttle's
// count: a signed call on a new connection is answered at once, and they are still open after it.
TEST_F(AgentListenerSignedTest, HundredIdleConnectionsLeaveASignedCallItsAnswer) {
    ASSERT_TRUE(PrepareAgent());
    ASSERT_TRUE(StartListening());
    const std::shared_ptr<SSL_CTX> context = kes::test::TlsTestClient::MakeContext();
    std::vector<std::unique_ptr<kes::test::TlsTestClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<kes::test::TlsTestClient>(context));
        ASSERT_TRUE(idle.back()->Connect(m_port, 20s)) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return m_agent->m_pAcceptLoop->IdleCount() == 100; }, 20s));
    EXPECT_EQ(m_agent->m_nRequestsInProgress.load(), 0);
    kes::test::AgentCall call;
    call.method = "Agent.Version";
    call.bound = 10s;  // generous; the idle connections' own time-out is 15 s
    const kes::test::Json reply = kes::test::AgentClient(m_port).Reply(call);
    EXPECT_EQ(reply["ERROR"].Int(), 0) << kes::test::CanonicalJson(reply);
    EXPECT_FALSE(reply["AGENT_VERSION"].Str().empty()) << kes::test::CanonicalJson(reply);
    EXPECT_EQ(m_agent->m_pAcceptLoop->IdleCount(), 100u);
    EXPECT_TRUE(m_log->Containing("RPC Listener throttling connections").empty()) << m_log->Text();
}

// 40 TCP connections that never send a ClientHello fill the listener's set of pending handshakes
// over and over: those pending longest give way to newer ones, so a signed call on a new
// connection is still answered, long before their own handshake time-out (15 s).
TEST_F(AgentListenerSignedTest, SilentTcpConnectionsGiveWayToASignedCall) {
    ASSERT_TRUE(PrepareAgent());
    ASSERT_TRUE(StartListening());
    std::vector<int> silent;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (const int fd : fds) ::close(fd);
        }
    } closer{silent};
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    }
    const auto closedByTheAgent = [](int fd) {
        pollfd p{fd, kPollIn, 0};
        char byte = 0;
        return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    };
    kes::test::AgentCall call;
    call.method = "Agent.Version";
    call.bound = 10s;  // generous; the silent connections' own time-out is 15 s
    const auto started = std::chrono::steady_clock::now();
    const kes::test::Json reply = kes::test::AgentClient(m_port).Reply(call);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply["ERROR"].Int(), 0) << kes::test::CanonicalJson(reply);
    EXPECT_FALSE(reply["AGENT_VERSION"].Str().empty()) << kes::test::CanonicalJson(reply);
    EXPECT_LT(took, 10s);
    // Only as many are closed as newer connections needed: the set still holds 15 of them. (The
    // kernel's accept queue, full at times, does not keep their order; the first came first.)
    EXPECT_TRUE(closedByTheAgent(silent.front()));
    const auto open = std::count_if(silent.begin(), silent.end(), [&](int fd) { return !closedByTheAgent(fd); });
    EXPECT_GE(open, static_cast<long>(RpcAcceptLoop::kMaxPendingHandshakes) - 1);
    EXPECT_FALSE(m_log->Containing("RPC Listener closed the longest pending handshake, ip(127.0.0.1)").empty()) << m_log->Text();
    EXPECT_TRUE(m_log->Containing("RPC Listener handshake timed out").empty()) << m_log->Text();
}

// The XML-RPC calls a stub received (its version page, read by the port check, left out).
std::vector<kes::test::Json> Registrations(const kes::test::BrokerStub& stub) {
    std::vector<kes::test::Json> calls;
    for (const kes::test::Json& request : stub.Requests())
        if (request["method"].Str() == "Server.Register") calls.push_back(request);
    return calls;
}

// Once the broker address has outlived its time to live, a request first has the service
// record looked up again; a new broker there is registered with before the request is answered.
TEST_F(AgentListenerTest, AnExpiredBrokerAddressIsLookedUpAgainBeforeTheRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "a broker on port 443 needs root";
    kes::test::BrokerStub stub;
    kes::test::BrokerStubOptions options;
    options.address = kes::test::PrivateLoopback(63);
    options.port = 443;
    std::string error;
    ASSERT_TRUE(stub.Start(options, &error)) << error;
    kes::test::DnsServer dns({"local=/test/", "srv-host=_connection_broker._tcp.listen.test," + stub.Address() + ",443,0,0"});
    ASSERT_TRUE(dns.Started()) << dns.Output();
    test::NetAdapter lan = Adapter("10.0.0.5");
    lan.dnsSuffix = "listen.test";
    test::SetAdapters({lan});
    {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 1));
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"old.invalid"));
        ASSERT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(stub.CaFile()).c_str()));
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1"));
    }
    ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());  // the registration carries its token
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CKSAgent& agent = MakeAgent();
    ASSERT_TRUE(agent.Initialize());
    const std::shared_ptr<CKSBrokerCommunicator> communicator = agent.GetCommunicator();
    struct Case {
        const char* name;
        std::int64_t ttl, lookedUpSecondsAgo;
        bool rediscovers;
    } cases[] = {
        {"within its time to live", 600, 10, false},
        {"without a time to live", 0, 10, false},
        {"past its time to live", 60, 61, true},
    };
    agent.StartXmlRpcServices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        communicator->SetBrokerAddress(u"old.invalid", c.ttl, CKSRpcCommunicator::NowSeconds() - c.lookedUpSecondsAgo);
        EXPECT_NE(Post().find("probe answered 127.0.0.1"), std::string::npos);
        // Sent on the request's own thread, before it was answered.
        ASSERT_EQ(Registrations(stub).size(), c.rediscovers ? 1u : 0u);
    }
    const kes::test::Json registration = Registrations(stub)[0];
    EXPECT_EQ(kes::test::RequestMember(registration, "REASON")["value"].Str(), "AGENT_START");
    EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(communicator->GetAddress())), stub.Address());
    EXPECT_TRUE(m_log->Has("DIG", "Updating broker address 'old.invalid'-->'" + stub.Address() + "'")) << m_log->Text();
    EXPECT_TRUE(m_log->Has("DIG", "Send event(AGENT_START) to brokers [sync]"));
    // The new address came from the record; asked again, the request is served at once.
    EXPECT_NE(Post().find("probe answered"), std::string::npos);
    EXPECT_EQ(Registrations(stub).size(), 1u);
    agent.StopXmlRpcServices();
    agent.Uninitialize();
    CoUninitialize();
}

}  // namespace
