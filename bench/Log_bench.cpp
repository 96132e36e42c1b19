// What a log call costs: a written line (the file opened, appended to and closed for each
// write), set against a bare open/append/close of each line's bytes, and a call whose level is
// masked off, from one, eight and sixteen threads (the agent's workers).
#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
BENCHMARK(BM_LineWritten)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// The same line through the logger and through a bare open/append/close of its bytes, in one
// run: every iteration writes a batch on every thread through the logger, then one through the
// bare appends, with all threads in the same phase (a barrier between). The bare appends are
// serialised by a mutex, as the logger's lines are by its write lock. A phase is timed from
// barrier to barrier, so the figures are the wall time a line takes with all threads writing
// (the inverse of the throughput; on one thread, the time of one line). Counters: microseconds
// a line of each, and their ratio (logger / bare).
void BM_LineAgainstBareAppend(benchmark::State& state) {
    constexpr int kBatch = 16;
    SetUpLog(state, true);
    static std::string barePath;
    static std::string bareLine;
    static std::mutex bareLock;
    static std::optional<std::barrier<>> phase;
    const bool timer = state.thread_index() == 0;
    if (timer) {
        barePath = win::ToLinuxPath(u"C:\\logs\\bare.log");
        std::filesystem::remove(barePath);
        // What the logger writes for the first line: prefix, date and time, tag, message, CR LF.
        bareLine = win::Utf16ToUtf8(kes::Log::Instance()->GetLinePrefix()) +
                   "12/19/26 09:02:32.123 INF: Request 1 from broker.example.com took 42 ms\r\n";
        // Made anew for every run; the threads of the run before have all ended.
        phase.emplace(state.threads());
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration inLog{}, inBare{};
    int i = 0;
    for (auto _ : state) {
        phase->arrive_and_wait();
        const auto t0 = Clock::now();
        for (int n = 0; n < kBatch; ++n)
            kes::Log::Inf(u"Request {} from {} took {} ms", ++i, u"broker.example.com", 42);
        phase->arrive_and_wait();
        const auto t1 = Clock::now();
        for (int n = 0; n < kBatch; ++n) {
            std::lock_guard<std::mutex> g(bareLock);
            const int fd = ::open(barePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                benchmark::DoNotOptimize(::write(fd, bareLine.data(), bareLine.size()));
                ::close(fd);
            }
        }
        phase->arrive_and_wait();
        inLog += t1 - t0;
        inBare += Clock::now() - t1;
    }
    if (!timer) return;
    const double lines = static_cast<double>(state.iterations()) * kBatch * state.threads();
    const double logUs = std::chrono::duration<double, std::micro>(inLog).count() / lines;
    const double bareUs = std::chrono::duration<double, std::micro>(inBare).count() / lines;
    state.counters["log_us"] = logUs;
    state.counters["bare_us"] = bareUs;
    state.counters["ratio"] = bareUs > 0 ? logUs / bareUs : 0;
}
BENCHMARK(BM_LineAgainstBareAppend)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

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
