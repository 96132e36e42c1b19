// What the program log's control mutex adds to a written line: the same line through a program
// log without a mutex and with one (taken and given back around every line).
#include "platform/file/Path.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>

namespace {

kes::test::ScopedTempRoot& Root() {
    static kes::test::ScopedTempRoot root;
    return root;
}

void BM_ProgramLogLine(benchmark::State& state) {
    const bool withMutex = state.range(0) != 0;
    Root();
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
    std::filesystem::remove(win::ToLinuxPath(u"C:\\logs\\program.log"));
    CKSLog log(u"C:\\logs\\program.log", 64u << 20, 0x800F, nullptr, 0, withMutex ? u"KSALogMutex" : nullptr, 3, 0, 0,
               0x8E, 0);
    log.Start(u"Bench", u"1.0", true, nullptr);
    int i = 0;
    for (auto _ : state) kes::Log::Inf(u"Request {} from {} took {} ms", ++i, u"broker.example.com", 42);
    state.SetItemsProcessed(state.iterations());
    kes::Log::Instance()->enabled = false;
}
BENCHMARK(BM_ProgramLogLine)->Arg(0)->Arg(1)->ArgName("mutex");

}  // namespace
