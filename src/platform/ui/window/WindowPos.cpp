// Rectangles, moves, show state and placement (declared in Window.h).
#include "platform/rt/WinError.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include <algorithm>
#include <set>

namespace win {

using namespace ui_detail;

namespace ui_detail {

// The frame of a window at 96 dpi: sizing frames of 8 (frame and padding), fixed frames of 3,
// thin borders of 1, captions of 23 (17 for tool windows), client edges of 2.
RECT NonClientInsets(DWORD style, DWORD exStyle, bool menu) {
    // The widest frame wins and the kinds never add up. A sizable window with caption and menu
    // gets 8 at the sides and bottom and 8 + 23 + 20 = 51 at the top.
    int b = 0;
    if (style & WS_THICKFRAME) b = 8;
    else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) b = 3;
    else if (style & WS_BORDER) b = 1;
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set. A plain nonzero test
    // would give a caption to a window that has only a border.
    int caption = (style & WS_CAPTION) == WS_CAPTION ? ((exStyle & WS_EX_TOOLWINDOW) ? 17 : 23) : 0;
    int edge = (exStyle & WS_EX_CLIENTEDGE) ? 2 : 0;
    int top = b + caption + (menu ? 20 : 0) + edge;
    return {b + edge, top, b + edge, b + edge};
}

// Climbs to the root by calling ClientOriginOnScreen on the parent, which calls back here. A
// window's rect is relative to its parent's client area: a child at (10, 10) in a top-level window
// at (100, 50) with client offset (8, 31) starts at (118, 91). The caller holds Lock, as Find
// reads the shared table.
POINT WindowOriginOnScreen(const Window& w) {
    if (w.hwnd == S().desktop || w.hwnd == S().messageRoot) return {w.rect.left, w.rect.top};
    Window* p = Find(w.parent);
    // A parent that can't be found counts as lying at the screen's origin.
    POINT o = p ? ClientOriginOnScreen(*p) : POINT{0, 0};
    return {o.x + w.rect.left, o.y + w.rect.top};
}

// The client rect is stored as offsets from the window's own corner, so it is added to the
// window's origin. The two roots end the climb at (0, 0).
POINT ClientOriginOnScreen(const Window& w) {
    if (w.hwnd == S().desktop || w.hwnd == S().messageRoot) return {0, 0};
    POINT o = WindowOriginOnScreen(w);
    return {o.x + w.client.left, o.y + w.client.top};
}

// Gives the sizes and positions ShowWindow starts from before a window's own procedure may change
// them. The menu is left out of the insets because it alters only the top one, which isn't used
// here. The caller holds Lock.
MINMAXINFO DefaultMinMax(const Window& w) {
    RECT in = NonClientInsets(w.style, w.exStyle, false);
    // Top-level windows maximize into the primary monitor's work area.
    RECT area = PrimaryMonitor().work;
    RECT screen = VirtualScreen();
    // A child maximizes into its parent's client area, in that area's own coordinates, so the
    // corner is (0, 0).
    if (w.style & WS_CHILD)
        if (Window* p = Find(w.parent)) area = {0, 0, p->client.right - p->client.left, p->client.bottom - p->client.top};
    MINMAXINFO m{};
    // A maximized window's side and bottom frames lie just off the area.
    m.ptMaxSize = {area.right - area.left + 2 * in.left, area.bottom - area.top + 2 * in.bottom};
    // With frames of 8 and a work area of 1920 by 1040 at (0, 0), the window is 1936 by 1056 at
    // (-8, -8). The y offset takes the bottom inset, not the top one, so the caption isn't pushed
    // off the area.
    m.ptMaxPosition = {area.left - in.left, area.top - in.bottom};
    bool sizable = (w.style & WS_THICKFRAME) || (w.style & WS_CAPTION) == WS_CAPTION;
    m.ptMinTrackSize = sizable ? POINT{136, 39} : POINT{0, 0};
    // The tracking limit is the virtual screen plus both frames and 4 more: 1920 by 1080 with
    // frames of 8 gives 1940 by 1100.
    m.ptMaxTrackSize = {screen.right - screen.left + 2 * in.left + 4, screen.bottom - screen.top + 2 * in.bottom + 4};
    return m;
}

}  // namespace ui_detail

