// Costs of the containers: with 17 fixed buckets, chains grow with the entry count.
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSMapStringToPtr.h"
#include "shared/foundation/KSString.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The keys share their first 24 characters and differ only in the number, so comparing two of them
// has to go through the whole prefix first. They are built outside the timed loops.
std::vector<CKSString> MakeKeys(int n) {
    std::vector<CKSString> keys;
    for (int i = 0; i < n; ++i) keys.emplace_back(std::string("Global\\KESTROVA_SECTION_") + std::to_string(i));
    return keys;
}

void BM_TextMapInsert(benchmark::State& state) {
    const auto keys = MakeKeys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Made and destroyed in every iteration, so the time includes freeing the entries. With
        // 1000 keys in 17 buckets, a chain holds about 59 on average.
        CKSMapStringToPtr map(10);
        for (const CKSString& k : keys) map[k] = nullptr;
        benchmark::DoNotOptimize(map.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TextMapInsert)->Arg(10)->Arg(100)->Arg(1000);

void BM_TextMapLookup(benchmark::State& state) {
    const auto keys = MakeKeys(static_cast<int>(state.range(0)));
    CKSMapStringToPtr map(10);
    for (const CKSString& k : keys) map[k] = nullptr;
    std::size_t i = 0;
    void* v = nullptr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.Lookup(keys[i], v));
        // Walks through the keys in turn and wraps round, so every lookup is a hit and the time is
        // averaged over the chains.
        i = (i + 1) % keys.size();
    }
}
BENCHMARK(BM_TextMapLookup)->Arg(10)->Arg(100)->Arg(1000);

void BM_IntMapInsertLookup(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CKSMap<int, int> map(10);
        for (int k = 0; k < n; ++k) map[k] = k;
        int v = 0;
        for (int k = 0; k < n; ++k) benchmark::DoNotOptimize(map.Lookup(k, v));
    }
    // One item is an insert and a lookup together.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IntMapInsertLookup)->Arg(10)->Arg(100)->Arg(1000);

void BM_StringListCopy(benchmark::State& state) {
    CKSList<CKSString, CKSString&> list;
    const auto keys = MakeKeys(static_cast<int>(state.range(0)));
    // The keys are const while the list's argument type is a non-const reference, so each is
    // copied into a local first.
    for (CKSString k : keys) list.AddTail(k);
    for (auto _ : state) {
        // Times the copy together with its destruction.
        CKSList<CKSString, CKSString&> copy(list);
        benchmark::DoNotOptimize(copy.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringListCopy)->Arg(100);

}  // namespace
