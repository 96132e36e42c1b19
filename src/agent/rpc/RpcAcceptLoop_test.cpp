// The listener's accept loop against real peers: plain sockets that speak no TLS or nothing at
// all, python3's ssl as the TLS client, and the bridge serving what the loop hands to a pool.
// poll()'s own bit value, kept before the Winsock header gives the name Winsock's value.
#include <poll.h>
namespace {
constexpr short kPollIn = POLLIN;
}  // namespace

#include "agent/rpc/RpcAcceptLoop.h"

#include "agent/rpc/AbyssServer.h"
#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "shared/foundation/KSThreadPool.h"
#include "support/CapturedLog.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/TlsTestClient.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/sslerr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kes::test::PeerProcess;
using kes::test::TlsTestClient;
using kes::test::WaitUntil;
constexpr auto npos = std::string::npos;

const std::string kClient = KES_TEST_PEERS_DIR "/tls_probe_client.py";

// The probe that holds: every caller waits until the test opens the gate (bounded).
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool open = true;
};
Gate g_gate;

xmlrpc_value* Hold(xmlrpc_env* env, xmlrpc_value*, void*) {
    std::unique_lock lock(g_gate.lock);
    ++g_gate.arrived;
    g_gate.changed.notify_all();
    g_gate.changed.wait_for(lock, 60s, [] { return g_gate.open; });
    return xmlrpc_build_value(env, "s", "probe answered");
}

