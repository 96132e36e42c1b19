/*
 * Blocks threads until kernel objects are signaled or time runs out. A wait not settled early goes
 * through WaitOn, which turns handles into referenced objects for a WaitOperation; its Run loop
 * examines them under their locks, takes them if the wait is satisfied, and otherwise sleeps on
 * change words and looks again. In-process objects share one mutex and reach their sleepers
 * through m_waiters, while objects with a SharedWaitState bring their own lock and change word.
 * Code that changes an in-process object must call WakeWaiters with SyncLock held, or its waiters
 * sleep on.
 */
#include "platform/sync/Wait.h"

#include "platform/rt/WinError.h"
#include "platform/sync/SyncInternal.h"

#include <algorithm>
#include <thread>

namespace win {

namespace sync_detail {
// One waiting thread: it sleeps on its own word, which objects bump when they change.
struct Waiter {
    std::atomic<std::uint32_t> word{0};
};
}  // namespace sync_detail

using sync_detail::Clock;
using sync_detail::Waiter;

std::mutex& WaitableObject::SyncLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

WaitableObject::~WaitableObject() = default;

void WaitableObject::WakeWaiters() {
    for (Waiter* w : m_waiters) {
        // The bump comes before the wake: a waiter that has read its word but not yet slept then
        // finds a different value and returns from the futex call at once instead of missing the
        // wake.
        w->word.fetch_add(1, std::memory_order_release);
        sync_detail::FutexWake(&w->word, false);
    }
}

// One call of a wait function: the objects, their locks and the waiter's registration.
class WaitOperation {
public:
    // Splits the objects by how they are locked and woken. An in-process object named twice goes
    // into m_local once, so the waiter registers with it once; m_objects keeps the caller's order
    // and repeats, because results are indexes into it.
    WaitOperation(std::vector<WaitableObject*> objects, bool all)
        : m_objects(std::move(objects)), m_all(all) {
        for (WaitableObject* o : m_objects) {
            if (SharedWaitState* s = o->Shared()) m_shared.push_back(s);
            else if (std::find(m_local.begin(), m_local.end(), o) == m_local.end())
                m_local.push_back(o);
        }
        // Run locks the states in this order, so two waits that name A and B in opposite order
        // both lock A first and cannot block each other.
        std::sort(m_shared.begin(), m_shared.end(),
                  [](SharedWaitState* a, SharedWaitState* b) { return a->Key() < b->Key(); });
        // Two handles to one named object share its state: lock it once.
        m_shared.erase(std::unique(m_shared.begin(), m_shared.end(),
                                   [](SharedWaitState* a, SharedWaitState* b) {
                                       return a->Key() == b->Key();
                                   }),
                       m_shared.end());
    }

    // A wait for all of them may not name one object twice.
    bool HasDuplicates() const {
        std::size_t sharedHandles = 0;
        for (WaitableObject* o : m_objects)
            if (o->Shared()) ++sharedHandles;
        return m_local.size() + m_shared.size() != m_objects.size() || sharedHandles < m_shared.size();
    }

