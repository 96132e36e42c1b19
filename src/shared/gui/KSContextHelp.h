// Context help of the dialog bases: one (control id, help context id) pair to the application's
// help file through WinHelpW.
#pragma once
#include "platform/ui/WinUser.h"

// The pair is passed as a table ended by a zero pair, as HELP_WM_HELP and HELP_CONTEXTMENU read it.
void KSWinHelpPair(win::HWND window, win::UINT command, win::DWORD controlId, win::DWORD helpId);
