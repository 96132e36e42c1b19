// Kernel objects that carry bytes over a Linux descriptor (pipe ends, and files once they join):
// ReadFile and WriteFile dispatch to them by kind, and CreateProcessW hands their descriptor to
// a child as a standard handle.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/Handle.h"

namespace win {

// A mixin beside KernelObject (or WaitableObject): find it with
// std::dynamic_pointer_cast<StreamObject>(ReferenceHandle(handle)).
class StreamObject {
public:
    virtual ~StreamObject() = default;
    // Synchronous transfers with ReadFile/WriteFile's results and last-error codes. `done`
    // is never null here.
    virtual BOOL Read(void* buffer, DWORD size, DWORD* done) = 0;
    virtual BOOL Write(const void* buffer, DWORD size, DWORD* done) = 0;
    // The descriptor behind the object; it stays open as long as the object lives.
    virtual int Descriptor() const = 0;
};

}  // namespace win
