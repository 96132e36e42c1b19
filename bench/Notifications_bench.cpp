// Session notifications per second from the agent's ProcessEvent to two broker stubs on
// loopback (port 443, TLS), from 1 and 8 producing threads: each iteration queues a batch of
// events from every producer and ends when both stubs have received every call. The reference
// is python3's xmlrpc.client sending the same "Server.SessionNotification" calls to the same
// stubs from as many threads (bench/notify_client.py). Counters: agent_per_s, python_per_s and
// ratio (agent over python), all in real time.
#include "agent/core/KSAgent.h"
#include "agent/core/KSAgentHost.h"
#include "agent/core/SessionInfo.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "platform/wmi/Wbem.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kEventsPerProducer = 8;
constexpr int kPythonSeconds = 5;

class BenchHost : public IKSAgentHost {
public:
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return false; }
    win::DWORD GetServiceThreadId() override { return 0; }
    bool IsVirtualMachine() override { return false; }

    std::unique_ptr<CKSServiceConfig> settings;
    CKSString instanceId;
};

void AgentValue(const win::WCHAR* name, const std::string& text) {
    CKSRegistry key(u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters", win::HKEY_LOCAL_MACHINE, true);
    key.WriteString(name, win::Utf8ToUtf16(text).c_str());
}

// The records a stub has written, counted as its record file grows (parsing the whole file at
// every look would cost more than the calls measured).
class RecordCounter {
public:
    void Open(const std::string& path) { m_path = path; }
    std::size_t Count() {
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_offset));
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            const std::streamsize got = in.gcount();
            m_count += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
            m_offset += static_cast<std::size_t>(got);
        }
        return m_count;
    }

private:
    std::string m_path;
    std::size_t m_offset = 0, m_count = 0;
};

// Two stubs and one initialised agent for the whole run.
struct Setup {
    kes::test::ScopedTempRoot root;
    kes::test::BrokerStub stubs[2];
    RecordCounter records[2];
    BenchHost host;
    std::unique_ptr<CKSAgent> agent;
    std::string error;

    Setup() {
        if (::geteuid() != 0) {
            error = "broker stubs on port 443 need root";
            return;
        }
        for (int i = 0; i < 2; ++i) {
            kes::test::BrokerStubOptions options;
            options.address = kes::test::PrivateLoopback(200 + i);
            options.port = 443;
            options.caDir = root.Path() + "/stub-ca";
            if (!stubs[i].Start(options, &error)) return;
            records[i].Open(stubs[i].Dir() + "/requests.jsonl");
        }
        win::test::SetWmiFactRoot(root.Path() + "/facts");
        win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED);
        AgentValue(u"MetadataEndpointAWS", "127.0.0.1");
        AgentValue(u"MetadataEndpointGoogleCloud", "127.0.0.1");
        AgentValue(u"BrokerAddress", stubs[0].Address() + "," + stubs[1].Address());
        AgentValue(u"BrokerCAFile", win::Utf16ToUtf8(win::ToWindowsPath(stubs[0].CaFile())));
        host.settings = std::make_unique<CKSServiceConfig>();
        host.settings->SetAutoDiscover(false);
        kes::Log::Instance()->enabled = false;
        agent = std::make_unique<CKSAgent>(host);
        if (!agent->Initialize()) error = "the agent did not initialise";
    }
    // Waits, a few milliseconds at a time, until the stubs hold that many records in all.
    bool WaitForDelivered(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (Delivered() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::size_t Delivered() { return records[0].Count() + records[1].Count(); }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

// The rate python3's xmlrpc.client reaches with `threads` threads, calls per second.
double PythonRate(Setup& setup, int threads, std::string* said) {
    const std::string script = (std::filesystem::path(__FILE__).parent_path() / "notify_client.py").string();
    std::vector<std::string> argv = {"/usr/bin/python3", script, setup.stubs[0].CaFile(), std::to_string(threads),
                                     std::to_string(kPythonSeconds)};
    for (const kes::test::BrokerStub& stub : setup.stubs) argv.push_back(stub.Url());
    kes::test::RunProgram(argv, said, 120s);
    std::smatch m;
    if (!std::regex_search(*said, m, std::regex(R"(calls (\d+) seconds ([0-9.]+))"))) return 0;
    const double seconds = std::stod(m[2]);
    return seconds > 0 ? std::stod(m[1]) / seconds : 0;
}

void BM_SessionNotifications(benchmark::State& state) {
    Setup& setup = TheSetup();
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const int producers = static_cast<int>(state.range(0));
    SessionInfo session;
    session.userName = u"alice";
    session.domain = u"CORP";
    session.sessionType = u"RDP";
    session.sessionId = 3;
    std::size_t delivered = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::size_t expected = setup.Delivered() + 2u * producers * kEventsPerProducer;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&] {
                for (int i = 0; i < kEventsPerProducer; ++i)
                    setup.agent->ProcessEvent(AgentEventSessionLock, &session, nullptr);
            });
        for (std::thread& t : threads) t.join();
        if (!setup.WaitForDelivered(expected)) {
            state.SkipWithError("not every notification arrived");
            return;
        }
        delivered += 2u * producers * kEventsPerProducer;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double agentRate = seconds > 0 ? delivered / seconds : 0;
    std::string said;
    const double pythonRate = PythonRate(setup, producers, &said);
    if (pythonRate == 0) state.SkipWithError(("python3 xmlrpc.client: " + said).c_str());
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.counters["agent_per_s"] = agentRate;
    state.counters["python_per_s"] = pythonRate;
    state.counters["ratio"] = pythonRate > 0 ? agentRate / pythonRate : 0;
}
BENCHMARK(BM_SessionNotifications)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
