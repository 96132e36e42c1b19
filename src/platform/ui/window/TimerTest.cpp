/*
 * Looks up, under the window system's lock, the period of one WM_TIMER timer in the queue of the
 * thread that owns the window.
 */
#include "platform/ui/window/TimerTest.h"

#include "platform/ui/window/WindowSystem.h"

namespace win::test {

using namespace ui_detail;

std::optional<UINT> WindowTimerPeriod(HWND window, UINT_PTR id) {
    Guard g(Lock());
    Window* w = Find(window);
    if (!w) return std::nullopt;
    auto q = QueueOf(w->tid);
    if (!q) return std::nullopt;
    for (const Timer& t : q->timers)
        if (t.hwnd == window && t.id == id && t.message == WM_TIMER) return t.period;
    return std::nullopt;
}

}  // namespace win::test
