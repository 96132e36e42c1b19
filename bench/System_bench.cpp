// Administrator checks, file security reads and writes, and temporary text files per second.
#include "platform/rt/Memory.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Identity.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSSystem.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// With admin 0 a made identity (uid 1500) stays in the optional until the function returns, so
// each call in the loop runs under it. With admin 1 nothing is installed and the calls see the
// account that started the benchmark.
void BM_IsUserAdmin(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    std::optional<win::test::ScopedIdentity> as;
    if (state.range(0) == 0) as.emplace(win::test::MakeIdentity(u"bench", 1500, false));
    for (auto _ : state) benchmark::DoNotOptimize(KSIsUserAdmin());
}
BENCHMARK(BM_IsUserAdmin)->ArgName("admin")->Arg(0)->Arg(1);

// Reading a file's DACL: made from its mode (0), or the stored one after a write (1).
void BM_GetFileDacl(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    const std::string file = root.Path() + "/f.txt";
    std::ofstream(file) << "x";
    // Puts the Unix path on drive Z, so /tmp/a/f.txt becomes Z:/tmp/a/f.txt.
    const std::u16string path = u"Z:" + win::Utf8ToUtf16(file);
    // The write happens before the loop, so both cases time reads alone.
    if (state.range(0)) {
        win::detail::SidBytes user = win::detail::SidForUid(1501);
        KSSetFolderAccess(path.c_str(), user.data(), nullptr, 0);
    }
    for (auto _ : state) {
        win::PACL dacl = nullptr;
        win::PSECURITY_DESCRIPTOR sd = nullptr;
        win::GetNamedSecurityInfoW(path.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &sd);
        // The DACL pointer points into the security descriptor, so this one call frees both;
        // freeing dacl as well would be a double free.
        win::LocalFree(sd);
    }
}
BENCHMARK(BM_GetFileDacl)->ArgName("stored")->Arg(0)->Arg(1);

// Granting one account read and write on a folder of n files.
void BM_SetFolderAccess(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    const std::string folder = root.Path() + "/folder";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < state.range(0); ++i) std::ofstream(folder + "/f" + std::to_string(i)) << "x";
    const std::u16string path = u"Z:" + win::Utf8ToUtf16(folder);
    win::detail::SidBytes user = win::detail::SidForUid(1502);
    // The first pass changes the folder; later passes grant the same access again to a tree that
    // already has it.
    for (auto _ : state) benchmark::DoNotOptimize(KSSetFolderAccess(path.c_str(), user.data(), nullptr, 0));
    // The folder itself counts as an item, so 10 files make 11 items per pass.
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_SetFolderAccess)->Arg(10)->Arg(100);

void BM_WriteTempTextFile(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    const std::u16string text(1000, u'a');
    for (auto _ : state) {
        // Made anew on each pass, so its construction and release are part of the measured time.
        CKSString path;
        benchmark::DoNotOptimize(KSWriteTempTextFile(text.c_str(), u"bench", true, path, false, u"txt"));
    }
}
BENCHMARK(BM_WriteTempTextFile);

}  // namespace
