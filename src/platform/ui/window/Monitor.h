// Monitors of the session and their work areas. They are the attached displays of sysinfo's
// display setting (position and work area included), so EnumDisplayDevicesW names the same
// devices; without any, one 1920 by 1080 monitor at 0,0 whose work area leaves 40 pixels for a
// taskbar at the bottom.
#pragma once
#include "platform/ui/input/InputDefs.h"

#include <string>
#include <vector>

namespace win {

HMONITOR MonitorFromPoint(POINT point, DWORD flags);
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
HMONITOR MonitorFromWindow(HWND window, DWORD flags);
// cbSize is sizeof(MONITORINFO) or sizeof(MONITORINFOEXW).
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
// Every monitor (cut to `clip` when given); the rectangle passed is in screen coordinates.
BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC proc, LPARAM data);

namespace ui_detail {
struct MonitorRec {
    HMONITOR handle = nullptr;
    std::u16string device;
    RECT rect{};
    RECT work{};
    bool primary = false;
};
// The monitors now, the primary one first among equals only by its flag; never empty.
std::vector<MonitorRec> Monitors();
MonitorRec PrimaryMonitor();
RECT VirtualScreen();
}  // namespace ui_detail

namespace test {
struct MonitorSpec {
    RECT rect{};
    RECT work{};   // empty: the whole monitor
    bool primary = false;
};
// Replaces the displays of the current root with these monitors (\\.\DISPLAY1, 2, ... in order).
bool SetMonitors(const std::vector<MonitorSpec>& monitors);
}  // namespace test

}  // namespace win
