// Value reads and writes per second through CKSRegistry, on a registry of its own.
#include "shared/foundation/KSRegistry.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

namespace {

// Every benchmark here opens this same key, but under a temporary root of its own.
constexpr const win::WCHAR* kKey = u"SOFTWARE\\Kestrova\\Bench";

void BM_RegistryWriteDWORD(benchmark::State& state) {
    // Declared before the registry object, so that the object is destroyed while the root still
    // exists.
    kes::test::ScopedTempRoot root;
    CKSRegistry reg(kKey, win::HKEY_LOCAL_MACHINE, true);
    win::DWORD n = 0;
    // The value goes up by one each time, so no write repeats the one before.
    for (auto _ : state) benchmark::DoNotOptimize(reg.WriteDWORD(u"Counter", n++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryWriteDWORD);

void BM_RegistryReadDWORD(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSRegistry reg(kKey, win::HKEY_LOCAL_MACHINE, true);
    // Written once before timing, so that the loop reads a stored value and not the default of 0.
    reg.WriteDWORD(u"Counter", 7);
    for (auto _ : state) benchmark::DoNotOptimize(reg.GetDWORD(u"Counter", 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryReadDWORD);

void BM_RegistryWriteString(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSRegistry reg(kKey, win::HKEY_LOCAL_MACHINE, true);
    const win::WCHAR* text = u"broker.example.test:443;backup.example.test:443;third.example.test";
    // Unlike the DWORD case, the same text is written every time.
    for (auto _ : state) benchmark::DoNotOptimize(reg.WriteString(u"Brokers", text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryWriteString);

void BM_RegistryReadString(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSRegistry reg(kKey, win::HKEY_LOCAL_MACHINE, true);
    reg.WriteString(u"Brokers", u"broker.example.test:443;backup.example.test:443;third.example.test");
    win::WCHAR buffer[256];
    // sizeof gives the size in bytes, 512 for 256 two-byte characters. The text has 66 characters,
    // so it fits with its terminator.
    for (auto _ : state) benchmark::DoNotOptimize(reg.ReadString(u"Brokers", buffer, sizeof buffer));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryReadString);

// The short-lived object on the stack: open, read one value, close.
void BM_RegistryOpenReadClose(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    // The temporary object is destroyed at the end of this statement, so it is gone before the
    // loop opens the key again.
    CKSRegistry(kKey, win::HKEY_LOCAL_MACHINE, true).WriteDWORD(u"Counter", 7);
    for (auto _ : state) {
        // Constructor and destructor both run within the iteration, so opening and closing are
        // part of the time.
        CKSRegistry reg(kKey, win::HKEY_LOCAL_MACHINE, false, true);
        benchmark::DoNotOptimize(reg.GetDWORD(u"Counter", 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryOpenReadClose);

}  // namespace
