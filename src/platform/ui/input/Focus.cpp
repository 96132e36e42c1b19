// Activation and focus, in Windows' order: the window losing activation hears WM_NCACTIVATE and
// WM_ACTIVATE (and WM_ACTIVATEAPP with WM_KILLFOCUS when its thread loses the foreground), the
// new one WM_ACTIVATEAPP when its thread gains the foreground, WM_NCACTIVATE, WM_ACTIVATE and,
// through DefWindowProcW, WM_KILLFOCUS to the old focus and WM_SETFOCUS.
#include "platform/ui/input/Focus.h"

#include "platform/rt/WinError.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/process/Process.h"
#include "platform/ui/window/CrossProcess.h"
#include "platform/ui/window/WindowTable.h"
#include "platform/ui/window/WindowSystem.h"

namespace win {

using namespace ui_detail;

namespace {

LPARAM AsParam(HWND h) { return reinterpret_cast<LPARAM>(h); }

// Under the lock: the thread's top-level windows.
std::vector<HWND> TopLevelsOf(DWORD tid) {
    std::vector<HWND> out;
    if (Window* d = Find(S().desktop))
        for (HWND h : d->children)
            if (Window* w = Find(h); w && w->tid == tid) out.push_back(h);
    return out;
}

// Messages to another thread's windows go without waiting for that thread.
void Tell(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD tid = GetWindowThreadProcessId(h, nullptr);
    if (!tid) return;
    if (tid == CurrentTid()) SendMessageW(h, message, wParam, lParam);
    else SendNotifyMessageW(h, message, wParam, lParam);
}

void TellActivateApp(DWORD tid, bool active, DWORD otherTid) {
    std::vector<HWND> list;
    {
        Guard g(Lock());
        list = TopLevelsOf(tid);
    }
    for (HWND h : list) Tell(h, WM_ACTIVATEAPP, active ? TRUE : FALSE, static_cast<LPARAM>(otherTid));
}

// The thread that held the foreground loses it to `to` (of thread `toTid`): its active window is
// deactivated and its focus goes.
void LoseForeground(HWND fg, DWORD fgTid, HWND to, DWORD toTid) {
    HWND focus = nullptr;
    {
        Guard g(Lock());
        if (auto q = QueueOf(fgTid)) {
            focus = q->input.focus;
            q->input.focus = nullptr;
        }
    }
    if (IsWindow(fg)) {
        Tell(fg, WM_NCACTIVATE, FALSE, 0);
        Tell(fg, WM_ACTIVATE, WA_INACTIVE, AsParam(to));
    }
    TellActivateApp(fgTid, false, toTid);
    if (focus && IsWindow(focus)) Tell(focus, WM_KILLFOCUS, reinterpret_cast<WPARAM>(to), 0);
}

WPARAM ActivateParam(HWND h, bool byMouse) {
    return MAKELONG(static_cast<WORD>(byMouse ? WA_CLICKACTIVE : WA_ACTIVE), static_cast<WORD>(IsIconic(h) ? 1 : 0));
}

}  // namespace

namespace ui_detail {

bool Activate(HWND hwnd, bool byMouse) {
    auto q = CurrentQueue();
    const DWORD me = q->tid;
    HWND old, fg;
    DWORD fgTid = 0;
    {
        Guard g(Lock());
        if (!Find(hwnd)) return false;
        old = q->active;
        fg = S().foreground;
        if (Window* f = Find(fg)) fgTid = f->tid;
        if (old == hwnd && fg == hwnd) return true;
    }
    CBTACTIVATESTRUCT cas{byMouse ? TRUE : FALSE, old};
    if (CallCbtHooks(HCBT_ACTIVATE, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cas))) return false;
    if (old && old != hwnd && IsWindow(old)) {
        SendMessageW(old, WM_NCACTIVATE, FALSE, 0);
        SendMessageW(old, WM_ACTIVATE, WA_INACTIVE, AsParam(hwnd));
    }
    bool appChange = fgTid != me;
    if (fg && fgTid && fgTid != me) LoseForeground(fg, fgTid, hwnd, me);
    {
        Guard g(Lock());
        if (!Find(hwnd)) return false;
        q->active = hwnd;
        S().foreground = hwnd;
        ScreenNote();   // the screen backend gives the foreground window the keyboard
    }
    if (appChange) TellActivateApp(me, true, fgTid);
    SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
    SendMessageW(hwnd, WM_ACTIVATE, ActivateParam(hwnd, byMouse), AsParam(old == hwnd ? nullptr : old));
    return true;
}

void DeactivateGone(HWND hwnd) {
    auto q = CurrentQueue();
    HWND next = nullptr;
    {
        Guard g(Lock());
        if (q->active != hwnd) return;
        Window* w = Find(hwnd);
        Window* o = w ? Find(w->owner) : nullptr;
        if (o && o->tid == q->tid && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED) && !o->destroying)
            next = o->hwnd;
    }
    if (next && Activate(next)) return;
    SendMessageW(hwnd, WM_NCACTIVATE, FALSE, 0);
    SendMessageW(hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
    HWND focus = nullptr;
    bool wasForeground = false;
    {
        Guard g(Lock());
        if (q->active == hwnd) q->active = nullptr;
        wasForeground = S().foreground == hwnd;
        if (wasForeground) S().foreground = nullptr;
        // The focus inside the window goes with its activation.
        HWND f = q->input.focus;
        for (Window* w = Find(f); w; w = (w->style & WS_CHILD) ? Find(w->parent) : nullptr)
            if (w->hwnd == hwnd) {
                focus = f;
                q->input.focus = nullptr;
                break;
            }
    }
    if (wasForeground) TellActivateApp(q->tid, false, 0);
    if (focus && IsWindow(focus)) SendMessageW(focus, WM_KILLFOCUS, 0, 0);
}

}  // namespace ui_detail

