// Folder searches, wildcard matches and identifiers per second.
#include "platform/file/File.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSIdentifiers.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A folder of n files, a tenth of them "*.pem".
void MakeFolder(const std::string& root, int n) {
    // The search below asks for C:\keys, which is this folder: drive_c under the temporary root
    // stands for drive C.
    const std::string folder = root + "/drive_c/keys";
    std::filesystem::create_directories(folder);
    // File numbers divisible by ten get ".pem": for n = 100 these are file0.pem, file10.pem and so
    // on to file90.pem, ten in all.
    for (int i = 0; i < n; ++i)
        std::ofstream(folder + "/file" + std::to_string(i) + (i % 10 == 0 ? ".pem" : ".txt")) << "x";
}

void BM_FindFilesPem(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    MakeFolder(root.Path(), static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(KSFindFiles(u"C:\\keys", u"*.pem"));
    // Counts the files in the folder, not the matches: with 1000 files a search returns 100 names
    // but is credited with 1000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindFilesPem)->Arg(100)->Arg(1000);

void BM_WildcardMatch(benchmark::State& state) {
    const win::WCHAR* names[] = {u"broker.example.test.pem", u"KestrovaAgent.log.1", u"a.b.c.d.e.f.txt"};
    std::size_t i = 0;
    // The index cycles 0, 1, 2, 0, so one call in three matches "*.pem" and two are rejected; the
    // rate is an average over both outcomes.
    for (auto _ : state) benchmark::DoNotOptimize(win::detail::MatchesFileWildcard(u"*.pem", names[i++ % 3]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WildcardMatch);

void BM_GenerateId(benchmark::State& state) {
    CKSString id;
    for (auto _ : state) {
        KSGenerateId(id, 7);
        benchmark::DoNotOptimize(id.GetLength());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateId);

}  // namespace
