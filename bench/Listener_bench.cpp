// New TLS connections per second to the agent's listener (the accept loop, its worker pool and
// the bridge) and to openssl s_server with the same certificate and key, both measured by
// openssl s_time -new. The counter conn_per_s is the rate in real time.
#include "agent/rpc/AbyssServer.h"
#include "agent/rpc/RpcAcceptLoop.h"
#include "platform/file/Path.h"
#include "shared/foundation/KSThreadPool.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed to s_time as its -time value. The rate is not divided by this number but by the real
// seconds s_time itself reports, which can be more.
constexpr int kSeconds = 5;

// One RSA 2048 key and self-signed certificate, in one PEM file as the agent loads it.
std::string MakePem(const std::string& folder) {
    fs::create_directories(folder);
    // The key and certificate are made as separate files and joined below, key first.
    const std::string key = folder + "/key.tmp", cert = folder + "/cert.tmp", pem = folder + "/server.pem";
    kes::test::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                           "-subj", "/CN=Kestrova", "-keyout", key, "-out", cert});
    std::ofstream out(pem);
    // Both input streams are temporaries that live until the end of this statement, so their
    // buffers stay valid while copied. Should the key file yield no characters, the insertion sets
    // failbit on the output and the certificate is not written either.
    out << std::ifstream(key).rdbuf() << std::ifstream(cert).rdbuf();
    return pem;
}

// Runs s_time for kSeconds against the port and gives its connections per real second.
double NewConnectionsPerSecond(std::uint16_t port, std::string* output) {
    // With -new, s_time makes a full handshake for each connection and never resumes a session, so
    // the key exchange and signature are paid for every time.
    kes::test::RunProgram({"/usr/bin/openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new",
                           "-time", std::to_string(kSeconds)},
                          output, 120s);
    std::smatch m;
    // s_time also prints a line based on CPU time. Asking for "real seconds" picks the wall-clock
    // one. Without a match the result is 0, which the benchmark treats as a failed run.
    if (!std::regex_search(*output, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) return 0;
    const double seconds = std::stod(m[2]);
    // For example, "1500 connections in 6 real seconds" gives 1500 / 6 = 250. A reported time of 0
    // gives 0 instead of a division by zero.
    return seconds > 0 ? std::stod(m[1]) / seconds : 0;
}

// The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
// getsockname then reads back. The socket is closed before returning, so that s_server can bind
// the port itself.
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

// A bare TCP connect, closed at once without a TLS handshake. It shows only that something listens
// on the port.
bool CanConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return connected;
}

// What one pool job needs, passed through the pool's single void pointer. The server and the
// counter are borrowed from the benchmark's stack frame, so they must outlive every job; the
// shared pointer keeps the channel alive for its own job.
struct Served {
    KSAbyssServer* server;
    std::shared_ptr<SSLAbyssSocket> channel;
    std::atomic<int>* inProgress;
};

win::DWORD Serve(void* argument) {
    // Takes over the object allocated in the dispatch callback, so it is freed when the job
    // returns. The count covers jobs a worker is running, not those still queued.
    std::unique_ptr<Served> job(static_cast<Served*>(argument));
    ++*job->inProgress;
    kes::rpc::ServeChannel(*job->server, job->channel);
    --*job->inProgress;
    return 1;
}

