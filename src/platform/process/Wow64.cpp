#include "platform/process/Wow64.h"

#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"

namespace win {

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
    if (!wow64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != GetCurrentProcess() && !ReferenceHandle(process)) return FALSE;
    *wow64 = FALSE;
    return TRUE;
}

}  // namespace win
