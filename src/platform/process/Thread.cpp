/*
 * Runs start routines on detached pthreads and gives them Windows-style handles, exit codes and
 * suspend counts. CreateThread and _beginthreadex each fill a StartBlock and pass it to
 * StartThread, which inserts the handle, starts ThreadEntry and waits until the new thread has
 * published its id. ThreadEntry holds back while the suspend count is above 0, calls the routine,
 * and leaves through EndGuard, which records the exit code and wakes waiters. The state sits in a
 * ThreadObject shared by the handle and the running thread; once shared, it is used under the sync
 * lock.
 */
#include "platform/process/Thread.h"

#include "platform/rt/WinError.h"
#include "platform/sync/SyncInternal.h"
#include "platform/sync/Wait.h"

#include <cerrno>
#include <condition_variable>
#include <cxxabi.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace win {
namespace sync_detail {
namespace {

constexpr DWORD kCppExceptionCode = 0xE06D7363;

// A thread behind its handles. All fields are guarded by the sync lock.
class ThreadObject : public WaitableObject {
public:
    const char* TypeName() const override { return "Thread"; }
    bool IsSignaled(DWORD) override { return finished; }

    // The first caller's code wins. A thread started here is finished by EndGuard and again with 0
    // by its CurrentThreadSlot at thread exit, and the early return keeps that 0 from replacing
    // the real code.
    void Finish(DWORD code) {
        std::lock_guard<std::mutex> g(SyncLock());
        if (finished) return;
        exitCode = code;
        finished = true;
        WakeWaiters();
    }

    DWORD tid = 0;
    bool started = false;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD suspendCount = 0;
    std::condition_variable changed;   // start-up and resumption, with the sync lock
};

// The calling thread's object; for threads we did not start it is made on first use and
// reported ended (exit code 0) when the thread exits.
struct CurrentThreadSlot {
    std::shared_ptr<ThreadObject> object;
    ~CurrentThreadSlot() {
        if (object) object->Finish(0);
    }
};
CurrentThreadSlot& CurrentSlot() {
    thread_local CurrentThreadSlot slot;
    return slot;
}

struct StartBlock {
    std::shared_ptr<ThreadObject> self;
    LPTHREAD_START_ROUTINE win = nullptr;
    unsigned (*crt)(void*) = nullptr;
    void* parameter = nullptr;
};

// Reports the thread ended however its start routine leaves (pthread_exit unwinds through here).
struct EndGuard {
    ThreadObject& t;
    DWORD code = kCppExceptionCode;
    ~EndGuard() {
        // Its windows go first, so a waiter on the handle finds them destroyed.
        try {
            RunThreadEndHook();
        } catch (...) {
        }
        AbandonOwnedMutexes();   // before the handle signals, so its waiters see them abandoned
        t.Finish(code);
    }
};

// Takes over the StartBlock and keeps its own reference to the object, so the thread can still
// report its end after the handle has been closed.
void* ThreadEntry(void* p) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(p));
    std::shared_ptr<ThreadObject> t = block->self;
    CurrentSlot().object = t;
    {
        std::unique_lock<std::mutex> lk(WaitableObject::SyncLock());
        t->tid = CurrentThreadId();
        t->started = true;
        t->changed.notify_all();
        // The id is published before this wait, so StartThread can return a suspended thread's
        // handle while the routine has not begun.
        t->changed.wait(lk, [&] { return t->suspendCount == 0; });
    }
    // Built outside the lock, since its destructor calls Finish, which takes the same lock.
    EndGuard guard{*t};
    try {
        guard.code = block->win ? block->win(block->parameter)
                                : static_cast<DWORD>(block->crt(block->parameter));
    } catch (abi::__forced_unwind&) {
        // pthread_exit unwinds with this exception, and glibc aborts the process if it is
        // swallowed. guard.code still holds its initial value here, so such a thread ends with
        // kCppExceptionCode.
        throw;
    } catch (...) {
        guard.code = kCppExceptionCode;
    }
    return nullptr;
}

thread_local int t_failingStarts = 0;

