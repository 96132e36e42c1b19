/*
 * Creates, destroys, links, searches and changes windows, and gives the default answers to their
 * messages. Windows are records in one shared table under a global lock; their parent's child
 * list, topmost first, holds the z-order. Code that sends a message or calls a hook first copies
 * what it needs, lets go of the lock, and looks the handle up again before using the record,
 * because the called code may have destroyed the window. Where a call reaches across processes,
 * handles not found locally are answered from WindowTable. Creation registers a record before its
 * first message; destruction removes it after its last.
 */
#include "platform/ui/window/Window.h"
#include "platform/ui/window/SystemMetrics.h"

#include "platform/rt/WinError.h"
#include "platform/ui/window/Backend.h"
#include "platform/sync/SyncInternal.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/WindowClassTable.h"
#include "platform/ui/window/WindowIcon.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include <algorithm>
#include <cstring>

namespace win {

using namespace ui_detail;

namespace {

constexpr int kDefaultX = 26;
constexpr int kDefaultY = 26;

// True for an atom carried in the pointer's low word, which must not be read as text. Null also
// counts, so callers that treat null as "not given" test for it first.
bool IsIntName(LPCWSTR s) { return reinterpret_cast<ULONG_PTR>(s) < 0x10000; }

// Adds the window to its parent's list, front being the top of the z-order. A window that is not a
// child goes to the front, but below the leading topmost windows unless it is topmost too: B into
// [T1, T2, A] gives [T1, T2, B, A]. Needs the lock, and parent, style and exStyle already set.
void LinkIntoParent(Window& w) {
    Window* p = Find(w.parent);
    if (!p) return;
    auto& ch = p->children;
    if (w.style & WS_CHILD) {
        ch.push_back(w.hwnd);   // children go to the bottom: their z-order is their creation order
        return;
    }
    auto at = ch.begin();
    if (!(w.exStyle & WS_EX_TOPMOST)) {
        while (at != ch.end()) {
            Window* s = Find(*at);
            if (!s || !(s->exStyle & WS_EX_TOPMOST)) break;
            ++at;
        }
    }
    ch.insert(at, w.hwnd);
}

// Finds the list through w.parent, so it must run before that field changes. The other siblings
// keep their order.
void UnlinkFromParent(Window& w) {
    auto it = S().windows.find(ValueOf(w.parent));
    if (it == S().windows.end()) return;
    auto& ch = it->second->children;
    ch.erase(std::remove(ch.begin(), ch.end(), w.hwnd), ch.end());
}

// Under the lock: the window is gone; nothing reaches it any more.
void Finish(HWND hwnd) {
    auto it = S().windows.find(ValueOf(hwnd));
    if (it == S().windows.end()) return;
    // This copy of the shared pointer keeps the record alive after the erase below, while w still
    // refers to it.
    auto keep = it->second;
    Window& w = *keep;
    // Takes back the count that CreateWindowExW added to the class, once at most.
    if (!w.dead) {
        w.dead = true;
        if (w.cls) --w.cls->windows;
    }
    ForgetWindowMessages(hwnd);
    UnlinkFromParent(w);
    // Windows it owned stay, without an owner, so that no stale handle is left in them.
    for (auto& [v, o] : S().windows)
        if (o->owner == hwnd) o->owner = nullptr;
    S().windows.erase(it);
    NoteChange();
}

// Tells a child's ancestors of its creation or destruction. wParam holds the event in the low word
// and the child's id, cut to 16 bits, in the high word: WM_CREATE for id 5 is 0x00050001. Both
// parameters keep naming the first window all the way up.
void SendParentNotify(HWND hwnd, UINT event) {
    HWND parent = nullptr;
    LPARAM lp = 0;
    WPARAM wp = 0;
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        if (!w || !(w->style & WS_CHILD) || (w->exStyle & WS_EX_NOPARENTNOTIFY)) return;
        parent = w->parent;
        wp = MAKELONG(static_cast<WORD>(event), static_cast<WORD>(w->id));
        lp = reinterpret_cast<LPARAM>(hwnd);
    }
    // Up the chain while the windows are children that want to hear of it.
    while (parent) {
        SendMessageW(parent, WM_PARENTNOTIFY, wp, lp);
        Guard g(Lock());
        Window* p = Find(parent);
        // This parent has been told already; the test decides whether its own parent is told too.
        // A top-level window is therefore the last to hear.
        if (!p || !(p->style & WS_CHILD) || (p->exStyle & WS_EX_NOPARENTNOTIFY)) break;
        parent = p->parent;
    }
}

// Appends the window and then each child's whole subtree, so a parent comes before its
// descendants. A with children B and C, and D in B, gives A, B, D, C; read backwards, children
// come first. Call it under the lock.
void Preorder(HWND hwnd, std::vector<HWND>& out) {
    Window* w = Find(hwnd);
    if (!w) return;
    out.push_back(hwnd);
    for (HWND c : w->children) Preorder(c, out);
}

// Packs x into the low word and y into the high word as signed 16-bit values: (-5, 10) becomes
// 0x000AFFFB. Larger numbers lose their upper bits, so 70000 arrives as 4464.
LPARAM PointParam(int x, int y) {
    return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(static_cast<SHORT>(x)), static_cast<WORD>(static_cast<SHORT>(y))));
}

}  // namespace

