// The client's message box: the program's name as caption, over the main window by default.
#pragma once
#include "platform/rt/WinTypes.h"

// text: a string, or a string id (a value up to 0xFFFF; 0 gives an empty text). A null owner
// means the application's main window (none when there is none). The box's answer, or 111
// (KSMSGBOX_CLOSED) when the program closed it.
int KSAppMessageBox(const win::WCHAR* text, win::UINT type, win::HWND owner = nullptr);