HWND SetActiveWindow(HWND window) {
    auto q = CurrentQueue();
    HWND old;
    {
        Guard g(Lock());
        old = q->active;
        if (window) {
            Window* w = FindOrFail(window);
            if (!w) return nullptr;
            if (w->tid != q->tid || (w->style & WS_CHILD)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
        }
    }
    if (!window) {
        if (old) DeactivateGone(old);
        return old;
    }
    return Activate(window) ? old : nullptr;
}

HWND GetActiveWindow() {
    auto q = CurrentQueue();
    Guard g(Lock());
    return q->active;
}

BOOL SetForegroundWindow(HWND window) {
    // Windows across processes: another process's window is activated by its own process.
    bool local;
    {
        Guard g(Lock());
        local = Find(window) != nullptr;
    }
    if (!local) {
        auto e = WindowTable::Lookup(window);
        if (!e) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (!CrossProcess::Foreground(window)) return FALSE;
        if (e->foreign) WindowTable::SetForeground(window, e->pid);
        return TRUE;
    }
    HWND root = GetAncestor(window, GA_ROOT);
    if (!root) return FALSE;
    if (IsWindow(root)) WindowTable::SetForeground(root, GetCurrentProcessId());
    DWORD tid = GetWindowThreadProcessId(root, nullptr);
    if (tid == CurrentTid()) return Activate(root) ? TRUE : FALSE;
    // Another thread's window: that thread hears of it through its queue; this one does not wait.
    HWND oldFg = nullptr, oldActive = nullptr;
    DWORD oldTid = 0;
    {
        Guard g(Lock());
        oldFg = S().foreground;
        if (Window* f = Find(oldFg)) oldTid = f->tid;
        if (oldFg == root) return TRUE;
        S().foreground = root;
        ScreenNote();   // the screen backend gives the foreground window the keyboard
        if (auto q = QueueOf(tid)) {
            oldActive = q->active;
            q->active = root;
        }
    }
    if (oldFg && oldTid != tid) LoseForeground(oldFg, oldTid, root, tid);
    if (oldActive && oldActive != root && IsWindow(oldActive)) {
        Tell(oldActive, WM_NCACTIVATE, FALSE, 0);
        Tell(oldActive, WM_ACTIVATE, WA_INACTIVE, AsParam(root));
    }
    if (oldTid != tid) TellActivateApp(tid, true, oldTid);
    Tell(root, WM_NCACTIVATE, TRUE, 0);
    Tell(root, WM_ACTIVATE, WA_ACTIVE, AsParam(oldActive == root ? nullptr : oldActive));
    return TRUE;
}

HWND GetForegroundWindow() {
    // On a screen, another X client's window may hold the keyboard.
    if (auto b = ScreenBackend())
        if (HWND f = b->ForeignFocus()) return f;
    // Windows across processes: the session's foreground may be another process's window.
    if (auto f = WindowTable::Foreground(); f && f->second != GetCurrentProcessId()) return f->first;
    Guard g(Lock());
    return S().foreground;
}

HWND SetFocus(HWND window) {
    auto q = CurrentQueue();
    HWND old;
    HWND top = nullptr;
    {
        Guard g(Lock());
        old = q->input.focus;
        if (window) {
            Window* w = FindOrFail(window);
            if (!w) return nullptr;
            if (w->tid != q->tid) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            Window* t = w;
            while ((t->style & WS_CHILD) && Find(t->parent)) t = Find(t->parent);
            top = t->hwnd;
        }
        if (old == window) return old;
    }
    if (CallCbtHooks(HCBT_SETFOCUS, reinterpret_cast<WPARAM>(window), AsParam(old))) return nullptr;
    if (top) {
        bool active;
        {
            Guard g(Lock());
            active = q->active == top && S().foreground == top;
        }
        if (!active && !Activate(top)) return nullptr;
        // Activation may have moved the focus already (DefWindowProcW gives it to the top window).
        Guard g(Lock());
        if (q->input.focus == window) return old;
        old = q->input.focus;
    }
    if (old && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    {
        Guard g(Lock());
        q->input.focus = window && Find(window) ? window : nullptr;
    }
    if (window && IsWindow(window)) SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus() {
    auto q = CurrentQueue();
    Guard g(Lock());
    return q->input.focus;
}

}  // namespace win
