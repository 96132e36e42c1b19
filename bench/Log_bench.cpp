// What a log call costs: a written line (open, append, close per line) and a call whose level
// is masked off, from one and from eight threads.
#include "platform/file/Path.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>

namespace {

// One root and log file for the whole run; each benchmark sets the logger up in thread 0.
kes::test::ScopedTempRoot& Root() {
    static kes::test::ScopedTempRoot root;
    return root;
}

void SetUpLog(benchmark::State& state, bool enabled) {
    if (state.thread_index() != 0) return;
    Root();
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
    auto log = kes::Log::Instance();
    log->SetFileName(u"C:\\logs\\bench.log");
    std::filesystem::remove(win::ToLinuxPath(u"C:\\logs\\bench.log"));
    log->levelMask = 14;
    log->prefixMode = 2;
    log->threadId = true;
    log->enabled = enabled;
}

void BM_LineWritten(benchmark::State& state) {
    SetUpLog(state, true);
    int i = 0;
    for (auto _ : state) kes::Log::Inf(u"Request {} from {} took {} ms", ++i, u"broker.example.com", 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineWritten)->Threads(1)->Threads(8)->UseRealTime();

// Logging on, TRC masked off: nothing may be formatted or touched.
void BM_LevelMaskedOff(benchmark::State& state) {
    SetUpLog(state, true);
    int i = 0;
    for (auto _ : state) kes::Log::Trc(u"Request {} from {} took {} ms", ++i, u"broker.example.com", 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LevelMaskedOff)->Threads(1)->Threads(8)->UseRealTime();

void BM_LoggingOff(benchmark::State& state) {
    SetUpLog(state, false);
    int i = 0;
    for (auto _ : state) kes::Log::Err(u"Request {} from {} took {} ms", ++i, u"broker.example.com", 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggingOff)->Threads(1)->Threads(8)->UseRealTime();

// A traced function whose TRC level is masked off (it still keeps a copy of its name).
void BM_TraceScopeMaskedOff(benchmark::State& state) {
    SetUpLog(state, true);
    for (auto _ : state) {
        kes::TraceScope trace(u"CKSHttp::SendRequest");
        benchmark::DoNotOptimize(trace);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceScopeMaskedOff)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
