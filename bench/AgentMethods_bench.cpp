// XML-RPC calls per second over TLS, keep-alive off (one new connection per call), from one
// C++ client with 1 and 16 threads: to the running agent's "Server.WakeOnLan" without MAC_LIST
// (with the broker's signed token, which the agent checks), and to a python3
// SimpleXMLRPCServer wrapped in ssl with the same certificate, serving the same method and
// reply. Counters: agent_calls_per_s, python_calls_per_s and their ratio, in real time.
#include "agent/core/KSAgent.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/Path.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/Json.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kes::test::Json;
using kes::test::JsonQuote;

// CallsPerSecond sleeps this long for one server, and an iteration measures two, so one thread
// count takes a little over 10 s.
constexpr auto kRunTime = 5s;

// The host the agent is built on inside the bench process. It never asks for a stop or shutdown,
// so the listener serves until the bench stops it. The agent works on the settings and instance id
// owned here, so the host is declared before the agent and outlives it.
class BenchHost : public IKSAgentHost {
public:
    BenchHost() : settings(std::make_unique<CKSServiceConfig>()) {}
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return false; }
    win::DWORD GetServiceThreadId() override { return 0; }
    bool IsVirtualMachine() override { return false; }
    std::unique_ptr<CKSServiceConfig> settings;
    CKSString instanceId;
};

// Makes a throwaway RSA key and self-signed certificate with the openssl program and joins them
// into server.pem, whose path it returns. The stream is closed as the function returns, so the
// file is complete by the time a caller reads it.
std::string MakePem(const std::string& folder) {
    fs::create_directories(folder);
    const std::string key = folder + "/key.tmp", cert = folder + "/cert.tmp", pem = folder + "/server.pem";
    kes::test::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                           "-subj", "/CN=Kestrova", "-keyout", key, "-out", cert});
    std::ofstream out(pem);
    // Key and certificate go into one file because the Python server hands load_cert_chain a
    // single path, which then has to hold both.
    out << std::ifstream(key).rdbuf() << std::ifstream(cert).rdbuf();
    fs::remove(key);
    fs::remove(cert);
    return pem;
}

// Binds to port 0, so the kernel picks an unused loopback port, and asks getsockname which one it
// was. The socket is closed again so that the server under test can bind the port itself.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The secrets file's lines as the JSON object message_crypto.py takes.
std::string SecretsJson() {
    std::ifstream in(kes::test::AgentClient::SecretsPath());
    std::string json = "{";
    for (std::string line; std::getline(in, line);) {
        // Split at the first '=' only, so a value may hold more of them: "A=b==" becomes
        // "A":"b==". Lines without one are left out.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The comma depends on the length: only the opening brace means that this is the first
        // pair.
        json += (json.size() > 1 ? "," : "") + JsonQuote(line.substr(0, eq)) + ":" + JsonQuote(line.substr(eq + 1));
    }
    return json + "}";
}

// One token made and signed as the broker does, for every call of the run.
bool SignedToken(std::string& token, std::string& signature) {
    // Two runs of the script, as the second signs the token text that the first one returned. A
    // run that ends with another exit code than 0, or output that is not JSON, gives up with
    // false.
    kes::test::PeerProcess python({"/usr/bin/python3", KES_TEST_PEERS_DIR "/message_crypto.py"});
    python.Write("[{\"op\":\"make_token\",\"secrets\":" + SecretsJson() + ",\"peer\":\"bench\"}]");
    python.CloseInput();
    if (python.WaitForExit(60s) != 0) return false;
    Json made;
    if (!Json::Parse(python.Output(), made)) return false;
    token = made[0]["token"].Str();
    kes::test::PeerProcess signer({"/usr/bin/python3", KES_TEST_PEERS_DIR "/message_crypto.py"});
    signer.Write("[{\"op\":\"sign\",\"key_file\":" + JsonQuote(kes::test::AgentClient::BrokerKeyFile()) +
                 ",\"data\":" + JsonQuote(token) + "}]");
    signer.CloseInput();
    if (signer.WaitForExit(60s) != 0) return false;
    Json signed_;
    if (!Json::Parse(signer.Output(), signed_)) return false;
    signature = signed_[0]["signature"].Str();
    return !token.empty() && !signature.empty();
}

// Token and signature are pasted into <base64> elements as they are, so both must already be
// base64 text. "Connection: close" matters to CallOnce, which takes the close of the connection as
// the end of the reply.
std::string Request(const std::string& token, const std::string& signature) {
    const std::string body =
        "<?xml version=\"1.0\"?><methodCall><methodName>Server.WakeOnLan</methodName><params><param><value><struct>"
        "<member><name>MEJXA77E479ZP7C6R</name><value><base64>" + token + "</base64></value></member>"
        "<member><name>TOKEN6_SIG</name><value><base64>" + signature + "</base64></value></member>"
        "</struct></value></param></params></methodCall>";
    return "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: kes-bench\r\nContent-Type: text/xml\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One call on a new connection; true when the reply holds ERROR 0.
bool CallOnce(SSL_CTX* context, std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Stays false when the connect, the handshake or the write fails, so CallsPerSecond counts
    // such a call as failed.
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            std::string reply;
            char buffer[4096];
            // Reads until SSL_read returns 0 or an error; the reply's Content-Length is not looked
            // at.
            for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
            // xmlrpc-c writes <i4>, python's library <int>.
            ok = reply.find("<name>ERROR</name>") != std::string::npos &&
                 (reply.find("<i4>0</i4>") != std::string::npos || reply.find("<int>0</int>") != std::string::npos);
            SSL_shutdown(ssl);
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it and the close below is needed.
        SSL_free(ssl);
    }
    ::close(fd);
    return ok;
}