namespace {

// Turns the parent-relative rect into screen coordinates and keeps its size. The caller holds
// Lock.
RECT ToScreen(const Window& w) {
    POINT o = WindowOriginOnScreen(w);
    return {o.x, o.y, o.x + (w.rect.right - w.rect.left), o.y + (w.rect.bottom - w.rect.top)};
}

// Moves the window within its parent's child list, where the front is the top of the z-order and
// topmost windows come before the others. The caller holds Lock.
void Reorder(Window& w, HWND after) {
    Window* p = Find(w.parent);
    if (!p) return;
    auto& ch = p->children;
    // The window is taken out first, so it can't appear twice and the places found below are those
    // of the list without it.
    ch.erase(std::remove(ch.begin(), ch.end(), w.hwnd), ch.end());
    // Finds the first sibling that is not topmost, which is the highest place an ordinary
    // top-level window may take.
    auto topmostEnd = [&] {
        auto it = ch.begin();
        while (it != ch.end()) {
            Window* s = Find(*it);
            if (!s || !(s->exStyle & WS_EX_TOPMOST)) break;
            ++it;
        }
        return it;
    };
    if (after == HWND_TOPMOST) {
        // Only top-level windows take the topmost bit; a child is just put in front of its
        // siblings.
        if (IsTopLevel(w)) w.exStyle |= WS_EX_TOPMOST;
        ch.insert(ch.begin(), w.hwnd);
    } else if (after == HWND_NOTOPMOST) {
        w.exStyle &= ~WS_EX_TOPMOST;
        ch.insert(topmostEnd(), w.hwnd);
    } else if (after == HWND_TOP) {
        // Topmost windows and children go to the very front. An ordinary top-level window stops
        // below the topmost ones: with T1 and T2 topmost, raising B in [T1, T2, A, B] gives [T1,
        // T2, B, A].
        ch.insert((w.exStyle & WS_EX_TOPMOST) || !IsTopLevel(w) ? ch.begin() : topmostEnd(), w.hwnd);
    } else if (after == HWND_BOTTOM) {
        ch.push_back(w.hwnd);
    } else {
        // The window goes directly behind the given sibling: moving C after A turns [A, B, C] into
        // [A, C, B]. A handle that is not in the list puts it last.
        auto it = std::find(ch.begin(), ch.end(), after);
        ch.insert(it == ch.end() ? ch.end() : it + 1, w.hwnd);
    }
}

// Takes the lock itself, which is a plain mutex, so it must be called without it. Only a visible,
// enabled window directly under the desktop and owned by the calling thread qualifies;
// message-only windows fail the parent test.
bool ShouldActivate(HWND hwnd, UINT flags) {
    if (flags & SWP_NOACTIVATE) return false;
    Guard g(Lock());
    Window* w = Find(hwnd);
    return w && IsTopLevel(*w) && w->parent == S().desktop && w->tid == CurrentTid() && (w->style & WS_VISIBLE) &&
           !(w->style & WS_DISABLED) && !(w->exStyle & WS_EX_NOACTIVATE) && !w->destroying;
}

// Holds the lists still open, so an HDWP can be checked by lookup before it is cast and used. Read
// and changed under Lock; the set is never freed, so it outlives static destruction.
std::set<void*>& DeferLists() {
    static auto* s = new std::set<void*>;
    return *s;
}

// The arguments of one SetWindowPos call, kept until EndDeferWindowPos makes it.
struct DeferEntry {
    HWND hwnd;
    HWND after;
    int x, y, cx, cy;
    UINT flags;
};
struct DeferList {
    std::vector<DeferEntry> entries;
};

}  // namespace

