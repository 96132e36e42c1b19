#include "platform/sync/WaitOnAddress.h"

#include "platform/rt/WinError.h"
#include "platform/sync/SyncInternal.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win {

BOOL WaitOnAddress(volatile void* address, void* compare, SIZE_T size, DWORD milliseconds) {
    if (!address || !compare || size != sizeof(std::uint32_t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint32_t expected;
    std::memcpy(&expected, compare, sizeof expected);
    timespec at{};
    timespec* until = nullptr;
    if (const auto deadline = sync_detail::DeadlineAfter(milliseconds)) {
        at = sync_detail::ToMonotonic(*deadline);
        until = &at;
    }
    // The kernel compares the word with the value seen and sleeps only while they are equal, so
    // a change and its wake between the caller's look and this call are not missed.
    const long rc = ::syscall(SYS_futex, const_cast<void*>(address), FUTEX_WAIT_BITSET_PRIVATE, expected, until,
                              nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

void WakeByAddressSingle(void* address) {
    if (address) ::syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeByAddressAll(void* address) {
    if (address) ::syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace win