    // Looks, sleeps and looks again until the wait is satisfied or its time is up. The time is
    // checked before the look, so a poll, or a wait whose deadline has passed, still gets one full
    // look and may succeed.
    DWORD Run(std::optional<Clock::time_point> deadline, bool poll) {
        DWORD tid = sync_detail::CurrentThreadId();
        Waiter waiter;
        bool registered = false;
        for (;;) {
            bool expired = poll || (deadline && Clock::now() >= *deadline);
            std::vector<sync_detail::FutexWord> words;
            // Read before the objects are examined: a change made after this point leaves the word
            // different from the expected value, so the sleep below ends at once.
            for (SharedWaitState* s : m_shared)
                words.push_back({s->ChangeWord(), s->ChangeWord()->load(std::memory_order_acquire), true});
            bool watch = false;
            DWORD result = WAIT_TIMEOUT;
            bool done = false;
            {
                // SyncLock first, then the shared states in key order, all held together so that a
                // wait for all objects tests and takes them as one step.
                std::lock_guard<std::mutex> g(WaitableObject::SyncLock());
                for (SharedWaitState* s : m_shared) s->LockState();
                done = Evaluate(tid, result);
                // WatchOwner stands before the || so that it is called on every shared state, even
                // once watch is true.
                for (SharedWaitState* s : m_shared) watch = s->WatchOwner() || watch;
                if (done || expired) {
                    // The waiter lives on this stack frame, so it has to leave every m_waiters
                    // list before Run returns.
                    if (registered) Unregister(&waiter);
                    registered = false;
                } else if (!registered) {
                    for (WaitableObject* o : m_local) o->m_waiters.push_back(&waiter);
                    registered = true;
                }
                // Read under SyncLock with the waiter registered: a later WakeWaiters moves the
                // word away from this value and ends the sleep.
                words.insert(words.begin(), {&waiter.word, waiter.word.load(std::memory_order_acquire), false});
                for (auto it = m_shared.rbegin(); it != m_shared.rend(); ++it) (*it)->UnlockState();
            }
            if (done) return result;
            if (expired) return WAIT_TIMEOUT;
            auto until = deadline;
            if (watch) {
                // An owner in another process can die without a word: look again every 10 ms.
                auto slice = Clock::now() + std::chrono::milliseconds(10);
                if (!until || *until > slice) until = slice;
            }
            // A change between the look and this count may see no sleepers and send no wake, but
            // the change word then no longer equals the value read above, so the sleep does not
            // begin.
            for (SharedWaitState* s : m_shared) s->SleeperCount()->fetch_add(1, std::memory_order_seq_cst);
            if (words.size() == 1)
                sync_detail::FutexWait(words[0].word, words[0].expected, until, false);
            else
                sync_detail::FutexWaitAny(words, until);
            for (SharedWaitState* s : m_shared) s->SleeperCount()->fetch_sub(1, std::memory_order_seq_cst);
        }
    }

private:
    // Tests the objects and, if the wait is satisfied, takes them and sets the result; on false
    // none is taken. Marks are taken once, at the first call, so an event set and reset while the
    // thread slept can still count at the next look.
    bool Evaluate(DWORD tid, DWORD& result) {
        if (m_marks.empty()) {
            for (WaitableObject* o : m_objects) m_marks.push_back(o->WaitMark());
        }
        if (!m_all) {
            for (std::size_t i = 0; i < m_objects.size(); ++i) {
                // The lowest satisfied index wins and only that object is taken: index 2 gives 2,
                // or 0x80 + 2 = 0x82 when it was abandoned.
                if (m_objects[i]->IsSignaledSince(tid, m_marks[i])) {
                    bool abandoned = m_objects[i]->Acquire(tid);
                    result = static_cast<DWORD>((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
                    return true;
                }
            }
            return false;
        }
        // All are tested before the first is taken, so one unsignaled object leaves the others as
        // they were.
        for (std::size_t i = 0; i < m_objects.size(); ++i)
            if (!m_objects[i]->IsSignaledSince(tid, m_marks[i])) return false;
        std::size_t firstAbandoned = m_objects.size();
        for (std::size_t i = 0; i < m_objects.size(); ++i)
            if (m_objects[i]->Acquire(tid) && firstAbandoned == m_objects.size()) firstAbandoned = i;
        result = firstAbandoned < m_objects.size()
                     ? static_cast<DWORD>(WAIT_ABANDONED_0 + firstAbandoned)
                     : WAIT_OBJECT_0;
        return true;
    }

    void Unregister(Waiter* waiter) {
        for (WaitableObject* o : m_local) {
            auto& list = o->m_waiters;
            list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
        }
    }

    std::vector<WaitableObject*> m_objects;
    bool m_all;
    std::vector<WaitableObject*> m_local;
    std::vector<SharedWaitState*> m_shared;
    std::vector<std::uint32_t> m_marks;  // taken at the first look, under the locks
};

namespace {

std::atomic<sync_detail::MessageWaitHook> g_messageWait{nullptr};

DWORD WaitOn(DWORD count, const HANDLE* handles, bool all, std::optional<Clock::time_point> deadline,
             bool poll, WaitableObject* extra) {
    if ((count == 0 && !extra) || count > MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the whole wait, even when its handle closes.
    std::vector<std::shared_ptr<KernelObject>> refs;
    std::vector<WaitableObject*> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto ref = ReferenceHandle(handles[i]);
        if (!ref) return WAIT_FAILED;
        WaitableObject* w = ref->AsWaitable();
        if (!w) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        refs.push_back(std::move(ref));
        objects.push_back(w);
    }
    // Placed last, so its index is count: with 3 handles, a result of 3 means the extra object
    // satisfied the wait.
    if (extra) objects.push_back(extra);
    WaitOperation op(std::move(objects), all);
    if (all && op.HasDuplicates()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return op.Run(deadline, poll);
}

DWORD WaitOn(DWORD count, const HANDLE* handles, bool all, DWORD milliseconds) {
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitOn(count, handles, all, sync_detail::DeadlineAfter(milliseconds), milliseconds == 0, nullptr);
}

}  // namespace

namespace sync_detail {

DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool all, std::optional<Clock::time_point> deadline,
                     WaitableObject* extra) {
    return WaitOn(count, handles, all, deadline, false, extra);
}

void SetMessageWaitHook(MessageWaitHook hook) { g_messageWait.store(hook, std::memory_order_release); }

}  // namespace sync_detail

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // A named object that is signaled already is taken under its own state's lock alone, as the
    // first look of a full wait takes it; only a wait that must sleep is made ready for that.
    if (const auto ref = ReferenceHandle(handle)) {
        WaitableObject* object = ref->AsWaitable();
        if (SharedWaitState* shared = object ? object->Shared() : nullptr) {
            const DWORD tid = sync_detail::CurrentThreadId();
            // WAIT_TIMEOUT only means not satisfied yet here; the call then goes on to WaitOn,
            // which applies the real timeout.
            DWORD result = WAIT_TIMEOUT;
            shared->LockState();
            if (object->IsSignaledSince(tid, object->WaitMark()))
                result = object->Acquire(tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
            shared->UnlockState();
            if (result != WAIT_TIMEOUT) return result;
        }
    }
    return WaitOn(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitOn(count, handles, waitAll != FALSE, milliseconds);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
    // A thread with a message queue waits on it too; one without has no message to wake for.
    if (auto hook = g_messageWait.load(std::memory_order_acquire)) {
        DWORD result = 0;
        if (hook(count, handles, waitAll, milliseconds, wakeMask, &result)) return result;
    }
    if (count == 0) {
        if (milliseconds == INFINITE) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        }
        std::this_thread::sleep_for(sync_detail::ScaledDuration(milliseconds));
        return WAIT_TIMEOUT;
    }
    return WaitOn(count, handles, waitAll != FALSE, milliseconds);
}

}  // namespace win
