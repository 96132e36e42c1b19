// Pieces shared by the sync and thread stand-ins: futex sleeps, the scaled wait clock, thread and
// process identities. Not for the system's code.
#pragma once
#include "platform/rt/WinTypes.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace win {
class KernelObject;
class WaitableObject;
}

namespace win::sync_detail {

using Clock = std::chrono::steady_clock;

// A wait of `ms` platform milliseconds ends at this point of the real clock (KESTROVA_TIME_SCALE
// makes platform time run faster); nullopt for INFINITE.
std::optional<Clock::time_point> DeadlineAfter(DWORD ms);
// The real duration of `ms` platform milliseconds.
std::chrono::nanoseconds ScaledDuration(DWORD ms);

// Sleeps while *word == expected, until woken or the deadline; false when the deadline ended the
// sleep. Shared words live in shared memory and can be woken from other processes.
bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               std::optional<Clock::time_point> deadline, bool shared);
// Wakes up to `count` of the word's sleepers (all of them by default).
void FutexWake(std::atomic<std::uint32_t>* word, bool shared, int count = INT_MAX);
// A caller's own 4-byte word (a lock's LONG, an address waited on), as the futex calls take words.
inline std::atomic<std::uint32_t>* FutexWordAt(volatile void* address) {
    return static_cast<std::atomic<std::uint32_t>*>(const_cast<void*>(address));
}

struct FutexWord {
    std::atomic<std::uint32_t>* word;
    std::uint32_t expected;
    bool shared;
};
// Sleeps until any of the words changes or is woken, or the deadline.
void FutexWaitAny(const std::vector<FutexWord>& words, std::optional<Clock::time_point> deadline);

// Linux thread id of the caller (what GetCurrentThreadId answers).
DWORD CurrentThreadId();
// The calling process, and a process's start time (clock ticks since boot, 0 when it is gone):
// together they name a process without confusion when pids are reused.
DWORD CurrentProcessId();
std::uint64_t ProcessStartTime(DWORD pid);
// The calling process's start time, kept per process id: a forked child that goes on without
// exec is not taken for its parent.
std::uint64_t CurrentProcessStartTime();
bool ProcessAlive(DWORD pid, std::uint64_t startTime);

// Mutexes a thread owns are abandoned when it ends; each kind of mutex implements this.
class OwnedMutex {
public:
    virtual ~OwnedMutex() = default;
    // The thread `threadId` ended while owning the mutex.
    virtual void AbandonBy(DWORD threadId) = 0;
};
void NoteMutexOwned(std::shared_ptr<OwnedMutex> mutex);
void NoteMutexReleased(OwnedMutex* mutex);
// Abandons every mutex the calling thread still owns (thread entry calls it before it reports
// the thread ended, and it runs again at thread exit for threads that are not ours).
void AbandonOwnedMutexes();

// The calling thread's object, for the GetCurrentThread() pseudo handle (made on first use for
// threads that we did not start).
std::shared_ptr<KernelObject> CurrentThreadObject();

// Waits on the handles and one more in-process object (null for none), which answers index
// `count`; the deadline is on the real clock. For the window system's message waits.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool all, std::optional<Clock::time_point> deadline,
                     WaitableObject* extra);

// The window system's part of MsgWaitForMultipleObjects: answers false (and the plain wait runs)
// when the calling thread has no message queue.
using MessageWaitHook = bool (*)(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                 DWORD wakeMask, DWORD* result);
void SetMessageWaitHook(MessageWaitHook hook);

// Runs on a thread that ends, before its handle signals and its mutexes are abandoned (the
// window system destroys the thread's windows there). One hook; set once.
using ThreadEndHook = void (*)();
void SetThreadEndHook(ThreadEndHook hook);
void RunThreadEndHook();

}  // namespace win::sync_detail
