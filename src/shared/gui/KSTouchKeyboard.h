// The platform's touch keyboard ("TabTip.exe", window class "IPTip_Main_Window"), started or
// docked when an edit field of a dialog gets the focus on a machine without a keyboard.
#pragma once
#include "platform/rt/WinTypes.h"

// With a keyboard attached nothing happens. Otherwise starts the keyboard when its window is
// missing and, before Windows 8, sends it the command of the user's docking state (EdgeTargetDockedState).
// Stops silently at every failure.
void KSShowTouchKeyboard();
// Closes a visible keyboard: SC_CLOSE on Windows 8 and later, a click on its taskbar button on
// Windows 7.
void KSHideTouchKeyboard();
// "TabletInputPanelDeskBandClicked", registered once for the process.
win::UINT KSTabletDeskBandClickedMessage();
