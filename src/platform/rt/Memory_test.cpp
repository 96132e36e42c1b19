/*
 * The memory probes are checked against a mapping whose pages differ in protection, so that ranges
 * and strings can end exactly at, or one byte past, a change of access. A second test covers
 * zeroed allocation and freeing on the local heap.
 */
#include "platform/rt/Memory.h"

#include "support/TempRoot.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class MemoryTest : public kes::test::TempRoot {};

TEST_F(MemoryTest, ProbesFollowThePagesOfOurOwnProcess) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // Three pages: writable, read-only, inaccessible.
    auto* map = static_cast<char*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // The fill must precede mprotect, as the second page cannot be written afterwards. It leaves
    // no zero byte in the two readable pages.
    std::memset(map, 'a', 2 * page);
    ASSERT_EQ(::mprotect(map + page, page, PROT_READ), 0);
    ASSERT_EQ(::mprotect(map + 2 * page, page, PROT_NONE), 0);
    // Offsets count from the start of the mapping. With 4096-byte pages, map + page - 1 for 2
    // bytes covers 4095 and 4096: both readable, the second not writable.
    struct Row {
        char* p;
        long bytes;
        bool badRead, badWrite;
    } rows[] = {
        {map, page, false, false},
        {map, page + 1, false, true},
        {map + page, page, false, true},
        {map + page - 1, 2, false, true},
        {map + 2 * page - 1, 2, true, true},
        {map + 2 * page, 1, true, true},
        {map, 0, false, false},
        {nullptr, 1, true, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(win::IsBadReadPtr(r.p, static_cast<win::UINT_PTR>(r.bytes)) != 0, r.badRead) << (r.p - map) << "+" << r.bytes;
        EXPECT_EQ(win::IsBadWritePtr(r.p, static_cast<win::UINT_PTR>(r.bytes)) != 0, r.badWrite) << (r.p - map) << "+" << r.bytes;
    }
    // A range that wraps around the address space is never good.
    EXPECT_TRUE(win::IsBadReadPtr(map, UINTPTR_MAX));

    // 'a' runs up to the inaccessible page: unterminated, so the string is bad unless the
    // maximum stops before the hole.
    EXPECT_TRUE(win::IsBadStringPtrA(map + page, static_cast<win::UINT_PTR>(-1)));
    // Exactly one page of characters stops at the last readable byte; one more needs the first
    // byte of the inaccessible page.
    EXPECT_FALSE(win::IsBadStringPtrA(map + page, static_cast<win::UINT_PTR>(page)));
    EXPECT_TRUE(win::IsBadStringPtrA(map + page, static_cast<win::UINT_PTR>(page + 1)));
    // Two 'a' bytes make a nonzero wide character, so this text has no terminator either.
    EXPECT_TRUE(win::IsBadStringPtrW(reinterpret_cast<const win::WCHAR*>(map + page), static_cast<win::UINT_PTR>(-1)));
    EXPECT_FALSE(win::IsBadStringPtrA(map, 0));
    ::munmap(map, 3 * page);
}

TEST_F(MemoryTest, LocalHeap) {
    auto* p = static_cast<unsigned char*>(win::LocalAlloc(win::LPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(win::LocalFree(p), nullptr);
    EXPECT_EQ(win::LocalFree(nullptr), nullptr);
}

}  // namespace
