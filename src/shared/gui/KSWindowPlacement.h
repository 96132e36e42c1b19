// Placement of a window on the monitor under the mouse cursor: the rule the message box and the
// dialog bases share.
#pragma once
#include "platform/ui/WinUser.h"

// Centres the window in the work area of the monitor nearest to the cursor, pulled back inside
// its right and bottom edges and then its left and top ones (a window larger than the work area
// sits at its left and top), moved without size, Z-order or activation change. False when the
// window's rectangle cannot be read.
bool KSCenterOnCursorMonitor(win::HWND window);
