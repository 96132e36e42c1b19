// The modal loop that every modal window (dialog boxes, message boxes) runs on its thread.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <functional>

namespace win {

// Disables `owner` (when it is enabled), pumps the thread's messages until EndModalLoop is called
// for `window` or the window is destroyed, and enables the owner again. A WM_QUIT met on the way
// ends the loop and is posted again for the loop outside. TRUE with the end's result; FALSE with
// ERROR_INVALID_WINDOW_HANDLE when the window went away without an end (or was no window).
// With dialogKeys, messages pass IsDialogMessageW for the window first.
BOOL RunModalLoop(HWND window, HWND owner, INT_PTR* result, bool dialogKeys = false);
// Property sheets: the same loop with each message offered to `filter` first (true: handled).
BOOL RunModalLoopFiltered(HWND window, HWND owner, INT_PTR* result, bool (*filter)(HWND window, MSG* msg));
// Framework modal loops: the same loop, with `filter` offered each retrieved message first
// (true: handled, not dispatched) and `idle` called while the queue is empty, with the count of
// calls since the last message, until it answers false.
struct ModalLoopHooks {
    std::function<bool(MSG& msg)> filter;
    std::function<bool(LONG count)> idle;
};
BOOL RunModalLoop(HWND window, HWND owner, INT_PTR* result, const ModalLoopHooks& hooks);
// Sets the end flag of the window's modal loop; the loop ends once the current message returns.
BOOL EndModalLoop(HWND window, INT_PTR result);

}  // namespace win
