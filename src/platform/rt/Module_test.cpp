/*
 * Exercises loading, procedure lookup and unloading for three kinds of module: one built into the
 * platform, a shared library file given by its Windows path, and zlib under its Windows name. Each
 * kind is loaded more than once to show that the handle stays the same while loads are counted,
 * then given back until one more FreeLibrary fails. Hiding a module or procedure is shared state
 * that outlives a single call, so the fixture undoes it after each test.
 */
#include "platform/rt/Module.h"

#include "platform/net/IpHelper.h"
#include "platform/rt/WinError.h"
#include "platform/file/Path.h"
#include "support/TempRoot.h"

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gnu/libc-version.h>
#include <string>
#include <vector>

namespace {

class ModuleTest : public kes::test::TempRoot {
protected:
    // Runs even when an ASSERT ends a test early, so a module left hidden cannot make a later test
    // fail.
    void TearDown() override {
        win::test::HideBuiltin("iphlpapi.dll", nullptr, false);
        win::test::HideBuiltin("iphlpapi.dll", "GetAdaptersAddresses", false);
        win::test::HideBuiltin("zlib.dll", nullptr, false);
        TempRoot::TearDown();
    }
};

TEST_F(ModuleTest, BuiltinModulesLoadByAnyFormOfTheirName) {
    // Mixed case, no extension, and folders with either kind of slash: only the file name decides
    // for a built-in module.
    const char16_t* names[] = {u"Iphlpapi.dll", u"IPHLPAPI", u"C:\\Windows\\System32\\iphlpapi.dll", u"Z:/x/iphlpapi.DLL"};
    win::HMODULE first = nullptr;
    for (const char16_t* name : names) {
        win::HMODULE m = win::LoadLibraryW(name);
        ASSERT_NE(m, nullptr);
        if (!first) first = m;
        EXPECT_EQ(m, first);
        auto proc = win::ProcCast<decltype(&win::GetAdaptersInfo)>(win::GetProcAddress(m, "GetAdaptersInfo"));
        // The built-in module hands out the very function linked into this program, so the
        // addresses are equal.
        EXPECT_EQ(proc, &win::GetAdaptersInfo);
    }
    // Four names made four loads, so four calls succeed and the fifth finds nothing left to give
    // back.
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_TRUE(win::FreeLibrary(first));
    EXPECT_FALSE(win::FreeLibrary(first));  // every load given back already
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);