namespace ui_detail {
MINMAXINFO DefaultMinMax(const Window& w);
}

// Registers the record under the lock, then runs the CBT hook and the creation messages without
// it: WM_GETMINMAXINFO where size limits apply, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE,
// WM_MOVE and the parent's notification, and shows the window last. The hook, WM_NCCREATE and
// WM_CREATE can refuse, and a handler can destroy the window on the way, so the handle is looked
// up again between the steps. Refusal and destruction both end in a null result.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    CurrentQueue();
    // A top-level window needs the chosen screen (the X server when there is one).
    if (parent != HWND_MESSAGE && !(style & WS_CHILD) && !ScreenReady()) return nullptr;
    HWND hwnd = nullptr;
    {
        Guard g(Lock());
        auto cls = FindClass(className, instance, false);
        if (!cls) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        HWND parentH = S().desktop;
        HWND ownerH = nullptr;
        // Tested before WS_CHILD and before any Find, because HWND_MESSAGE is a marker and not a
        // window.
        if (parent == HWND_MESSAGE) {
            parentH = S().messageRoot;
        } else if (style & WS_CHILD) {
            if (!parent) {
                SetLastError(ERROR_TLW_WITH_WSCHILD);
                return nullptr;
            }
            if (!Find(parent)) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            parentH = parent;
        } else if (parent) {
            // The owner of a top-level window is always a top-level window.
            Window* o = Find(parent);
            while (o && !IsTopLevel(*o)) o = Find(o->parent);
            if (!o) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            ownerH = o->hwnd;
        }
        auto w = std::make_shared<Window>();
        w->value = NewHandleValue();
        w->hwnd = hwnd = HandleOf(w->value);
        w->cls = cls;
        ++cls->windows;
        w->tid = CurrentTid();
        w->pid = sync_detail::CurrentProcessId();
        w->parent = parentH;
        w->owner = ownerH;
        // These bits wait for the ShowWindow calls at the end; until then the window counts as
        // hidden and normal. The CREATESTRUCTW still carries the style as the caller gave it.
        w->style = style & ~(WS_VISIBLE | WS_MAXIMIZE | WS_MINIMIZE);
        w->exStyle = exStyle;
        w->proc = cls->wc.lpfnWndProc;
        w->instance = instance;
        w->id = reinterpret_cast<LONG_PTR>(menu);
        w->extra.assign(static_cast<std::size_t>(cls->wc.cbWndExtra), 0);
        // Has to be in the table before the first message, since the handlers find the window by
        // its handle.
        S().windows[w->value] = w;
        LinkIntoParent(*w);
    }

    // Filled by position, in the struct's order of height, width, y, x.
    CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                     className, exStyle};
    CBT_CREATEWNDW cbt{&cs, HWND_TOP};
    // The hook gets a pointer to cs, and place and size are read from cs below, so it can move or
    // resize the window. On refusal the record is dropped without WM_NCDESTROY, as the procedure
    // has not had a creation message yet.
    if (CallCbtHooks(HCBT_CREATEWND, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cbt))) {
        Guard g(Lock());
        Finish(hwnd);
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }

    // Default places: overlapped windows step in from the corner; everything else gets 0.
    bool overlapped = !(style & (WS_CHILD | WS_POPUP));
    // CW_USEDEFAULT in x replaces y as well, whatever the caller passed there; cx does the same
    // for cy below.
    if (cs.x == CW_USEDEFAULT) {
        cs.x = overlapped ? kDefaultX : 0;
        cs.y = overlapped ? kDefaultY : 0;
    }
    if (cs.cx == CW_USEDEFAULT) {
        // Three quarters of 1920 by 1080, which is 1440 by 810.
        cs.cx = overlapped ? 1920 * 3 / 4 : 0;
        cs.cy = overlapped ? 1080 * 3 / 4 : 0;
    }
    if ((style & WS_THICKFRAME) || overlapped) {
        MINMAXINFO mmi;
        {
            Guard g(Lock());
            Window* w = Find(hwnd);
            if (!w) return nullptr;
            mmi = DefaultMinMax(*w);
        }
        SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        // std::clamp needs an upper bound no lower than the lower one, and a handler may return
        // them crossed; std::max then makes the range a single value. A minimum of 136 with a
        // maximum of 100 gives 136.
        cs.cx = std::clamp<int>(cs.cx, mmi.ptMinTrackSize.x, std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x));
        cs.cy = std::clamp<int>(cs.cy, mmi.ptMinTrackSize.y, std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y));
    }
    if (cs.cx < 0) cs.cx = 0;
    if (cs.cy < 0) cs.cy = 0;
    RECT r{cs.x, cs.y, cs.x + cs.cx, cs.y + cs.cy};
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        if (!w) return nullptr;
        w->rect = r;
        w->client = {0, 0, cs.cx, cs.cy};
        w->normal = r;
    }

    // Zero refuses the window. It gets WM_NCDESTROY but no WM_DESTROY, since it never reached
    // WM_CREATE.
    if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        SendMessageW(hwnd, WM_NCDESTROY, 0, 0);
        Guard g(Lock());
        Finish(hwnd);
        return nullptr;
    }
    RECT c = r;
    SendMessageW(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&c));
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        if (!w) return nullptr;
        // The handler answers in the coordinates of the window's rectangle, and client is stored
        // relative to the window's corner. With r = (26, 26, 1466, 836) and c = (34, 57, 1458,
        // 828) it becomes (8, 31, 1432, 802).
        w->client = {c.left - r.left, c.top - r.top, c.right - r.left, c.bottom - r.top};
        // A frame larger than the window leaves an empty client area, not an inverted one.
        if (w->client.right < w->client.left) w->client.right = w->client.left;
        if (w->client.bottom < w->client.top) w->client.bottom = w->client.top;
    }
    // At this stage refusal goes through DestroyWindow, so the procedure can free in WM_DESTROY
    // what it has set up.
    if (SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    RECT client{};
    POINT origin{};
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        if (!w) return nullptr;
        client = w->client;
        origin = {w->rect.left + client.left, w->rect.top + client.top};
        NoteChange();
    }
    SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED,
                 PointParam(client.right - client.left, client.bottom - client.top));
    SendMessageW(hwnd, WM_MOVE, 0, PointParam(origin.x, origin.y));
    SendParentNotify(hwnd, WM_CREATE);
    if (!IsWindow(hwnd)) return nullptr;
    // Applies the bits held back above. Maximize wins over minimize, and a plain visible window is
    // just shown.
    if (style & WS_MAXIMIZE) ShowWindow(hwnd, (style & WS_VISIBLE) ? SW_SHOWMAXIMIZED : SW_MAXIMIZE);
    else if (style & WS_MINIMIZE) ShowWindow(hwnd, (style & WS_VISIBLE) ? SW_SHOWMINIMIZED : SW_MINIMIZE);
    else if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
    return IsWindow(hwnd) ? hwnd : nullptr;
}

