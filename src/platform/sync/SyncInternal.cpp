#include "platform/sync/SyncInternal.h"

#include "platform/process/Process.h"
#include "platform/rt/Clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win::sync_detail {
namespace {

timespec ToMonotonic(Clock::time_point at) {
    // steady_clock is CLOCK_MONOTONIC on Linux.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

}  // namespace

// Waits run on the platform clock, so KESTROVA_TIME_SCALE shortens them as it does ticks.
std::chrono::nanoseconds ScaledDuration(DWORD ms) { return rt::ScaledDuration(ms); }

std::optional<Clock::time_point> DeadlineAfter(DWORD ms) {
    if (ms == 0xFFFFFFFFu) return std::nullopt;
    return Clock::now() + ScaledDuration(ms);
}

bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               std::optional<Clock::time_point> deadline, bool shared) {
    int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    timespec ts;
    timespec* tp = nullptr;
    if (deadline) {
        ts = ToMonotonic(*deadline);
        tp = &ts;
    }
    const long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, expected, tp, nullptr,
                              FUTEX_BITSET_MATCH_ANY);
    return rc == 0 || errno != ETIMEDOUT;
}

void FutexWake(std::atomic<std::uint32_t>* word, bool shared, int count) {
    int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, count, nullptr, nullptr, 0);
}

void FutexWaitAny(const std::vector<FutexWord>& words, std::optional<Clock::time_point> deadline) {
    if (words.empty()) return;
    if (words.size() == 1) {
        FutexWait(words[0].word, words[0].expected, deadline, words[0].shared);
        return;
    }
    static std::atomic<bool> noWaitv{false};
    if (!noWaitv.load(std::memory_order_relaxed) && words.size() <= FUTEX_WAITV_MAX) {
        std::vector<futex_waitv> v(words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::memset(&v[i], 0, sizeof v[i]);
            v[i].val = words[i].expected;
            v[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i].word);
            v[i].flags = FUTEX_32 | (words[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
        }
        timespec ts;
        timespec* tp = nullptr;
        if (deadline) {
            ts = ToMonotonic(*deadline);
            tp = &ts;
        }
        long rc = ::syscall(SYS_futex_waitv, v.data(), static_cast<unsigned>(v.size()), 0, tp,
                            CLOCK_MONOTONIC);
        if (rc >= 0 || errno != ENOSYS) return;
        noWaitv.store(true, std::memory_order_relaxed);
    }
    // Kernels without vector waits: sleep on the first word in short slices so that the others
    // are seen within 10 ms.
    auto slice = Clock::now() + std::chrono::milliseconds(10);
    if (!deadline || *deadline > slice) deadline = slice;
    FutexWait(words[0].word, words[0].expected, deadline, words[0].shared);
}

DWORD CurrentThreadId() {
    thread_local DWORD tid = static_cast<DWORD>(::syscall(SYS_gettid));
    return tid;
}

DWORD CurrentProcessId() { return GetCurrentProcessId(); }

std::uint64_t CurrentProcessStartTime() {
    // No lock: a lock held by another thread at a fork would stay held in the child.
    static std::atomic<DWORD> cachedPid{0};
    static std::atomic<std::uint64_t> cachedStart{0};
    const DWORD pid = CurrentProcessId();
    if (cachedPid.load(std::memory_order_acquire) == pid) return cachedStart.load(std::memory_order_relaxed);
    const std::uint64_t start = ProcessStartTime(pid);
    cachedStart.store(start, std::memory_order_relaxed);
    cachedPid.store(pid, std::memory_order_release);
    return start;
}

std::uint64_t ProcessStartTime(DWORD pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return 0;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    ++p;
    // Field 3 (state) follows; the start time is field 22.
    char state = 0;
    unsigned long long start = 0;
    int field = 2;
    char* save = nullptr;
    for (char* tok = strtok_r(p, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
        ++field;
        if (field == 3) state = tok[0];
        if (field == 22) {
            start = std::strtoull(tok, nullptr, 10);
            break;
        }
    }
    // A zombie has ended: what it owned is abandoned even before its parent reaps it.
    if (state == 'Z' || state == 'X') return 0;
    return start;
}

bool ProcessAlive(DWORD pid, std::uint64_t startTime) {
    if (pid == 0) return false;
    if (pid == CurrentProcessId()) return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    return ProcessStartTime(pid) == startTime;
}

namespace {

struct OwnedList {
    std::mutex lock;
    std::vector<std::shared_ptr<OwnedMutex>> owned;
    void AbandonAll(DWORD tid) {
        std::vector<std::shared_ptr<OwnedMutex>> ending;
        {
            std::lock_guard<std::mutex> g(lock);
            ending.swap(owned);
        }
        for (auto& m : ending) m->AbandonBy(tid);
    }
    // Threads that did not come through our thread entry (the main thread, std::thread).
    ~OwnedList() { AbandonAll(CurrentThreadId()); }
};

OwnedList& ThreadOwned() {
    thread_local OwnedList list;
    return list;
}

}  // namespace

void NoteMutexOwned(std::shared_ptr<OwnedMutex> mutex) {
    OwnedList& l = ThreadOwned();
    std::lock_guard<std::mutex> g(l.lock);
    l.owned.push_back(std::move(mutex));
}

void NoteMutexReleased(OwnedMutex* mutex) {
    OwnedList& l = ThreadOwned();
    std::lock_guard<std::mutex> g(l.lock);
    auto it = std::find_if(l.owned.begin(), l.owned.end(),
                           [&](const std::shared_ptr<OwnedMutex>& m) { return m.get() == mutex; });
    if (it != l.owned.end()) l.owned.erase(it);
}

void AbandonOwnedMutexes() { ThreadOwned().AbandonAll(CurrentThreadId()); }

namespace {
std::atomic<ThreadEndHook> g_threadEnd{nullptr};
}

void SetThreadEndHook(ThreadEndHook hook) { g_threadEnd.store(hook, std::memory_order_release); }

void RunThreadEndHook() {
    if (auto hook = g_threadEnd.load(std::memory_order_acquire)) hook();
}

}  // namespace win::sync_detail
