// Saved-password protection and program settings start-up per second.
#include "platform/security/DataProtection.h"
#include "shared/foundation/KSConfig.h"
#include "shared/foundation/KSDataProtector.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ProtectPassword(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSString hex;
    for (auto _ : state) {
        // CRYPTPROTECT_UI_FORBIDDEN makes protection fail rather than show a prompt, which nobody
        // could answer during a run.
        CKSDataProtector::ProtectPassword(u"correct horse battery staple", hex, win::CRYPTPROTECT_UI_FORBIDDEN);
        benchmark::DoNotOptimize(hex);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtectPassword);

// Protects the password once before the loop, so only the way back from hex text to password is
// timed. The flag is the same in both directions.
void BM_UnprotectString(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    CKSString hex;
    CKSDataProtector::ProtectPassword(u"correct horse battery staple", hex, win::CRYPTPROTECT_UI_FORBIDDEN);
    // The conversion to a narrow string is done once, and text must outlive the loop because each
    // call gets a pointer into it.
    const std::string text = hex.ToStdString();
    CKSString password;
    for (auto _ : state) {
        CKSDataProtector::UnprotectString(text.c_str(), password, win::CRYPTPROTECT_UI_FORBIDDEN);
        benchmark::DoNotOptimize(password);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnprotectString);

// Construction reads every value, the installation folder and probes the log file.
void BM_ConfigConstruct(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    {
        // The inner block destroys the seeding object before timing starts. It uses the same key
        // path and name as the timed objects, so their constructors find three broker addresses
        // and a trace location to read.
        CKSConfig seed(u"Software\\Kestrova\\Bench", u"Bench", nullptr, nullptr, 0xA0BF, true, false);
        seed.SetBrokerAddresses({u"b1.example", u"b2.example", u"b3.example"});
        seed.SetTraceFileLocation(u"C:\\Logs");
    }
    for (auto _ : state) {
        CKSConfig cfg(u"Software\\Kestrova\\Bench", u"Bench", nullptr, nullptr, 0xA0BF, false, true);
        benchmark::DoNotOptimize(cfg.m_logFilePath);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigConstruct);

}  // namespace
