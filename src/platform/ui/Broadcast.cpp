/*
 * Answers a timed message send without delivering anything: message, parameters, flags and timeout
 * are ignored, and the result is zeroed before the handle is examined.
 */
#include "platform/ui/Broadcast.h"

#include "platform/rt/WinError.h"

namespace win {

LRESULT SendMessageTimeoutW(HWND window, UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/, UINT /*flags*/,
                            UINT /*timeout*/, DWORD_PTR* result) {
    if (result) *result = 0;
    if (window == HWND_BROADCAST) {
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

}  // namespace win
