// Messages to the windows of other processes of the session: each process of ours with
// top-level windows listens on a socket under the platform root; what comes in is handled there
// as a message from another thread. Only numbers cross, and only from the same user or root.
#pragma once
#include "platform/ui/window/WinUser.h"

namespace win::ui_detail {

class CrossProcess {
public:
    // Starts (or moves to the current root) this process's socket; safe under the lock.
    static void Listen();

    // Not under the lock: another process's (or a foreign) window, found in the session's table;
    // ERROR_INVALID_WINDOW_HANDLE when it is none.
    static BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static bool Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeout,
                     LRESULT* result);
    static BOOL Notify(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // Makes it the session's foreground window; its process activates it.
    static BOOL Foreground(HWND hwnd);

    enum class Kind { Post, Send, Notify };
    // Every other process's top-level windows (after this process's own were reached).
    static void Broadcast(Kind kind, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeout);

    // The end of session `session` (WM_QUERYENDSESSION, then WM_ENDSESSION with `ending` and
    // `reason`) to every top-level window of every process of ours in it (only the process
    // `pid` when not 0), this one's too; each window has `perWindowMs` (platform time) to
    // answer each message and is given up after that.
    static void EndSession(DWORD session, DWORD pid, BOOL ending, LPARAM reason, DWORD perWindowMs);

    // A reader found the process ended: what it held in the session goes.
    static void ProcessEnded(DWORD pid);
};

}  // namespace win::ui_detail
