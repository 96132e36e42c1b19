// The client's main road: from a login request (a connection file's account and desktop, logged
// in without a window) to the start of the desktop's viewer, against the test broker on loopback
// over TLS, whose "Quillane.connection_start" answers DONE. Each round is a new user: login,
// offer list, the connection thread's start call and configuration, the viewer started (the
// recording fake at the RDP viewer's configured path). Median and 95th percentile over the rounds.
//
// Beside each road its peer in the same run, rounds alternating, so their ratio holds on a busy
// machine: the same requests replayed bare (raw bytes over a fresh TLS connection each, from a
// context made once); the first broker call of a trust not used before against one bare request
// with a context made for it; an offer of 1, 100 and 1,000 desktops against Python's xmlrpc
// client; the update program's job against its two requests bare; the thread's CPU during the
// RDP viewer's 5-s port wait against as many netlink looks (and the former /proc reads).
#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/window/WinUser.h"
#include "connect/launch/KSRdpViewer.h"
#include "platform/net/IpTables.h"
#include "platform/process/Thread.h"
#include "platform/text/Text.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/broker/records/KSResourceContext.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/CodeSigning.h"
#include "support/PeerProcess.h"
#include "support/FakeViewer.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The viewer's record file grows by one line a start (and one an end).
std::size_t StartsRecorded(const std::string& records) {
    const std::string text = ReadFile(records);
    std::size_t n = 0;
    for (std::size_t at = text.find("\"event\":\"start\""); at != std::string::npos; at = text.find("\"event\":\"start\"", at + 1))
        ++n;
    return n;
}

template <class Done>
bool Until(Done done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}


double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The bare client: raw request bytes over a fresh TCP connection and a full TLS handshake from
// a context made once, the reply read until the server closes.
class BareClient {
public:
    explicit BareClient(const std::string& caFile) : m_context(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
        m_ok = SSL_CTX_load_verify_file(m_context, caFile.c_str()) == 1;
        SSL_CTX_set_session_cache_mode(m_context, SSL_SESS_CACHE_OFF);
    }
    ~BareClient() { SSL_CTX_free(m_context); }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;
    bool Ok() const { return m_ok; }

    // The reply's bytes; empty when the exchange failed.
    std::string Exchange(const std::string& address, std::uint16_t port, const std::string& request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            SSL* ssl = SSL_new(m_context);
            SSL_set_fd(ssl, fd);
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str());
            if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
                char buffer[16384];
                for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
            }
            SSL_free(ssl);
        }
        ::close(fd);
        ERR_clear_error();
        return reply;
    }

private:
    SSL_CTX* m_context;
    bool m_ok = false;
};


