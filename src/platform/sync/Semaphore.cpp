/*
 * Implements counting semaphores, private or shared by name, over one state record of count and
 * maximum. Creation checks the limits, then places the state in the process or in a named segment;
 * waits take one from the count, and releases add to it under a Change.
 */
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/sync/SyncObject.h"

namespace win {
namespace sync_detail {
namespace {

class SemaphoreObject : public SyncObject {
public:
    using SyncObject::SyncObject;
    const char* TypeName() const override { return "Semaphore"; }
    bool IsSignaled(DWORD) override { return State().semaphore.count > 0; }
    bool Acquire(DWORD) override {
        // Needs a count above zero, so IsSignaled must hold first; otherwise the count would go
        // negative.
        --State().semaphore.count;
        return false;
    }
};

}  // namespace
}  // namespace sync_detail

using namespace sync_detail;

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ObjectState initial{};
    initial.semaphore.count = initialCount;
    initial.semaphore.maximum = maximumCount;
    if (IsUnnamed(name)) {
        // An unnamed semaphore is always new, hence `false`.
        return PublishCreated(std::make_shared<SemaphoreObject>(initial), false);
    }
    bool existed = false;
    auto seg = Segment::Create(name, NamedKind::Semaphore, initial, 0, existed);
    if (!seg) return nullptr;
    return PublishCreated(std::make_shared<SemaphoreObject>(std::move(seg)), existed);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
    if (IsUnnamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto seg = Segment::Open(name, NamedKind::Semaphore);
    if (!seg) return nullptr;
    return InsertHandle(std::make_shared<SemaphoreObject>(std::move(seg)));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
    auto s = ReferenceHandleAs<SemaphoreObject>(semaphore);
    if (!s) return FALSE;
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SyncObject::Change c(*s);
    SemaphoreState& st = c.State().semaphore;
    // Subtracting avoids the overflow that count + releaseCount could cause. With count 3 and
    // maximum 5, releasing 3 exceeds the 2 left, so the call fails and the count stays 3.
    if (releaseCount > st.maximum - st.count) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previousCount) *previousCount = st.count;
    st.count += releaseCount;
    c.Signal();
    return TRUE;
}

}  // namespace win
