/*
 * Tests the handle table with objects that count their own destruction. The tests check that an
 * object closes only when its last handle and last outside reference are gone, that closed values
 * and handles of another kind are refused, and that a duplicate with close-source keeps the object
 * alive.
 */
#include "platform/sync/Handle.h"

#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

// A kind of our own, counting how often it is really closed.
struct Probe : KernelObject {
    explicit Probe(int* closed) : closed(closed) {}
    ~Probe() override { ++*closed; }
    const char* TypeName() const override { return "Probe"; }
    // Points at a counter in the test body, which must outlive the probe because the destructor
    // writes through it.
    int* closed;
};
// Unrelated to Probe, so that the cast in ReferenceHandleAs has a kind to fail on.
struct Other : KernelObject {
    const char* TypeName() const override { return "Other"; }
};

class HandleTest : public kes::test::TempRoot {};

TEST_F(HandleTest, ObjectIsClosedWithItsLastHandleOnly) {
    int closed = 0;
    HANDLE h = InsertHandle(std::make_shared<Probe>(&closed));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(h) % 4, 0u);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(dup, h);
    // Compares object pointers: two different handle values lead to the same object.
    EXPECT_EQ(ReferenceHandle(dup), ReferenceHandle(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(closed, 0);
    {
        auto held = ReferenceHandle(dup);   // as a running wait holds it
        EXPECT_TRUE(CloseHandle(dup));
        EXPECT_EQ(closed, 0);
    }
    EXPECT_EQ(closed, 1);
}

TEST_F(HandleTest, StaleAndForeignHandlesAreRefused) {
    int closed = 0;
    HANDLE h = InsertHandle(std::make_shared<Probe>(&closed));
    ASSERT_TRUE(CloseHandle(h));
    // Cleared so that the check below sees the error of this second close and not an older one.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A new object never gets the closed handle's value back.
    HANDLE next = InsertHandle(std::make_shared<Probe>(&closed));
    EXPECT_NE(next, h);
    EXPECT_EQ(ReferenceHandle(h), nullptr);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Kind checks.
    EXPECT_NE(ReferenceHandleAs<Probe>(next), nullptr);
    SetLastError(0);
    EXPECT_EQ(ReferenceHandleAs<Other>(next), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(next));
    // Both probes share the counter, so it ends at two.
    EXPECT_EQ(closed, 2);
}

TEST_F(HandleTest, DuplicateWithCloseSourceMovesTheHandle) {
    int closed = 0;
    std::size_t before = test::OpenHandleCount();
    HANDLE h = InsertHandle(std::make_shared<Probe>(&closed));
    HANDLE moved = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_EQ(ReferenceHandle(h), nullptr);
    EXPECT_EQ(closed, 0);
    // The duplicate added an entry and the source's close removed one, which leaves a single
    // handle more than before.
    EXPECT_EQ(test::OpenHandleCount(), before + 1);
    EXPECT_TRUE(CloseHandle(moved));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(test::OpenHandleCount(), before);
    // Pseudo handles close as a no-op; other processes are not reachable.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    HANDLE out = nullptr;
    // The process check comes before the source lookup, so the call is refused for 0x4444 although
    // moved is closed by now as well.
    EXPECT_FALSE(DuplicateHandle(reinterpret_cast<HANDLE>(0x4444), moved, GetCurrentProcess(), &out,
                                 0, FALSE, 0));
}

}  // namespace
