/*
 * Implements Windows events, both unnamed ones held by the process and named ones backed by a
 * Segment. The creating calls build an EventObject around either an initial state or a segment and
 * publish it as a handle. SetEvent and ResetEvent turn the handle back into the object and edit
 * its state through a Change, while the overridden methods tell a waiter whether it may go on and
 * what its passing does to the event.
 */
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/sync/SyncObject.h"
#include "platform/text/Text.h"

namespace win {
namespace sync_detail {

HANDLE PublishCreated(std::shared_ptr<KernelObject> object, bool existed) {
    HANDLE h = InsertHandle(std::move(object));
    // An existing object still yields a valid handle, and the last error is what tells the caller.
    // If no handle was made, the error is left as it stands.
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

namespace {

class EventObject : public SyncObject {
public:
    using SyncObject::SyncObject;
    const char* TypeName() const override { return "Event"; }
    bool IsSignaled(DWORD) override { return State().event.signaled != 0; }
    std::uint32_t WaitMark() override { return State().event.wakes; }
    // A manual-reset event set and reset at once still releases everyone who waited then.
    bool IsSignaledSince(DWORD, std::uint32_t mark) override {
        // Example: a waiter notes mark 3, SetEvent raises wakes to 4 and ResetEvent clears the
        // signal. That waiter still passes as 4 differs from 3, while one arriving now notes 4 and
        // waits.
        return State().event.signaled != 0 || (State().event.manualReset && State().event.wakes != mark);
    }
    bool Acquire(DWORD) override {
        // An auto-reset event lets one waiter through per signal, so passing uses the signal up; a
        // manual-reset event stays set.
        if (!State().event.manualReset) State().event.signaled = 0;
        return false;
    }
};

}  // namespace
}  // namespace sync_detail

using namespace sync_detail;

namespace {
// Kept per thread, so forced failures hit creations on the thread that asked for them and not
// those running elsewhere.
thread_local DWORD t_failingEvents = 0;
}  // namespace

void test::FailEventCreation(DWORD count) { t_failingEvents = count; }

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (t_failingEvents > 0) {
        --t_failingEvents;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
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
    // Without a name there is nothing to look up, so unlike creation this is an error.
    if (IsUnnamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto seg = Segment::Open(name, NamedKind::Event);
    if (!seg) return nullptr;
    return InsertHandle(std::make_shared<EventObject>(std::move(seg)));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // A null name is passed on as null, since it means an unnamed event and can't be converted as
    // a string.
    if (!name) return CreateEventW(attributes, manualReset, initialState, nullptr);
    const std::u16string wide = Utf8ToUtf16(name);
    return CreateEventW(attributes, manualReset, initialState, wide.c_str());
}

HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
    if (!name) return OpenEventW(desiredAccess, inheritHandle, nullptr);
    const std::u16string wide = Utf8ToUtf16(name);
    return OpenEventW(desiredAccess, inheritHandle, wide.c_str());
}

BOOL SetEvent(HANDLE event) {
    auto e = ReferenceHandleAs<EventObject>(event);
    if (!e) return FALSE;
    SyncObject::Change c(*e);
    c.State().event.signaled = 1;
    // Counted for manual-reset events alone; IsSignaledSince ignores the count for the others,
    // whose signal is meant for one waiter.
    if (c.State().event.manualReset) ++c.State().event.wakes;
    c.Signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = ReferenceHandleAs<EventObject>(event);
    if (!e) return FALSE;
    SyncObject::Change c(*e);
    // Leaves wakes as it is, so waiters released by an earlier SetEvent keep their release. No
    // Signal call follows, as clearing lets nobody through.
    c.State().event.signaled = 0;
    return TRUE;
}

}  // namespace win
