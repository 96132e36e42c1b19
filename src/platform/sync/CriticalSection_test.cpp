/*
 * Checks the critical section from several threads: one test reads the owner and recursion count
 * while another thread holds the section, the other has four threads add to one counter under it.
 * Events order the steps of the first test.
 */
#include "platform/sync/CriticalSection.h"

#include "platform/process/Thread.h"
#include "platform/sync/Sync.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/syscall.h>

namespace {

using namespace win;

constexpr DWORD kBound = 10000;

class CriticalSectionTest : public kes::test::TempRoot {};

// Asks the kernel for the thread id directly, so the expected owner does not come from the code
// under test.
HANDLE OwnerId() { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(::syscall(SYS_gettid))); }

struct Shared {
    CRITICAL_SECTION cs;
    HANDLE entered;
    HANDLE release;
    HANDLE owner = nullptr;
    LONG recursion = 0;
};

// Holds the section at depth two until release is set, or for ten seconds at most, so a failed
// test does not leave the thread waiting for ever.
DWORD EnterTwiceAndHold(LPVOID p) {
    auto* s = static_cast<Shared*>(p);
    EnterCriticalSection(&s->cs);
    EnterCriticalSection(&s->cs);
    // Written before the event is set, so the test thread reads it only after it is complete.
    s->owner = OwnerId();
    SetEvent(s->entered);
    WaitForSingleObject(s->release, kBound);
    LeaveCriticalSection(&s->cs);
    LeaveCriticalSection(&s->cs);
    return 0;
}

TEST_F(CriticalSectionTest, OwnerAndRecursionAreReadableFromOtherThreads) {
    Shared s;
    InitializeCriticalSection(&s.cs);
    s.entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, EnterTwiceAndHold, &s, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(s.entered, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(s.cs.OwningThread, s.owner);
    EXPECT_NE(s.cs.OwningThread, OwnerId());
    EXPECT_EQ(s.cs.RecursionCount, 2);
    // Leaving a section this thread does not own changes nothing.
    LeaveCriticalSection(&s.cs);
    EXPECT_EQ(s.cs.RecursionCount, 2);
    SetEvent(s.release);
    EnterCriticalSection(&s.cs);   // blocks until the other thread has left twice
    // The owner must now be this thread at depth 1: the other thread's count of 2 has not carried
    // over.
    EXPECT_EQ(s.cs.OwningThread, OwnerId());
    EXPECT_EQ(s.cs.RecursionCount, 1);
    LeaveCriticalSection(&s.cs);
    EXPECT_EQ(s.cs.OwningThread, nullptr);
    EXPECT_EQ(s.cs.RecursionCount, 0);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(s.entered);
    CloseHandle(s.release);
    DeleteCriticalSection(&s.cs);
}

struct Counter {
    CRITICAL_SECTION cs;
    long value = 0;
};

DWORD Add(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&c->cs);
        // Read and write are kept apart to widen the gap in which an unprotected counter would
        // lose additions.
        long v = c->value;
        c->value = v + 1;
        LeaveCriticalSection(&c->cs);
    }
    return 0;
}

TEST_F(CriticalSectionTest, ExcludesOtherThreads) {
    Counter c;
    InitializeCriticalSection(&c.cs);
    HANDLE threads[4];
    for (HANDLE& t : threads) t = CreateThread(nullptr, 0, Add, &c, 0, nullptr);
    ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, kBound), WAIT_OBJECT_0);
    // Four threads with 20000 additions make 80000; a single lost update gives less.
    EXPECT_EQ(c.value, 4 * 20000);
    for (HANDLE t : threads) CloseHandle(t);
    DeleteCriticalSection(&c.cs);
}

}  // namespace
