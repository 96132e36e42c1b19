// Signed "Agent.Version" calls through the agent program's real listener, against Python's own
// xmlrpc.server over ssl on the same machine in the same run. BM_AgentRpcVersusPython: clients
// that keep their connections (a new one when the server closes, resuming the session) at 1, 4,
// 16 and 64 clients, against Python with HTTP/1.1 keep-alive ("ratio_keepalive") and as the
// library serves (HTTP/1.0, a connection for every call; "ratio"). BM_AgentRpcConnectionPerCall:
// 16 clients that open a connection for every call, each a full handshake or a resumed one.
// BM_TlsHandshake: one client's handshakes, full or resumed, against the agent's listener and
// openssl s_server with the agent's settings (cipher list, groups, one ticket, RSA 2048), for
// clients that offer X25519 first, P-384 alone, or this machine's defaults. Counters: calls or
// handshakes per second of each server and their ratio, CPU per call of the serving process (user
// + system), the agent's RSS after the run; BM_AgentRpcIdle counts the wake-ups of each agent
// thread over 30 s once it has registered and served a load. The agent needs root for its broker
// stub on port 443. The machine may be shared: compare the figures of one run, not of two.
#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const win::WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr auto kRun = 4s;  // per server and client count
const std::string kPeer = KES_TEST_PEERS_DIR "/xmlrpc_tls_server.py";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// user + system CPU seconds of a process, from /proc.
double CpuSeconds(pid_t pid) {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    std::string all = stat.str();
    const std::size_t close = all.rfind(')');
    std::istringstream rest(close == std::string::npos ? all : all.substr(close + 2));
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3, utime 14 and stime 15 (1-based, counted from pid).
    if (fields.size() < 13) return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

double RssMegabytes(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Context switches (voluntary and not) of each thread: how often it woke.
std::map<std::string, long> ThreadWakeups(pid_t pid) {
    std::map<std::string, long> counts;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        const std::string id = entry.path().filename().string();
        std::string name = ReadFile(entry.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        std::istringstream status(ReadFile(entry.path().string() + "/status"));
        std::string line;
        long total = 0;
        while (std::getline(status, line))
            if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
        counts[id + " " + name] = total;
    }
    return counts;
}

// How a client calls: keeping its connection as long as the server allows or opening one for
// every call, offering its last session when it connects again, with its own groups or this
// machine's defaults.
struct ClientOptions {
    bool resume = true;
    bool connectionPerCall = false;
    const char* groups = nullptr;
};

// One client connection after another.
class Client {
public:
    Client(std::uint16_t port, const std::string& request, ClientOptions options = {})
        : m_port(port), m_request(request), m_options(options) {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
        if (options.groups) SSL_CTX_set1_groups_list(m_context, options.groups);
    }
    ~Client() {
        Close();
        if (m_session) SSL_SESSION_free(m_session);
        SSL_CTX_free(m_context);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One call: true when the reply came and answered the call.
    bool Call() {
        const bool fresh = !m_ssl;
        if (!m_ssl && !Connect()) return false;
        if (SSL_write(m_ssl, m_request.data(), static_cast<int>(m_request.size())) <= 0) {
            Close();
            return false;
        }
        std::string reply;
        if (!ReadReply(reply)) {
            Close();
            return false;
        }
        // Read after the handshake: the ticket of a TLS 1.3 session has come by now.
        if (fresh) KeepSession();
        const bool answered = reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") != std::string::npos &&
                              reply.find("VERSION") != std::string::npos && reply.find("faultCode") == std::string::npos;
        if (m_closeAfter || m_options.connectionPerCall) Close();
        if (!answered) m_lastReply = reply;
        return answered;
    }
    // A handshake alone, the connection closed at once; true when it succeeded.
    bool Handshake() {
        const bool done = Connect();
        Close();
        return done;
    }
    // One request whose reply is read to its end or to the close (openssl s_server -www
    // closes), for the session a later handshake resumes.
    bool Prime(const std::string& request) {
        if (!Connect()) return false;
        SSL_write(m_ssl, request.data(), static_cast<int>(request.size()));
        std::string reply;
        ReadReply(reply);
        KeepSession();
        Close();
        return m_session != nullptr;
    }
    int Connections() const { return m_connections; }
    int Resumed() const { return m_resumed; }
    const std::string& LastReply() const { return m_lastReply; }
    std::string Group() const { return m_group; }

private:
    // The head, then the body by its Content-length, or until the server closes.
    bool ReadReply(std::string& reply) {
        std::size_t headEnd = std::string::npos, length = 0;
        bool haveLength = false;
        char buffer[16384];
        for (;;) {
            if (headEnd != std::string::npos && haveLength && reply.size() >= headEnd + length) break;
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0) {
                m_closeAfter = true;
                return headEnd != std::string::npos && !haveLength;
            }
            reply.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                std::string head = reply.substr(0, headEnd);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = head.find("content-length:");
                haveLength = at != std::string::npos;
                if (haveLength) length = std::stoul(head.substr(at + 15));
                // HTTP/1.0 closes unless it says otherwise.
                m_closeAfter = head.find("connection: close") != std::string::npos ||
                               (head.rfind("http/1.0", 0) == 0 && head.find("connection: keep-alive") == std::string::npos);
            }
        }
        return true;
    }
    void KeepSession() {
        if (!m_options.resume || !m_ssl) return;
        SSL_SESSION* session = SSL_get1_session(m_ssl);
        if (!session) return;
        if (m_session) SSL_SESSION_free(m_session);
        m_session = session;
    }
    bool Connect() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return false;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A server that lost a connection (Python's backlog of 5 under 64 clients) fails the call
        // instead of holding the run.
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, fd);
        if (m_options.resume && m_session) SSL_set_session(m_ssl, m_session);
        m_closeAfter = false;
        if (SSL_connect(m_ssl) != 1) {
            Close();
            return false;
        }
        ++m_connections;
        if (SSL_session_reused(m_ssl)) ++m_resumed;
        const int group = SSL_get_negotiated_group(m_ssl);
        m_group = group > 0 ? OBJ_nid2sn(group) : "none";
        return true;
    }
    void Close() {
        if (!m_ssl) return;
        const int fd = SSL_get_fd(m_ssl);
        // Shut down quietly: a session of a connection that was not shut down is not resumed.
        SSL_set_quiet_shutdown(m_ssl, 1);
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ::close(fd);
    }

    std::uint16_t m_port;
    const std::string& m_request;
    ClientOptions m_options;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    SSL_SESSION* m_session = nullptr;
    bool m_closeAfter = false;
    int m_connections = 0;
    int m_resumed = 0;
    std::string m_group;
    std::string m_lastReply;  // of the last call that was not answered
};