void BM_ClientLoginToViewerStart(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    // The viewer's wait for its server's port (which no server answers here) is short at this scale.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "500");
    kes::test::ScopedEnv lifetime("KES_FAKE_VIEWER_LIFETIME_MS", "1");
    kes::test::BrokerStub stub;
    kes::test::BrokerStubOptions options;
    options.scenario = ReadFile(std::string(KES_TEST_PEERS_DIR) + "/scenarios/client-demo.json");
    std::string error;
    if (!stub.Start(options, &error)) {
        state.SkipWithError(("the broker stub did not start: " + error).c_str());
        return;
    }
    kes::test::InstallStubSecrets(stub);
    const char16_t* viewerPath = u"C:\\Program Files\\Remote Desktop\\mstsc.exe";
    kes::test::FakeViewer viewer(viewerPath);
    const char* recordFile = std::getenv("KES_FAKE_VIEWER_RECORD");
    if (!viewer.Installed() || !recordFile) {
        state.SkipWithError("the fake viewer could not be placed");
        return;
    }
    const std::string records = recordFile;
    {
        CKSRegistry machine(u"Software\\Kestrova\\Kestrova Connect", HKEY_LOCAL_MACHINE, true);
        machine.WriteString(u"BrokerCAFile", CKSString(ToZPath(stub.CaFile()).c_str()));
        machine.WriteDWORD(u"AutoDiscover", 0);
        machine.WriteString(u"PathRDP", viewerPath);
        CKSRegistry user(u"Software\\Kestrova\\Kestrova Connect", HKEY_CURRENT_USER, true);
        user.WriteDWORD(u"LoginConnect", 0);
    }
    auto app = std::make_unique<CKSKestrovaConnect>();
    std::u16string commandLine;
    mfc::AfxWinInit(nullptr, nullptr, commandLine.data(), 1);
    app->m_taskQueue.Start();
    // No address while the dialog starts: its start-up asks nobody to log in.
    auto* dialog = new CKSKestrovaConnectDlg(nullptr);
    app->m_pMainDlg = dialog;
    app->m_pMainWnd = dialog;
    Until([&] { return !dialog->IsStartUpRunning(); }, std::chrono::seconds(60));
    kes::KesSSLClientTrust trust;
    trust.caFile = ToZPath(stub.CaFile());
    app->m_communicator.SetTrust(trust);
    app->m_communicator.SetAddress(CKSString(stub.Address().c_str()), stub.Port(), 0, 0, false);

    BareClient bare(stub.CaFile());
    std::vector<double> seconds, bareSeconds;
    std::size_t requestsPerRound = 0, logins = 0, starts = 0;
    for (auto _ : state) {
        const std::size_t before = StartsRecorded(records);
        const std::size_t requestsBefore = stub.Requests().size();
        dialog->m_resourceToPick = u"42";
        dialog->m_bStartedWithKscFile = true;
        dialog->m_silentReloginMode = 2;
        auto* user = new CKSUserContext(u"demo", u"KESTROVA", u"round-pass");
        const auto start = std::chrono::steady_clock::now();
        dialog->Login(user);   // takes the reference
        if (!Until([&] { return StartsRecorded(records) > before; }, std::chrono::seconds(60))) {
            state.SkipWithError("the viewer did not start");
            break;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds.push_back(elapsed);
        // The round's connection ends and is cleared, and its user goes, before the next one.
        state.PauseTiming();
        Until(
            [&] {
                CKSAutoLock hold(dialog->m_threadContexts.GetLock());
                return dialog->m_threadContexts.GetCount() == 0;
            },
            std::chrono::seconds(60));
        dialog->m_userContexts.RemoveAll();
        // The same requests replayed bare, between this round and the next.
        const auto all = stub.Requests();
        std::vector<std::string> raws;
        for (std::size_t i = requestsBefore; i < all.size(); ++i) {
            logins += all[i]["method"].Str() == "Quillane.login";
            starts += all[i]["method"].Str() == "Quillane.connection_start";
            const auto bytes = KSBase64Decode(all[i]["raw_b64"].Str().c_str());
            raws.emplace_back(bytes.begin(), bytes.end());
        }
        requestsPerRound = raws.size();
        const auto bareStart = std::chrono::steady_clock::now();
        for (const std::string& raw : raws)
            if (bare.Exchange(stub.Address(), stub.Port(), raw).empty()) state.SkipWithError("a bare request failed");
        bareSeconds.push_back(Seconds(bareStart));
        state.ResumeTiming();
    }
    if (!seconds.empty()) {
        const std::vector<double> rounds = seconds;
        std::sort(seconds.begin(), seconds.end());
        state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000;
        state.counters["p95_ms"] = seconds[std::min(seconds.size() - 1, seconds.size() * 95 / 100)] * 1000;
        state.counters["bare_median_ms"] = Median(bareSeconds) * 1000;
        state.counters["ratio"] = Median(rounds) / std::max(1e-9, Median(bareSeconds));
        state.counters["requests"] = static_cast<double>(requestsPerRound);
    }
    // Every round went the whole road: one login and one start call each (the bare replays
    // are not counted).
    state.counters["logins"] = static_cast<double>(logins);
    state.counters["starts"] = static_cast<double>(starts);
    app->m_pMainDlg = nullptr;
    app->m_pMainWnd = nullptr;
    delete dialog;
    app.reset();
    mfc::CWnd::DeleteTempMap();
    stub.Stop();
}
BENCHMARK(BM_ClientLoginToViewerStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// A stub over TLS on a free port of 127.0.0.1 with the scenario, or a skip.
bool StartStub(benchmark::State& state, kes::test::BrokerStub& stub, const std::string& scenario) {
    kes::test::BrokerStubOptions options;
    options.scenario = scenario;
    std::string error;
    if (stub.Start(options, &error)) return true;
    state.SkipWithError(("the broker stub did not start: " + error).c_str());
    return false;
}

std::string LastRaw(const kes::test::BrokerStub& stub) {
    const auto requests = stub.Requests();
    if (requests.empty()) return {};
    const auto bytes = KSBase64Decode(requests.back()["raw_b64"].Str().c_str());
    return std::string(bytes.begin(), bytes.end());
}

// The first call of a process builds the trust store of its CA file: each round here uses a CA
// file not seen before (a copy), a new communicator and one policy call; its peer is one bare
// request with a context made for it from the same file.
void BM_FirstBrokerCall(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    kes::test::BrokerStub stub;
    if (!StartStub(state, stub, R"({"methods": {"Quillane.get_policy": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12"}}]}})"))
        return;
    std::vector<double> ours, bare;
    int round = 0;
    std::string raw;
    for (auto _ : state) {
        const std::string caCopy = stub.Dir() + "/ca-copy-" + std::to_string(++round) + ".crt";
        std::filesystem::copy_file(stub.CaFile(), caCopy, std::filesystem::copy_options::overwrite_existing);
        const auto start = std::chrono::steady_clock::now();
        {
            CKSBrokerCommunicator communicator(nullptr, false, false);
            kes::KesSSLClientTrust trust;
            trust.caFile = win::ToZPath(caCopy);
            communicator.SetTrust(trust);
            communicator.SetAddress(CKSString(stub.Address().c_str()), stub.Port(), 0, 0, false);
            CKSGeneralPolicy policy;
            if (!communicator.GetPolicy("Windows", "2024.1.0.0", policy, nullptr, nullptr)) {
                state.SkipWithError("the policy call failed");
                break;
            }
        }
        const double elapsed = Seconds(start);
        state.SetIterationTime(elapsed);
        ours.push_back(elapsed);
        state.PauseTiming();
        if (raw.empty()) raw = LastRaw(stub);
        const auto bareStart = std::chrono::steady_clock::now();
        {
            BareClient client(caCopy);
            if (client.Exchange(stub.Address(), stub.Port(), raw).empty()) state.SkipWithError("the bare request failed");
        }
        bare.push_back(Seconds(bareStart));
        state.ResumeTiming();
    }
    state.counters["median_ms"] = Median(ours) * 1000;
    state.counters["bare_median_ms"] = Median(bare) * 1000;
    state.counters["ratio"] = Median(ours) / std::max(1e-9, Median(bare));
}
BENCHMARK(BM_FirstBrokerCall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// What the trust store's former build cost: the system's whole bundle and folder, parsed.
void BM_SystemBundleParse(benchmark::State& state) {
    for (auto _ : state) {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_set_default_paths(store);
        X509_STORE_free(store);
    }
}
BENCHMARK(BM_SystemBundleParse)->Unit(benchmark::kMillisecond)->Iterations(10);

// An offer of N desktops, each as brokers send them, read by the communicator and by Python's
// xmlrpc client from the same stub, calls alternating.
std::string OfferScenario(int desktops) {
    std::ostringstream list;
    for (int i = 0; i < desktops; ++i) {
        if (i) list << ",";
        list << R"({"RESOURCE_ID": ")" << 1000 + i << R"(", "NAME": "vm)" << i << R"(", "ADDRESS": "10.1.)" << i / 250
             << "." << i % 250 << R"(", "DISPLAY_NAME": "Desk )" << i << R"(", "TYPE": "DESKTOP", "OS": "WINDOWS", )"
             << R"("ASSIGNED": true, "ALLOW_RELEASE": false, "LEASE": 3600, "USB_ENABLED": true, "USB_VERSION": "6.2.0"})";
    }
    return R"({"methods": {"Quillane.connection_list": [{"result": {"ERROR": 0, "INVITATION_COUNT": 0, "CONNECTION_LIST": [)" +
           list.str() + "]}}]}}";
}