    EXPECT_EQ(win::LoadLibraryW(u"kernel33.dll"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(win::LoadLibraryW(nullptr), nullptr);
}

TEST_F(ModuleTest, HiddenModulesAndProceduresLookMissing) {
    win::test::HideBuiltin("iphlpapi.dll", "GetAdaptersAddresses", true);
    win::HMODULE m = win::LoadLibraryW(u"iphlpapi.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(win::GetProcAddress(m, "GetAdaptersAddresses"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    EXPECT_NE(win::GetProcAddress(m, "GetAdaptersInfo"), nullptr);
    // An ordinal travels as a small number in the name pointer, so it must be answered without
    // being read as a string.
    EXPECT_EQ(win::GetProcAddress(m, reinterpret_cast<win::LPCSTR>(7)), nullptr);  // ordinals are not served
    win::FreeLibrary(m);

    // Hidden under one spelling and brought back under another: the name is matched without regard
    // to case or extension here too.
    win::test::HideBuiltin("IPHLPAPI", nullptr, true);
    EXPECT_EQ(win::LoadLibraryW(u"iphlpapi.dll"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
    win::test::HideBuiltin("iphlpapi", nullptr, false);
    m = win::LoadLibraryW(u"iphlpapi.dll");
    EXPECT_NE(m, nullptr);
    win::FreeLibrary(m);
}

TEST_F(ModuleTest, LibraryFilesLoadByWindowsPath) {
    Dl_info info{};
    // The C library is certain to be mapped already, and dladdr gives both its path and its load
    // address to compare with.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info), 0);
    const std::u16string libc = win::ToZPath(info.dli_fname);

    win::HMODULE m = win::LoadLibraryW(libc.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, info.dli_fbase);  // a module handle is the load address
    EXPECT_EQ(win::LoadLibraryW(libc.c_str()), m);
    // Only the two LoadLibraryW calls count; the mapping made at program start does not.
    EXPECT_EQ(win::test::LoadCount(m), 2);
    auto version = win::ProcCast<const char* (*)()>(win::GetProcAddress(m, "gnu_get_libc_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), ::gnu_get_libc_version());
    EXPECT_EQ(win::GetProcAddress(m, "NoSuchProcedure"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(win::FreeLibrary(m));
    EXPECT_TRUE(win::FreeLibrary(m));
    EXPECT_EQ(win::test::LoadCount(m), 0);
    EXPECT_FALSE(win::FreeLibrary(m));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    // The C library is still mapped in the process, yet its handle is refused once the count has
    // reached 0.
    EXPECT_EQ(win::GetProcAddress(m, "gnu_get_libc_version"), nullptr);

    // A file the loader refuses, a missing file, a folder, a bare name that is not built in.
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\lib"));
    std::ofstream(win::ToLinuxPath(u"C:\\lib\\text.dll")) << "not a library";
    struct Case {
        const char16_t* name;
        win::DWORD error;
    } cases[] = {
        {u"C:\\lib\\text.dll", win::ERROR_BAD_EXE_FORMAT},
        {u"C:\\lib\\missing.dll", win::ERROR_MOD_NOT_FOUND},
        {u"C:\\lib", win::ERROR_MOD_NOT_FOUND},
        {u"text.dll", win::ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared first so that an error left by the previous case cannot pass for this one.
        win::SetLastError(0);
        EXPECT_EQ(win::LoadLibraryW(c.name), nullptr) << win::ToLinuxPath(c.name);
        EXPECT_EQ(win::GetLastError(), c.error) << win::ToLinuxPath(c.name);
    }
}

// zlib's own calls, as its header declares them (unsigned long lengths).
using ZCompress = int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long);
using ZVersion = const char* (*)();

TEST_F(ModuleTest, ZlibIsTheSystemLibraryBehindItsWindowsName) {
    win::HMODULE m = win::LoadLibraryW(u"ZLIB.DLL");
    ASSERT_NE(m, nullptr) << win::GetLastError();
    // The folder does not matter and ".dll" may be left out, as for a built-in module, so this is
    // a second load of the same library.
    EXPECT_EQ(win::LoadLibraryW(u"C:\\Windows\\System32\\zlib"), m);
    EXPECT_EQ(win::test::LoadCount(m), 2);

    auto compress = win::ProcCast<ZCompress>(win::GetProcAddress(m, "compress"));
    auto uncompress = win::ProcCast<ZCompress>(win::GetProcAddress(m, "uncompress"));
    auto version = win::ProcCast<ZVersion>(win::GetProcAddress(m, "zlibVersion"));
    ASSERT_NE(compress, nullptr);
    ASSERT_NE(uncompress, nullptr);
    ASSERT_NE(version, nullptr);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(std::string(version()).rfind("1.", 0), 0u);
    // The procedures work: a text survives compression and back.
    const std::string text(4000, 'k');
    std::vector<unsigned char> packed(text.size() + 64);
    // The length goes in as the buffer's capacity, here 4064, and comes out as the bytes written.
    // The uncompress call below uses backSize the same way.
    unsigned long packedSize = packed.size();
    // zlib returns 0 (Z_OK) on success.
    ASSERT_EQ(compress(packed.data(), &packedSize, reinterpret_cast<const unsigned char*>(text.data()), text.size()), 0);
    EXPECT_LT(packedSize, text.size());
    std::vector<unsigned char> back(text.size());
    unsigned long backSize = back.size();
    ASSERT_EQ(uncompress(back.data(), &backSize, packed.data(), packedSize), 0);
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(backSize)), text);

    EXPECT_TRUE(win::FreeLibrary(m));
    EXPECT_TRUE(win::FreeLibrary(m));
    EXPECT_EQ(win::test::LoadCount(m), 0);
    EXPECT_FALSE(win::FreeLibrary(m));

    // Hidden as on a machine without it: the module is not found, until it is back.
    win::test::HideBuiltin("zlib", nullptr, true);
    EXPECT_EQ(win::LoadLibraryW(u"zlib.dll"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
    win::test::HideBuiltin("zlib.dll", nullptr, false);
    m = win::LoadLibraryW(u"zlib.dll");
    // The earlier unloading and the hiding leave nothing behind that stops a fresh load.
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(win::FreeLibrary(m));
}

}  // namespace