// Only the creating thread may destroy a window. The steps are: ask the CBT hook, mark the window,
// tell the parents, hide it, destroy the windows it owns, then send WM_DESTROY down the tree and
// WM_NCDESTROY back up. The mark makes a second call from within a handler return TRUE without
// starting over.
BOOL DestroyWindow(HWND window) {
    {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w || window == S().desktop || window == S().messageRoot) {
            SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->tid != CurrentTid()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (w->destroying) return TRUE;
    }
    // Asked before the window is marked, so a refusal leaves it as it was. A thread that is ending
    // does not ask.
    if (!ThreadEnding() && CallCbtHooks(HCBT_DESTROYWND, reinterpret_cast<WPARAM>(window), 0)) return FALSE;
    {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w || w->destroying) return TRUE;
        w->destroying = true;
    }
    SendParentNotify(window, WM_DESTROY);
    if (IsWindowVisible(window) || (GetWindowLongPtrW(window, GWL_STYLE) & WS_VISIBLE))
        SetWindowPos(window, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Owned windows go first.
    for (;;) {
        HWND owned = nullptr;
        {
            Guard g(Lock());
            for (auto& [v, o] : S().windows) {
                if (o->dead || o->owner != window || o->destroying) continue;
                if (o->tid != CurrentTid()) {
                    // Another thread's window cannot be destroyed from here, so it just loses its
                    // owner.
                    o->owner = nullptr;
                    continue;
                }
                owned = o->hwnd;
                break;
            }
        }
        if (!owned) break;
        if (!DestroyWindow(owned)) {
            Guard g(Lock());
            // A refused window is let go; still owned, it would be found again in every round.
            if (Window* o = Find(owned)) o->owner = nullptr;
        }
    }
    DeactivateGone(window);
    std::vector<HWND> tree;
    {
        Guard g(Lock());
        // Handles, not records: handlers may destroy windows of the list, hence the IsWindow tests
        // below. Marking the whole tree keeps a handler from starting a separate destruction of a
        // child.
        Preorder(window, tree);
        for (HWND h : tree)
            if (Window* w = Find(h)) w->destroying = true;
    }
    // WM_DESTROY parent first, WM_NCDESTROY children first.
    for (HWND h : tree)
        if (IsWindow(h)) SendMessageW(h, WM_DESTROY, 0, 0);
    // For A with children B and C, and D in B, WM_DESTROY goes A, B, D, C and WM_NCDESTROY C, D,
    // B, A. Each record stays readable until its own WM_NCDESTROY returns.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        if (!IsWindow(*it)) continue;
        SendMessageW(*it, WM_NCDESTROY, 0, 0);
        Guard g(Lock());
        Finish(*it);
    }
    return TRUE;
}

