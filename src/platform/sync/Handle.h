// The process's handle table: every kernel-object stand-in (events, threads, snapshots, files...)
// lives behind a HANDLE here, and CloseHandle closes them all.
#pragma once
#include "platform/rt/WinTypes.h"

#include <functional>
#include <memory>

namespace win {

class WaitableObject;

// One kernel object. The table keeps one reference per open handle, and a running wait keeps one
// of its own, so an object outlives the close of its last handle until nobody uses it any more.
// The destructor is the object's close: release what it owns there (descriptors, mappings, ...).
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // For diagnostics and kind checks ("Event", "Thread", "Snapshot").
    virtual const char* TypeName() const = 0;
    // Objects that can be waited on (WaitForSingleObject and friends) derive WaitableObject.
    virtual WaitableObject* AsWaitable() { return nullptr; }
};

constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;

// Puts an object in the table and answers its new handle (never reused within a process run, so a
// stale handle cannot reach a newer object). Null with ERROR_NOT_ENOUGH_MEMORY when the table is full.
// `flags` are the handle's HANDLE_FLAG_* (inheritance is per handle, not per object).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD flags = 0);

// The object behind a handle, or null with ERROR_INVALID_HANDLE. Pseudo handles resolve through
// their registered resolver (GetCurrentThread() to the calling thread's object).
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle);

// Sets ERROR_INVALID_HANDLE; for kind checks done by hand.
void SetInvalidHandleError();

// The same, for one kind: null with ERROR_INVALID_HANDLE when the handle is of another kind.
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
    auto object = ReferenceHandle(handle);
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) SetInvalidHandleError();
    return typed;
}

// Areas that own a pseudo handle (GetCurrentThread, GetCurrentProcess) say how to resolve it.
void RegisterPseudoHandle(HANDLE pseudo, std::function<std::shared_ptr<KernelObject>()> resolve);

BOOL CloseHandle(HANDLE object);   // closing a pseudo handle does nothing and succeeds

// Pseudo handles of the calling process and thread, as Windows numbers them (-1 and -2).
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// Within the own process only (both process handles GetCurrentProcess()); other processes
// answer ERROR_NOT_SUPPORTED. Access masks are not kept per handle, so every duplicate has the
// source's access; the duplicate is inheritable when inheritHandle is set.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

// The handle's HANDLE_FLAG_* bits (only HANDLE_FLAG_INHERIT is kept). A handle marked inheritable reaches a child process only
// as one of its standard handles (CreateProcessW with STARTF_USESTDHANDLES): the child is a
// Linux program without a handle table. Pseudo handles answer ERROR_INVALID_HANDLE.
BOOL GetHandleInformation(HANDLE object, LPDWORD flags);
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);

namespace test {
// Number of open handles in the table (leak checks in tests).
std::size_t OpenHandleCount();
}  // namespace test

}  // namespace win
