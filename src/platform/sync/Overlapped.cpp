/*
 * Publishes and collects the result of an overlapped request through the two status words of its
 * OVERLAPPED. The completing thread stores the byte count and then the status; the collecting
 * thread reads the status, waits while it is pending, and only then reads the count.
 */
#include "platform/sync/Overlapped.h"

#include "platform/rt/WinError.h"
#include "platform/sync/Wait.h"

#include <atomic>

namespace win {

namespace sync_detail {

void SetOverlappedStatus(OVERLAPPED& overlapped, ULONG_PTR status, ULONG_PTR bytes) {
    // The count goes first: the release store below, paired with the acquire load in
    // OverlappedStatus, makes it visible to whoever sees the new status.
    std::atomic_ref<ULONG_PTR>(overlapped.InternalHigh).store(bytes, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped.Internal).store(status, std::memory_order_release);
}

ULONG_PTR OverlappedStatus(const OVERLAPPED& overlapped) {
    return std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(overlapped.Internal)).load(std::memory_order_acquire);
}

}  // namespace sync_detail

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR status = sync_detail::OverlappedStatus(*overlapped);
    if (status == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE event = overlapped->hEvent ? overlapped->hEvent : file;
        // Rechecks the status after each wake, since a signaled handle alone does not prove this
        // request complete.
        while ((status = sync_detail::OverlappedStatus(*overlapped)) == STATUS_PENDING) {
            if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
        }
    }
    if (bytesTransferred)
        *bytesTransferred = static_cast<DWORD>(
            std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).load(std::memory_order_relaxed));
    if (status == 0) return TRUE;
    SetLastError(status == STATUS_CANCELLED ? ERROR_OPERATION_ABORTED : ERROR_INVALID_FUNCTION);
    return FALSE;
}

}  // namespace win
