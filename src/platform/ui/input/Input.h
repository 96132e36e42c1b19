// Mouse and keyboard: one input path for the session. SendInput (and the win::test drivers)
// pass the low-level hooks first, then the key state and the time of the last input, and are
// then routed: mouse input to the capture window or the window under the point (hit-tested with
// WM_NCHITTEST on the receiving thread, with WM_SETCURSOR, WM_MOUSEACTIVATE and WM_PARENTNOTIFY),
// the wheel and keys to the focus window of the foreground thread. The keyboard is US English;
// other characters arrive as VK_PACKET.
#pragma once
#include "platform/ui/input/InputDefs.h"

namespace win {

// The cursor, on the virtual screen.
BOOL GetCursorPos(POINT* point);
// Moves the cursor (kept on the virtual screen); windows hear of it as of a mouse move, but it is
// not input: the hooks and the idle time do not see it.
BOOL SetCursorPos(int x, int y);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
// The display count after the change; the cursor shows while it is 0 or more.
int ShowCursor(BOOL show);

// Mouse capture, per thread. The window losing it hears WM_CAPTURECHANGED.
HWND SetCapture(HWND window);
BOOL ReleaseCapture();
HWND GetCapture();

// cbSize must be sizeof(INPUT); the answer is the number of events that went in.
UINT SendInput(UINT count, LPINPUT inputs, int cbSize);
// The key state as the calling thread's retrieved messages left it.
SHORT GetKeyState(int virtualKey);
BOOL GetKeyboardState(BYTE* state);
// The key state of the input as it comes in.
SHORT GetAsyncKeyState(int virtualKey);
// The session's last input: the later of this process's own and the session table's (input
// that other programs of the session saw), in GetTickCount's 32 bits.
BOOL GetLastInputInfo(LASTINPUTINFO* info);
// Locks the caller's session: recorded, the session marked locked in the session table and the
// lock told to the services as a session change; returns at once.
BOOL LockWorkStation();

// The deepest visible window at a screen point (disabled children leave it to their parent).
HWND WindowFromPoint(POINT point);
// The child of `parent` at a point in its client coordinates; the parent itself when no child
// is there, null outside it.
HWND ChildWindowFromPoint(HWND parent, POINT point);
HWND ChildWindowFromPointEx(HWND parent, POINT point, UINT flags);

// Hover (WM_MOUSEHOVER after the cursor rested dwHoverTime ms within the hover rectangle) and
// leave (WM_MOUSELEAVE once the cursor left the window's client area) for a window of the
// calling thread; both end once sent.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* track);

}  // namespace win
