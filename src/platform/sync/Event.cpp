#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/sync/SyncObject.h"

namespace win {
namespace sync_detail {

HANDLE PublishCreated(std::shared_ptr<KernelObject> object, bool existed) {
    HANDLE h = InsertHandle(std::move(object));
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

namespace {

class EventObject : public SyncObject {
public:
    using SyncObject::SyncObject;
    const char* TypeName() const override { return "Event"; }
    bool IsSignaled(DWORD) override { return State().event.signaled != 0; }
    bool Acquire(DWORD) override {
        if (!State().event.manualReset) State().event.signaled = 0;
        return false;
    }
};

}  // namespace
}  // namespace sync_detail

using namespace sync_detail;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    ObjectState initial{};
    initial.event.manualReset = manualReset ? 1 : 0;
    initial.event.signaled = initialState ? 1 : 0;
    if (IsUnnamed(name)) {
        return PublishCreated(std::make_shared<EventObject>(initial), false);
    }
    bool existed = false;
    auto seg = Segment::Create(name, NamedKind::Event, initial, 0, existed, ModeForSecurity(attributes),
                               OwnerForSecurity(attributes));
    if (!seg) return nullptr;
    return PublishCreated(std::make_shared<EventObject>(std::move(seg)), existed);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (IsUnnamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto seg = Segment::Open(name, NamedKind::Event);
    if (!seg) return nullptr;
    return InsertHandle(std::make_shared<EventObject>(std::move(seg)));
}

BOOL SetEvent(HANDLE event) {
    auto e = ReferenceHandleAs<EventObject>(event);
    if (!e) return FALSE;
    SyncObject::Change c(*e);
    c.State().event.signaled = 1;
    c.Signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = ReferenceHandleAs<EventObject>(event);
    if (!e) return FALSE;
    SyncObject::Change c(*e);
    c.State().event.signaled = 0;
    return TRUE;
}

}  // namespace win
