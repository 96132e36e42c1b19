// Waiting on kernel objects: the waitable part every such object shares, and the Win32 waits.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/Handle.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace win {

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD SYNCHRONIZE = 0x00100000;

constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_ALLINPUT = 0x04FF;
// Touch and pointer input: accepted in wake masks; no input here raises them.
constexpr DWORD QS_TOUCH = 0x0800;
constexpr DWORD QS_POINTER = 0x1000;

namespace sync_detail {
struct Waiter;
}

// The state of an object that lives in shared memory (a named object), for the wait machinery.
class SharedWaitState {
public:
    virtual ~SharedWaitState() = default;
    virtual void LockState() = 0;
    virtual void UnlockState() = 0;
    // Bumped and woken (across processes) on every change that may satisfy a wait.
    virtual std::atomic<std::uint32_t>* ChangeWord() = 0;
    // The threads (of every process) asleep on the change word: a change wakes them only when
    // there are some. A sleeper counts itself before it sleeps, and a change is made before
    // the count is read.
    virtual std::atomic<std::uint32_t>* SleeperCount() = 0;
    // Names the object in every process: orders the locks of a multiple wait and finds duplicates.
    virtual const std::string& Key() const = 0;
    // True while a waiter must look now and then whether another process died owning it.
    virtual bool WatchOwner() = 0;
};

// The waitable part of a kernel object. Kinds of other areas derive it too (a process handle
// that a watcher marks ended, ...): keep the state under SyncLock(), answer IsSignaled/Acquire,
// and call WakeWaiters() under the lock after every change that may satisfy a wait.
class WaitableObject : public KernelObject {
public:
    ~WaitableObject() override;
    WaitableObject* AsWaitable() override { return this; }

    // With SyncLock() held (and the shared state locked for shared objects): would a wait by
    // thread `threadId` be satisfied now?
    virtual bool IsSignaled(DWORD threadId) = 0;
    // A mark a waiter takes when its wait begins (same locks), and the test of a waiter that
    // holds one: an object that can be signalled and at once reset again (a manual-reset event)
    // still satisfies every wait that began before the signal.
    virtual std::uint32_t WaitMark() { return 0; }
    virtual bool IsSignaledSince(DWORD threadId, std::uint32_t mark) {
        (void)mark;
        return IsSignaled(threadId);
    }
    // With the same locks, once satisfied: take the object for the thread (an auto-reset event
    // resets, a semaphore counts down, a mutex gets its owner). True when it was abandoned.
    virtual bool Acquire(DWORD threadId) {
        (void)threadId;
        return false;
    }
    // Named objects answer their shared state; in-process objects none.
    virtual SharedWaitState* Shared() { return nullptr; }

    // The lock over the state of every in-process object and the waiter lists. Never destroyed.
    static std::mutex& SyncLock();

    // With SyncLock() held: wakes every thread waiting on this object so it looks again.
    void WakeWaiters();

private:
    friend class WaitOperation;
    std::vector<sync_detail::Waiter*> m_waiters;
};

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Also wakes for the calling thread's message queue: WAIT_OBJECT_0 + count when input of a kind in
// `wakeMask` (QS_*) arrived since the queue was last looked at; messages sent from other threads
// are handled while it waits. A thread without a queue waits on the handles only.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);

}  // namespace win
