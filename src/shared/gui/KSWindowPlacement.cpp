/*
 * Places windows by the monitor nearest to the mouse cursor, not by the one the window is on. One
 * function centres a window in that monitor's work area; the other applies a saved placement if it
 * would be visible there and otherwise settles only the size. They share no state, and both move
 * or size the window through SetWindowPos without activating it.
 */
#include "shared/gui/KSWindowPlacement.h"

#include "platform/ui/input/Input.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Window.h"

#include <algorithm>

bool KSCenterOnCursorMonitor(win::HWND window) {
    win::RECT rect{};
    if (!win::GetWindowRect(window, &rect)) return false;
    win::POINT cursor{};
    win::GetCursorPos(&cursor);
    win::MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!win::GetMonitorInfoW(win::MonitorFromPoint(cursor, win::MONITOR_DEFAULTTONEAREST), &info)) return false;
    const win::RECT& work = info.rcWork;
    const win::LONG w = rect.right - rect.left, h = rect.bottom - rect.top;
    // 32-bit signed division, rounding toward zero.
    win::LONG x = (work.left + work.right - w) / 2;
    win::LONG y = (work.top + work.bottom - h) / 2;
    // The order decides which edge wins. For a work area of 0 to 1920 and a width of 2000, x
    // starts at -40, becomes -80 here and ends at 0.
    if (x + w > work.right) x = work.right - w;
    if (x < work.left) x = work.left;
    if (y + h > work.bottom) y = work.bottom - h;
    if (y < work.top) y = work.top;
    return win::SetWindowPos(window, nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE) != 0;
}

bool KSRestoreWindowPlacement(win::HWND window, win::WINDOWPLACEMENT* placement, bool keepSize) {
    win::POINT cursor{};
    win::GetCursorPos(&cursor);
    win::MONITORINFO info{};
    info.cbSize = sizeof info;
    win::GetMonitorInfoW(win::MonitorFromPoint(cursor, win::MONITOR_DEFAULTTONEAREST), &info);
    const win::RECT& work = info.rcWork;
    win::RECT outer{};
    // Read before the placement is applied, since SetWindowPlacement changes the size that is put
    // back below.
    if (keepSize) win::GetWindowRect(window, &outer);

    bool applied = false;
    if (placement != nullptr) {
        const win::RECT& saved = placement->rcNormalPosition;
        // The comparison is strict, so rectangles that only touch at an edge do not meet.
        const bool meets = std::max(saved.left, work.left) < std::min(saved.right, work.right) &&
                           std::max(saved.top, work.top) < std::min(saved.bottom, work.bottom);
        if (meets) {
            placement->showCmd = 0;
            win::SetWindowPlacement(window, placement);
            applied = true;
        }
    }
    constexpr win::UINT kSizeOnly = win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE;
    if (keepSize) {
        win::SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top, kSizeOnly);
    } else if (!applied && placement != nullptr) {
        const win::RECT& saved = placement->rcNormalPosition;
        win::SetWindowPos(window, nullptr, 0, 0, saved.right - saved.left, saved.bottom - saved.top, kSizeOnly);
    }
    return applied;
}
