// Placement of a window on the monitor under the mouse cursor: the rule the message box and the
// dialog bases share.
#pragma once
#include "platform/ui/window/WinUser.h"
#include "platform/ui/window/WindowPlacement.h"

// Centres the window in the work area of the monitor nearest to the cursor, pulled back inside
// its right and bottom edges and then its left and top ones (a window larger than the work area
// sits at its left and top), moved without size, Z-order or activation change. False when the
// window's rectangle cannot be read.
bool KSCenterOnCursorMonitor(win::HWND window);

// Applies a saved placement only when its normal rectangle still meets the work area of the
// monitor under the cursor; the record's show command becomes 0 so that applying it shows
// nothing before the dialog manager does. With keepSize the window keeps its current outer size;
// without it, a placement not applied still gives the window its saved size (not its position).
// True when the placement was applied.
bool KSRestoreWindowPlacement(win::HWND window, win::WINDOWPLACEMENT* placement, bool keepSize);
