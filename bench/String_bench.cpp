// What passing texts around costs: CKSString shares its block, std::u16string copies.
#include "shared/foundation/KSString.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

std::u16string Sample(std::int64_t length) { return std::u16string(static_cast<std::size_t>(length), u'k'); }

template <typename S>
[[gnu::noinline]] std::size_t TakeByValue(S s) {
    benchmark::DoNotOptimize(s);
    return 1;
}

template <typename S>
void BM_Copy(benchmark::State& state) {
    const S source(Sample(state.range(0)));
    for (auto _ : state) {
        S copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

// Alternates between two sources, so that every assignment lets go of one text and takes
// another (assigning the same block again would cost nothing).
template <typename S>
void BM_Assign(benchmark::State& state) {
    const S first(Sample(state.range(0)));
    const S second(Sample(state.range(0)));
    S target;
    bool flip = false;
    for (auto _ : state) {
        target = flip ? first : second;
        flip = !flip;
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
}

template <typename S>
void BM_PassByValue(benchmark::State& state) {
    const S source(Sample(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(TakeByValue<S>(source));
}

// The yardstick: one atomic increment and its decrement, as a copy and its destruction do.
void BM_AtomicIncrementDecrement(benchmark::State& state) {
    std::int64_t refs = 1;
    for (auto _ : state) {
        __atomic_add_fetch(&refs, 1, __ATOMIC_RELAXED);
        benchmark::DoNotOptimize(__atomic_fetch_sub(&refs, 1, __ATOMIC_ACQ_REL));
    }
}
BENCHMARK(BM_AtomicIncrementDecrement);

BENCHMARK_TEMPLATE(BM_Copy, CKSString)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Copy, std::u16string)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Assign, CKSString)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Assign, std::u16string)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_PassByValue, CKSString)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_PassByValue, std::u16string)->Arg(8)->Arg(64)->Arg(4096);

void BM_FormatLogLine(benchmark::State& state) {
    const CKSString user(u"someone@example.org");
    for (auto _ : state) {
        CKSString line;
        line.Format(u"%s [%5d] %-8s %s: %d resources in %.3f s (%I64u bytes)", u"2024-05-01 12:00:00.123", 4711,
                    u"INF", static_cast<const win::WCHAR*>(user), 12, 0.25, 123456789ULL);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FormatLogLine);

}  // namespace