BOOL IsWindow(HWND window) {
    {
        Guard g(Lock());
        if (Find(window)) return TRUE;
    }
    return WindowTable::Lookup(window) ? TRUE : FALSE;   // windows across processes
}

HWND GetDesktopWindow() {
    Guard g(Lock());
    return S().desktop;
}

HWND GetParent(HWND window) {
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return nullptr;
    // An overlapped window answers null even when it has an owner.
    if (w->style & WS_CHILD) return w->parent;
    if (w->style & WS_POPUP) return w->owner;
    return nullptr;
}

// Returns the former parent. Null means the desktop and HWND_MESSAGE the message root. Only the
// link changes: the style stays as it is and no message is sent, so a caller turning a top-level
// window into a child sets WS_CHILD itself.
HWND SetParent(HWND child, HWND newParent) {
    Guard g(Lock());
    Window* w = Find(child);
    if (!w || child == S().desktop) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND target = newParent ? newParent : S().desktop;
    if (newParent == HWND_MESSAGE) target = S().messageRoot;
    if (!Find(target)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A window cannot become its own descendant.
    for (Window* p = Find(target); p; p = Find(p->parent)) {
        // The climb begins at the target itself, so making a window its own parent fails here too.
        if (p->hwnd == child) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (p->hwnd == S().desktop || p->hwnd == S().messageRoot) break;
    }
    HWND old = w->parent;
    UnlinkFromParent(*w);
    w->parent = target;
    LinkIntoParent(*w);
    NoteChange();
    return old;
}

HWND GetAncestor(HWND window, UINT flags) {
    Guard g(Lock());
    Window* w = Find(window);
    if (!w || window == S().desktop) {
        if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (flags == GA_PARENT) return w->parent;
    if (flags != GA_ROOT && flags != GA_ROOTOWNER) return nullptr;
    while (!IsTopLevel(*w)) {
        Window* p = Find(w->parent);
        if (!p) break;
        w = p;
    }
    // Only WS_POPUP windows lead on to their owner; an owned overlapped window is its own root
    // owner.
    if (flags == GA_ROOTOWNER) {
        while ((w->style & WS_POPUP) && w->owner) {
            Window* o = Find(w->owner);
            if (!o) break;
            w = o;
        }
    }
    return w->hwnd;
}

// Sibling and first-child questions about top-level windows go to the session-wide order, which
// includes other processes; those about child windows, owners and popups use this process's
// records. For sibling questions, a handle unknown here is taken for a top-level window of another
// process if the table has it.
HWND GetWindow(HWND window, UINT command) {
    // Windows across processes: the session's top-level windows are one z-order.
    if (command <= GW_HWNDPREV || command == GW_CHILD) {
        bool session, known;
        {
            Guard g(Lock());
            Window* w = Find(window);
            known = w != nullptr;
            if (w && command == GW_CHILD) session = window == S().desktop;
            else if (w) session = w->parent == S().desktop;
            else session = command != GW_CHILD;
        }
        if (session && (known || WindowTable::Lookup(window))) {
            auto order = WindowTable::SessionOrder();
            if (command == GW_CHILD || command == GW_HWNDFIRST) return order.empty() ? nullptr : order.front();
            if (command == GW_HWNDLAST) return order.empty() ? nullptr : order.back();
            auto it = std::find(order.begin(), order.end(), window);
            if (it == order.end()) return nullptr;
            if (command == GW_HWNDNEXT) return ++it == order.end() ? nullptr : *it;
            return it == order.begin() ? nullptr : *--it;
        }
    }
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return nullptr;
    // The pointer leads into the parent's record, so it may be used only while the lock is held.
    auto siblings = [&]() -> const std::vector<HWND>* {
        Window* p = Find(w->parent);
        return p ? &p->children : nullptr;
    };
    switch (command) {
    case GW_HWNDFIRST:
    case GW_HWNDLAST: {
        auto* s = siblings();
        if (!s || s->empty()) return window == S().desktop ? window : nullptr;
        return command == GW_HWNDFIRST ? s->front() : s->back();
    }
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
        auto* s = siblings();
        if (!s) return nullptr;
        auto it = std::find(s->begin(), s->end(), window);
        if (it == s->end()) return nullptr;
        if (command == GW_HWNDNEXT) return ++it == s->end() ? nullptr : *it;
        return it == s->begin() ? nullptr : *--it;
    }
    case GW_OWNER:
        return w->owner;
    case GW_CHILD:
        return w->children.empty() ? nullptr : w->children.front();
    case GW_ENABLEDPOPUP: {
        Window* d = Find(S().desktop);
        // Searches from the top of the z-order for a visible, enabled window owned directly by
        // this one.
        for (HWND h : d->children) {
            Window* o = Find(h);
            if (o && o->owner == window && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED)) return h;
        }
        return nullptr;
    }
    default:
        SetLastError(ERROR_INVALID_GW_COMMAND);
        return nullptr;
    }
}

