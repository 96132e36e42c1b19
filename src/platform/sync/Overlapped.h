// Overlapped requests: the status a pending request keeps in its OVERLAPPED and the kernel32
// call that collects it. A request is complete once Internal leaves STATUS_PENDING; the one
// completing it sets the OVERLAPPED's event afterwards.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr ULONG_PTR STATUS_PENDING = 0x00000103;
constexpr ULONG_PTR STATUS_CANCELLED = 0xC0000120;

// TRUE with the bytes transferred once the request is complete and succeeded. A pending request
// answers ERROR_IO_INCOMPLETE without `wait`; with it the OVERLAPPED's event (else `file`) is
// waited for. A cancelled request answers ERROR_OPERATION_ABORTED.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

namespace sync_detail {
// Marks the request pending or done with a status; the status is read and written atomically,
// as the completing thread is not the one that collects it.
void SetOverlappedStatus(OVERLAPPED& overlapped, ULONG_PTR status, ULONG_PTR bytes = 0);
ULONG_PTR OverlappedStatus(const OVERLAPPED& overlapped);
}  // namespace sync_detail

}  // namespace win
