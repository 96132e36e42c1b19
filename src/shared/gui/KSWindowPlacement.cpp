#include "shared/gui/KSWindowPlacement.h"

#include "platform/ui/Input.h"
#include "platform/ui/Monitor.h"
#include "platform/ui/Window.h"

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
    if (x + w > work.right) x = work.right - w;
    if (x < work.left) x = work.left;
    if (y + h > work.bottom) y = work.bottom - h;
    if (y < work.top) y = work.top;
    return win::SetWindowPos(window, nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE) != 0;
}