struct Load {
    double callsPerSecond = 0;
    double cpuPerCallMs = 0;
    long failures = 0;
    long connections = 0;
    long resumed = 0;
};

// kRun of calls by the given number of clients against one server process.
Load Drive(std::uint16_t port, pid_t server, const std::string& request, int clients, ClientOptions options = {}) {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, failures{0}, connections{0}, resumed{0};
    const double cpuBefore = CpuSeconds(server);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            Client client(port, request, options);
            while (!stop) (client.Call() ? calls : failures)++;
            connections += client.Connections();
            resumed += client.Resumed();
        });
    std::this_thread::sleep_for(kRun);
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Load load;
    load.callsPerSecond = static_cast<double>(calls) / seconds;
    load.cpuPerCallMs = calls ? (CpuSeconds(server) - cpuBefore) * 1000.0 / static_cast<double>(calls) : 0;
    load.failures = failures;
    load.connections = connections;
    load.resumed = resumed;
    return load;
}

std::string HttpRequest(const std::string& body) {
    return "POST /RPC2 HTTP/1.1\r\nHost: agent\r\nUser-Agent: kes-bench\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The agent program with its broker stub and the broker's key, and the Python server beside it.
class Servers {
public:
    bool Start(std::string& error) {
        kes::test::BrokerStubOptions options;
        options.address = kes::test::PrivateLoopback(73);
        options.port = 443;
        options.scenario = R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12"}}],
                                          "Server.Unregister": [{"result": {"ERROR": 0}}]}})";
        if (!m_stub.Start(options, &error)) return false;
        if (!kes::test::AgentClient::WriteSecrets()) {
            error = "no message secrets";
            return false;
        }
        const std::string install = m_root.Path() + "/drive_c/Program Files/Kestrova";
        fs::create_directories(install + "/certs");
        std::ofstream(install + "/certs/" + m_stub.Address() + ".pem") << kes::test::AgentClient::BrokerPublicKeyPem();
        m_agentPort = kes::test::ClosedPort("0.0.0.0");
        {
            CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, true);
            key.WriteString(u"InstallLocation", u"C:\\Program Files\\Kestrova\\");
            key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1");
            key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
            key.WriteString(u"BrokerAddress", win::Utf8ToUtf16(m_stub.Address()).c_str());
            key.WriteString(u"BrokerCAFile", win::ToWindowsPath(m_stub.CaFile()).c_str());
            key.WriteDWORD(u"AutoDiscover", 0);
            key.WriteDWORD(u"RpcPort", m_agentPort);
            key.WriteString(u"TraceFileLocation", u"C:\\logs\\");
            CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", win::HKEY_LOCAL_MACHINE, true);
            setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE");
        }
        m_agent = std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{KES_AGENT_PROGRAM, "/debug"});
        if (!m_stub.WaitForRequests(1, 60s)) {
            error = "the agent did not register";
            return false;
        }
        std::string body;
        kes::test::RunProgram({"/usr/bin/python3", kPeer, "call", kes::test::AgentClient::SecretsPath(),
                               kes::test::AgentClient::BrokerKeyFile()},
                              &body, 60s);
        m_request = HttpRequest(body);

        // The Python server with a certificate of its own (RSA 2048, as the agent's).
        const std::string pem = m_root.Path() + "/python.pem";
        kes::test::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days",
                               "2", "-subj", "/CN=Kestrova", "-keyout", pem + ".key", "-out", pem + ".crt"});
        std::ofstream(pem) << ReadFile(pem + ".key") << ReadFile(pem + ".crt");
        m_pem = pem;
        for (const bool keepalive : {false, true}) {
            std::vector<std::string> argv{"/usr/bin/python3", kPeer, "serve", pem};
            if (keepalive) argv.push_back("--keepalive");
            auto& python = keepalive ? m_pythonKeepAlive : m_python;
            python = std::make_unique<kes::test::PeerProcess>(argv);
            if (!python->WaitForOutput("READY ", 30s)) {
                error = "the Python server did not start: " + python->Output();
                return false;
            }
            const std::uint16_t port =
                static_cast<std::uint16_t>(std::stoi(python->Output().substr(python->Output().find("READY ") + 6)));
            (keepalive ? m_pythonKeepAlivePort : m_pythonPort) = port;
        }
        // The agent answers the call before the run begins.
        Client probe(m_agentPort, m_request);
        bool answered = false;
        for (int i = 0; i < 100 && !(answered = probe.Call()); ++i) std::this_thread::sleep_for(100ms);
        if (!answered) error = "the agent does not answer the signed call: " + probe.LastReply().substr(0, 600);
        return answered;
    }

    kes::test::ScopedTempRoot m_root;
    kes::test::BrokerStub m_stub;
    std::unique_ptr<kes::test::PeerProcess> m_agent;
    std::unique_ptr<kes::test::PeerProcess> m_python;           // as the library serves: one call a connection
    std::unique_ptr<kes::test::PeerProcess> m_pythonKeepAlive;  // with HTTP/1.1 keep-alive
    std::uint16_t m_agentPort = 0;
    std::uint16_t m_pythonPort = 0;
    std::uint16_t m_pythonKeepAlivePort = 0;
    std::string m_request;
    std::string m_pem;  // the Python server's key and certificate, also s_server's
};