// Python's client: `calls` calls, each call's seconds on its own line.
std::vector<double> PythonCalls(const kes::test::BrokerStub& stub, int calls) {
    const std::string script = stub.Dir() + "/offer_client.py";
    {
        std::ofstream out(script);
        out << "import ssl, sys, time, xmlrpc.client\n"
               "url, ca, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
               "ctx = ssl.create_default_context(cafile=ca)\n"
               "ctx.check_hostname = False\n"
               "for _ in range(n):\n"
               "    proxy = xmlrpc.client.ServerProxy(url, context=ctx)\n"
               "    t = time.perf_counter()\n"
               "    r = getattr(proxy, 'Quillane.connection_list')({'SESSION_ID': 'S'})\n"
               "    assert isinstance(r['CONNECTION_LIST'], list)\n"
               "    print(time.perf_counter() - t, flush=True)\n";
    }
    std::string output;
    kes::test::RunProgram({"/usr/bin/python3", script, stub.Url(), stub.CaFile(), std::to_string(calls)}, &output,
                          std::chrono::seconds(300));
    std::vector<double> seconds;
    std::istringstream lines(output);
    for (double value; lines >> value;) seconds.push_back(value);
    return seconds;
}

void BM_OfferList(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    kes::test::BrokerStub stub;
    const int desktops = static_cast<int>(state.range(0));
    if (!StartStub(state, stub, OfferScenario(desktops))) return;
    CKSBrokerCommunicator communicator(nullptr, false, false);
    kes::KesSSLClientTrust trust;
    trust.caFile = win::ToZPath(stub.CaFile());
    communicator.SetTrust(trust);
    communicator.SetAddress(CKSString(stub.Address().c_str()), stub.Port(), 0, 0, false);
    std::vector<double> ours, python;
    for (auto _ : state) {
        CKSList<CKSResourceContext> list;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = communicator.GetResourceList(u"S", nullptr, nullptr, nullptr, list, nullptr, nullptr, nullptr);
        const double elapsed = Seconds(start);
        if (!ok || static_cast<int>(list.GetCount()) != desktops) {
            state.SkipWithError("the offer was not read whole");
            break;
        }
        state.SetIterationTime(elapsed);
        ours.push_back(elapsed);
        state.PauseTiming();
        for (double s : PythonCalls(stub, 1)) python.push_back(s);
        state.ResumeTiming();
    }
    state.counters["median_ms"] = Median(ours) * 1000;
    state.counters["python_median_ms"] = Median(python) * 1000;
    state.counters["ratio"] = Median(ours) / std::max(1e-9, Median(python));
}
BENCHMARK(BM_OfferList)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// The update program's whole job (the policy call, the download, the signature check and the
// installer's start) as the service runs it, against its two requests replayed bare.
void BM_UpdateJob(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the update job reaches its broker on port 443, which needs root");
        return;
    }
    kes::test::ScopedTempRoot root;
    const std::string rootPath = std::getenv("KESTROVA_ROOT");
    kes::test::CodeSigningPki pki(rootPath + "/pki");
    if (!pki.Ok() || !pki.Trust(rootPath + "/trust", true, true)) {
        state.SkipWithError("the code-signing PKI could not be made");
        return;
    }
    const std::string installer = ReadFile(KES_TEST_INSTALLER);
    const std::string served = rootPath + "/served-installer";
    if (!kes::test::WriteSignedFile(installer, pki.Publisher(), served)) {
        state.SkipWithError("the installer could not be signed");
        return;
    }
    const char* clientPath = "/dl/sub\\\\KestrovaConnectSetup.exe";
    kes::test::BrokerStub stub;
    kes::test::BrokerStubOptions options;
    options.address = "auto";
    options.port = 443;
    options.scenario = std::string(R"({"methods": {"Quillane.get_policy": [{"result": {"ERROR": 0, "UPDATE_VERSION": "2024.1.3.1", "CLIENT_URL": ")") +
                       clientPath + R"("}}]}, "pages": {")" + clientPath + R"(": [{"file": ")" + served + R"("}]}})";
    std::string error;
    if (!stub.Start(options, &error)) {
        state.SkipWithError(("the broker stub did not start: " + error).c_str());
        return;
    }
    {
        CKSRegistry key(u"Software\\Kestrova\\Kestrova Connect", HKEY_LOCAL_MACHINE, true);
        key.WriteString(u"BrokerAddress", CKSString(win::Utf8ToUtf16(stub.Address()).c_str()));
        key.WriteString(u"BrokerCAFile", CKSString(ToZPath(stub.CaFile()).c_str()));
        key.WriteString(u"ClientID", u"0123456789ABCDEF0123456789ABCDEF");
    }
    BareClient bare(stub.CaFile());
    std::vector<double> ours, bareRounds;
    for (auto _ : state) {
        const std::size_t before = stub.Requests().size();
        const auto start = std::chrono::steady_clock::now();
        const int code = kes::test::RunProgram({KES_UPDATE_PROGRAM, "/debug"}, nullptr, std::chrono::seconds(120));
        const double elapsed = Seconds(start);
        const auto requests = stub.Requests();
        if (code != 0 || requests.size() != before + 2) {
            state.SkipWithError("the update job did not make its two requests");
            break;
        }
        state.SetIterationTime(elapsed);
        ours.push_back(elapsed);
        state.PauseTiming();
        const auto bareStart = std::chrono::steady_clock::now();
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto bytes = KSBase64Decode(requests[i]["raw_b64"].Str().c_str());
            if (bare.Exchange(stub.Address(), stub.Port(), std::string(bytes.begin(), bytes.end())).empty())
                state.SkipWithError("a bare request failed");
        }
        bareRounds.push_back(Seconds(bareStart));
        state.ResumeTiming();
    }
    state.counters["median_ms"] = Median(ours) * 1000;
    state.counters["bare_median_ms"] = Median(bareRounds) * 1000;
    state.counters["ratio"] = Median(ours) / std::max(1e-9, Median(bareRounds));
}
BENCHMARK(BM_UpdateJob)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The RDP viewer's port wait for a server that never answers (5 s of the viewer's clock, run ten
// times faster), its thread's CPU against as many looks by netlink alone at the same pace, and
// against the former looks (the whole /proc tables read twice, back to back).
void BM_RdpPortWaitCpu(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
    constexpr int kLooks = 5000 / 50;  // the wait's looks: one each 50 ms of its clock
    const int unused = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    std::vector<double> wait, netlink, proc;
    for (auto _ : state) {
        CKSRdpViewer viewer;
        const double before = ThreadCpuSeconds();
        if (viewer.WaitForPort(u"127.0.0.1", static_cast<std::uint16_t>(unused), 5000)) {
            state.SkipWithError("a connection to the unused port was seen");
            break;
        }
        const double cpu = ThreadCpuSeconds() - before;
        state.SetIterationTime(cpu);
        wait.push_back(cpu);
        state.PauseTiming();
        // The same looks at the same pace: each followed by the wait's pause.
        const double netlinkStart = ThreadCpuSeconds();
        for (int i = 0; i < kLooks; ++i) {
            win::MIB_TCPTABLE table{};
            win::ULONG size = sizeof table;
            win::GetTcpTableFiltered(&table, &size, win::TRUE, {1u << win::MIB_TCP_STATE_ESTAB, static_cast<win::USHORT>(unused)});
            win::Sleep(50);
        }
        netlink.push_back(ThreadCpuSeconds() - netlinkStart);
        const double procStart = ThreadCpuSeconds();
        for (int i = 0; i < 2 * kLooks; ++i) {
            for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
                std::ifstream in(path);
                std::string line;
                while (std::getline(in, line)) benchmark::DoNotOptimize(line);
            }
        }
        proc.push_back(ThreadCpuSeconds() - procStart);
        state.ResumeTiming();
    }
    state.counters["wait_cpu_ms"] = Median(wait) * 1000;
    state.counters["netlink_looks_cpu_ms"] = Median(netlink) * 1000;
    state.counters["proc_looks_cpu_ms"] = Median(proc) * 1000;
    state.counters["ratio"] = Median(wait) / std::max(1e-9, Median(netlink));
}
BENCHMARK(BM_RdpPortWaitCpu)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
