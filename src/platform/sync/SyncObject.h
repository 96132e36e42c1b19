// The common body of events, mutexes and semaphores: their state lives in the object (unnamed)
// or in a named object's shared segment.
#pragma once
#include "platform/sync/NamedObject.h"
#include "platform/sync/SyncInternal.h"
#include "platform/sync/Wait.h"

#include <memory>

namespace win::sync_detail {

class SyncObject : public WaitableObject, public SharedWaitState, public SegmentHolder {
public:
    SyncObject() : m_state(&m_local) {}
    explicit SyncObject(const ObjectState& initial) : m_local(initial), m_state(&m_local) {}
    explicit SyncObject(std::unique_ptr<Segment> segment)
        : m_segment(std::move(segment)), m_state(&m_segment->State()) {}

    SharedWaitState* Shared() override { return m_segment ? this : nullptr; }
    const Segment* NamedSegment() const override { return m_segment.get(); }
    void LockState() override { m_segment->Lock(); }
    void UnlockState() override { m_segment->Unlock(); }
    std::atomic<std::uint32_t>* ChangeWord() override { return m_segment->ChangeWord(); }
    std::atomic<std::uint32_t>* SleeperCount() override { return m_segment->SleeperCount(); }
    const std::string& Key() const override { return m_segment->Key(); }
    bool WatchOwner() override { return false; }

    // A state change from a Set/Release call: locks the state where it lives; Signal() marks
    // that waiters must look again, and they are woken when the change ends.
    class Change {
    public:
        explicit Change(SyncObject& o) : m_o(o) {
            if (m_o.m_segment) m_o.m_segment->Lock();
            else WaitableObject::SyncLock().lock();
        }
        ~Change() {
            if (m_o.m_segment) {
                // Both sequentially consistent: a sleeper that this look does not count yet
                // finds the word changed when it goes to sleep.
                if (m_signal) m_o.m_segment->ChangeWord()->fetch_add(1, std::memory_order_seq_cst);
                m_o.m_segment->Unlock();
                if (m_signal && m_o.m_segment->SleeperCount()->load(std::memory_order_seq_cst) != 0)
                    FutexWake(m_o.m_segment->ChangeWord(), true);
            } else {
                if (m_signal) m_o.WakeWaiters();
                WaitableObject::SyncLock().unlock();
            }
        }
        void Signal() { m_signal = true; }
        ObjectState& State() { return *m_o.m_state; }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        SyncObject& m_o;
        bool m_signal = false;
    };

protected:
    bool IsNamed() const { return m_segment != nullptr; }
    ObjectState& State() { return *m_state; }

    std::unique_ptr<Segment> m_segment;
    ObjectState m_local{};
    ObjectState* m_state;
};

// Makes the handle for a new or existing object and sets the last error as Create* does.
HANDLE PublishCreated(std::shared_ptr<KernelObject> object, bool existed);

}  // namespace win::sync_detail
