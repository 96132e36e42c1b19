// Signed "Agent.Version" calls through the agent program's real listener, against Python's own
// xmlrpc.server over ssl on the same machine in the same run: as the library serves (HTTP/1.0,
// a handshake for every call; "ratio") and with HTTP/1.1 keep-alive ("ratio_keepalive"). A client of one thread per
// connection sends the broker's signed call over and over on keep-alive connections (a new one
// when the server closes). Counters: calls_per_s for each server and their ratio, CPU per call
// of the serving process (user + system), the agent's RSS after the run; BM_AgentRpcIdle counts
// the wake-ups of each agent thread over 30 s once it has registered and served a load. The
// agent needs root for its broker stub on port 443.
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
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

// One client connection after another, each kept alive as long as the server allows.
class Client {
public:
    Client(std::uint16_t port, const std::string& request) : m_port(port), m_request(request) {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
    }
    ~Client() {
        Close();
        SSL_CTX_free(m_context);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One call: true when the reply came and answered the call.
    bool Call() {
        if (!m_ssl && !Connect()) return false;
        if (SSL_write(m_ssl, m_request.data(), static_cast<int>(m_request.size())) <= 0) {
            Close();
            return false;
        }
        std::string reply;
        std::size_t headEnd = std::string::npos, length = 0;
        char buffer[16384];
        for (;;) {
            if (headEnd != std::string::npos && reply.size() >= headEnd + length) break;
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0) {
                Close();
                return false;
            }
            reply.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                std::string head = reply.substr(0, headEnd);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = head.find("content-length:");
                if (at == std::string::npos) {
                    Close();
                    return false;
                }
                length = std::stoul(head.substr(at + 15));
                // HTTP/1.0 closes unless it says otherwise.
                m_closeAfter = head.find("connection: close") != std::string::npos ||
                               (head.rfind("http/1.0", 0) == 0 && head.find("connection: keep-alive") == std::string::npos);
            }
        }
        const bool answered = reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") != std::string::npos &&
                              reply.find("VERSION") != std::string::npos && reply.find("faultCode") == std::string::npos;
        if (m_closeAfter) Close();
        if (!answered) m_lastReply = reply;
        return answered;
    }
    int Connections() const { return m_connections; }
    const std::string& LastReply() const { return m_lastReply; }

private:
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
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, fd);
        if (SSL_connect(m_ssl) != 1) {
            Close();
            return false;
        }
        ++m_connections;
        return true;
    }
    void Close() {
        if (!m_ssl) return;
        const int fd = SSL_get_fd(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ::close(fd);
    }

    std::uint16_t m_port;
    const std::string& m_request;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    bool m_closeAfter = false;
    int m_connections = 0;
    std::string m_lastReply;  // of the last call that was not answered
};

struct Load {
    double callsPerSecond = 0;
    double cpuPerCallMs = 0;
    long failures = 0;
};

// kRun of calls by the given number of clients against one server process.
Load Drive(std::uint16_t port, pid_t server, const std::string& request, int clients) {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, failures{0};
    const double cpuBefore = CpuSeconds(server);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            Client client(port, request);
            while (!stop) (client.Call() ? calls : failures)++;
        });
    std::this_thread::sleep_for(kRun);
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Load load;
    load.callsPerSecond = static_cast<double>(calls) / seconds;
    load.cpuPerCallMs = calls ? (CpuSeconds(server) - cpuBefore) * 1000.0 / static_cast<double>(calls) : 0;
    load.failures = failures;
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
    state.counters["agent_calls_per_s"] = agent.callsPerSecond;
    state.counters["python_calls_per_s"] = python.callsPerSecond;
    state.counters["python_keepalive_calls_per_s"] = pythonKept.callsPerSecond;
    state.counters["ratio"] = ratio(python);
    state.counters["ratio_keepalive"] = ratio(pythonKept);
    state.counters["agent_cpu_ms_per_call"] = agent.cpuPerCallMs;
    state.counters["python_cpu_ms_per_call"] = python.cpuPerCallMs;
    state.counters["python_keepalive_cpu_ms_per_call"] = pythonKept.cpuPerCallMs;
    state.counters["agent_failures"] = static_cast<double>(agent.failures);
    state.counters["agent_rss_mb"] = RssMegabytes(servers->m_agent->Pid());
}
BENCHMARK(BM_AgentRpcVersusPython)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
