/*
 * Checks thread handles, exit codes, suspend counts and Sleep against real threads. Several tests
 * start WaitForGate, which counts its run, waits on a Gate's event and returns 42, so a test can
 * hold a thread running or, by setting the event first, let it run straight through. The others
 * use small entry points that return their argument, throw, or suspend themselves. Waits expected
 * to succeed are bounded by kBound, so a broken wake-up shows as a failed check and not as a hang.
 */
#include "platform/process/Thread.h"

#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace win;

constexpr DWORD kBound = 10000;

class ThreadTest : public kes::test::TempRoot {};

struct Gate {
    // Manual-reset and initially unset, so one SetEvent lets through every thread that waits,
    // early or late.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> runs{0};
    ~Gate() { CloseHandle(go); }
};

// 42 tells that the gate opened; 1 means the wait failed or ran out, so checking the exit code
// also checks the wait.
DWORD WaitForGate(LPVOID p) {
    auto* g = static_cast<Gate*>(p);
    ++g->runs;
    return WaitForSingleObject(g->go, kBound) == WAIT_OBJECT_0 ? 42 : 1;
}

TEST_F(ThreadTest, ExitCodeIsStillActiveUntilTheThreadEnds) {
    Gate g;
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 64 * 1024, WaitForGate, &g, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(g.go);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);   // stays signalled
    CloseHandle(t);
}

// A test can make the calling thread's next starts fail; a start on another thread still runs.
TEST_F(ThreadTest, StartsCanBeMadeToFailOnTheCallingThreadOnly) {
    Gate g;
    SetEvent(g.go);
    // The one failure is armed here, on the test's thread. The std::thread's start succeeds
    // without using it up, the next start here takes it, and the one after succeeds.
    test::FailThreadStarts(1);
    HANDLE other = nullptr;
    std::thread([&] { other = CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr); }).join();
    ASSERT_NE(other, nullptr);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    HANDLE next = CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr);
    ASSERT_NE(next, nullptr);
    for (HANDLE t : {other, next}) {
        EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(g.runs.load(), 2);
}

unsigned CrtEntry(void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }
DWORD Throws(LPVOID) { throw std::runtime_error("job failed"); }

TEST_F(ThreadTest, BeginThreadExAndEscapingExceptions) {
    unsigned tid = 0;
    // The argument 7 travels through void* and comes back as the exit code, which shows that the
    // parameter and the unsigned result pass unchanged.
    auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CrtEntry, reinterpret_cast<void*>(7), 0, &tid));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(tid, 0u);
    ASSERT_EQ(WaitForSingleObject(h, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(h);

    HANDLE t = CreateThread(nullptr, 0, Throws, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0xE06D7363u);
    CloseHandle(t);
}

TEST_F(ThreadTest, CreateSuspendedRunsOnlyAfterTheLastResume) {
    Gate g;
    SetEvent(g.go);
    HANDLE t = CreateThread(nullptr, 0, WaitForGate, &g, CREATE_SUSPENDED, nullptr);
    // Starting suspended counts as 1. The suspend makes 2, the first resume answers 2 and leaves
    // 1, so the thread still waits; the second answers 1 and lets it run.
    EXPECT_EQ(SuspendThread(t), 1u);
    EXPECT_EQ(ResumeThread(t), 2u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(g.runs.load(), 0);
    EXPECT_EQ(ResumeThread(t), 1u);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(g.runs.load(), 1);
    EXPECT_EQ(ResumeThread(t), 0u);
    EXPECT_EQ(SuspendThread(t), static_cast<DWORD>(-1));   // ended
    CloseHandle(t);
}

struct SelfSuspend {
    HANDLE self = nullptr;
    std::atomic<int> phase{0};
};

DWORD SuspendSelf(LPVOID p) {
    auto* s = static_cast<SelfSuspend*>(p);
    s->phase = 1;
    // GetCurrentThread() names the caller, so this blocks until the count is back to 0, and phase
    // 2 proves the resume.
    DWORD previous = SuspendThread(GetCurrentThread());
    s->phase = 2;
    return previous;
}

TEST_F(ThreadTest, AThreadThatSuspendsItselfWaitsForResume) {
    SelfSuspend s;
    HANDLE t = CreateThread(nullptr, 0, SuspendSelf, &s, 0, nullptr);
    // Probe as the thread pool does: a suspended thread answers more than 1 after suspend+resume.
    DWORD seen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    // While the thread has not suspended itself, the probe takes the count from 0 to 1 and back,
    // and ResumeThread answers 1. Once it has, the probe goes from 1 to 2 and ResumeThread answers
    // 2, leaving the thread's own count of 1 in place.
    while (seen <= 1 && std::chrono::steady_clock::now() < until) {
        SuspendThread(t);
        seen = ResumeThread(t);
        if (seen <= 1) Sleep(0);
    }
    ASSERT_EQ(seen, 2u);
    EXPECT_EQ(s.phase.load(), 1);
    EXPECT_EQ(ResumeThread(t), 1u);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(s.phase.load(), 2);
    // The thread's own suspend answers the count it found: 0, or 1 when a probe's suspend came
    // just before it.
    DWORD code = 9;
    GetExitCodeThread(t, &code);
    EXPECT_LE(code, 1u);
    CloseHandle(t);
}

TEST_F(ThreadTest, CurrentThreadPseudoHandleDuplicatesToARealOne) {
    HANDLE real = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_NE(real, GetCurrentThread());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(real, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(real, 0), WAIT_TIMEOUT);
    CloseHandle(real);
    SetLastError(0);
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ThreadTest, SleepZeroAndShortSleepsReturn) {
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    Sleep(0);
    Sleep(1000);   // one platform second is a real millisecond at this scale
    // The calling thread has not ended, so a wait on it runs its full time out.
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 1000), WAIT_TIMEOUT);
    ::unsetenv("KESTROVA_TIME_SCALE");
}

}  // namespace
