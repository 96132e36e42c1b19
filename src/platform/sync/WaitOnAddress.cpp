#include "platform/sync/WaitOnAddress.h"

#include "platform/rt/WinError.h"
#include "platform/sync/SyncInternal.h"

#include <cstdint>
#include <cstring>

namespace win {
BOOL WaitOnAddress(volatile void* address, void* compare, SIZE_T size, DWORD milliseconds) {
    if (!address || !compare || size != sizeof(std::uint32_t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint32_t expected;
    std::memcpy(&expected, compare, sizeof expected);
    // The kernel compares the word with the value seen and sleeps only while they are equal, so
    // a change and its wake between the caller's look and this call are not missed.
    if (!sync_detail::FutexWait(sync_detail::FutexWordAt(address), expected, sync_detail::DeadlineAfter(milliseconds),
                                false)) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

void WakeByAddressSingle(void* address) {
    if (address) sync_detail::FutexWake(sync_detail::FutexWordAt(address), false, 1);
}

void WakeByAddressAll(void* address) {
    if (address) sync_detail::FutexWake(sync_detail::FutexWordAt(address), false);
}

}  // namespace win