// Made by the first benchmark that needs them, shared by the others, stopped at exit: by a
// handler registered once they are made, so it runs before the statics they use are gone.
Servers* g_servers = nullptr;

Servers* Shared(benchmark::State& state) {
    static std::string error;
    if (::geteuid() != 0) {
        state.SkipWithError("the broker stub on port 443 needs root");
        return nullptr;
    }
    if (!g_servers && error.empty()) {
        auto servers = std::make_unique<Servers>();
        if (servers->Start(error)) {
            g_servers = servers.release();
            std::atexit([] {
                delete g_servers;
                g_servers = nullptr;
            });
        }
    }
    if (!g_servers) state.SkipWithError(error.c_str());
    return g_servers;
}

void Report(benchmark::State& state, const std::string& name, const Load& load) {
    state.counters[name + "_calls_per_s"] = load.callsPerSecond;
    state.counters[name + "_cpu_ms_per_call"] = load.cpuPerCallMs;
    state.counters[name + "_failures"] = static_cast<double>(load.failures);
    state.counters[name + "_resumed_share"] =
        load.connections ? static_cast<double>(load.resumed) / static_cast<double>(load.connections) : 0;
}

void BM_AgentRpcVersusPython(benchmark::State& state) {
    Servers* servers = Shared(state);
    if (!servers) return;
    const int clients = static_cast<int>(state.range(0));
    Load agent, python, pythonKept;
    for (auto _ : state) {
        agent = Drive(servers->m_agentPort, servers->m_agent->Pid(), servers->m_request, clients);
        python = Drive(servers->m_pythonPort, servers->m_python->Pid(), servers->m_request, clients);
        pythonKept = Drive(servers->m_pythonKeepAlivePort, servers->m_pythonKeepAlive->Pid(), servers->m_request, clients);
    }
    auto ratio = [&](const Load& other) { return other.callsPerSecond > 0 ? agent.callsPerSecond / other.callsPerSecond : 0; };
    Report(state, "agent", agent);
    Report(state, "python", python);
    Report(state, "python_keepalive", pythonKept);
    state.counters["ratio"] = ratio(python);
    state.counters["ratio_keepalive"] = ratio(pythonKept);
    state.counters["agent_rss_mb"] = RssMegabytes(servers->m_agent->Pid());
}
BENCHMARK(BM_AgentRpcVersusPython)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 16 clients that open a connection for every call: full handshakes (0) or resumed ones (1),
// against Python as the library serves (a connection for every call).
void BM_AgentRpcConnectionPerCall(benchmark::State& state) {
    Servers* servers = Shared(state);
    if (!servers) return;
    ClientOptions options;
    options.connectionPerCall = true;
    options.resume = state.range(0) == 1;
    Load agent, python;
    for (auto _ : state) {
        agent = Drive(servers->m_agentPort, servers->m_agent->Pid(), servers->m_request, 16, options);
        python = Drive(servers->m_pythonPort, servers->m_python->Pid(), servers->m_request, 16, options);
    }
    Report(state, "agent", agent);
    Report(state, "python", python);
    state.counters["ratio"] = python.callsPerSecond > 0 ? agent.callsPerSecond / python.callsPerSecond : 0;
    state.counters["agent_rss_mb"] = RssMegabytes(servers->m_agent->Pid());
    state.SetLabel(options.resume ? "resumed" : "full");
}
BENCHMARK(BM_AgentRpcConnectionPerCall)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// openssl s_server with the agent's handshake settings, answering a GET with its status page.
class SServer {
public:
    bool Start(const std::string& pem, std::string& error) {
        m_port = kes::test::ClosedPort("127.0.0.1");
        m_process = std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(m_port), "-cert", pem, "-key", pem,
            "-cipher", "AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:AES256-SHA256:AES128-SHA256",
            "-groups", "X25519:P-256:P-384", "-num_tickets", "1"});
        for (int i = 0; i < 300; ++i) {
            if (kes::test::CanConnect("127.0.0.1", m_port)) return true;
            std::this_thread::sleep_for(20ms);
        }
        error = "s_server did not start: " + m_process->Output();
        return false;
    }
    std::uint16_t m_port = 0;
    std::unique_ptr<kes::test::PeerProcess> m_process;
};

