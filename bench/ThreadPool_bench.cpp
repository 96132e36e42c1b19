// Thread pool: throughput of empty jobs and the delay from QueueJob to the job's start.
#include "platform/sync/Sync.h"
#include "shared/foundation/KSThreadPool.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace {

using namespace win;

struct Countdown {
    std::atomic<long> left{0};
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Countdown() { CloseHandle(done); }
};

DWORD EmptyJob(void* p) {
    auto* c = static_cast<Countdown*>(p);
    if (c->left.fetch_sub(1) == 1) SetEvent(c->done);
    return 0;
}

// Empty jobs queued from one thread and run by the pool's workers; items/s is jobs per second.
void BM_EmptyJobs(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSThreadPool pool;
    pool.Start();
    Countdown c;
    constexpr long kBatch = 1000;
    for (auto _ : state) {
        c.left = kBatch;
        for (long i = 0; i < kBatch; ++i) pool.QueueJob(EmptyJob, &c);
        WaitForSingleObject(c.done, INFINITE);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    pool.Stop();
}
BENCHMARK(BM_EmptyJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Start {
    std::chrono::steady_clock::time_point at;
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Start() { CloseHandle(done); }
};

DWORD MarkStart(void* p) {
    auto* s = static_cast<Start*>(p);
    s->at = std::chrono::steady_clock::now();
    SetEvent(s->done);
    return 0;
}

// One job at a time on an idle pool (its worker sleeps suspended): the time from the QueueJob
// call to the first line of the job.
void BM_QueueToStart(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSThreadPool pool;
    pool.Start();
    Start s;
    pool.QueueJob(MarkStart, &s);   // the first job makes the worker thread
    WaitForSingleObject(s.done, INFINITE);
    for (auto _ : state) {
        auto queued = std::chrono::steady_clock::now();
        pool.QueueJob(MarkStart, &s);
        WaitForSingleObject(s.done, INFINITE);
        state.SetIterationTime(std::chrono::duration<double>(s.at - queued).count());
    }
    pool.Stop();
}
BENCHMARK(BM_QueueToStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