HWND GetTopWindow(HWND window) {
    {
        Guard g(Lock());
        if (!window) window = S().desktop;
    }
    return GetWindow(window, GW_CHILD);
}

BOOL IsChild(HWND parent, HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    // Climbs while WS_CHILD is set, so direct and deeper children count; owners do not, and a
    // window is not its own child.
    while (w && (w->style & WS_CHILD)) {
        if (w->parent == parent) return TRUE;
        w = Find(w->parent);
    }
    return FALSE;
}

namespace {

// Calls the callback outside the lock for each window of the list that still exists.
BOOL Enumerate(const std::vector<HWND>& list, WNDENUMPROC proc, LPARAM lParam, bool& stopped) {
    stopped = false;
    for (HWND h : list) {
        if (!IsWindow(h)) continue;
        if (!proc(h, lParam)) {
            stopped = true;
            return FALSE;
        }
    }
    return TRUE;
}

std::vector<HWND> TopLevelList(DWORD tid) {
    std::vector<HWND> list;
    Window* d = Find(S().desktop);
    for (HWND h : d->children) {
        Window* w = Find(h);
        if (w && (!tid || w->tid == tid)) list.push_back(h);
    }
    return list;
}

}  // namespace

// Walks a snapshot, so windows made or restacked by the callback do not disturb the walk.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // On a screen, other X clients' windows are there too, as foreign windows.
    if (ScreenChosen() && ScreenReady())
        if (auto b = ScreenBackend()) b->RefreshForeign();
    // Windows across processes: every process's top-level windows in the session's z-order.
    std::vector<HWND> list = WindowTable::SessionOrder();
    for (HWND h : list)
        if (!proc(h, lParam)) return FALSE;
    return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
    if (!parent) return EnumWindows(proc, lParam);
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<HWND> list;
    {
        Guard g(Lock());
        Window* p = FindOrFail(parent);
        if (!p) return FALSE;
        // Starts from the children, so the parent itself is left out but deeper descendants are
        // included.
        for (HWND c : p->children) Preorder(c, list);
    }
    bool stopped;
    // A callback that stops the walk does not make the call fail, unlike in EnumWindows and
    // EnumThreadWindows.
    Enumerate(list, proc, lParam, stopped);
    return TRUE;
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam) {
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<HWND> list;
    {
        Guard g(Lock());
        list = TopLevelList(threadId);
    }
    // No window and a stopped walk both answer FALSE.
    if (list.empty()) return FALSE;
    bool stopped;
    return Enumerate(list, proc, lParam, stopped);
}