HANDLE StartThread(SIZE_T stackSize, StartBlock* raw, DWORD flags, DWORD* threadId) {
    std::unique_ptr<StartBlock> block(raw);
    auto t = std::make_shared<ThreadObject>();
    t->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
    block->self = t;
    // The handle comes first: if the table refuses it, no thread has been started that would need
    // stopping.
    HANDLE handle = InsertHandle(t);
    if (!handle) return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) {
        std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        std::size_t size = stackSize < minimum ? minimum : stackSize;
        // Rounds up to whole pages. With 4096-byte pages a request of 70000 gives (70000 + 4095) /
        // 4096 = 18 pages, 73728 bytes.
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    pthread_t thread;
    // EAGAIN stands when a test has asked for failures, so a made failure takes the same clean-up
    // path as a real one.
    int rc = EAGAIN;
    if (t_failingStarts > 0)
        --t_failingStarts;
    else
        rc = pthread_create(&thread, &attr, ThreadEntry, block.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        CloseHandle(handle);
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The new thread owns the block now; deleting it here as well would free it twice.
    block.release();
    // The thread id is the Linux one, known once the thread runs.
    std::unique_lock<std::mutex> lk(WaitableObject::SyncLock());
    t->changed.wait(lk, [&] { return t->started; });
    if (threadId) *threadId = t->tid;
    return handle;
}

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() {
    CurrentThreadSlot& slot = CurrentSlot();
    if (!slot.object) {
        auto t = std::make_shared<ThreadObject>();
        t->tid = CurrentThreadId();
        t->started = true;
        slot.object = t;
    }
    return slot.object;
}

}  // namespace sync_detail

using namespace sync_detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* block = new StartBlock;
    block->win = start;
    block->parameter = parameter;
    return StartThread(stackSize, block, creationFlags, threadId);
}

std::uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*start)(void*), void* argList,
                              unsigned initFlag, unsigned* threadAddress) {
    if (!start) {
        errno = EINVAL;
        return 0;
    }
    auto* block = new StartBlock;
    block->crt = start;
    block->parameter = argList;
    DWORD tid = 0;
    HANDLE h = StartThread(stackSize, block, initFlag, &tid);
    if (!h) {
        errno = EAGAIN;
        return 0;
    }
    if (threadAddress) *threadAddress = tid;
    return reinterpret_cast<std::uintptr_t>(h);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = ReferenceHandleAs<ThreadObject>(thread);
    if (!t) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(WaitableObject::SyncLock());
    *exitCode = t->exitCode;
    return TRUE;
}

// Counts up to MAXIMUM_SUSPEND_COUNT (127), so 126 is the largest previous count a successful call
// returns. Called on itself, a thread sleeps until the count is 0: if another thread had already
// counted 1, its own call makes 2 and two resumes are needed.
DWORD SuspendThread(HANDLE thread) {
    auto t = ReferenceHandleAs<ThreadObject>(thread);
    if (!t) return static_cast<DWORD>(-1);
    std::unique_lock<std::mutex> lk(WaitableObject::SyncLock());
    if (t->finished) {
        SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<DWORD>(-1);
    }
    if (t->suspendCount >= MAXIMUM_SUSPEND_COUNT) {
        SetLastError(ERROR_SIGNAL_REFUSED);
        return static_cast<DWORD>(-1);
    }
    DWORD previous = t->suspendCount++;
    if (t->tid == CurrentThreadId()) t->changed.wait(lk, [&] { return t->suspendCount == 0; });
    return previous;
}

// A count of 0 stays 0, and only the step from 1 to 0 wakes the thread.
DWORD ResumeThread(HANDLE thread) {
    auto t = ReferenceHandleAs<ThreadObject>(thread);
    if (!t) return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> g(WaitableObject::SyncLock());
    DWORD previous = t->suspendCount;
    if (t->suspendCount > 0 && --t->suspendCount == 0) t->changed.notify_all();
    return previous;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(ScaledDuration(milliseconds));
}

void test::FailThreadStarts(int count) { t_failingStarts = count; }

}  // namespace win
