// Sending a message to every top-level window. The window system does not exist yet, so there
// is no window to reach: a broadcast succeeds at once, and any other window handle is unknown.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr UINT WM_WININICHANGE = 0x001A;
constexpr UINT WM_SETTINGCHANGE = WM_WININICHANGE;
inline const HWND HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0xFFFF));

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// HWND_BROADCAST: nonzero with result 0. Anything else: 0, ERROR_INVALID_WINDOW_HANDLE.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            DWORD_PTR* result);

}  // namespace win
