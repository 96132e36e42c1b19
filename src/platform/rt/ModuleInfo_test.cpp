/*
 * Checks module lookup by address and the queries that take the resulting handle, using the test
 * program and the C library as two real modules. The successful path runs from an address to a
 * handle, then to the image range and the file name, and each step is compared with the address it
 * began with. The other tests feed in addresses outside every module and arguments that must be
 * refused, and check the last error each time.
 */
#include "platform/rt/ModuleInfo.h"

#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace win;

class ModuleInfoTest : public kes::test::TempRoot {};

void SomeCode() {}

// The range is half open: base itself is inside, base + SizeOfImage is the first address outside.
bool Holds(const MODULEINFO& info, const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    return a >= base && a < base + info.SizeOfImage;
}

TEST_F(ModuleInfoTest, AnAddressNamesTheModuleThatHoldsIt) {
    struct Case {
        const char* label;
        const void* address;
        bool program;
        const char* fileName;  // the end of the module's path
    };
    const Case cases[] = {
        {"program code", reinterpret_cast<const void*>(&SomeCode), true, nullptr},
        {"C library code", reinterpret_cast<const void*>(&::getpid), false, "libc.so.6"},
    };
    WCHAR programPath[MAX_PATH + 1] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, programPath, MAX_PATH), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HMODULE module = nullptr;
        // The second flag changes nothing in the answer; only the address flag is tested by the
        // code.
        ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       static_cast<LPCWSTR>(c.address), &module));
        EXPECT_EQ(module == GetModuleHandleW(nullptr), c.program);

        MODULEINFO info{};
        ASSERT_TRUE(K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info));
        EXPECT_EQ(info.lpBaseOfDll, static_cast<void*>(module));
        EXPECT_TRUE(Holds(info, c.address));
        // Also proves that the entry point is not null, since address 0 lies below the base.
        EXPECT_TRUE(Holds(info, info.EntryPoint));

        WCHAR path[MAX_PATH + 1] = {};
        const DWORD n = K32GetModuleFileNameExW(GetCurrentProcess(), module, path, MAX_PATH);
        ASSERT_GT(n, 0u);
        const std::string text = Utf16ToUtf8(std::u16string_view(path, n));
        if (c.program)
            EXPECT_EQ(std::u16string(path), std::u16string(programPath));
        else
            EXPECT_EQ(text.substr(text.size() - std::strlen(c.fileName)), c.fileName) << text;
        EXPECT_EQ(text.compare(0, 3, "Z:\\"), 0) << text;
    }
}

TEST_F(ModuleInfoTest, AnAddressOutsideEveryModuleFindsNone) {
    // An anonymous mapping is valid memory that belongs to no loaded object, so dladdr itself has
    // to miss; the null address is turned away before dladdr is called.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    for (const void* address : {static_cast<const void*>(nullptr), static_cast<const void*>(page)}) {
        // Starts as a non-null value so that the check below shows the failed call clearing it.
        HMODULE module = reinterpret_cast<HMODULE>(&SomeCode);
        SetLastError(0);
        EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module));
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    MODULEINFO info{};
    // The page's address used as a handle equals no object's start, so the walk ends without a
    // match.
    EXPECT_FALSE(K32GetModuleInformation(GetCurrentProcess(), static_cast<HMODULE>(page), &info, sizeof info));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    ::munmap(page, 4096);
}

TEST_F(ModuleInfoTest, QueriesCheckTheirArguments) {
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &module));  // by name: null is the program
    EXPECT_EQ(module, GetModuleHandleW(nullptr));
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&SomeCode), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    MODULEINFO info{};
    const HANDLE otherProcess = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1234));
    EXPECT_FALSE(K32GetModuleInformation(otherProcess, module, &info, sizeof info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // One byte short of the structure is already too small.
    EXPECT_FALSE(K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info - 1));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // Room for seven characters and the terminator.
    WCHAR path[8] = {};
    EXPECT_EQ(K32GetModuleFileNameExW(otherProcess, module, path, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A short buffer gets a cut, terminated path: the characters copied.
    EXPECT_EQ(K32GetModuleFileNameExW(GetCurrentProcess(), module, path, 8), 7u);
    WCHAR full[MAX_PATH + 1] = {};
    // The path must have more than seven characters, or nothing would be cut and the result of 7
    // would prove nothing.
    ASSERT_GT(GetModuleFileNameW(nullptr, full, MAX_PATH), 7u);
    EXPECT_EQ(std::u16string(path), std::u16string(full, 7));
}

}  // namespace