struct Handshakes {
    double perSecond = 0;
    double cpuMsPerHandshake = 0;
    double resumedShare = 0;
    std::string group;
};

// One client's handshakes for kRun, each connection closed at once.
Handshakes DriveHandshakes(std::uint16_t port, pid_t server, const std::string& prime, ClientOptions options) {
    Client client(port, prime, options);
    if (options.resume) client.Prime(prime);
    const int connectionsBefore = client.Connections(), resumedBefore = client.Resumed();
    long done = 0;
    const double cpuBefore = CpuSeconds(server);
    const auto start = Clock::now(), end = start + kRun / 2;
    while (Clock::now() < end)
        if (client.Handshake()) ++done;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Handshakes result;
    result.perSecond = static_cast<double>(done) / seconds;
    result.cpuMsPerHandshake = done ? (CpuSeconds(server) - cpuBefore) * 1000.0 / static_cast<double>(done) : 0;
    const int connections = client.Connections() - connectionsBefore;
    result.resumedShare = connections ? static_cast<double>(client.Resumed() - resumedBefore) / connections : 0;
    result.group = client.Group();
    return result;
}

// Arguments: full (0) or resumed (1); the client's groups: X25519 first (0), P-384 alone (1),
// this machine's defaults (2, whose key share is P-384's).
void BM_TlsHandshake(benchmark::State& state) {
    Servers* servers = Shared(state);
    if (!servers) return;
    static SServer* sServer = nullptr;
    static std::string error;
    if (!sServer && error.empty()) {
        auto made = std::make_unique<SServer>();
        if (made->Start(servers->m_pem, error)) sServer = made.release();
    }
    if (!sServer) {
        state.SkipWithError(error.c_str());
        return;
    }
    const char* groups[] = {"X25519:P-256:P-384", "P-384", nullptr};
    ClientOptions options;
    options.resume = state.range(0) == 1;
    options.groups = groups[state.range(1)];
    Handshakes agent, openssl;
    for (auto _ : state) {
        agent = DriveHandshakes(servers->m_agentPort, servers->m_agent->Pid(), servers->m_request, options);
        openssl = DriveHandshakes(sServer->m_port, sServer->m_process->Pid(), "GET / HTTP/1.0\r\n\r\n", options);
    }
    state.counters["agent_per_s"] = agent.perSecond;
    state.counters["agent_cpu_ms"] = agent.cpuMsPerHandshake;
    state.counters["agent_resumed_share"] = agent.resumedShare;
    state.counters["s_server_per_s"] = openssl.perSecond;
    state.counters["s_server_cpu_ms"] = openssl.cpuMsPerHandshake;
    state.counters["s_server_resumed_share"] = openssl.resumedShare;
    state.counters["cpu_ratio"] = openssl.cpuMsPerHandshake > 0 ? agent.cpuMsPerHandshake / openssl.cpuMsPerHandshake : 0;
    const char* names[] = {"X25519 first", "P-384 alone", "machine defaults"};
    state.SetLabel(std::string(options.resume ? "resumed" : "full") + ", client " + names[state.range(1)] + ": agent " +
                   agent.group + ", s_server " + openssl.group);
}
BENCHMARK(BM_TlsHandshake)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Runs after the loads: 30 s of an idle agent that has registered and served them.
void BM_AgentRpcIdle(benchmark::State& state) {
    Servers* servers = Shared(state);
    if (!servers) return;
    const pid_t pid = servers->m_agent->Pid();
    std::map<std::string, long> before, after;
    for (auto _ : state) {
        std::this_thread::sleep_for(2s);  // the last connections of the load are closed
        before = ThreadWakeups(pid);
        std::this_thread::sleep_for(30s);
        after = ThreadWakeups(pid);
    }
    double total = 0, busiest = 0;
    std::string busiestName;
    for (const auto& [name, count] : after) {
        const auto found = before.find(name);
        const double perSecond = static_cast<double>(count - (found == before.end() ? 0 : found->second)) / 30.0;
        total += perSecond;
        if (perSecond > busiest) {
            busiest = perSecond;
            busiestName = name;
        }
        if (perSecond > 0) std::cerr << "idle wake-ups/s of thread " << name << ": " << perSecond << "\n";
    }
    state.counters["threads"] = static_cast<double>(after.size());
    state.counters["wakeups_per_s"] = total;
    state.counters["busiest_thread_wakeups_per_s"] = busiest;
    state.counters["agent_rss_mb"] = RssMegabytes(pid);
    state.SetLabel("busiest: " + busiestName);
}
BENCHMARK(BM_AgentRpcIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