BOOL GetWindowRect(HWND window, RECT* rect) {
    Guard g(Lock());
    Window* w = Find(window);
    // Windows across processes: another process's rectangle is in the session's table.
    if (!w && rect) {
        // The handle is not one of this process's windows, so nothing guarded by the lock is
        // needed from here on.
        g.unlock();
        if (auto e = WindowTable::Lookup(window)) {
            *rect = e->rect;
            return TRUE;
        }
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!w || !rect) {
        // A bad handle is reported ahead of a null pointer when both are wrong.
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = ToScreen(*w);
    return TRUE;
}

// The client area in its own coordinates, so the corner is (0, 0) and right and bottom are its
// size: stored offsets {8, 31, 792, 592} give {0, 0, 784, 561}.
BOOL GetClientRect(HWND window, RECT* rect) {
    Guard g(Lock());
    Window* w = Find(window);
    if (!w || !rect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = {0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    return TRUE;
}

BOOL ClientToScreen(HWND window, POINT* point) {
    Guard g(Lock());
    Window* w = Find(window);
    if (!w || !point) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The origin already includes every parent up to the root, so one addition is enough at any
    // depth. ScreenToClient subtracts the same origin.
    POINT o = ClientOriginOnScreen(*w);
    point->x += o.x;
    point->y += o.y;
    return TRUE;
}

BOOL ScreenToClient(HWND window, POINT* point) {
    Guard g(Lock());
    Window* w = Find(window);
    if (!w || !point) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    POINT o = ClientOriginOnScreen(*w);
    point->x -= o.x;
    point->y -= o.y;
    return TRUE;
}

// A null handle on either side stands for the desktop, whose client origin is (0, 0), so the
// points are then in screen coordinates on that side.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    Guard g(Lock());
    Window* f = Find(from ? from : S().desktop);
    Window* t = Find(to ? to : S().desktop);
    if (!f || !t) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    POINT a = ClientOriginOnScreen(*f);
    POINT b = ClientOriginOnScreen(*t);
    // One offset serves all points: from a client origin of (108, 131) to one of (100, 100), each
    // point moves by (8, 31).
    int dx = a.x - b.x;
    int dy = a.y - b.y;
    // Null points skip the loop, but the offset is still returned.
    for (UINT i = 0; points && i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    // Zero is also the right answer when both origins coincide, so the last error is cleared to
    // let callers tell that from a failure.
    SetLastError(ERROR_SUCCESS);
    // The x offset goes in the low word and the y offset in the high word, each cut to 16 bits:
    // (-5, 10) gives 0x000AFFFB.
    return static_cast<int>(MAKELONG(static_cast<WORD>(static_cast<SHORT>(dx)), static_cast<WORD>(static_cast<SHORT>(dy))));
}

BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Goes from a wanted client rect to the window rect around it. For a sizable captioned window
    // without a menu, {0, 0, 800, 600} becomes {-8, -31, 808, 608}.
    RECT in = NonClientInsets(style, exStyle, menu != FALSE);
    rect->left -= in.left;
    rect->top -= in.top;
    rect->right += in.right;
    rect->bottom += in.bottom;
    return TRUE;
}

// Works out the request under the lock, offers it to the window, applies it, has the client area
// computed and then reports the result. Messages are sent with the lock released, because handlers
// may call back into these functions, and the window is looked up again after each one, since a
// handler may have destroyed it.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    WINDOWPOS pos{window, insertAfter, x, y, cx, cy, flags};
    bool wasVisible;
    {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w || window == S().desktop || window == S().messageRoot) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasVisible = (w->style & WS_VISIBLE) != 0;
        // Fields the caller asked to ignore are filled with the current values, so handlers see
        // real numbers.
        if (flags & SWP_NOMOVE) {
            pos.x = w->rect.left;
            pos.y = w->rect.top;
        }
        if (flags & SWP_NOSIZE) {
            pos.cx = w->rect.right - w->rect.left;
            pos.cy = w->rect.bottom - w->rect.top;
        }
        // Showing a visible window or hiding a hidden one is no change; dropping the bit keeps the
        // later steps from repainting or deactivating for nothing.
        if (wasVisible) pos.flags &= ~SWP_SHOWWINDOW;
        else pos.flags &= ~SWP_HIDEWINDOW;
        // An unchanged position or size is marked as such. A handler that wants another one must
        // clear the flag too, as the new numbers are read only without it.
        if (pos.x == w->rect.left && pos.y == w->rect.top) pos.flags |= SWP_NOMOVE;
        if (pos.cx == w->rect.right - w->rect.left && pos.cy == w->rect.bottom - w->rect.top) pos.flags |= SWP_NOSIZE;
    }
    if (pos.cx < 0) pos.cx = 0;
    if (pos.cy < 0) pos.cy = 0;
    if (!(pos.flags & SWP_NOSENDCHANGING))
        SendMessageW(window, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    // Clamped a second time, since the handler may have written a negative size into the record.
    if (pos.cx < 0) pos.cx = 0;
    if (pos.cy < 0) pos.cy = 0;

    RECT newRect{}, oldRect{}, oldClient{};
    bool sized = false;
    {
        Guard g(Lock());
        Window* w = FindOrFail(window);
        if (!w) return FALSE;
        oldRect = w->rect;
        // The old client area in the parent's coordinates, the form WM_NCCALCSIZE takes and the
        // comparison after it uses.
        oldClient = {w->rect.left + w->client.left, w->rect.top + w->client.top, w->rect.left + w->client.right,
                     w->rect.top + w->client.bottom};
        // Kept values come from the window as it is now, not from the record, because a handler
        // may have moved it in the meantime.
        int nx = (pos.flags & SWP_NOMOVE) ? w->rect.left : pos.x;
        int ny = (pos.flags & SWP_NOMOVE) ? w->rect.top : pos.y;
        int ncx = (pos.flags & SWP_NOSIZE) ? w->rect.right - w->rect.left : pos.cx;
        int ncy = (pos.flags & SWP_NOSIZE) ? w->rect.bottom - w->rect.top : pos.cy;
        newRect = {nx, ny, nx + ncx, ny + ncy};
        sized = ncx != oldRect.right - oldRect.left || ncy != oldRect.bottom - oldRect.top;
        // Stored before WM_NCCALCSIZE, so a handler that asks already gets the new rect. Until
        // then the client area grows by as much as the window: from 800 by 600 to 900 by 650 adds
        // 100 and 50.
        w->rect = newRect;
        // The client keeps its offsets until the frame is computed again.
        w->client = {w->client.left, w->client.top, w->client.left + (oldClient.right - oldClient.left) + (ncx - (oldRect.right - oldRect.left)),
                     w->client.top + (oldClient.bottom - oldClient.top) + (ncy - (oldRect.bottom - oldRect.top))};
        if (!(pos.flags & SWP_NOZORDER)) Reorder(*w, pos.hwndInsertAfter);
        if (pos.flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
        if (pos.flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
        NoteChange();
    }
    if (sized || (pos.flags & SWP_FRAMECHANGED)) {
        NCCALCSIZE_PARAMS p{};
        // The first rect goes in as the new window rect and comes back as the new client rect,
        // both in the parent's coordinates.
        p.rgrc[0] = newRect;
        p.rgrc[1] = oldRect;
        p.rgrc[2] = oldClient;
        p.lppos = &pos;
        SendMessageW(window, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
        Guard g(Lock());
        if (Window* w = Find(window)) {
            RECT c = p.rgrc[0];
            // Back to offsets from the window's corner: client {108, 131, 892, 692} in a window at
            // (100, 100) is stored as {8, 31, 792, 592}.
            w->client = {c.left - w->rect.left, c.top - w->rect.top, c.right - w->rect.left, c.bottom - w->rect.top};
            // A window smaller than its frame would get a negative client size; it gets an empty
            // one instead.
            if (w->client.right < w->client.left) w->client.right = w->client.left;
            if (w->client.bottom < w->client.top) w->client.bottom = w->client.top;
        }
    }
    {
        Guard g(Lock());
        Window* w = Find(window);
        // The window went away during WM_NCCALCSIZE, but the move had been made, so the call still
        // succeeds.
        if (!w) return TRUE;
        RECT nc{w->rect.left + w->client.left, w->rect.top + w->client.top, w->rect.left + w->client.right,
                w->rect.top + w->client.bottom};
        // Tells the WM_WINDOWPOSCHANGED handler whether the client area really moved or changed
        // size, which can differ from what the window rect did. The record then gets the final
        // geometry.
        if (nc.left == oldClient.left && nc.top == oldClient.top) pos.flags |= SWP_NOCLIENTMOVE;
        if (nc.right - nc.left == oldClient.right - oldClient.left && nc.bottom - nc.top == oldClient.bottom - oldClient.top)
            pos.flags |= SWP_NOCLIENTSIZE;
        pos.x = w->rect.left;
        pos.y = w->rect.top;
        pos.cx = w->rect.right - w->rect.left;
        pos.cy = w->rect.bottom - w->rect.top;
    }
    SendMessageW(window, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    // Shown or resized: all of it is to be painted again.
    if (!(pos.flags & SWP_NOREDRAW) && ((pos.flags & SWP_SHOWWINDOW) || sized || (pos.flags & SWP_FRAMECHANGED)))
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    // A window just hidden gives up activation and isn't considered for it. This runs with the
    // lock released, as ShouldActivate takes it.
    if (pos.flags & SWP_HIDEWINDOW) DeactivateGone(window);
    else if (ShouldActivate(window, flags)) Activate(window);
    return TRUE;
}

// With SWP_NOZORDER the null insertAfter is not used; without it, null would mean HWND_TOP.
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(window, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// The handle is the list's own address, valid from the moment it is in the set. The count only
// reserves room, so more entries may follow.
HDWP BeginDeferWindowPos(int count) {
    if (count < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* list = new DeferList;
    list->entries.reserve(static_cast<std::size_t>(count));
    Guard g(Lock());
    DeferLists().insert(list);
    return reinterpret_cast<HDWP>(list);
}

// Only records the move; nothing changes on screen until EndDeferWindowPos. After a failure the
// handle is no longer in the set, so a later call with it fails with ERROR_INVALID_HANDLE.
HDWP DeferWindowPos(HDWP info, HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    Guard g(Lock());
    auto it = DeferLists().find(info);
    if (it == DeferLists().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* list = static_cast<DeferList*>(*it);
    if (!Find(window)) {
        // As on Windows, a failed entry ends the whole list.
        DeferLists().erase(it);
        delete list;
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    list->entries.push_back({window, insertAfter, x, y, cx, cy, flags});
    return info;
}

BOOL EndDeferWindowPos(HDWP info) {
    DeferList* list;
    {
        Guard g(Lock());
        auto it = DeferLists().find(info);
        if (it == DeferLists().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        list = static_cast<DeferList*>(*it);
        // Taken out of the set under the lock before use, so a second call with the same handle
        // finds nothing and the list has one owner.
        DeferLists().erase(it);
    }
    std::unique_ptr<DeferList> owned(list);
    BOOL ok = TRUE;
    // Applied in the order added and without the lock, which SetWindowPos takes itself. A failed
    // entry makes the result FALSE but the rest are still applied.
    for (auto& e : list->entries)
        if (!SetWindowPos(e.hwnd, e.after, e.x, e.y, e.cx, e.cy, e.flags)) ok = FALSE;
    return ok;
}

// Turns the command into a state change and an activation choice, sets the style bits and target
// rect, and leaves the move and the showing to SetWindowPos. The result is whether the window was
// visible before, not whether the call worked.
BOOL ShowWindow(HWND window, int command) {
    bool wasVisible, minimized, maximized;
    {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w || window == S().desktop) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasVisible = (w->style & WS_VISIBLE) != 0;
        minimized = (w->style & WS_MINIMIZE) != 0;
        maximized = (w->style & WS_MAXIMIZE) != 0;
    }
    if (command == SW_HIDE) {
        if (!wasVisible) return FALSE;
        SendMessageW(window, WM_SHOWWINDOW, FALSE, 0);
        SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return TRUE;
    }
    enum { kKeep, kMinimize, kMaximize, kRestore } change = kKeep;
    bool activate = false;
    switch (command) {
    case SW_SHOWMINIMIZED: change = kMinimize; activate = true; break;
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
    case SW_FORCEMINIMIZE: change = kMinimize; break;
    case SW_SHOWMAXIMIZED: change = kMaximize; activate = true; break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT: change = (minimized || maximized) ? kRestore : kKeep; activate = true; break;
    case SW_SHOWNOACTIVATE: change = (minimized || maximized) ? kRestore : kKeep; break;
    // SW_SHOW leaves the state alone, so a minimized window stays minimized, while SW_SHOWNORMAL
    // and SW_RESTORE bring it back.
    case SW_SHOW: activate = true; break;
    case SW_SHOWNA: break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A window already in the wanted state keeps its rect and saved values; minimizing twice would
    // otherwise lose restoreToMaximized.
    if ((change == kMinimize && minimized) || (change == kMaximize && maximized)) change = kKeep;
    RECT target{};
    if (change != kKeep) {
        MINMAXINFO mmi{};
        // The size limits are needed only where the window may end up maximized, which includes
        // restoring a minimized one.
        if (change == kMaximize || (change == kRestore && minimized)) {
            Guard g(Lock());
            Window* w = Find(window);
            if (!w) return FALSE;
            mmi = DefaultMinMax(*w);
        }
        bool toMax = change == kMaximize;
        if (change == kRestore && minimized) {
            Guard g(Lock());
            Window* w = Find(window);
            toMax = w && w->restoreToMaximized;
        }
        // Sent without the lock so the window may change the size and position; it is looked up
        // again afterwards.
        if (toMax) SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        Guard g(Lock());
        Window* w = Find(window);
        if (!w) return FALSE;
        bool normalNow = !(w->style & (WS_MINIMIZE | WS_MAXIMIZE));
        // The normal rect is saved only on leaving the normal state; saving it later would put the
        // minimized or maximized rect in its place.
        if (normalNow) w->normal = w->rect;
        if (change == kMinimize) {
            // Remembers where to return: maximized, then minimized, then restored gives maximized
            // again.
            w->restoreToMaximized = (w->style & WS_MAXIMIZE) != 0;
            w->style = (w->style & ~WS_MAXIMIZE) | WS_MINIMIZE;
            // A stored position of (-1, -1) means none was set, and the window is then parked at
            // (-32000, -32000).
            POINT at = w->minPos.x == -1 && w->minPos.y == -1 ? POINT{-32000, -32000} : w->minPos;
            target = {at.x, at.y, at.x + 160, at.y + 28};
        } else if (toMax) {
            w->style = (w->style & ~WS_MINIMIZE) | WS_MAXIMIZE;
            POINT at = mmi.ptMaxPosition;
            // ptMaxSize is a width and height, so it is added to the corner: 1936 by 1056 at (-8,
            // -8) gives {-8, -8, 1928, 1048}.
            target = {at.x, at.y, at.x + mmi.ptMaxSize.x, at.y + mmi.ptMaxSize.y};
        } else {
            w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
            target = w->normal;
        }
    }
    if (!wasVisible) SendMessageW(window, WM_SHOWWINDOW, TRUE, 0);
    // A child keeps its place among its siblings (their z-order is the tab order).
    {
        Guard g(Lock());
        Window* w = Find(window);
        if (w && (w->style & WS_CHILD)) activate = false;
    }
    // Without activation the window also keeps its place in the z-order.
    UINT flags = SWP_SHOWWINDOW | (activate ? 0 : SWP_NOACTIVATE | SWP_NOZORDER);
    // With no state change the target is still all zeros, so both flags are needed to have it
    // ignored. Otherwise the style bits have changed, and the frame must be computed again even if
    // the size comes out the same.
    if (change == kKeep) flags |= SWP_NOMOVE | SWP_NOSIZE;
    else flags |= SWP_FRAMECHANGED;
    SetWindowPos(window, HWND_TOP, target.left, target.top, target.right - target.left, target.bottom - target.top,
                 flags);
    return wasVisible;
}

BOOL IsWindowVisible(HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    // Windows across processes: another process's window answers from the session's table.
    if (!w) {
        g.unlock();
        auto e = WindowTable::Lookup(window);
        return e && e->visible;
    }
    // A window is visible only if it and all its parents up to the desktop are; one under the
    // message root is not, whatever its own style says.
    while (w) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (w->hwnd == S().desktop) return TRUE;
        if (w->hwnd == S().messageRoot) return FALSE;
        w = Find(w->parent);
    }
    return FALSE;
}

BOOL IsZoomed(HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    return w && (w->style & WS_MAXIMIZE);
}

BOOL IsIconic(HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    return w && (w->style & WS_MINIMIZE);
}

BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT* placement) {
    if (!placement) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return FALSE;
    bool minimized = (w->style & WS_MINIMIZE) != 0;
    bool maximized = (w->style & WS_MAXIMIZE) != 0;
    placement->length = sizeof(WINDOWPLACEMENT);
    // The flag is reported only while minimized, when the remembered state decides what a restore
    // does.
    placement->flags = minimized && w->restoreToMaximized ? WPF_RESTORETOMAXIMIZED : 0;
    placement->showCmd = minimized ? SW_SHOWMINIMIZED : maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    placement->ptMinPosition = w->minPos;
    placement->ptMaxPosition = w->maxPos;
    // The saved rect is current only while minimized or maximized; in the normal state the live
    // rect is the right one.
    placement->rcNormalPosition = (minimized || maximized) ? w->normal : w->rect;
    return TRUE;
}

BOOL SetWindowPlacement(HWND window, const WINDOWPLACEMENT* placement) {
    if (!placement || placement->length != sizeof(WINDOWPLACEMENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool normalNow;
    {
        Guard g(Lock());
        Window* w = FindOrFail(window);
        if (!w) return FALSE;
        // Stored before ShowWindow runs below, so a restore goes to the new rect.
        w->normal = placement->rcNormalPosition;
        if (placement->flags & WPF_SETMINPOSITION) w->minPos = placement->ptMinPosition;
        w->maxPos = placement->ptMaxPosition;
        w->restoreToMaximized = (placement->flags & WPF_RESTORETOMAXIMIZED) != 0;
        normalNow = !(w->style & (WS_MINIMIZE | WS_MAXIMIZE));
    }
    const RECT& r = placement->rcNormalPosition;
    // A minimized or maximized window isn't moved now; its new normal rect waits for a restore. A
    // normal one is moved before it is shown, and if it is then maximized, ShowWindow saves this
    // same rect.
    if (normalNow)
        SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window, static_cast<int>(placement->showCmd));
    return TRUE;
}

}  // namespace win
