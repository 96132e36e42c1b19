// user32's clipboard for text: CF_UNICODETEXT, and CF_TEXT converted from it in the ANSI code
// page. The clipboard is the session's: its state lives in one file under the platform root,
// readable only by its user, written whole, so every process of the session sees one clipboard.
// On an X server the text is also the CLIPBOARD selection (the screen backend owns it while we
// hold the text, and is asked for another client's).
//
// As on the real platform: one window (or thread, for a null window) opens the clipboard at a
// time, and OpenClipboard fails while another holds it; SetClipboardData takes the handle over
// (the caller frees it no more); GetClipboardData's handle belongs to the clipboard.
#pragma once
#include "platform/rt/Memory.h"
#include "platform/rt/WinTypes.h"
#include "platform/ui/window/WinUser.h"

namespace win {

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;

BOOL OpenClipboard(HWND newOwner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
HANDLE SetClipboardData(UINT format, HANDLE memory);
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
HWND GetClipboardOwner();
HWND GetOpenClipboardWindow();
DWORD GetClipboardSequenceNumber();

}  // namespace win
