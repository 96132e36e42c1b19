// A window's own icons (WM_SETICON, WM_GETICON) and the class icons they fall back to: the
// small one is drawn at the left of the caption, and on an X server both are the window
// manager's _NET_WM_ICON.
#pragma once
#include "platform/ui/window/WinUser.h"

namespace win {

constexpr UINT WM_GETICON = 0x007F;
// wParam the kind, lParam the icon (null removes it); answers the window's previous icon of the
// kind. The frame is drawn again.
constexpr UINT WM_SETICON = 0x0080;

constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;
// WM_GETICON only: the small icon, else the big one.
constexpr WPARAM ICON_SMALL2 = 2;

namespace ui_detail {
// Under the window system's lock: what the window shows, its own icon of the size first, then
// the other of its own, then its class's icon of the size and the other; null when none.
HICON ShownIcon(HWND window, bool big);
}  // namespace ui_detail

}  // namespace win