void BM_NewTlsConnections_Listener_vs_SServer(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    const std::string certs = root.Path() + "/certs";
    const std::string pem = MakePem(certs);
    {
        // The process's server certificate comes from the folder; every channel then uses it.
        kes::KesSSL loader(true, win::ToZPath(certs));
    }
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_registry* registry = xmlrpc_registry_new(&env);
    KSAbyssServer server;
    kes::rpc::ServerCreate(server, "KestrovaAgent", 0, root.Path().c_str(), registry);
    if (!kes::rpc::ServerInit(server)) {
        state.SkipWithError("the listener could not listen");
        return;
    }
    CKSThreadPool pool;
    pool.SetMaxThreads(40);
    pool.Start();
    std::atomic<int> inProgress{0};
    // The callbacks capture locals by reference, so those must stay alive until the loop's thread
    // is joined. stopping always answers false here, which leaves RequestStop as the way the
    // benchmark ends the loop.
    RpcAcceptLoop::Owner owner;
    owner.stopping = [] { return false; };
    owner.requestsInProgress = [&] { return static_cast<long>(inProgress.load()); };
    owner.dispatch = [&](std::shared_ptr<SSLAbyssSocket> channel, std::uint32_t, unsigned) {
        pool.QueueJob(&Serve, new Served{&server, std::move(channel), &inProgress});
    };
    RpcAcceptLoop loop(server.listenSocket, owner);
    std::thread listener([&] { loop.Run(); });

    const std::uint16_t sPort = FreePort();
    // Uses the same PEM file for certificate and key and the cipher list of the agent's own socket
    // class, so that the two servers are compared on like terms.
    kes::test::PeerProcess sServer({"/usr/bin/openssl", "s_server", "-quiet", "-accept", std::to_string(sPort), "-cert",
                                    pem, "-key", pem, "-cipher", SSLAbyssSocket::kCipherList});
    // Quiet, it says nothing when ready: ready once it takes a connection.
    bool sServerUp = false;
    // Up to 3000 tries with 10 ms between them, so about 30 seconds of waiting. If none connects,
    // the s_server rate stays 0 and the run is reported as an error.
    for (int i = 0; i < 3000 && !sServerUp; ++i) {
        sServerUp = CanConnect(sPort);
        if (!sServerUp) std::this_thread::sleep_for(10ms);
    }

    double listenerRate = 0, sServerRate = 0;
    for (auto _ : state) {
        std::string out;
        // The port is read back from the listening socket instead of being fixed in advance.
        listenerRate = NewConnectionsPerSecond(server.listenSocket->GetLocalPort(), &out);
        // SkipWithError does not leave the loop body: s_server is still measured, and the teardown
        // after the loop still runs.
        if (listenerRate == 0) state.SkipWithError(("s_time against the listener: " + out).c_str());
        // Its output is taken meanwhile, so that a full pipe never stops it.
        std::atomic<bool> measured{false};
        // Waits for a byte that s_server is not expected to print, so a call normally lasts its
        // full 200 ms and then looks at the flag again. The thread holds a reference to that flag
        // and must be joined before the iteration ends.
        std::thread drain([&] {
            while (!measured) sServer.WaitForOutput(std::string(1, '\x01'), 200ms);
        });
        sServerRate = sServerUp ? NewConnectionsPerSecond(sPort, &out) : 0;
        measured = true;
        drain.join();
        if (sServerRate == 0) {
            std::string said = out + " / s_server: " + sServer.Output();
            // Keeps the error message on one line.
            std::replace(said.begin(), said.end(), '\n', ' ');
            state.SkipWithError(("s_time against s_server: " + said).c_str());
        }
    }
    state.counters["listener_conn_per_s"] = listenerRate;
    state.counters["s_server_conn_per_s"] = sServerRate;
    state.counters["ratio"] = sServerRate > 0 ? listenerRate / sServerRate : 0;

    // The order matters: first no new channels are accepted, then running jobs finish and the pool
    // stops, and only then is the server they point to closed and freed. The registry goes after
    // the server that was created with it.
    loop.RequestStop();
    listener.join();
    while (inProgress.load() > 0) std::this_thread::sleep_for(1ms);
    pool.Stop();
    server.listenSocket->Close();
    kes::rpc::ServerFree(server);
    xmlrpc_registry_free(registry);
    xmlrpc_env_clean(&env);
}
// One iteration already holds two timed s_time runs, so the library must not repeat it to fill its
// minimum time.
BENCHMARK(BM_NewTlsConnections_Listener_vs_SServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
