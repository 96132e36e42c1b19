// Context help of the dialog bases: one (control id, help context id) pair to the application's
// help file through WinHelpW, and the control a request is for.
#pragma once
#include "platform/ui/window/WinUser.h"

// The pair is passed as a table ended by a zero pair, as HELP_WM_HELP and HELP_CONTEXTMENU read it.
void KSWinHelpPair(win::HWND window, win::UINT command, win::DWORD controlId, win::DWORD helpId);

// WM_CONTEXTMENU's control: for the dialog itself the child under the screen point (hidden and
// disabled ones too), else the window the message names.
win::HWND KSContextMenuControl(win::HWND dialog, win::HWND asked, win::POINT screen);

// WM_HELPHITTEST of a dialog or page (lParam: the client point): 0 without a help id, else the
// help request for the child under the point, answered -2 (asked already).
win::LRESULT KSAnswerHelpHitTest(win::HWND dialog, win::UINT dialogHelpId, win::LPARAM lParam);