// Calls per real second from `threads` threads for kRunTime; failed calls are counted apart.
double CallsPerSecond(std::uint16_t port, int threads, const std::string& request, long* failures) {
    // One context serves all the threads. It is set up before they start and freed after they are
    // joined; each call makes its own SSL object from it.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // The certificate is self-signed and this context has no CA that would vouch for it.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    // Each thread calls without a pause and looks at the stop flag only between calls, so a call
    // under way is finished and counted.
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            while (!stop) (CallOnce(context, port, request) ? done : failed)++;
        });
    std::this_thread::sleep_for(kRunTime);  // the measured run itself, not a wait for a condition
    stop = true;
    for (std::thread& w : workers) w.join();
    // Taken after the joins, so the calls that end after the stop count with the time they took:
    // 10400 calls in 5.2 s give 2000 per second.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SSL_CTX_free(context);
    *failures = failed;
    return static_cast<double>(done) / seconds;
}

// Takes the PEM file and the port as arguments. SimpleXMLRPCServer serves one connection at a
// time, so 16 clients queue for it. It already listens when "ready" is printed, and the flush gets
// that line through the pipe to the waiting bench.
constexpr const char* kPythonServer =
    "import ssl,sys,xmlrpc.server\n"
    "class Quiet(xmlrpc.server.SimpleXMLRPCRequestHandler):\n"
    "    def log_message(self,*a): pass\n"
    "s=xmlrpc.server.SimpleXMLRPCServer(('127.0.0.1',int(sys.argv[2])),requestHandler=Quiet,logRequests=False)\n"
    "s.register_function(lambda request:{'ERROR':0},'Server.WakeOnLan')\n"
    "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1])\n"
    "s.socket=c.wrap_socket(s.socket,server_side=True)\n"
    "print('ready',flush=True)\n"
    "s.serve_forever()\n";

void BM_WakeOnLanCalls_Agent_vs_PythonXmlRpc(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    kes::test::ScopedTempRoot root;
    const std::string pem = MakePem(root.Path() + "/certs");
    {
        kes::KesSSL loader(true, win::ToZPath(root.Path() + "/certs"));
    }
    win::test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
    const std::uint16_t agentPort = FreePort();
    {
        // Written before the agent is made, and the key is closed at the end of the block. The
        // port must be the one CallsPerSecond is given later.
        CKSRegistry key(u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters", win::HKEY_LOCAL_MACHINE, true);
        key.WriteDWORD(u"RpcPort", agentPort);
    }
    // Has to come before SignedToken, which reads the secrets file back through SecretsJson.
    kes::test::AgentClient::WriteSecrets();
    KSPublicKeyStore::Instance().Initialize(u"C:\\ProgramData\\Kestrova\\Keys");
    KSPublicKeyStore::Instance().SetKey({u"10.1.2.1", CKSString(kes::test::AgentClient::BrokerPublicKeyPem().c_str())});
    std::string token, signature;
    if (!SignedToken(token, signature)) {
        state.SkipWithError("no signed token");
        return;
    }
    const std::string request = Request(token, signature);

    BenchHost host;
    auto agent = std::make_unique<CKSAgent>(host);
    // The state is set by hand because the bench goes straight to the XML-RPC services instead of
    // taking the agent through a whole start.
    agent->m_state = KS_AGENT_RUNNING;
    agent->StartXmlRpcServices();

    const std::uint16_t pythonPort = FreePort();
    kes::test::PeerProcess python({"/usr/bin/python3", "-c", kPythonServer, pem, std::to_string(pythonPort)});
    if (!python.WaitForOutput("ready", 30s)) {
        state.SkipWithError(("python server: " + python.Output()).c_str());
        return;
    }

    double agentRate = 0, pythonRate = 0;
    long agentFailures = 0, pythonFailures = 0;
    // The servers are loaded one after the other, so they don't compete for the machine. The
    // results are overwritten, not summed, which suits the single iteration set below.
    for (auto _ : state) {
        agentRate = CallsPerSecond(agentPort, threads, request, &agentFailures);
        pythonRate = CallsPerSecond(pythonPort, threads, request, &pythonFailures);
    }
    state.counters["agent_calls_per_s"] = agentRate;
    state.counters["python_calls_per_s"] = pythonRate;
    // Above 1 the agent is faster: 3000 against 1500 calls per second gives 2. It is 0 when no
    // Python call succeeded, which avoids a division by zero.
    state.counters["ratio"] = pythonRate > 0 ? agentRate / pythonRate : 0;
    state.counters["agent_failures"] = static_cast<double>(agentFailures);
    state.counters["python_failures"] = static_cast<double>(pythonFailures);
    // No return here, so the teardown below still runs.
    if (agentRate == 0) state.SkipWithError("no call to the agent succeeded");

    // The services stop before the agent goes. The module name, tokens and key store belong to the
    // process, so they are reset for the next thread count.
    agent->StopXmlRpcServices();
    agent.reset();
    win::test::SetModuleFileName(u"");
    kes::test::ResetSecurityTokens();
    kes::test::ResetPublicKeyStore();
}
// CallsPerSecond does its own timing over a fixed period, so one iteration is enough.
BENCHMARK(BM_WakeOnLanCalls_Agent_vs_PythonXmlRpc)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
