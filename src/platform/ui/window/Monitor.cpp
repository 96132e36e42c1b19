/*
 * Answers which monitor a point, rectangle or window belongs to and reports the monitors' areas.
 * Each query takes a fresh list from Monitors(): the screen backend's when there is one, else the
 * attached displays of the display setting, else one default monitor. A lookup first seeks a
 * monitor that really holds or overlaps the target, and only after that does Fallback let the
 * flags pick a substitute. Nothing is cached here, so a changed display setting shows in the next
 * call.
 */
#include "platform/ui/window/Monitor.h"

#include "platform/rt/WinError.h"
#include "platform/sysinfo/Display.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace win {

namespace {

// A display's handle is this value plus twice its index, so index 0 gives 0x10001 and index 1
// gives 0x10003. It is never null, which the lookups return for "no monitor".
constexpr std::uintptr_t kFirstMonitor = 0x10001;

// Right and bottom are exclusive: on a monitor from 0 to 1920, x = 1919 is inside and 1920 is not,
// so two adjoining monitors can't both claim a point.
bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

long long Area(const RECT& a, const RECT& b) {
    long long w = std::min(a.right, b.right) - std::max(a.left, b.left);
    long long h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    // Both sides must be positive before multiplying, since two negative ones would give a
    // positive area for rectangles that are apart both ways.
    return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between two rectangles (0 when they touch or overlap).
long long Gap(const RECT& a, const RECT& b) {
    // The + 1 measures from pixel to pixel: from a monitor ending at 1920 (last pixel 1919) to the
    // point rectangle 2000..2001 it gives 81. Widening before the subtraction keeps far apart
    // coordinates from overflowing.
    long long dx = std::max<long long>({0, static_cast<long long>(b.left) - a.right + 1, static_cast<long long>(a.left) - b.right + 1});
    long long dy = std::max<long long>({0, static_cast<long long>(b.top) - a.bottom + 1, static_cast<long long>(a.top) - b.bottom + 1});
    return dx * dx + dy * dy;
}

// Reached when no monitor holds or overlaps the target. A flag that is neither primary nor nearest
// gives null, and of equally near monitors the strict comparison keeps the earlier one.
HMONITOR Fallback(const std::vector<ui_detail::MonitorRec>& all, const RECT& r, DWORD flags) {
    if (flags == MONITOR_DEFAULTTOPRIMARY) return ui_detail::PrimaryMonitor().handle;
    if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
    const ui_detail::MonitorRec* best = nullptr;
    long long bestGap = LLONG_MAX;
    for (const auto& m : all) {
        long long g = Gap(m.rect, r);
        if (g < bestGap) {
            bestGap = g;
            best = &m;
        }
    }
    return best ? best->handle : nullptr;
}

}  // namespace

namespace ui_detail {

std::vector<MonitorRec> Monitors() {
    if (auto screen = ScreenBackend()) return screen->Monitors();   // an X server's (RandR)
    std::vector<MonitorRec> out;
    std::size_t index = 0;
    for (const auto& d : detail::ReadDisplays()) {
        // The index also counts displays skipped below, so the second display keeps 0x10003 even
        // while the first is detached.
        std::size_t i = index++;
        if (!d.attached || d.current.width == 0 || d.current.height == 0) continue;
        MonitorRec m;
        m.handle = reinterpret_cast<HMONITOR>(kFirstMonitor + 2 * i);
        m.device = d.name;
        m.rect = {d.position.x, d.position.y, d.position.x + static_cast<LONG>(d.current.width),
                  d.position.y + static_cast<LONG>(d.current.height)};
        // A work area without width stands for the whole monitor.
        m.work = d.work.right > d.work.left ? d.work : m.rect;
        m.primary = d.primary;
        out.push_back(m);
    }
    if (out.empty()) {
        MonitorRec m;
        m.handle = reinterpret_cast<HMONITOR>(kFirstMonitor);
        m.device = u"\\\\.\\DISPLAY1";
        m.rect = {0, 0, 1920, 1080};
        m.work = {0, 0, 1920, 1040};
        m.primary = true;
        out.push_back(m);
    }
    // With no display flagged, the first becomes primary. When several are flagged they keep their
    // flags, and PrimaryMonitor takes the first.
    if (std::none_of(out.begin(), out.end(), [](const MonitorRec& m) { return m.primary; })) out[0].primary = true;
    return out;
}

MonitorRec PrimaryMonitor() {
    for (auto& m : Monitors())
        if (m.primary) return m;
    return {};
}

RECT VirtualScreen() {
    auto all = Monitors();
    // Starts from a real monitor, not a zero rectangle, which would pull 0,0 into the bounds. The
    // list must not be empty. Gaps count: monitors at 0..1920 and 2120..3400 give a width of 3400.
    RECT v = all[0].rect;
    for (const auto& m : all) {
        v.left = std::min(v.left, m.rect.left);
        v.top = std::min(v.top, m.rect.top);
        v.right = std::max(v.right, m.rect.right);
        v.bottom = std::max(v.bottom, m.rect.bottom);
    }
    return v;
}

}  // namespace ui_detail

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
    auto all = ui_detail::Monitors();
    for (const auto& m : all)
        if (Contains(m.rect, point)) return m.handle;
    // The point becomes a rectangle of one pixel, so that Gap can measure from it.
    return Fallback(all, RECT{point.x, point.y, point.x + 1, point.y + 1}, flags);
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto all = ui_detail::Monitors();
    RECT r = *rect;
    // An empty rectangle counts as its top-left point.
    if (r.right <= r.left || r.bottom <= r.top) r = {r.left, r.top, r.left + 1, r.top + 1};
    const ui_detail::MonitorRec* best = nullptr;
    long long bestArea = 0;
    for (const auto& m : all) {
        long long a = Area(m.rect, r);
        // Starting at 0 with a strict comparison rules out monitors that don't overlap, and the
        // earlier one wins a tie.
        if (a > bestArea) {
            bestArea = a;
            best = &m;
        }
    }
    if (best) return best->handle;
    return Fallback(all, r, flags);
}

HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
    RECT r;
    // Without a window there is no rectangle to measure from, so nearest also means the primary
    // monitor.
    if (!GetWindowRect(window, &r)) return flags == MONITOR_DEFAULTTONULL ? nullptr : ui_detail::PrimaryMonitor().handle;
    // A minimized window is judged by the place it restores to.
    if (IsIconic(window)) {
        WINDOWPLACEMENT wp{};
        wp.length = sizeof wp;
        if (GetWindowPlacement(window, &wp)) r = wp.rcNormalPosition;
    }
    return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
    // The caller sets cbSize first; it alone tells which of the two structures `info` points to.
    if (!info || (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXW))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto& m : ui_detail::Monitors()) {
        if (m.handle != monitor) continue;
        info->rcMonitor = m.rect;
        info->rcWork = m.work;
        info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
        if (info->cbSize == sizeof(MONITORINFOEXW)) {
            auto* ex = static_cast<MONITORINFOEXW*>(info);
            // Cuts a long name so that the terminator still fits in szDevice.
            std::size_t n = std::min<std::size_t>(m.device.size(), CCHDEVICENAME - 1);
            std::memcpy(ex->szDevice, m.device.data(), n * sizeof(WCHAR));
            ex->szDevice[n] = 0;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_MONITOR_HANDLE);
    return FALSE;
}

BOOL EnumDisplayMonitors(HDC, const RECT* clip, MONITORENUMPROC proc, LPARAM data) {
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto& m : ui_detail::Monitors()) {
        RECT r = m.rect;
        if (clip) {
            r = {std::max(r.left, clip->left), std::max(r.top, clip->top), std::min(r.right, clip->right),
                 std::min(r.bottom, clip->bottom)};
            // Monitors wholly outside the clip are not reported.
            if (r.right <= r.left || r.bottom <= r.top) continue;
        }
        if (!proc(m.handle, nullptr, &r, data)) break;
    }
    return TRUE;
}

namespace test {
bool SetMonitors(const std::vector<MonitorSpec>& monitors) {
    std::vector<detail::DisplayDevice> displays;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        detail::DisplayDevice d;
        std::string number = std::to_string(i + 1);
        d.name = u"\\\\.\\DISPLAY" + std::u16string(number.begin(), number.end());
        d.primary = m.primary;
        // Size and position are stored apart: {2120, 0, 3400, 1024} becomes 1280 by 1024 at
        // 2120,0, and Monitors() adds them up again.
        d.current = {static_cast<DWORD>(m.rect.right - m.rect.left), static_cast<DWORD>(m.rect.bottom - m.rect.top), 32,
                     60};
        d.position = {m.rect.left, m.rect.top};
        d.work = m.work;
        displays.push_back(d);
    }
    return win::test::SetDisplays(displays);
}
}  // namespace test

}  // namespace win
