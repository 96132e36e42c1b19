// Test hooks of the window system's timers. Production code never calls these.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <optional>

namespace win::test {

// The period of a window's running WM_TIMER timer in platform milliseconds, as SetTimer kept it
// (within USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM); none when no such timer runs.
std::optional<UINT> WindowTimerPeriod(HWND window, UINT_PTR id);

}  // namespace win::test
