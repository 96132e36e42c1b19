// The agent program as a service, against the small service program through the same service
// manager stand-in: time from StartServiceW to RUNNING, to the broker stub's first
// "Server.Register" (the agent only), and from the stop control to STOPPED. Counters are
// milliseconds per run; the agent needs root for its stub on port 443.
#include "platform/file/Path.h"
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace win;
using Clock = std::chrono::steady_clock;
// Upper limit for each single wait on a service state or on the stub, not for the whole run.
constexpr auto kBound = std::chrono::seconds(60);
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until the named service reports the given state, for at most kBound. Lifecycle needs it
// because StartServiceW and ControlService can return before the service has got there.
bool WaitForState(const std::u16string& name, DWORD state) {
    return service_detail::WaitForStatus(name, SERVICE_WIN32_OWN_PROCESS, kBound,
                                         [&](const SERVICE_STATUS& s, const auto&) { return s.dwCurrentState == state; });
}

// Starts and stops the service once an iteration; with a stub, its registration is waited for
// after RUNNING, and its unregistration after STOPPED before the next start.
void Lifecycle(benchmark::State& state, const std::u16string& name, kes::test::BrokerStub* stub) {
    // The service must have been defined before this, as both benchmarks do with Define.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    double toRunning = 0, toRegister = 0, toStopped = 0;
    // Number of requests the stub should have seen since it started, not per iteration. The first
    // round waits for 1 and then 2, the second for 3 and then 4, so five rounds end at 10.
    std::size_t requests = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!StartServiceW(service, 0, nullptr) || !WaitForState(name, SERVICE_RUNNING)) {
            // Failures leave the loop by break rather than return, so the handles below are still
            // closed.
            state.SkipWithError("the service did not start");
            break;
        }
        toRunning += Ms(Clock::now() - start);
        if (stub) {
            if (!stub->WaitForRequests(++requests, kBound)) {
                state.SkipWithError("no registration");
                break;
            }
            // Measured from the same start as toRunning, so it includes the time to RUNNING.
            toRegister += Ms(Clock::now() - start);
            ++requests;  // the unregistration of the stop
        }
        SERVICE_STATUS status{};
        const auto stop = Clock::now();
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status) || !WaitForState(name, SERVICE_STOPPED)) {
            state.SkipWithError("the service did not stop");
            break;
        }
        toStopped += Ms(Clock::now() - stop);
        // Comes after the stop time is taken, so this wait is not part of toStopped. It keeps a
        // late unregistration from being counted as the next round's registration.
        if (stub && !stub->WaitForRequests(requests, kBound)) {
            state.SkipWithError("no unregistration");
            break;
        }
    }
    // The sums are divided by the number of iterations: 2500 ms over 5 rounds is reported as 500.
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["start_to_running_ms"] = benchmark::Counter(toRunning, avg);
    if (stub) state.counters["start_to_register_ms"] = benchmark::Counter(toRegister, avg);
    state.counters["stop_to_stopped_ms"] = benchmark::Counter(toStopped, avg);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// The image path is a whole command line, with the argument that makes the program run as a
// service. Other fields keep their defaults.
void Define(const std::u16string& name, const std::u16string& imagePath) {
    test::ServiceDefinition d;
    d.name = name;
    d.imagePath = imagePath;
    test::DefineService(d);
}

void BM_AgentProgramService(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the broker stub on port 443 needs root");
        return;
    }
    // Declared before the stub and the registry keys, so it is destroyed after them.
    kes::test::ScopedTempRoot root;
    kes::test::BrokerStubOptions options;
    options.address = kes::test::PrivateLoopback(71);
    options.port = 443;
    options.scenario = R"({"methods": {"Server.Register": [{"result": {"ERROR": 0, "VERSION": "9.1.0.12"}}],
                                      "Server.Unregister": [{"result": {"ERROR": 0}}]}})";
    kes::test::BrokerStub stub;
    std::string error;
    if (!stub.Start(options, &error)) {
        state.SkipWithError(("no broker stub: " + error).c_str());
        return;
    }
    {
        // The agent runs as a process of its own and gets its settings from here, so they are
        // written before the start. Broker address and CA file are the stub's, and the metadata
        // endpoints point at loopback instead of a cloud's service.
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1");
        key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1");
        key.WriteString(u"BrokerAddress", Utf8ToUtf16(stub.Address()).c_str());
        key.WriteString(u"BrokerCAFile", ToWindowsPath(stub.CaFile()).c_str());
        key.WriteDWORD(u"AutoDiscover", 0);
        key.WriteDWORD(u"RpcPort", kes::test::ClosedPort("0.0.0.0"));
        key.WriteString(u"TraceFileLocation", u"C:\\logs\\");
        CKSRegistry setup(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", HKEY_LOCAL_MACHINE, true);
        setup.WriteString(u"ImageState", u"IMAGE_STATE_COMPLETE");
    }
    kes::test::AgentClient::WriteSecrets();  // the registrations carry their token
    Define(u"KestrovaAgent", Utf8ToUtf16(std::string(KES_AGENT_PROGRAM) + " /service"));
    Lifecycle(state, u"KestrovaAgent", &stub);
}
// The work happens in another process, so the bench's own CPU time would say little; real time is
// reported.
BENCHMARK(BM_AgentProgramService)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline for the agent's figures. Without a stub, Lifecycle skips the request waits and the
// start_to_register_ms counter, and no root is needed for port 443.
void BM_SmallServiceProgram(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    Define(u"KesBenchPeer", Utf8ToUtf16(std::string(KES_SERVICE_PEER) + " service"));
    Lifecycle(state, u"KesBenchPeer", nullptr);
}
BENCHMARK(BM_SmallServiceProgram)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