// Returns the first match after childAfter, or from the top when that is null; a null class or
// title matches anything, and text is compared with case folded. The session's table serves
// searches without a parent, except by class atom, which looks through this process's records.
HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
    // Windows across processes: top-level windows are searched in the session's table.
    if (!parent && (!className || !IsIntName(className))) {
        std::vector<HWND> order = WindowTable::SessionOrder();
        auto it = order.begin();
        if (childAfter) {
            it = std::find(order.begin(), order.end(), childAfter);
            if (it == order.end()) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            ++it;
        }
        std::u16string classKey = className ? FoldCase(className) : u"";
        std::u16string nameKey = windowName ? FoldCase(windowName) : u"";
        auto others = WindowTable::Others();
        for (; it != order.end(); ++it) {
            std::u16string cls, text;
            {
                Guard g(Lock());
                // Our own windows answer from their live record, others from the entries fetched
                // before the loop; a window in neither has gone since and is skipped.
                if (Window* w = Find(*it)) {
                    cls = w->cls->key;
                    text = FoldCase(w->text);
                } else {
                    auto o = std::find_if(others.begin(), others.end(),
                                          [&](const TableEntry& e) { return e.hwnd == ValueOf(*it); });
                    if (o == others.end()) continue;
                    cls = FoldCase(o->className);
                    text = FoldCase(o->title);
                }
            }
            if (className && cls != classKey) continue;
            if (windowName && text != nameKey) continue;
            return *it;
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    Guard g(Lock());
    HWND root = parent == HWND_MESSAGE ? S().messageRoot : (parent ? parent : S().desktop);
    Window* p = FindOrFail(root);
    if (!p) return nullptr;
    auto it = p->children.begin();
    if (childAfter) {
        it = std::find(p->children.begin(), p->children.end(), childAfter);
        if (it == p->children.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        ++it;
    }
    std::u16string classKey = className && !IsIntName(className) ? FoldCase(className) : u"";
    std::u16string nameKey = windowName ? FoldCase(windowName) : u"";
    for (; it != p->children.end(); ++it) {
        Window* w = Find(*it);
        if (!w) continue;
        if (className) {
            // An atom is compared by number, a name by its folded key.
            if (IsIntName(className) ? w->cls->atom != static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(className))
                                     : w->cls->key != classKey)
                continue;
        }
        if (windowName && FoldCase(w->text) != nameKey) continue;
        return *it;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    return FindWindowExW(nullptr, nullptr, className, windowName);
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    Guard g(Lock());
    Window* w = Find(window);
    // Windows across processes: another process's window answers from the session's table.
    if (!w) {
        // The lock is not held while the table is asked.
        g.unlock();
        auto e = WindowTable::Lookup(window);
        if (!e) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (processId) *processId = e->pid;
        return e->tid;
    }
    if (processId) *processId = w->pid ? w->pid : sync_detail::CurrentProcessId();
    return w->tid;
}

// Window longs.

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return 0;
    if (index >= 0) {
        // The whole value must fit: with 30 extra bytes and 8-byte values, offset 22 is the last
        // one accepted. Zero is also a valid stored value, so callers tell failure by the last
        // error.
        if (static_cast<std::size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG_PTR v;
        // Copied bytewise because an offset need not be aligned.
        std::memcpy(&v, w->extra.data() + index, sizeof v);
        return v;
    }
    switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    // Goes through LONG, so a style of WS_POPUP alone comes back sign-extended as
    // 0xFFFFFFFF80000000.
    case GWL_STYLE: return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
    case GWLP_USERDATA: return w->userData;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    if (index == GWL_STYLE || index == GWL_EXSTYLE) {
        STYLESTRUCT ss{};
        {
            Guard g(Lock());
            Window* w = FindOrFail(window);
            if (!w) return 0;
            ss.styleOld = index == GWL_STYLE ? w->style : w->exStyle;
            ss.styleNew = static_cast<DWORD>(value);
        }
        // The handler gets ss by pointer and may change styleNew, which is what is stored. The
        // window is looked up again because the handler may also have destroyed it.
        SendMessageW(window, WM_STYLECHANGING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
        {
            Guard g(Lock());
            Window* w = FindOrFail(window);
            if (!w) return 0;
            (index == GWL_STYLE ? w->style : w->exStyle) = ss.styleNew;
            NoteChange();
        }
        SendMessageW(window, WM_STYLECHANGED, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
        return static_cast<LONG_PTR>(static_cast<LONG>(ss.styleOld));
    }
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return 0;
    LONG_PTR old = 0;
    if (index >= 0) {
        if (static_cast<std::size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        std::memcpy(&old, w->extra.data() + index, sizeof old);
        std::memcpy(w->extra.data() + index, &value, sizeof value);
        return old;
    }
    switch (index) {
    case GWLP_WNDPROC:
        if (!value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        old = reinterpret_cast<LONG_PTR>(w->proc);
        // The old procedure is returned so the new one can pass messages on with CallWindowProcW.
        w->proc = reinterpret_cast<WNDPROC>(value);
        return old;
    case GWLP_HINSTANCE:
        old = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        return old;
    case GWLP_HWNDPARENT: {
        if (w->style & WS_CHILD) return reinterpret_cast<LONG_PTR>(w->parent);   // only owners change here
        old = reinterpret_cast<LONG_PTR>(w->owner);
        Window* o = Find(reinterpret_cast<HWND>(value));
        while (o && !IsTopLevel(*o)) o = Find(o->parent);
        // An unknown handle or the window itself clears the owner; a child given as owner stands
        // for its top-level window.
        w->owner = o && o != w ? o->hwnd : nullptr;
        return old;
    }
    case GWLP_ID: old = w->id; w->id = value; return old;
    case GWLP_USERDATA: old = w->userData; w->userData = value; return old;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
}

LONG GetWindowLongW(HWND window, int index) {
    if (index < 0) return static_cast<LONG>(GetWindowLongPtrW(window, index));
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return 0;
    if (static_cast<std::size_t>(index) + sizeof(LONG) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
    if (index < 0) return static_cast<LONG>(SetWindowLongPtrW(window, index, value));
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return 0;
    if (static_cast<std::size_t>(index) + sizeof(LONG) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG old;
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
}

// Text, enabled state, properties, help ids.

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR text, int maxCount) {
    bool local;
    {
        Guard g(Lock());
        local = Find(window) != nullptr;
    }
    // Windows across processes: another process's title is read from the table, as it was stored.
    if (!local)
        if (auto e = WindowTable::Lookup(window)) {
            if (!text || maxCount <= 0) return 0;
            // One place is kept for the terminator: a title of 6 units with maxCount 5 gives 4
            // units and returns 4.
            int count = std::min(static_cast<int>(e->title.size()), maxCount - 1);
            std::copy(e->title.begin(), e->title.begin() + count, text);
            text[count] = 0;
            return count;
        }
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        if (text && maxCount > 0) text[0] = 0;
        return 0;
    }
    if (!text || maxCount <= 0) return 0;
    // Leaves an empty string if the handler writes nothing.
    text[0] = 0;
    return static_cast<int>(
        SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND window) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

BOOL EnableWindow(HWND window, BOOL enable) {
    bool wasDisabled;
    {
        Guard g(Lock());
        Window* w = FindOrFail(window);
        if (!w) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        // Already in the wanted state, so no WM_ENABLE is sent. The result is the former disabled
        // state, not success.
        if (wasDisabled == !enable) return wasDisabled;
        if (enable) w->style &= ~WS_DISABLED;
        else w->style |= WS_DISABLED;
    }
    SendMessageW(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    return w && !(w->style & WS_DISABLED);
}

namespace {
std::u16string PropKey(LPCWSTR name) {
    // An atom becomes # followed by one unit holding its value, so both kinds of name share one
    // list.
    if (IsIntName(name)) return u"#" + FoldCase(std::u16string(1, static_cast<char16_t>(reinterpret_cast<ULONG_PTR>(name))));
    return FoldCase(name);
}
}  // namespace

namespace {
using Props = std::vector<std::pair<std::u16string, HANDLE>>;
Props::iterator FindProp(Window& w, LPCWSTR name) {
    std::u16string key = PropKey(name);
    return std::find_if(w.props.begin(), w.props.end(), [&](const auto& p) { return p.first == key; });
}
}  // namespace

BOOL SetPropW(HWND window, LPCWSTR name, HANDLE data) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return FALSE;
    auto it = FindProp(*w, name);
    if (it != w->props.end()) it->second = data;
    else w->props.emplace_back(PropKey(name), data);
    return TRUE;
}

namespace {
// Reads the property; `remove` takes it off the window too.
HANDLE TakeProp(HWND window, LPCWSTR name, bool remove) {
    if (!name) return nullptr;
    Guard g(Lock());
    Window* w = Find(window);
    if (!w) return nullptr;
    auto it = FindProp(*w, name);
    if (it == w->props.end()) return nullptr;
    // Read before the erase, which ends the iterator. The handle is given back and not closed.
    HANDLE data = it->second;
    if (remove) w->props.erase(it);
    return data;
}
}  // namespace

HANDLE GetPropW(HWND window, LPCWSTR name) { return TakeProp(window, name, false); }

HANDLE RemovePropW(HWND window, LPCWSTR name) { return TakeProp(window, name, true); }

BOOL SetWindowContextHelpId(HWND window, DWORD id) {
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return FALSE;
    w->helpId = id;
    return TRUE;
}

DWORD GetWindowContextHelpId(HWND window) {
    Guard g(Lock());
    Window* w = Find(window);
    return w ? w->helpId : 0;
}

// Window procedures.

LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!proc) return 0;
    return proc(window, message, wParam, lParam);
}

// Painting and input get the message first and end the call when they handle it. The cases below
// take the lock only around the record and release it before sending further messages, since those
// may come back to this function.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (LRESULT r = 0; DefWindowPaint(window, message, wParam, lParam, &r)) return r;
    if (LRESULT r = 0; DefWindowInput(window, message, wParam, lParam, &r)) return r;
    switch (message) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        Guard g(Lock());
        Window* w = Find(window);
        if (w && cs && cs->lpszName && !IsIntName(cs->lpszName)) {
            w->text = cs->lpszName;
            NoteChange();
        }
        return TRUE;
    }
    case WM_NCCALCSIZE: {
        RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        if (!r) return 0;
        Guard g(Lock());
        Window* w = Find(window);
        if (!w) return 0;
        RECT in = NonClientInsets(w->style, w->exStyle, false);
        r->left += in.left;
        r->top += in.top;
        r->right -= in.right;
        r->bottom -= in.bottom;
        // The window's scroll bars lie inside its frame.
        if (w->style & WS_VSCROLL) r->right -= GetSystemMetrics(SM_CXVSCROLL);
        if (w->style & WS_HSCROLL) r->bottom -= GetSystemMetrics(SM_CYHSCROLL);
        if (r->right < r->left) r->right = r->left;
        if (r->bottom < r->top) r->bottom = r->top;
        return 0;
    }
    case WM_SETTEXT: {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w) return FALSE;
        w->text = ToString(reinterpret_cast<LPCWSTR>(lParam));
        NoteChange();
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        if (!out || wParam == 0) return 0;
        Guard g(Lock());
        Window* w = Find(window);
        if (!w) return 0;
        // wParam counts the terminator; zero was turned away above, where the subtraction would
        // wrap around.
        std::size_t n = std::min<std::size_t>(w->text.size(), wParam - 1);
        std::copy(w->text.begin(), w->text.begin() + static_cast<std::ptrdiff_t>(n), out);
        out[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        Guard g(Lock());
        Window* w = Find(window);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SETICON: {
        HICON previous = nullptr;
        {
            Guard g(Lock());
            Window* w = Find(window);
            if (!w || (wParam != ICON_SMALL && wParam != ICON_BIG)) return 0;
            HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
            previous = slot;
            slot = reinterpret_cast<HICON>(lParam);
            NoteChange();   // an X server's window manager is told
        }
        RedrawWindow(window, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
        // The former icon goes back to the sender, as nothing here destroys it.
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w) return 0;
        switch (wParam) {
        case ICON_BIG: return reinterpret_cast<LRESULT>(w->bigIcon);
        case ICON_SMALL: return reinterpret_cast<LRESULT>(w->smallIcon);
        case ICON_SMALL2: return reinterpret_cast<LRESULT>(w->smallIcon ? w->smallIcon : w->bigIcon);
        default: return 0;
        }
    }
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_SYSCOMMAND:
        // Drops the system's low four bits: 0xF063 is handled as 0xF060, SC_CLOSE.
        switch (wParam & 0xFFF0) {
        // Sent as WM_CLOSE so that the window's procedure can ask or refuse.
        case SC_CLOSE: SendMessageW(window, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(window, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(window, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(window, SW_RESTORE); break;
        default: break;
        }
        return 0;
    case WM_WINDOWPOSCHANGING: {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        if (!pos || (pos->flags & SWP_NOSIZE)) return 0;
        MINMAXINFO mmi;
        {
            Guard g(Lock());
            Window* w = Find(window);
            // Popups and children without a thick frame have no size limits, nor do minimized or
            // maximized windows.
            if (!w || (!(w->style & WS_THICKFRAME) && (w->style & (WS_POPUP | WS_CHILD)))) return 0;
            if (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) return 0;
            mmi = DefaultMinMax(*w);
        }
        SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        pos->cx = std::clamp<int>(pos->cx, mmi.ptMinTrackSize.x, std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x));
        pos->cy = std::clamp<int>(pos->cy, mmi.ptMinTrackSize.y, std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y));
        return 0;
    }
    case WM_WINDOWPOSCHANGED: {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        if (!pos) return 0;
        RECT client{};
        POINT origin{};
        WPARAM kind = SIZE_RESTORED;
        {
            Guard g(Lock());
            Window* w = Find(window);
            if (!w) return 0;
            client = w->client;
            origin = {w->rect.left + client.left, w->rect.top + client.top};
            if (w->style & WS_MINIMIZE) kind = SIZE_MINIMIZED;
            else if (w->style & WS_MAXIMIZE) kind = SIZE_MAXIMIZED;
        }
        // A procedure that keeps WM_WINDOWPOSCHANGED to itself does not get the WM_MOVE and
        // WM_SIZE sent from here.
        if (!(pos->flags & SWP_NOCLIENTMOVE)) SendMessageW(window, WM_MOVE, 0, PointParam(origin.x, origin.y));
        if (!(pos->flags & SWP_NOCLIENTSIZE))
            SendMessageW(window, WM_SIZE, kind, PointParam(client.right - client.left, client.bottom - client.top));
        return 0;
    }
    case WM_NCACTIVATE:
        return TRUE;
    case WM_HELP: {
        HWND to = nullptr;
        {
            Guard g(Lock());
            Window* w = Find(window);
            if (!w) return 0;
            to = (w->style & WS_CHILD) ? w->parent : w->owner;
        }
        // Help climbs from child to parent and from owned window to owner until a procedure keeps
        // it.
        if (to) SendMessageW(to, WM_HELP, wParam, lParam);
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace win

namespace win::ui_detail {

// Picks the window's own icon of the asked size, then its other one, then the class's icon of that
// size, then the class's other; any icon of the window thus beats those of its class. Runs under
// the caller's lock.
HICON ShownIcon(HWND window, bool big) {
    Window* w = Find(window);
    if (!w) return nullptr;
    HICON own = big ? w->bigIcon : w->smallIcon;
    HICON other = big ? w->smallIcon : w->bigIcon;
    if (own || other) return own ? own : other;
    if (!w->cls) return nullptr;
    HICON classOwn = big ? w->cls->wc.hIcon : w->cls->wc.hIconSm;
    return classOwn ? classOwn : (big ? w->cls->wc.hIconSm : w->cls->wc.hIcon);
}

}  // namespace win::ui_detail
