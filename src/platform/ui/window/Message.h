// Message queues, one per thread, made on first use: posting, sending within and across threads,
// and retrieval in Windows' order (sent, posted, input, paint, timer; WM_QUIT once no posted
// message is left).
//
// A message sent to a window of another thread waits until that thread looks at its queue:
// inside GetMessageW, PeekMessageW, WaitMessage, MsgWaitForMultipleObjects, its own sends and
// modal loops; a thread blocked in WaitForSingleObject handles none. A sender whose target is
// destroyed or whose thread ends meanwhile gets 0 at once.
#pragma once
#include "platform/ui/window/WinUser.h"

namespace win {

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID when the thread has no queue.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// SMTO_BLOCK: the sender handles no message sent to itself meanwhile. 0 with ERROR_TIMEOUT after
// the time-out, ERROR_INVALID_WINDOW_HANDLE for no window. HWND_BROADCAST reaches every top-level
// window and succeeds.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            DWORD_PTR* result);
// Does not wait for the target's answer.
BOOL SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Answers a message sent from another thread before its handler returns; FALSE when none is.
BOOL ReplyMessage(LRESULT result);
BOOL InSendMessage();

// -1 with ERROR_INVALID_WINDOW_HANDLE for a filter window that is not one of the thread's.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL WaitMessage();
LRESULT DispatchMessageW(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);
// HIWORD: kinds (QS_*) in the queue; LOWORD: kinds that arrived since the queue was last looked at.
DWORD GetQueueStatus(UINT flags);
DWORD GetMessageTime();
// The screen position of the message last taken from the queue: x in the low word, y in the high.
DWORD GetMessagePos();

// Timers of a window (identified by window and id) or of the thread (window null: the answer is
// the id). Periods under USER_TIMER_MINIMUM run at it; time is the platform clock's.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);

// One number (0xC000-0xFFFF) per name in the session, ignoring case.
UINT RegisterWindowMessageW(LPCWSTR name);

}  // namespace win
