// The common controls' window classes, as the predefined class table makes them. Not for the
// system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

namespace win::ui_detail {

// Atoms of their own (integer atoms, below the range RegisterClassExW hands out).
constexpr ATOM kTabControlAtom = 0xA101;
constexpr ATOM kTooltipAtom = 0xA102;
constexpr ATOM kProgressAtom = 0xA103;
constexpr ATOM kUpDownAtom = 0xA104;
constexpr ATOM kDateTimeAtom = 0xA105;
constexpr ATOM kAnimateAtom = 0xA106;

LRESULT TabControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT TooltipProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT UpDownProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DateTimeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT AnimateProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win::ui_detail