// A plain TCP client of the listener.
class RawClient {
public:
    explicit RawClient(win::USHORT port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { Close(); }
    bool Connected() const { return m_connected; }
    void Send(const std::string& bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Whether the server closed (within the bound); what it sent before goes to `received`.
    bool WaitClosed(std::chrono::milliseconds bound, std::string* received = nullptr) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd fd{m_fd, kPollIn, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            if (received) received->append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Not closed by the server at this moment.
    bool StillOpen() {
        pollfd fd{m_fd, kPollIn, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

class RpcAcceptLoopTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        kes::test::ResetServerCertificate();
        m_program = RootPath() + "/program";
        fs::create_directories(m_program);
        win::test::SetModuleFileName(win::ToZPath(m_program + "/KestrovaAgent"));
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf |
                                                         kes::Log::kDig);
        kes::rpc::SetXmlSizeLimit();
        {
            std::lock_guard lock(g_gate.lock);
            g_gate.arrived = 0;
            g_gate.open = true;
        }
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        m_registry = xmlrpc_registry_new(&env);
        xmlrpc_registry_disable_introspection(m_registry);
        xmlrpc_registry_add_method(&env, m_registry, nullptr, "Test.Probe", &Hold, nullptr);
        ASSERT_FALSE(env.fault_occurred);
        xmlrpc_env_clean(&env);
        ASSERT_TRUE(kes::rpc::ServerCreate(m_server, "KestrovaAgent", 0, m_program.c_str(), m_registry));
        ASSERT_TRUE(kes::rpc::ServerInit(m_server));
        m_port = m_server.listenSocket->GetLocalPort();
        ASSERT_EQ(m_pool.SetMaxThreads(40), 0);
        m_pool.Start();
    }
    void TearDown() override {
        StopLoop();
        {
            std::lock_guard lock(g_gate.lock);
            g_gate.open = true;
            g_gate.changed.notify_all();
        }
        WaitUntil([this] { return m_inProgress.load() == 0; }, 60s);
        m_pool.Stop();
        if (m_server.listenSocket) m_server.listenSocket->Close();
        kes::rpc::ServerFree(m_server);
        if (m_registry) xmlrpc_registry_free(m_registry);
        m_log.reset();
        ::unsetenv("KESTROVA_TIME_SCALE");
        win::test::SetModuleFileName(u"");
        kes::test::ResetServerCertificate();
        TempRoot::TearDown();
    }

    struct Job {
        RpcAcceptLoopTest* test;
        std::shared_ptr<SSLAbyssSocket> channel;
        std::uint32_t address;
        unsigned served;
    };
    // As the agent's workers serve: a kept connection goes back to the loop between requests.
    static win::DWORD Serve(void* argument) {
        std::unique_ptr<Job> job(static_cast<Job*>(argument));
        ++job->test->m_inProgress;
        kes::rpc::KeptConnection kept{job->served, job->test->m_nextRequestWaitMs.load()};
        const bool waits = kes::rpc::ServeChannel(job->test->m_server, job->channel, nullptr, &kept);
        if (waits) job->test->m_loop->Park(std::move(job->channel), job->address, kept.served);
        ++job->test->m_served;
        --job->test->m_inProgress;  // last: the loop may go once none is in progress
        return 1;
    }

    void StartLoop() {
        RpcAcceptLoop::Owner owner;
        owner.stopping = [this] { return m_stopping.load(); };
        owner.requestsInProgress = [this] { return static_cast<long>(m_inProgress.load()); };
        owner.dispatch = [this](std::shared_ptr<SSLAbyssSocket> channel, std::uint32_t address, unsigned served) {
            {
                std::lock_guard lock(m_dispatchLock);
                m_dispatched.push_back({address, win::GetTickCount64()});
            }
            m_pool.QueueJob(&Serve, new Job{this, std::move(channel), address, served});
        };
        if (m_maxIdle) owner.maxIdle = m_maxIdle;
        m_loop = std::make_unique<RpcAcceptLoop>(m_server.listenSocket, std::move(owner));
        m_thread = std::thread([this] { m_runResult = m_loop->Run() ? 1 : 0; });
        ASSERT_TRUE(WaitUntil([this] { return m_server.listenSocket->IsAccepting(); }, 10s));
    }
    void StopLoop() {
        if (!m_thread.joinable()) return;
        m_loop->RequestStop();
        m_thread.join();
    }
    std::size_t Dispatched() {
        std::lock_guard lock(m_dispatchLock);
        return m_dispatched.size();
    }
    std::vector<std::string> PythonArgs(std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/python3", kClient, "127.0.0.1", std::to_string(m_port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string Post() {
        std::string output;
        kes::test::RunProgram(PythonArgs({"post"}), &output, 60s);
        return output;
    }
    bool WaitForLine(const std::string& text, std::chrono::milliseconds bound = 20s) {
        return WaitUntil([&] { return !m_log->Containing(text).empty(); }, bound);
    }

    std::string m_program;
    std::unique_ptr<kes::test::CapturedLog> m_log;
    xmlrpc_registry* m_registry = nullptr;
    KSAbyssServer m_server;
    win::USHORT m_port = 0;
    CKSThreadPool m_pool;
    std::atomic<int> m_inProgress{0};
    std::atomic<int> m_served{0};
    std::atomic<bool> m_stopping{false};
    std::size_t m_maxIdle = 0;  // the loop's own bound unless set
    // How long a worker waits for a kept connection's next request (read as each job starts).
    std::atomic<win::DWORD> m_nextRequestWaitMs{kes::rpc::kNextRequestWaitMs};
    std::unique_ptr<RpcAcceptLoop> m_loop;
    std::thread m_thread;
    std::atomic<int> m_runResult{-1};
    std::mutex m_dispatchLock;
    std::vector<std::pair<std::uint32_t, win::ULONGLONG>> m_dispatched;
};

unsigned long SslReason(int reason) { return ERR_PACK(ERR_LIB_SSL, 0, reason); }

// What each kind of failed handshake leaves in the log; the listener serves the next TLS client
// after every one of them, and none reaches a worker.
TEST_F(RpcAcceptLoopTest, FailedHandshakesAreClassifiedAndTheNextClientIsServed) {
    StartLoop();
    const std::string notTls = "non-SSL connection attempt on an SSL socket, ip(127.0.0.1), error ";
    struct Case {
        const char* name;
        std::string bytes;          // sent, then the client waits for the server to close
        bool closeFirst;            // the client closes after sending instead
        std::string expected;       // a line that must appear ("" for none)
    } cases[] = {
        {"plain HTTP", "POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Length: 0\r\n\r\n", false,
         notTls + std::to_string(SslReason(SSL_R_HTTP_REQUEST)) + ", SSL accept failed ["},
        {"a handshake record of another version", std::string("\x16\x09\x09\x00\x05hello", 10), false,
         notTls + std::to_string(SslReason(SSL_R_WRONG_VERSION_NUMBER)) + ", SSL accept failed ["},
        {"connect and close", "", true, ""},
        {"half a client hello, then close", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->Take();
        {
            RawClient client(m_port);
            ASSERT_TRUE(client.Connected());
            if (!c.bytes.empty()) client.Send(c.bytes);
            if (c.closeFirst) {
                client.Close();
            } else {
                std::string received;
                EXPECT_TRUE(client.WaitClosed(20s, &received));
                EXPECT_EQ(received, "") << "nothing is answered to a client that speaks no TLS";
            }
        }
        const std::string reply = Post();
        EXPECT_NE(reply.find("probe answered"), std::string::npos) << reply;
        // The post's own handshake ended after the failed one: its line is in by now.
        ASSERT_TRUE(WaitForLine("RPCListenerThread: Accept() finished"));
        if (c.expected.empty()) {
            EXPECT_TRUE(m_log->Containing("non-SSL connection attempt").empty()) << m_log->Text();
        } else {
            EXPECT_EQ(m_log->Containing(c.expected).size(), 1u) << m_log->Text();
            EXPECT_TRUE(m_log->Has("DIG", c.expected));
        }
        EXPECT_TRUE(m_log->Containing("RPC Listener error").empty()) << m_log->Text();
    }
    EXPECT_EQ(Dispatched(), std::size(cases));  // the posts only
    for (const auto& [address, tick] : m_dispatched) EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
}

TEST_F(RpcAcceptLoopTest, RefusedTlsClientIsAListenerError) {
    StartLoop();
    int status = 0;
    std::string output;
    status = kes::test::RunProgram(PythonArgs({"post", "--tls12", "--cipher", "ECDHE-RSA-AES128-GCM-SHA256"}), &output, 60s);
    EXPECT_EQ(status, 3) << output;
    ASSERT_TRUE(WaitForLine("RPC Listener error 1, SSL accept failed ["));
    EXPECT_TRUE(m_log->Has("ERR", "RPC Listener error 1, SSL accept failed ["));
    EXPECT_EQ(Dispatched(), 0u);
}

// The cipher list is logged once per loop, after the first handshake that ended.
TEST_F(RpcAcceptLoopTest, CipherSuitesAreLoggedOnceAfterTheFirstAccept) {
    StartLoop();
    EXPECT_TRUE(m_log->Containing("Supported Cipher Suites").empty());
    EXPECT_NE(Post().find("probe answered"), std::string::npos);
    EXPECT_NE(Post().find("probe answered"), std::string::npos);
    const std::string text = m_log->Text();
    EXPECT_EQ(m_log->Containing("Supported Cipher Suites").size(), 1u) << text;
    // TLS 1.3's suites, then the listener's own list.
    std::string joined;
    bool inside = false;
    for (const std::string& line : m_log->Lines()) {
        if (line.find("Supported Cipher Suites: [") != std::string::npos) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        const std::string message = line.substr(line.find(" DIG: ") + 6);
        if (message == "]") break;
        joined += (joined.empty() ? "" : ":") + message;
    }
    EXPECT_NE(joined.find(std::string(":") + SSLAbyssSocket::kCipherList), std::string::npos) << text;
    EXPECT_EQ(joined.rfind("TLS_", 0), 0u) << joined;
}

// The loop ends at a stop request or when its owner stops; handshakes under way are dropped.
TEST_F(RpcAcceptLoopTest, StopRequestEndsTheLoopAndDropsPendingHandshakes) {
    StartLoop();
    RawClient silent(m_port);
    ASSERT_TRUE(silent.Connected());
    // The silent client is pending once the loop prepared the next spare channel after it.
    ASSERT_TRUE(WaitUntil([this] { return m_log->Containing("RPCListenerThread: calling Accept()").size() >= 2; }, 20s));
    StopLoop();
    EXPECT_EQ(m_runResult.load(), 0);
    EXPECT_TRUE(silent.WaitClosed(5s));
    EXPECT_TRUE(m_log->Containing("Not listening on RPC port").empty());

    // The owner stopping: the loop says so when it wakes.
    m_log->Take();
    StartLoop();
    m_stopping = true;
    m_loop->Wake();
    m_thread.join();
    EXPECT_EQ(m_runResult.load(), 1);
    EXPECT_TRUE(m_log->Has("DIG", "Not listening on RPC port, agent stopping"));
}

// A connection waits for each of its requests in the loop's poll, not on a worker: each request
// goes to a worker once it arrives, and the count of requests goes with the connection, so the
// 30th reply still closes it.
TEST_F(RpcAcceptLoopTest, KeptConnectionsWaitInTheLoopAndKeepTheirRequestCount) {
    StartLoop();
    TlsTestClient client;
    ASSERT_TRUE(client.Connect(m_port, 20s));
    ASSERT_TRUE(WaitUntil([this] { return m_loop->IdleCount() == 1; }, 20s));
    EXPECT_EQ(Dispatched(), 0u) << "a connection without a request has no worker";
    const std::string call = TlsTestClient::CallOf("Test.Probe");
    for (int n = 1; n <= 30; ++n) {
        const std::string reply = client.Call(call, 20s);
        ASSERT_NE(reply.find("probe answered"), npos) << n << "\n" << reply;
        EXPECT_NE(reply.find(n == 30 ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n"), npos) << n << "\n" << reply;
        // Back in the loop before the next request, so that each one is handed over anew.
        if (n < 30) {
            ASSERT_TRUE(WaitUntil([this] { return m_loop->IdleCount() == 1 && m_inProgress.load() == 0; }, 20s)) << n;
        }
    }
    EXPECT_TRUE(client.WaitClosed(20s));
    EXPECT_EQ(Dispatched(), 30u);
    EXPECT_TRUE(WaitUntil([this] { return m_loop->IdleCount() == 0; }, 20s));
}

// A next request that comes while the worker that served the last one still waits for it is
// served by that worker, with no hand-over; a connection silent past the wait goes back to the
// loop, and one that closes during the wait ends there.
TEST_F(RpcAcceptLoopTest, ANextRequestWithinTheWorkersWaitKeepsItsWorker) {
    m_nextRequestWaitMs = 3000;
    StartLoop();
    TlsTestClient client;
    ASSERT_TRUE(client.Connect(m_port, 20s));
    const std::string call = TlsTestClient::CallOf("Test.Probe");
    ASSERT_NE(client.Call(call, 20s).find("probe answered"), npos);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_loop->IdleCount(), 0u) << "the worker still waits";
    ASSERT_NE(client.Call(call, 20s).find("probe answered"), npos);
    EXPECT_EQ(Dispatched(), 1u) << "the second request went to the same worker";
    ASSERT_TRUE(WaitUntil([this] { return m_loop->IdleCount() == 1 && m_inProgress.load() == 0; }, 20s));
    ASSERT_NE(client.Call(call, 20s).find("probe answered"), npos);
    EXPECT_EQ(Dispatched(), 2u) << "after the wait the next request is handed over anew";

    // Closed while a long wait runs: the worker ends with it, long before the wait would.
    m_nextRequestWaitMs = 60000;
    ASSERT_TRUE(WaitUntil([this] { return m_loop->IdleCount() == 1 && m_inProgress.load() == 0; }, 20s));
    ASSERT_NE(client.Call(call, 20s).find("probe answered"), npos);
    EXPECT_EQ(Dispatched(), 3u);
    client.Close();
    EXPECT_TRUE(WaitUntil([this] { return m_inProgress.load() == 0; }, 20s));
    EXPECT_EQ(m_loop->IdleCount(), 0u);
    EXPECT_EQ(Dispatched(), 3u);
}

// Past the bound on waiting connections the one that has waited longest is closed, whether it
// never sent a request or went back to waiting after one; the others are still served.
TEST_F(RpcAcceptLoopTest, WaitingConnectionsAreBoundedAndTheLongestWaitingIsClosedFirst) {
    m_maxIdle = 3;
    StartLoop();
    const std::string call = TlsTestClient::CallOf("Test.Probe");
    const std::string closedLine = "RPC Listener closed the longest idle connection, ip(127.0.0.1), 4 connections idle";
    std::vector<std::unique_ptr<TlsTestClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TlsTestClient>());
        ASSERT_TRUE(clients.back()->Connect(m_port, 20s)) << i;
        if (i < 3) {
            ASSERT_TRUE(WaitUntil([&] { return m_loop->IdleCount() == static_cast<std::size_t>(i + 1); }, 20s)) << i;
        }
    }
    ASSERT_TRUE(WaitForLine(closedLine));
    EXPECT_TRUE(m_log->Has("DIG", closedLine));
    EXPECT_TRUE(clients[0]->WaitClosed(20s)) << "the first to wait goes first";
    // 1, 2 and 3 are served and wait again, 1 longest.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(clients[i]->Call(call, 20s).find("probe answered"), npos) << i;
        ASSERT_TRUE(WaitUntil([this] { return m_loop->IdleCount() == 3 && m_inProgress.load() == 0; }, 20s)) << i;
    }
    m_log->Take();
    TlsTestClient newest;
    ASSERT_TRUE(newest.Connect(m_port, 20s));
    ASSERT_TRUE(WaitForLine(closedLine));
    EXPECT_TRUE(clients[1]->WaitClosed(20s));
    for (int i = 2; i <= 3; ++i) EXPECT_NE(clients[i]->Call(call, 20s).find("probe answered"), npos) << i;
    EXPECT_NE(newest.Call(call, 20s).find("probe answered"), npos);
    EXPECT_EQ(Dispatched(), 6u);
}

TEST(LogCipherSuiteList, ShortListsTakeOneLineLongOnesArePiecedAfterASuite) {
    kes::test::ScopedTempRoot root;
    kes::test::CapturedLog log;
    const std::string s56(56, 'a');
    // 57 characters: pieces, the one piece shorter than 80.
    const std::string s57 = std::string(28, 'b') + ":" + std::string(28, 'c');
    // Over 80: the first piece ends before its last ':' within 80 characters.
    const std::string s90 = std::string(30, 'd') + ":" + std::string(40, 'e') + ":" + std::string(18, 'f');
    // 85 without a ':' after the first character: a full 80, then the rest.
    const std::string s85 = ":" + std::string(84, 'g');
    struct Case {
        const std::string& joined;
        std::vector<std::string> lines;
    } cases[] = {
        {s56, {"Supported Cipher Suites: [" + s56 + "]"}},
        {s57, {"Supported Cipher Suites: [", s57, "]"}},
        {s90, {"Supported Cipher Suites: [", std::string(30, 'd') + ":" + std::string(40, 'e'), std::string(18, 'f'), "]"}},
        {s85, {"Supported Cipher Suites: [", s85.substr(0, 80), s85.substr(80), "]"}},
    };
    for (const Case& c : cases) {
        log.Take();
        LogCipherSuiteList(c.joined);
        std::vector<std::string> messages;
        for (const std::string& line : log.Lines()) {
            ASSERT_NE(line.find(" DIG: "), std::string::npos) << line;
            const std::string message = line.substr(line.find(" DIG: ") + 6);
            messages.push_back(message);
        }
        EXPECT_EQ(messages, c.lines) << c.joined.size();
    }
}

// At a time scale of 5, set before any thread runs: 15 s are 3 s.
class ScaledRpcAcceptLoopTest : public RpcAcceptLoopTest {
protected:
    void SetUp() override {
        ::setenv("KESTROVA_TIME_SCALE", "5", 1);
        RpcAcceptLoopTest::SetUp();
    }
};

TEST_F(ScaledRpcAcceptLoopTest, SilentClientIsDroppedAtItsDeadlineWhileOthersAreServed) {
    StartLoop();
    RawClient silent(m_port);
    ASSERT_TRUE(silent.Connected());
    const win::ULONGLONG connected = win::GetTickCount64();
    EXPECT_NE(Post().find("probe answered"), std::string::npos);
    EXPECT_TRUE(silent.StillOpen()) << "served while the silent client still held its handshake";
    ASSERT_TRUE(silent.WaitClosed(20s));
    EXPECT_GE(win::GetTickCount64() - connected, SSLAbyssSocket::kHandshakeTimeoutMs - 100);
    ASSERT_TRUE(WaitForLine("RPC Listener handshake timed out"));
    EXPECT_EQ(m_log->Containing("RPC Listener handshake timed out, ip(127.0.0.1)").size(), 1u);
    EXPECT_TRUE(m_log->Has("DIG", "RPC Listener handshake timed out, ip(127.0.0.1)"));
    EXPECT_TRUE(m_log->Containing("RPC Listener error").empty()) << m_log->Text();
    EXPECT_EQ(Dispatched(), 1u);
}

// A hand-shaken connection that sends nothing, and a kept one after its reply, are closed at the
// keep-alive time-out (3 s here) without ever holding a worker while they wait.
TEST_F(ScaledRpcAcceptLoopTest, SilentConnectionsAreClosedAtTheKeepAliveTimeOut) {
    StartLoop();
    TlsTestClient silent, kept;
    ASSERT_TRUE(silent.Connect(m_port, 20s));
    ASSERT_TRUE(kept.Connect(m_port, 20s));
    const win::ULONGLONG connected = win::GetTickCount64();
    EXPECT_NE(kept.Call(TlsTestClient::CallOf("Test.Probe"), 20s).find("probe answered"), npos);
    EXPECT_TRUE(silent.WaitClosed(30s));
    EXPECT_TRUE(kept.WaitClosed(30s));
    EXPECT_GE(win::GetTickCount64() - connected, RpcAcceptLoop::kIdleTimeoutMs - 100);
    EXPECT_EQ(Dispatched(), 1u);
    EXPECT_TRUE(WaitUntil([this] { return m_loop->IdleCount() == 0; }, 20s));
    EXPECT_TRUE(m_log->Containing("RPC Listener error").empty()) << m_log->Text();
}

// 16 requests held at once are all answered; a 17th connection waits out the throttle pause.
TEST_F(ScaledRpcAcceptLoopTest, SixteenHeldRequestsAreAnsweredAndTheSeventeenthWaitsForThePause) {
    {
        std::lock_guard lock(g_gate.lock);
        g_gate.open = false;
    }
    StartLoop();
    std::vector<std::unique_ptr<PeerProcess>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<PeerProcess>(PythonArgs({"post"})));
    ASSERT_TRUE(WaitUntil([] { std::lock_guard lock(g_gate.lock); return g_gate.arrived == 16; }, 60s));
    const win::ULONGLONG allArrived = win::GetTickCount64();
    PeerProcess late(PythonArgs({"post"}));
    ASSERT_TRUE(WaitForLine("RPC Listener throttling connections, maximum limit exceeded"));
    EXPECT_TRUE(m_log->Has("DIG", "RPC Listener throttling connections, maximum limit exceeded"));
    {
        std::lock_guard lock(g_gate.lock);
        g_gate.open = true;
        g_gate.changed.notify_all();
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->WaitForExit(60s), 0);
        EXPECT_NE(client->Output().find("probe answered"), std::string::npos) << client->Output();
    }
    EXPECT_EQ(late.WaitForExit(60s), 0);
    EXPECT_NE(late.Output().find("probe answered"), std::string::npos) << late.Output();
    std::lock_guard lock(m_dispatchLock);
    ASSERT_EQ(m_dispatched.size(), 17u);
    // The pause began after the 16th arrived; the 17th was taken only when it had ended.
    EXPECT_GE(m_dispatched[16].second, allArrived + RpcAcceptLoop::kThrottlePauseMs);
}

}  // namespace
