/*
 * Implements recursive mutexes that processes can share by name. The owner, the recursion count
 * and the abandoned flag live in a MutexState, which a named mutex keeps in its shared segment.
 * IsSignaled decides whether a thread may take the mutex, and Acquire relies on that answer.
 * ReleaseMutex and AbandonBy free it and signal the change.
 */
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/sync/SyncObject.h"

namespace win {
namespace sync_detail {
namespace {

std::uint64_t OwnStart() {
    return CurrentProcessStartTime();
}

class MutexObject : public SyncObject, public OwnedMutex, public std::enable_shared_from_this<MutexObject> {
public:
    using SyncObject::SyncObject;
    const char* TypeName() const override { return "Mutex"; }

    // True when the mutex is free or tid already owns it, so a thread does not block on its own
    // mutex.
    bool IsSignaled(DWORD tid) override {
        MutexState& m = State().mutex;
        if (m.ownerPid == 0) return true;
        if (m.ownerPid == CurrentProcessId()) return m.ownerTid == tid;
        // The owner is another process: when it died, the mutex is abandoned and free.
        if (!ProcessAlive(m.ownerPid, m.ownerStart)) {
            Free(m, true);
            return true;
        }
        return false;
    }

    // Must follow a true IsSignaled for the same tid with the lock still held: a set owner is then
    // the caller, and raising the count is enough. Returns whether the last owner abandoned the
    // mutex, and clears the flag so that only the next taker is told.
    bool Acquire(DWORD tid) override {
        MutexState& m = State().mutex;
        if (m.ownerPid != 0) {
            ++m.recursion;
            return false;
        }
        Own(m, tid);
        bool abandoned = m.abandoned != 0;
        m.abandoned = 0;
        return abandoned;
    }

    // An owner in another process can die without signaling, and IsSignaled notices that only when
    // it is asked again.
    bool WatchOwner() override {
        MutexState& m = State().mutex;
        return m.ownerPid != 0 && m.ownerPid != CurrentProcessId();
    }

    void AbandonBy(DWORD tid) override {
        Change c(*this);
        MutexState& m = c.State().mutex;
        if (m.ownerPid == CurrentProcessId() && m.ownerTid == tid) {
            Free(m, true);
            c.Signal();
        }
    }

    // Under the state's lock.
    void Own(MutexState& m, DWORD tid) {
        m.ownerPid = CurrentProcessId();
        m.ownerTid = tid;
        // The start time tells this process from a later one that gets the same pid.
        m.ownerStart = OwnStart();
        m.recursion = 1;
        NoteMutexOwned(shared_from_this());
    }
    static void Free(MutexState& m, bool abandoned) {
        m.ownerPid = 0;
        m.ownerTid = 0;
        m.ownerStart = 0;
        m.recursion = 0;
        if (abandoned) m.abandoned = 1;
    }
};

}  // namespace
}  // namespace sync_detail

using namespace sync_detail;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
    std::shared_ptr<MutexObject> m;
    bool existed = false;
    if (IsUnnamed(name)) {
        m = std::make_shared<MutexObject>();
    } else {
        auto seg = Segment::Create(name, NamedKind::Mutex, ObjectState{}, 0, existed, ModeForSecurity(attributes),
                                   OwnerForSecurity(attributes));
        if (!seg) return nullptr;
        m = std::make_shared<MutexObject>(std::move(seg));
    }
    // An existing mutex is not taken even when initialOwner is set; it may belong to someone else
    // and has to be waited for.
    if (initialOwner && !existed) {
        SyncObject::Change c(*m);
        m->Own(c.State().mutex, CurrentThreadId());
    }
    return PublishCreated(m, existed);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    if (IsUnnamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto seg = Segment::Open(name, NamedKind::Mutex);
    if (!seg) return nullptr;
    return InsertHandle(std::make_shared<MutexObject>(std::move(seg)));
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto m = ReferenceHandleAs<MutexObject>(mutex);
    if (!m) return FALSE;
    bool freed = false;
    {
        SyncObject::Change c(*m);
        MutexState& st = c.State().mutex;
        if (st.ownerPid != CurrentProcessId() || st.ownerTid != CurrentThreadId()) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        // After three acquisitions the count goes 3, 2, 1 without waking anyone, and the third
        // release reaches 0 and frees the mutex.
        if (--st.recursion == 0) {
            MutexObject::Free(st, false);
            c.Signal();
            freed = true;
        }
    }
    // Inner releases skip this, since the thread still owns the mutex after them.
    if (freed) NoteMutexReleased(m.get());
    return TRUE;
}

}  // namespace win
