// Keyboard focus: one focus window per thread, inside the thread's active window. Setting it
// asks the thread's WH_CBT hooks (HCBT_SETFOCUS) first and activates the window's top-level
// window when it is not active; the old focus hears WM_KILLFOCUS, the new one WM_SETFOCUS.
// (Activation itself is declared with the windows, in Window.h.)
#pragma once
#include "platform/ui/window/WinUser.h"

namespace win {

// The previous focus, or null (with ERROR_INVALID_PARAMETER for another thread's window, or
// when a hook refused).
HWND SetFocus(HWND window);
HWND GetFocus();

}  // namespace win
