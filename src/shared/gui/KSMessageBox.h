// The message box of the programs with windows: MessageBoxW centred on the monitor under the
// cursor and brought to the foreground, which the program can close from outside (any thread).
#pragma once
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSMap.h"

#include <mutex>

// Sent to an open box, closes it; its KSMessageBox then answers KSMSGBOX_CLOSED.
constexpr win::UINT KSMSGBOX_CLOSE = win::WM_USER + 100;
constexpr int KSMSGBOX_CLOSED = 111;

// The boxes now open: window handle -> true until the program asks the box to close. 17
// buckets, blocks of 10; read and changed only under KSOpenMessageBoxesLock. A box leaves the set
// when its window goes, whoever ends it.
extern CKSMap<win::HWND, bool> KSOpenMessageBoxes;
extern std::mutex KSOpenMessageBoxesLock;

// MessageBoxW's answer (IDOK, IDYES, ..., 0 when it failed), or KSMSGBOX_CLOSED when the
// program closed the box.
int KSMessageBox(win::HWND owner, const win::WCHAR* text, const win::WCHAR* caption, win::UINT type);
// The same box, answering what MessageBoxW answers as it is (0 for a box the program closed).
int KSMessageBoxRaw(win::HWND owner, const win::WCHAR* text, const win::WCHAR* caption, win::UINT type);

// The CBT hook of the calling thread's box: on the first activation of a window not yet in the
// set, it enters the window, subclasses it, places it and removes itself.
win::LRESULT KSMsgBoxProc(int code, win::WPARAM wParam, win::LPARAM lParam);
// The procedure of every subclassed box: KSMSGBOX_CLOSE destroys the box; the rest goes to the
// box's own procedure, kept in the window property "KSMsgBoxProc".
win::LRESULT KSMsgBoxWndProc(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

// Closes every open, visible box: takes their handles and clears their flags under the lock,
// then sends each KSMSGBOX_CLOSE from that copy, so that each box is gone, on its own thread,
// before the next one is asked. Answers how many boxes were asked.
int KSCloseOpenMessageBoxes();
