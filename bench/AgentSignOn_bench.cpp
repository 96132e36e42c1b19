// The agent's sign-on as the broker sees it: "TS.Desktop.Login" to the real agent until its
// reply, with the credential provider loaded here as the logon screen answering at once (it
// enumerates and serializes from inside CredentialsChanged). One call per repetition, so the
// median and the 95th percentile are of single calls.
#include "support/LogonHost.h"
#include "support/SignOnAgent.h"
#include "support/TempRoot.h"

#include "platform/file/Path.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {

double Percentile95(const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return 0;
    const std::size_t at = static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

struct SignOnSetUp {
    SignOnSetUp() {
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        kes::test::LogonHost::Fake().Reset();
        kes::test::LogonHost::RegisterProvider();
        ready = agent.Start();
        if (!ready) return;
        ready = host.SetScenario(win::CPUS_LOGON) == win::S_OK && host.Advise() == win::S_OK &&
                host.EnumerateFields() == win::S_OK && host.EnumerateTiles() == win::S_OK;
        host.OnCredentialsChanged([this] {
            host.EnumerateTiles();
            host.Serialize(0);
        });
    }
    ~SignOnSetUp() {
        host.OnCredentialsChanged(nullptr);
        host.ReleaseAll();
        host.Unload();
    }
    kes::test::ScopedTempRoot root;
    kes::test::SignOnAgent agent;
    kes::test::LogonHost host;
    bool ready = false;
};

void BM_DesktopLoginToReply(benchmark::State& state) {
    static SignOnSetUp signOn;  // one agent for every repetition, stopped at the end of the run
    SignOnSetUp* setUp = &signOn;
    if (!setUp->ready) {
        state.SkipWithError("the agent or the logon screen did not start");
        return;
    }
    for (auto _ : state) {
        const kes::test::Json reply = setUp->agent.Command("TS.Desktop.Login", "daemon", "pw", "CORP");
        if (reply["ERROR"].Int() != 0) state.SkipWithError("the login was not answered with ERROR 0");
    }
}
BENCHMARK(BM_DesktopLoginToReply)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", Percentile95)
    ->UseRealTime();

}  // namespace
