/*
 * Holds the session's cursor, buttons, keys and capture, and turns injected input into messages on
 * thread queues. Injection calls the low-level hooks first, then updates the shared Session and
 * pushes an event onto a ThreadQueue. Key and wheel events are pushed "cooked", with their final
 * message; other mouse events wait raw until TakeInput asks for CookInput, which picks the window,
 * hit-tests, activates and stores the final message for the next TakeInput. State is touched under
 * the window system's lock, which is released before hooks are called or messages sent, since
 * handlers may call back in here.
 */
#include "platform/ui/input/Input.h"
#include "platform/ui/input/HotKey.h"

#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/service/SessionNotification.h"
#include "platform/session/SessionStore.h"
#include "platform/session/Wts.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/KeyboardLayout.h"
#include "platform/ui/menus/MenuState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace win {

using namespace ui_detail;

namespace {

constexpr int kHoverHalf = 2;   // the hover rectangle is 4 by 4 pixels around the point

// The session's side of the input state, under the window system's lock.
struct Session {
    POINT cursor{};
    bool placed = false;
    // What is held right now, session-wide. Each queue's own `keys` lags behind it, changing as
    // that thread takes its messages.
    std::array<bool, 256> down{};
    // In ticks; GetLastInputInfo treats 0 as no input yet.
    DWORD lastInput = 0;
    HWND capture = nullptr;
    HCURSOR shape = nullptr;
    int shown = 0;
    // The last press, for PressMessage to compare the next one with. `button` tells the two X
    // buttons apart, as they share one message.
    struct Click {
        HWND hwnd = nullptr;
        UINT message = 0;
        WPARAM button = 0;
        DWORD time = 0;
        POINT pt{};
        bool client = false;
    } lastClick;
    // The queue that took the last mouse input: while it holds input not yet hit-tested, later
    // mouse input queues behind it, so that a thread sees its clicks and drags in order.
    std::weak_ptr<ThreadQueue> mouseQueue;
    // Push numbers events from this. CookInput finds its event again by the number after it has
    // let go of the lock.
    std::uint64_t seq = 1;
};

// Allocated once and not freed, so it can still be used while static objects are being destroyed
// at exit.
Session& In() {
    static auto* s = new Session;
    return *s;
}

// Each coordinate is cut to 16 bits with its sign kept, since monitors may lie left of or above
// the origin: (-5, 10) becomes 0x000AFFFB.
LPARAM PointParam(POINT p) {
    return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(static_cast<SHORT>(p.x)), static_cast<WORD>(static_cast<SHORT>(p.y))));
}

// The right and bottom edges are outside, so neighbouring rectangles share no pixel: with left 0
// and right 100, x = 99 is in and x = 100 is not.
bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Under the lock: rectangles on the screen.
RECT ScreenRect(const Window& w) {
    // Just the size comes from `rect`; the corner is worked out by WindowOriginOnScreen.
    POINT o = WindowOriginOnScreen(w);
    return {o.x, o.y, o.x + (w.rect.right - w.rect.left), o.y + (w.rect.bottom - w.rect.top)};
}
RECT ClientScreenRect(const Window& w) {
    POINT o = ClientOriginOnScreen(w);
    return {o.x, o.y, o.x + (w.client.right - w.client.left), o.y + (w.client.bottom - w.client.top)};
}

// Under the lock.
HWND ChildAt(const Window& parent, POINT screen, UINT skip) {
    // The first match wins, so `children` has to be ordered from the topmost down.
    for (HWND h : parent.children) {
        Window* c = Find(h);
        if (!c || c->destroying) continue;
        if ((skip & CWP_SKIPINVISIBLE) && !(c->style & WS_VISIBLE)) continue;
        if ((skip & CWP_SKIPDISABLED) && (c->style & WS_DISABLED)) continue;
        if ((skip & CWP_SKIPTRANSPARENT) && (c->exStyle & WS_EX_TRANSPARENT)) continue;
        if (!Contains(ScreenRect(*c), screen)) continue;
        const RECT r = ScreenRect(*c);
        // The region is in the window's own coordinates, hence the subtraction. A point outside it
        // falls through to the next sibling.
        if (c->shape && !cairo_region_contains_point(c->shape.get(), screen.x - r.left, screen.y - r.top)) continue;
        return h;
    }
    return nullptr;
}

// Under the lock: the deepest visible window at the point.
HWND WindowAt(POINT pt) {
    Window* d = Find(S().desktop);
    if (!d) return nullptr;
    // Disabled top-level windows are not skipped here, unlike disabled children below: CookInput
    // must find the disabled owner of a modal window in order to refuse the click, rather than hit
    // whatever lies behind it.
    HWND top = ChildAt(*d, pt, CWP_SKIPINVISIBLE | CWP_SKIPTRANSPARENT);
    Window* w = Find(top);
    // Goes down a level only while the point is in the client area; on a frame or caption the
    // window itself is the answer.
    while (w && Contains(ClientScreenRect(*w), pt)) {
        Window* c = Find(ChildAt(*w, pt, CWP_SKIPINVISIBLE | CWP_SKIPDISABLED | CWP_SKIPTRANSPARENT));
        if (!c) break;
        w = c;
    }
    return w ? w->hwnd : nullptr;
}

// Under the lock: the deepest window of the thread at the point that lies below `above` (a later
// sibling, or else the parent); null when there is none.
HWND WindowBelow(HWND above, POINT pt, DWORD tid) {
    Window* a = Find(above);
    Window* p = a ? Find(a->parent) : nullptr;
    // Top-level windows have no window below them in this sense, so the search stays within one
    // parent.
    if (!p || !(a->style & WS_CHILD)) return nullptr;
    Window* w = p;
    auto at = std::find(p->children.begin(), p->children.end(), above);
    // Starts just after `above`. If `above` is not in the list, the loop does not run and the
    // parent is the result.
    for (auto it = at == p->children.end() ? at : at + 1; it != p->children.end(); ++it) {
        Window* c = Find(*it);
        if (!c || c->destroying || !(c->style & WS_VISIBLE) || (c->style & WS_DISABLED)) continue;
        if (!Contains(ScreenRect(*c), pt)) continue;
        w = c;
        break;
    }
    // When no sibling was found `w` is the parent, and the descent is skipped, because ChildAt
    // could find `above` again.
    while (w != p && Contains(ClientScreenRect(*w), pt)) {
        Window* c = Find(ChildAt(*w, pt, CWP_SKIPINVISIBLE | CWP_SKIPDISABLED | CWP_SKIPTRANSPARENT));
        if (!c) break;
        w = c;
    }
    return w->tid == tid ? w->hwnd : nullptr;
}

// Under the lock.
WPARAM MouseKeys() {
    const auto& d = In().down;
    WPARAM mk = 0;
    if (d[VK_LBUTTON]) mk |= MK_LBUTTON;
    if (d[VK_RBUTTON]) mk |= MK_RBUTTON;
    if (d[VK_MBUTTON]) mk |= MK_MBUTTON;
    if (d[VK_XBUTTON1]) mk |= MK_XBUTTON1;
    if (d[VK_XBUTTON2]) mk |= MK_XBUTTON2;
    if (d[VK_SHIFT]) mk |= MK_SHIFT;
    if (d[VK_CONTROL]) mk |= MK_CONTROL;
    return mk;
}

// Wheel events are pushed with `mouse` off, so they are recognised by their message. They count as
// QS_MOUSEBUTTON.
DWORD KindOf(const InputEvent& e) {
    if (!e.mouse && e.msg.message != WM_MOUSEWHEEL && e.msg.message != WM_MOUSEHWHEEL) return QS_KEY;
    return e.mouse && e.raw == WM_MOUSEMOVE ? QS_MOUSEMOVE : QS_MOUSEBUTTON;
}

// Call under the lock: it numbers the event and wakes the queue's waiter. The kind is worked out
// before the move empties `e`.
void Push(ThreadQueue& q, InputEvent e) {
    e.seq = In().seq++;
    DWORD kind = KindOf(e);
    q.input.events.push_back(std::move(e));
    Wake(q, kind);
}

// Under the lock.
void PostTo(ThreadQueue& q, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    q.posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), In().cursor});
    Wake(q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

// Hover timers sit in the same list as ordinary ones and are told apart by their message, which is
// not WM_TIMER.
void KillHoverTimer(ThreadQueue& q) {
    auto& ts = q.timers;
    ts.erase(std::remove_if(ts.begin(), ts.end(), [](const Timer& t) { return t.message != WM_TIMER; }), ts.end());
}

// A queue has one hover timer at a time, so an earlier one is removed first. Call after `tracking`
// is filled in, as window, time and message come from there.
void StartHoverTimer(ThreadQueue& q) {
    KillHoverTimer(q);
    const MouseTracking& t = q.input.tracking;
    Timer h;
    h.hwnd = t.hwnd;
    h.id = static_cast<UINT_PTR>(-2);
    h.period = t.hoverTime;
    h.message = (t.flags & TME_NONCLIENT) ? WM_NCMOUSEHOVER : WM_MOUSEHOVER;
    h.due = Clock::now() + rt::ScaledDuration(t.hoverTime);
    q.timers.push_back(h);
    Wake(q, 0);   // a waiting owner takes the new due time into account
}

// Around (100, 50) this is {98, 48, 102, 52}; with the far edges excluded, x from 98 to 101 still
// counts as resting.
RECT HoverRectAt(POINT p) { return {p.x - kHoverHalf, p.y - kHoverHalf, p.x + kHoverHalf, p.y + kHoverHalf}; }

// Under the lock: is the cursor over the tracked part of the window?
bool OverTracked(const MouseTracking& t, HWND under, POINT pt) {
    // `under` must be the tracked window itself, so moving onto one of its children counts as
    // leaving it.
    Window* w = Find(t.hwnd);
    if (!w || under != t.hwnd) return false;
    return (t.flags & TME_NONCLIENT) ? Contains(ScreenRect(*w), pt) && !Contains(ClientScreenRect(*w), pt)
                                     : Contains(ClientScreenRect(*w), pt);
}

// Under the lock: leave and hover tracking follow the cursor.
void FollowCursor(POINT pt, HWND under) {
    // Goes through all queues, because moving onto one thread's window may mean leaving another's.
    for (auto& [tid, q] : S().queues) {
        MouseTracking& t = q->input.tracking;
        if (!t.hwnd) continue;
        if (!OverTracked(t, under, pt)) {
            if (t.flags & TME_LEAVE)
                PostTo(*q, t.hwnd, (t.flags & TME_NONCLIENT) ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0, 0);
            KillHoverTimer(*q);
            // Tracking ends with the leave, so the window hears of it once and must ask again.
            t = {};
            continue;
        }
        // Moves inside the hover rectangle let the timer run on; a move out of it starts the wait
        // afresh around the new point.
        if ((t.flags & TME_HOVER) && !Contains(t.hoverRect, pt)) {
            t.hoverRect = HoverRectAt(pt);
            StartHoverTimer(*q);
        }
    }
}

bool HasUncookedMouse(const ThreadQueue& q) {
    return std::any_of(q.input.events.begin(), q.input.events.end(), [](const InputEvent& e) { return e.mouse && !e.cooked; });
}

// Under the lock: a mouse message at the cursor goes its way.
void RouteMouse(UINT message, WPARAM extra, DWORD time) {
    Session& s = In();
    POINT pt = s.cursor;
    WPARAM mk = MouseKeys();
    // The wheel goes to the focus window of the foreground thread, or to the foreground window
    // itself, not to the window under the cursor. With no hit test needed, the event is pushed
    // cooked.
    if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) {
        Window* fg = Find(S().foreground);
        auto q = fg ? QueueOf(fg->tid) : nullptr;
        if (!q || q->closed) return;
        HWND to = Find(q->input.focus) ? q->input.focus : fg->hwnd;
        InputEvent e;
        e.cooked = true;
        e.hwnd = to;
        e.msg = MSG{to, message, mk | (extra & 0xFFFF0000u), PointParam(pt), time, pt};
        Push(*q, std::move(e));
        return;
    }
    // A window holding the capture gets the mouse wherever the cursor is.
    Window* c = Find(s.capture);
    HWND target = c ? c->hwnd : WindowAt(pt);
    FollowCursor(pt, target);
    std::shared_ptr<ThreadQueue> q = s.mouseQueue.lock();
    if (!q || q->closed || !HasUncookedMouse(*q)) {
        Window* w = Find(target);
        q = w ? QueueOf(w->tid) : nullptr;
    }
    if (!q || q->closed) return;
    auto& events = q->input.events;
    if (message == WM_MOUSEMOVE && !events.empty()) {
        InputEvent& last = events.back();
        // Successive moves merge into the last event, so a slow reader finds one move at the
        // newest point: moves to x = 10, 11 and 12 leave a single event at 12. Merging stops at a
        // press or release, at a change of target and once cooking has begun, so a move cannot
        // jump over a click.
        if (last.mouse && !last.cooked && !last.cooking && last.raw == WM_MOUSEMOVE && last.hwnd == target) {
            last.pt = pt;
            last.time = time;
            last.mk = mk;
            Wake(*q, QS_MOUSEMOVE);
            return;
        }
    }
    InputEvent e;
    e.mouse = true;
    e.hwnd = target;
    e.raw = message;
    // The high word carries the X button, if any; CookInput and StepKeyState read it from there.
    e.mk = mk | (extra & 0xFFFF0000u);
    e.pt = pt;
    e.time = time;
    Push(*q, std::move(e));
    s.mouseQueue = q;
}

struct MouseAction {
    UINT message;
    int vk;   // the button, 0 for moves and wheels
    bool down;
    DWORD data;   // the high word of mouseData: X button or wheel delta
};

// Puts the cursor in the middle of the primary monitor on first use. The monitor is looked up
// without the lock, so the flag is tested again afterwards in case another thread got there first.
void Place() {
    {
        Guard g(Lock());
        if (In().placed) return;
    }
    RECT r = PrimaryMonitor().rect;
    Guard g(Lock());
    if (In().placed) return;
    In().cursor = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    In().placed = true;
}

// The right and bottom edges lie outside the screen, hence the - 1: on a screen 1920 wide, x =
// 5000 becomes 1919.
POINT Clamp(POINT p, const RECT& v) {
    return {std::clamp<LONG>(p.x, v.left, v.right - 1), std::clamp<LONG>(p.y, v.top, v.bottom - 1)};
}

// The move is handled before buttons and wheel, so an input that carries both presses at the new
// position.
void InjectMouse(const MOUSEINPUT& mi, bool injected) {
    Place();
    DWORD time = mi.time ? mi.time : GetTickCount();
    RECT v = VirtualScreen();
    if (mi.dwFlags & MOUSEEVENTF_MOVE) {
        POINT to;
        if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE) {
            // 0..65535 spans the primary monitor (the virtual screen with VIRTUALDESK).
            RECT base = (mi.dwFlags & MOUSEEVENTF_VIRTUALDESK) ? v : PrimaryMonitor().rect;
            // Dividing by 65536 keeps the largest value on the monitor: at a width of 1920, 32768
            // gives 960 and 65535 gives 1919. The product is formed in 64 bits because a 32-bit
            // one could overflow.
            to = {base.left + static_cast<LONG>(static_cast<long long>(mi.dx) * (base.right - base.left) / 65536),
                  base.top + static_cast<LONG>(static_cast<long long>(mi.dy) * (base.bottom - base.top) / 65536)};
        } else {
            Guard g(Lock());
            to = {In().cursor.x + mi.dx, In().cursor.y + mi.dy};
        }
        to = Clamp(to, v);
        MSLLHOOKSTRUCT s{to, 0, injected ? LLMHF_INJECTED : 0, time, mi.dwExtraInfo};
        // A non-zero answer from a hook swallows the move: the cursor stays where it was and
        // nothing is queued.
        if (!CallLowLevelHooks(WH_MOUSE_LL, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&s))) {
            Guard g(Lock());
            In().cursor = to;
            In().lastInput = GetTickCount();
            RouteMouse(WM_MOUSEMOVE, 0, time);
        }
    }
    // One input may carry several flags. They become separate actions in this fixed order, with a
    // button's press ahead of its release.
    std::vector<MouseAction> actions;
    const DWORD f = mi.dwFlags;
    if (f & MOUSEEVENTF_LEFTDOWN) actions.push_back({WM_LBUTTONDOWN, VK_LBUTTON, true, 0});
    if (f & MOUSEEVENTF_LEFTUP) actions.push_back({WM_LBUTTONUP, VK_LBUTTON, false, 0});
    if (f & MOUSEEVENTF_RIGHTDOWN) actions.push_back({WM_RBUTTONDOWN, VK_RBUTTON, true, 0});
    if (f & MOUSEEVENTF_RIGHTUP) actions.push_back({WM_RBUTTONUP, VK_RBUTTON, false, 0});
    if (f & MOUSEEVENTF_MIDDLEDOWN) actions.push_back({WM_MBUTTONDOWN, VK_MBUTTON, true, 0});
    if (f & MOUSEEVENTF_MIDDLEUP) actions.push_back({WM_MBUTTONUP, VK_MBUTTON, false, 0});
    for (WORD x : {XBUTTON1, XBUTTON2}) {
        if (!(mi.mouseData & x)) continue;
        int vk = x == XBUTTON1 ? VK_XBUTTON1 : VK_XBUTTON2;
        if (f & MOUSEEVENTF_XDOWN) actions.push_back({WM_XBUTTONDOWN, vk, true, x});
        if (f & MOUSEEVENTF_XUP) actions.push_back({WM_XBUTTONUP, vk, false, x});
    }
    // The delta is signed but travels as 16 bits: -120 becomes 0xFF88 here and 0xFF880000 once
    // shifted into the high word.
    if (f & MOUSEEVENTF_WHEEL) actions.push_back({WM_MOUSEWHEEL, 0, false, mi.mouseData & 0xFFFF});
    if (f & MOUSEEVENTF_HWHEEL) actions.push_back({WM_MOUSEHWHEEL, 0, false, mi.mouseData & 0xFFFF});
    for (const auto& a : actions) {
        POINT at;
        {
            Guard g(Lock());
            // Read again for each action, since a hook or another thread may have moved the cursor
            // in between.
            at = In().cursor;
        }
        MSLLHOOKSTRUCT s{at, a.data << 16, injected ? LLMHF_INJECTED : 0, time, mi.dwExtraInfo};
        if (CallLowLevelHooks(WH_MOUSE_LL, a.message, reinterpret_cast<LPARAM>(&s))) continue;
        Guard g(Lock());
        // Set before routing, because RouteMouse reads the held buttons: a press then carries its
        // own MK_ flag and a release no longer does.
        if (a.vk) In().down[static_cast<std::size_t>(a.vk)] = a.down;
        In().lastInput = GetTickCount();
        RouteMouse(a.message, static_cast<WPARAM>(a.data) << 16, time);
    }
}

// The generic key (VK_SHIFT) and the side's key (VK_LSHIFT) of a key.
void Sides(BYTE vk, WORD scan, bool extended, BYTE* generic, BYTE* side) {
    *generic = *side = vk;
    switch (vk) {
    // Neither Shift key is an extended key, so the right one is known by its scan code; Control
    // and Alt are told apart by the extended flag.
    case VK_SHIFT: *side = scan == 0x36 ? VK_RSHIFT : VK_LSHIFT; break;
    case VK_CONTROL: *side = extended ? VK_RCONTROL : VK_LCONTROL; break;
    case VK_MENU: *side = extended ? VK_RMENU : VK_LMENU; break;
    case VK_LSHIFT:
    case VK_RSHIFT: *generic = VK_SHIFT; break;
    case VK_LCONTROL:
    case VK_RCONTROL: *generic = VK_CONTROL; break;
    case VK_LMENU:
    case VK_RMENU: *generic = VK_MENU; break;
    default: break;
    }
}

BYTE KeyOfScan(WORD scan, bool extended) {
    for (int vk = 1; vk < 256; ++vk) {
        bool ext = false;
        // The generic Shift, Control and Alt are passed over so that the search ends at the left
        // or right key. A code with no key gives 0, and InjectKey then drops the input.
        if (ScanCodeOf(static_cast<BYTE>(vk), &ext) == scan && ext == extended && vk != VK_SHIFT && vk != VK_CONTROL &&
            vk != VK_MENU)
            return static_cast<BYTE>(vk);
    }
    return 0;
}

// Runs in order: find the key, ask the low-level hooks, update the held keys, try the hot keys,
// and at last queue a message for the focus. An input stopped at one step does not reach the next.
void InjectKey(const KEYBDINPUT& ki, bool injected) {
    const bool up = (ki.dwFlags & KEYEVENTF_KEYUP) != 0;
    const bool unicode = (ki.dwFlags & KEYEVENTF_UNICODE) != 0;
    bool extended = (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0;
    BYTE vk;
    WORD scan = ki.wScan;
    if (unicode) {
        vk = VK_PACKET;
    } else if (ki.dwFlags & KEYEVENTF_SCANCODE) {
        vk = KeyOfScan(scan, extended);
    } else {
        vk = static_cast<BYTE>(ki.wVk);
        bool ext = false;
        WORD s = ScanCodeOf(vk, &ext);
        // A scan code given by the caller is kept; the layout's own fills in just when there is
        // none.
        if (!scan) scan = s;
        extended = extended || ext;
    }
    if (!vk) return;
    BYTE generic, side;
    Sides(vk, scan, extended, &generic, &side);
    DWORD time = ki.time ? ki.time : GetTickCount();
    bool alt, ctrl;
    {
        Guard g(Lock());
        alt = In().down[VK_MENU];
        ctrl = In().down[VK_CONTROL];
    }
    // The held state does not include this event yet, so Alt's own press is counted as held and
    // its release as not.
    if (generic == VK_MENU) alt = !up;
    bool sys = (alt && !ctrl) || generic == VK_F10;
    KBDLLHOOKSTRUCT s{side, unicode ? scan : static_cast<DWORD>(scan & 0xFF),
                      (extended ? LLKHF_EXTENDED : 0) | (injected ? LLKHF_INJECTED : 0) | (alt ? LLKHF_ALTDOWN : 0) |
                          (up ? LLKHF_UP : 0),
                      time, ki.dwExtraInfo};
    WPARAM kind = up ? (sys ? WM_SYSKEYUP : WM_KEYUP) : (sys ? WM_SYSKEYDOWN : WM_KEYDOWN);
    // A swallowed key leaves the held state as it was.
    if (CallLowLevelHooks(WH_KEYBOARD_LL, kind, reinterpret_cast<LPARAM>(&s))) return;

    Guard g(Lock());
    Session& in = In();
    // Already down before a press means auto-repeat. This decides about MOD_NOREPEAT below and
    // sets bit 30 of the lParam.
    bool before = in.down[generic];
    // Generic and sided key change together, so asking for VK_SHIFT or VK_LSHIFT both works. A
    // unicode character has no key to hold down.
    if (!unicode) in.down[generic] = in.down[side] = !up;
    // Hot keys: a held combination goes to its holder and nowhere else.
    if (!up && !unicode) {
        UINT mods = (in.down[VK_MENU] ? MOD_ALT : 0) | (in.down[VK_CONTROL] ? MOD_CONTROL : 0) |
                    (in.down[VK_SHIFT] ? MOD_SHIFT : 0) | (in.down[VK_LWIN] || in.down[VK_RWIN] ? MOD_WIN : 0);
        // Match reads locked files and Deliver posts messages, so neither may run under the lock.
        // The key is already marked down at this point, which lets the next repeat be recognised
        // even though this press goes no further.
        g.unlock();
        if (auto hit = HotKeys::Match(mods, generic, before)) {
            HotKeys::Deliver(*hit);
            return;
        }
        g.lock();
    }
    in.lastInput = GetTickCount();
    bool altHeld = in.down[VK_MENU] || generic == VK_MENU;
    bool ctrlHeld = in.down[VK_CONTROL];
    Window* fg = Find(S().foreground);
    // A menu being tracked takes the keyboard, whatever window is in the foreground.
    if (Window* menu = Find(MenuKeyboardWindow())) fg = menu;
    auto q = fg ? QueueOf(fg->tid) : nullptr;
    if (!q || q->closed) return;
    HWND to = Find(q->input.focus) ? q->input.focus : nullptr;
    // During menu tracking the menu's window takes the key itself, in place of its thread's focus
    // window.
    if (fg->hwnd == MenuKeyboardWindow()) to = fg->hwnd;
    // Without a focus window the active window gets the keys as system keys.
    bool sysMessage = (altHeld && !ctrlHeld) || generic == VK_F10 || !to;
    if (!to) to = fg->hwnd;
    // Repeat count 1, scan code from bit 16, extended bit 24, Alt bit 29, previously-down bit 30,
    // release bit 31. With scan code 0x1E and no Alt, a first press gives 0x001E0001 and the
    // release 0xC01E0001.
    DWORD lp = 1u | (static_cast<DWORD>(unicode ? 0 : scan & 0xFF) << 16) | (extended ? 1u << 24 : 0) |
               (altHeld && sysMessage ? 1u << 29 : 0) | ((up || before) ? 1u << 30 : 0) | (up ? 1u << 31 : 0);
    InputEvent e;
    e.cooked = true;
    e.hwnd = to;
    // A zero key makes StepKeyState leave the thread's key table alone for unicode input; the
    // character travels in the high word of wParam.
    e.vk = unicode ? 0 : generic;
    e.sideVk = unicode ? 0 : side;
    e.up = up;
    WPARAM wp = unicode ? (VK_PACKET | (static_cast<WPARAM>(scan) << 16)) : generic;
    e.msg = MSG{to, up ? (sysMessage ? WM_SYSKEYUP : WM_KEYUP) : (sysMessage ? WM_SYSKEYDOWN : WM_KEYDOWN), wp,
                static_cast<LPARAM>(lp), time, in.cursor};
    Push(*q, std::move(e));
}

// Under the lock: the thread's key state follows a message it took.
void StepKeyState(ThreadQueue& q, const InputEvent& e) {
    auto& keys = q.input.keys;
    auto press = [&](BYTE vk, bool down) {
        if (!vk) return;
        if (down) {
            // Bit 0x80 is "held" and bit 0x01 flips on each fresh press, not on repeats. From
            // 0x00, press and release give 0x81 and 0x01, and the next pair gives 0x80 and 0x00.
            if (!(keys[vk] & 0x80)) keys[vk] ^= 0x01;
            keys[vk] |= 0x80;
        } else {
            keys[vk] &= static_cast<BYTE>(~0x80);
        }
    };
    if (!e.mouse) {
        press(e.vk, !e.up);
        if (e.sideVk != e.vk) press(e.sideVk, !e.up);
        return;
    }
    UINT m = e.msg.message;
    // Non-client messages run parallel to the client ones at a fixed distance, so one shift lets
    // the switch serve both: 0xA1 + 0x160 is 0x201, WM_LBUTTONDOWN.
    if (m >= WM_NCMOUSEMOVE && m <= WM_NCXBUTTONDBLCLK) m += WM_LBUTTONDOWN - WM_NCLBUTTONDOWN;
    switch (m) {
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: press(VK_LBUTTON, true); break;
    case WM_LBUTTONUP: press(VK_LBUTTON, false); break;
    case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: press(VK_RBUTTON, true); break;
    case WM_RBUTTONUP: press(VK_RBUTTON, false); break;
    case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: press(VK_MBUTTON, true); break;
    case WM_MBUTTONUP: press(VK_MBUTTON, false); break;
    case WM_XBUTTONDOWN: case WM_XBUTTONDBLCLK: case WM_XBUTTONUP:
        press(HIWORD(e.mk) == XBUTTON1 ? VK_XBUTTON1 : VK_XBUTTON2, m != WM_XBUTTONUP);
        break;
    default: break;
    }
}

bool IsButtonDown(UINT raw) {
    return raw == WM_LBUTTONDOWN || raw == WM_RBUTTONDOWN || raw == WM_MBUTTONDOWN || raw == WM_XBUTTONDOWN;
}

// Under the lock: a press becomes a double click when it repeats the last one in time and place
// (client presses only for CS_DBLCLKS classes).
UINT PressMessage(const Window& w, const InputEvent& e, bool client) {
    auto& last = In().lastClick;
    bool allowed = !client || (w.cls && (w.cls->wc.style & CS_DBLCLKS));
    WPARAM button = HIWORD(e.mk);
    // The unsigned subtraction of times stays right when the tick count wraps. The allowed
    // distance is half the system's size on either side, so a width of 4 permits 2 pixels left or
    // right.
    bool twice = allowed && last.hwnd == w.hwnd && last.message == e.raw && last.button == button &&
                 last.client == client && e.time - last.time <= GetDoubleClickTime() &&
                 std::abs(e.pt.x - last.pt.x) <= GetSystemMetrics(SM_CXDOUBLECLK) / 2 &&
                 std::abs(e.pt.y - last.pt.y) <= GetSystemMetrics(SM_CYDOUBLECLK) / 2;
    if (twice) {
        // Forgotten after a double click, so a quick third press is a plain press again.
        last = {};
        return e.raw + 2;   // WM_xBUTTONDOWN to WM_xBUTTONDBLCLK
    }
    last = {w.hwnd, e.raw, button, e.time, e.pt, client};
    return e.raw;
}

// The parents of a pressed child hear of it, each in its own client coordinates.
void NotifyParentsOfPress(HWND child, UINT raw, WPARAM button, POINT screen) {
    HWND at = child;
    for (;;) {
        HWND parent;
        {
            Guard g(Lock());
            Window* w = Find(at);
            // Climbs until it meets a window that is no child, or one with WS_EX_NOPARENTNOTIFY.
            // Each window is looked up afresh, as the handler of the last message may have
            // destroyed it.
            if (!w || !(w->style & WS_CHILD) || (w->exStyle & WS_EX_NOPARENTNOTIFY)) return;
            parent = w->parent;
        }
        POINT p = screen;
        ScreenToClient(parent, &p);
        SendMessageW(parent, WM_PARENTNOTIFY, MAKELONG(static_cast<WORD>(raw), static_cast<WORD>(button)), PointParam(p));
        at = parent;
    }
}

}  // namespace

namespace ui_detail {

void InjectInput(const INPUT& input, bool injected) {
    if (input.type == INPUT_KEYBOARD) InjectKey(input.ki, injected);
    else if (input.type == INPUT_MOUSE) InjectMouse(input.mi, injected);
}

// Raw events count too, so a waiting thread wakes for mouse input that still has to be cooked.
DWORD InputStatus(const ThreadQueue& q) {
    DWORD s = 0;
    for (const auto& e : q.input.events) s |= KindOf(e);
    return s;
}

// Call under the lock. When the first fitting event is still raw, it returns false with `*cook`
// set: its final message is not known yet, so the caller has to run CookInput without the lock and
// ask again. Order is kept, as later events are not offered past a raw one that fits.
bool TakeInput(ThreadQueue& q, MSG* msg, bool (*passes)(HWND filter, HWND hwnd), HWND filter, UINT lo, UINT hi,
               bool remove, bool* cook) {
    *cook = false;
    // Two zeros mean no filter; otherwise the ranges have to overlap.
    auto inRange = [&](UINT a, UINT b) { return (lo == 0 && hi == 0) || (a <= hi && b >= lo); };
    for (auto it = q.input.events.begin(); it != q.input.events.end(); ++it) {
        // An event being cooked is passed over, so a message loop run inside one of the handlers
        // does not begin on it a second time.
        if (it->cooking || !passes(filter, it->hwnd)) continue;
        if (!it->cooked) {
            // The hit test may yet make this a client or a non-client message, so a filter that
            // touches either range is enough to have it cooked.
            if (!inRange(WM_MOUSEFIRST, WM_MOUSELAST) && !inRange(WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK)) continue;
            *cook = true;
            return false;
        }
        if (!inRange(it->msg.message, it->msg.message)) continue;
        *msg = it->msg;
        // Peeking leaves the key table alone; GetKeyState changes just when the message is really
        // taken.
        if (remove) {
            StepKeyState(q, *it);
            q.input.events.erase(it);
        }
        return true;
    }
    return false;
}

// Turns the oldest raw mouse event into its final message, or removes it. Call without the lock:
// it sends WM_NCHITTEST, WM_PARENTNOTIFY, WM_MOUSEACTIVATE and WM_SETCURSOR, whose handlers may do
// anything, including destroying the target.
void CookInput(const std::shared_ptr<ThreadQueue>& q) {
    InputEvent e;
    HWND target = nullptr;
    bool captured = false;
    auto drop = [&] {
        auto& ev = q->input.events;
        ev.erase(std::remove_if(ev.begin(), ev.end(), [&](const InputEvent& x) { return x.seq == e.seq; }), ev.end());
    };
    {
        Guard g(Lock());
        auto& ev = q->input.events;
        auto it = std::find_if(ev.begin(), ev.end(), [](const InputEvent& x) { return x.mouse && !x.cooked && !x.cooking; });
        if (it == ev.end()) return;
        e = *it;
        // The window is chosen now: capture set meanwhile, or windows moved by earlier input.
        Window* c = Find(In().capture);
        target = c ? c->hwnd : WindowAt(e.pt);
        captured = c != nullptr;
        Window* t = Find(target);
        if (!t) {
            drop();
            return;
        }
        // The window now at the point belongs to another thread, so the event moves to that queue,
        // still raw and with a new number, and later mouse input follows it there.
        if (t->tid != q->tid) {
            drop();
            auto other = QueueOf(t->tid);
            if (other && !other->closed) {
                e.hwnd = target;
                Push(*other, e);
                In().mouseQueue = other;
            }
            return;
        }
        // The event stays in the queue while the lock is off, so it holds its place and RouteMouse
        // goes on queuing new mouse input behind it.
        it->cooking = true;
        it->hwnd = target;
    }
    auto finish = [&](const MSG* m) {
        Guard g(Lock());
        auto& ev = q->input.events;
        // Searched again by number, because the list may have changed while messages were being
        // sent. A null message removes the event; one that is already gone is left at that.
        auto it = std::find_if(ev.begin(), ev.end(), [&](const InputEvent& x) { return x.seq == e.seq; });
        if (it == ev.end()) return;
        if (!m) {
            ev.erase(it);
            return;
        }
        it->cooking = false;
        it->cooked = true;
        it->msg = *m;
        it->hwnd = m->hwnd;
    };
    const WPARAM button = HIWORD(e.mk);
    // With the capture set there is no hit test: everything counts as client area, wherever the
    // cursor is.
    LRESULT hit = captured ? HTCLIENT : SendMessageW(target, WM_NCHITTEST, 0, PointParam(e.pt));
    // A window answering HTTRANSPARENT (a static, a group box) lets the click through to the
    // window of the same thread below it.
    while (hit == HTTRANSPARENT) {
        HWND below;
        {
            Guard g(Lock());
            below = WindowBelow(target, e.pt, q->tid);
        }
        if (!below) break;
        target = below;
        hit = SendMessageW(target, WM_NCHITTEST, 0, PointParam(e.pt));
    }
    if (!captured && !IsWindowEnabled(target)) hit = HTERROR;
    if (hit == HTERROR) {
        // A disabled window (the owner of a modal one) takes no clicks.
        SendMessageW(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), MAKELONG(static_cast<WORD>(HTERROR), static_cast<WORD>(e.raw)));
        finish(nullptr);
        return;
    }
    bool eat = false;
    if (IsButtonDown(e.raw) && !captured) {
        NotifyParentsOfPress(target, e.raw, button, e.pt);
        HWND top = GetAncestor(target, GA_ROOT);
        bool active;
        {
            Guard g(Lock());
            // Both have to hold: a window may be active in its own thread while another thread's
            // window is in the foreground.
            active = q->active == top && S().foreground == top;
        }
        if (top && !active) {
            LRESULT how = SendMessageW(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top),
                                       MAKELONG(static_cast<WORD>(hit), static_cast<WORD>(e.raw)));
            if (how == MA_ACTIVATE || how == MA_ACTIVATEANDEAT) Activate(top, true);
            // The two "eat" answers drop the press itself, whether or not the window was
            // activated.
            eat = how == MA_ACTIVATEANDEAT || how == MA_NOACTIVATEANDEAT;
        }
    }
    // The messages above may have destroyed the window.
    if (!captured && IsWindow(target))
        SendMessageW(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), MAKELONG(static_cast<WORD>(hit), static_cast<WORD>(e.raw)));
    if (eat) {
        finish(nullptr);
        return;
    }
    MSG m{target, e.raw, 0, 0, e.time, e.pt};
    bool client = captured || hit == HTCLIENT;
    {
        Guard g(Lock());
        Window* w = Find(target);
        if (!w) {
            // `finish` takes the lock itself, so it is let go first.
            g.unlock();
            finish(nullptr);
            return;
        }
        if (IsButtonDown(e.raw)) m.message = PressMessage(*w, e, client);
        if (client) {
            // Client messages carry client coordinates: screen point (150, 90) with the client
            // origin at (100, 60) gives (50, 30). The non-client branch keeps screen coordinates
            // and puts the hit code in wParam.
            POINT o = ClientOriginOnScreen(*w);
            m.wParam = e.mk;
            m.lParam = PointParam(POINT{e.pt.x - o.x, e.pt.y - o.y});
        } else {
            // Moves the message into the non-client range by its offset from the mouse move: 0x201
            // - 0x200 + 0xA0 is 0xA1, WM_NCLBUTTONDOWN.
            m.message = m.message - WM_MOUSEMOVE + WM_NCMOUSEMOVE;
            m.wParam = static_cast<WPARAM>(hit) | (button << 16);
            m.lParam = PointParam(e.pt);
        }
    }
    finish(&m);
}

MSG HoverMessage(ThreadQueue& q, const Timer& t) {
    MouseTracking& tr = q.input.tracking;
    POINT pt = In().cursor;
    MSG m{t.hwnd, t.message, MouseKeys(), PointParam(pt), GetTickCount(), pt};
    if (Window* w = Find(t.hwnd); w && t.message == WM_MOUSEHOVER) {
        POINT o = ClientOriginOnScreen(*w);
        m.lParam = PointParam(POINT{pt.x - o.x, pt.y - o.y});
    }
    if (t.message == WM_NCMOUSEHOVER) m.wParam = static_cast<WPARAM>(HTCAPTION);
    if (tr.hwnd == t.hwnd) {
        // A hover is reported once per request; leave tracking, if asked for, goes on.
        tr.flags &= ~TME_HOVER;
        if (!(tr.flags & TME_LEAVE)) tr = {};
    }
    return m;
}

// Call under the lock. Focus and capture are cleared without any message. Raw mouse events are
// kept, since CookInput chooses their window afresh.
void ForgetWindowInput(HWND hwnd) {
    Session& s = In();
    if (s.capture == hwnd) s.capture = nullptr;
    if (s.lastClick.hwnd == hwnd) s.lastClick = {};
    for (auto& [tid, q] : S().queues) {
        if (q->input.focus == hwnd) q->input.focus = nullptr;
        if (q->input.tracking.hwnd == hwnd) q->input.tracking = {};
        auto& ev = q->input.events;
        ev.erase(std::remove_if(ev.begin(), ev.end(), [&](const InputEvent& e) { return e.cooked && e.hwnd == hwnd; }),
                 ev.end());
    }
}

HWND CaptureWindow() { return Find(In().capture) ? In().capture : nullptr; }

void ResetInput() {
    // Numbering starts again from 1, so the queues' events have to go along with it.
    In() = Session{};
    for (auto& [tid, q] : S().queues) q->input = {};
}

}  // namespace ui_detail

BOOL GetCursorPos(POINT* point) {
    if (!point) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Place();
    // On a screen the real pointer decides; the session's own cursor is the fallback.
    if (auto screen = ScreenBackend(); screen && screen->PointerPos(point)) return TRUE;   // the X pointer
    Guard g(Lock());
    *point = In().cursor;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    Place();
    RECT v = VirtualScreen();
    if (auto screen = ScreenBackend()) screen->WarpPointer(Clamp(POINT{x, y}, v));   // the X pointer too
    Guard g(Lock());
    In().cursor = Clamp(POINT{x, y}, v);
    // Windows hear of the jump as an ordinary move, but unlike an injected move it passes no
    // low-level hook and does not count as user input in `lastInput`.
    RouteMouse(WM_MOUSEMOVE, 0, GetTickCount());
    return TRUE;
}

HCURSOR SetCursor(HCURSOR cursor) {
    if (auto screen = ScreenBackend()) screen->CursorShape(cursor);   // the X cursor over our windows
    Guard g(Lock());
    return std::exchange(In().shape, cursor);
}

HCURSOR GetCursor() {
    Guard g(Lock());
    return In().shape;
}

int ShowCursor(BOOL show) {
    Guard g(Lock());
    // A counter, not a switch: two hides need two shows to get back to the same value.
    return show ? ++In().shown : --In().shown;
}

HWND SetCapture(HWND window) {
    auto q = CurrentQueue();
    HWND old;
    {
        Guard g(Lock());
        Window* w = FindOrFail(window);
        if (!w || w->tid != q->tid) return nullptr;
        old = In().capture;
        // Setting the same window again changes nothing and sends no WM_CAPTURECHANGED.
        if (old == window) return old;
        In().capture = window;
        ScreenNote();   // a pointer grab on a screen
    }
    DWORD oldTid = old ? GetWindowThreadProcessId(old, nullptr) : 0;
    // Another thread's window is notified without waiting, so a thread that does not answer cannot
    // block this one. Its handle is not returned either, so null may also mean that another thread
    // had the capture.
    if (oldTid == q->tid) SendMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
    else if (oldTid) SendNotifyMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
    return oldTid == q->tid ? old : nullptr;
}

BOOL ReleaseCapture() {
    HWND old;
    {
        Guard g(Lock());
        Window* w = Find(In().capture);
        if (!w || w->tid != CurrentTid()) return TRUE;
        old = In().capture;
        // Cleared before the message goes out, so GetCapture already answers null inside the
        // handler.
        In().capture = nullptr;
        ScreenNote();   // a pointer grab on a screen
    }
    SendMessageW(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    Guard g(Lock());
    Window* w = Find(In().capture);
    return w && w->tid == CurrentTid() ? w->hwnd : nullptr;
}

UINT SendInput(UINT count, LPINPUT inputs, int cbSize) {
    if (!inputs || cbSize != static_cast<int>(sizeof(INPUT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // An input swallowed by a hook still counts as sent.
    for (UINT i = 0; i < count; ++i) InjectInput(inputs[i], true);
    return count;
}

SHORT GetKeyState(int virtualKey) {
    auto q = CurrentQueue();
    Guard g(Lock());
    BYTE k = q->input.keys[static_cast<std::size_t>(virtualKey & 0xFF)];
    // 0xFF80 makes the result negative while the key is held, and bit 0 is the toggle: held and
    // toggled gives 0xFF81.
    return static_cast<SHORT>(((k & 0x80) ? 0xFF80 : 0) | (k & 0x01));
}

BOOL GetKeyboardState(BYTE* state) {
    if (!state) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto q = CurrentQueue();
    Guard g(Lock());
    std::copy(q->input.keys.begin(), q->input.keys.end(), state);
    return TRUE;
}

SHORT GetAsyncKeyState(int virtualKey) {
    Guard g(Lock());
    // Reads the session's state, so it is current even when the thread has not taken its key
    // messages.
    return In().down[static_cast<std::size_t>(virtualKey & 0xFF)] ? static_cast<SHORT>(0x8000) : 0;
}

BOOL GetLastInputInfo(LASTINPUTINFO* info) {
    if (!info || info->cbSize != sizeof(LASTINPUTINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD own = 0;
    {
        Guard g(Lock());
        own = In().lastInput;
    }
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    detail::SessionTable table = detail::ReadSessionTable();
    const detail::SessionRecord* record = table.Find(session);
    const DWORD seen = record ? static_cast<DWORD>(record->lastInput) : 0;
    // The later of two ticks on the 32-bit clock, which may have wrapped between them.
    auto later = [](DWORD a, DWORD b) { return a == 0 ? b : b == 0 ? a : static_cast<DWORD>(b - a) < 0x80000000u ? b : a; };
    // Example across a wrap: with 0xFFFFFFF0 and 0x10 the difference is 0x20, below half the
    // range, so 0x10 is the later. A tick of 0 stands for no input and loses to the other.
    DWORD last = later(own, seen);
    // On a screen, input to other programs' windows (a viewer's) counts too: the server's idle
    // time, in real milliseconds, taken back from now on the platform's clock.
    DWORD serverIdle = 0;
    if (auto screen = ScreenBackend(); screen && screen->ServerIdleTime(&serverIdle)) {
        const double scaled = static_cast<double>(serverIdle) * rt::TimeScale();
        // Capped first, because converting a double too large for a DWORD is undefined. With a
        // time scale of 2, 500 ms of server idle time count as 1000 ticks.
        const DWORD idle = scaled >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(scaled);
        last = later(last, GetTickCount() - idle);
    }
    info->dwTime = last;
    return TRUE;
}

BOOL LockWorkStation() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return FALSE;
    // The session is locked before the call is recorded: whoever sees the record sees it locked.
    detail::ChangeSessionTable([session](detail::SessionTable& t) {
        if (detail::SessionRecord* s = t.Find(session)) s->locked = true;
        return true;
    });
    detail::RecordLock(session);
    service_detail::NotifySessionChange(WTS_SESSION_LOCK, session, false);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HWND WindowFromPoint(POINT point) {
    Guard g(Lock());
    return WindowAt(point);
}

HWND ChildWindowFromPoint(HWND parent, POINT point) { return ChildWindowFromPointEx(parent, point, CWP_ALL); }

HWND ChildWindowFromPointEx(HWND parent, POINT point, UINT flags) {
    Guard g(Lock());
    Window* p = FindOrFail(parent);
    if (!p) return nullptr;
    POINT o = ClientOriginOnScreen(*p);
    POINT screen{point.x + o.x, point.y + o.y};
    // The point is in the parent's client coordinates, so the bounds start at 0, 0; the desktop is
    // tested against its whole rectangle.
    RECT bounds = parent == S().desktop ? p->rect : RECT{0, 0, p->client.right - p->client.left, p->client.bottom - p->client.top};
    if (!Contains(bounds, point)) return nullptr;
    HWND c = ChildAt(*p, screen, flags);
    // Looks at direct children only. Inside the parent but on no child gives the parent; outside
    // it gave null above.
    return c ? c : parent;
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track) {
    if (!track || track->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Done before locking, as it takes the lock itself; the hover rectangle below needs a cursor
    // that has been placed.
    Place();
    auto q = CurrentQueue();
    Guard g(Lock());
    MouseTracking& t = q->input.tracking;
    if (track->dwFlags & TME_QUERY) {
        track->dwFlags = t.flags;
        track->hwndTrack = t.hwnd;
        track->dwHoverTime = t.hoverTime;
        return TRUE;
    }
    Window* w = FindOrFail(track->hwndTrack);
    if (!w) return FALSE;
    if (w->tid != q->tid) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD wanted = track->dwFlags & (TME_HOVER | TME_LEAVE);
    if (track->dwFlags & TME_CANCEL) {
        if (t.hwnd == w->hwnd) {
            // Cancels just the kinds named; when neither hover nor leave remains, the whole
            // request is cleared.
            t.flags &= ~wanted;
            if (wanted & TME_HOVER) KillHoverTimer(*q);
            if (!(t.flags & (TME_HOVER | TME_LEAVE))) t = {};
        }
        return TRUE;
    }
    bool nonclient = (track->dwFlags & TME_NONCLIENT) != 0;
    MouseTracking next;
    next.hwnd = w->hwnd;
    next.flags = wanted | (nonclient ? TME_NONCLIENT : 0);
    next.hoverTime = track->dwHoverTime == HOVER_DEFAULT ? 400 : track->dwHoverTime;
    next.hoverRect = HoverRectAt(In().cursor);
    Window* c = Find(In().capture);
    HWND under = c ? c->hwnd : WindowAt(In().cursor);
    if (!OverTracked(next, under, In().cursor)) {
        // Not over it now: the leave is due at once.
        if (wanted & TME_LEAVE) PostTo(*q, w->hwnd, nonclient ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0, 0);
        return TRUE;
    }
    // Asked again while the cursor rests: the running hover goes on.
    bool sameHover = t.hwnd == next.hwnd && (t.flags & TME_HOVER) && (wanted & TME_HOVER);
    // Keeping the old rectangle matters to windows that ask again on every mouse move: a fresh one
    // would follow a slowly drifting cursor.
    if (sameHover) next.hoverRect = t.hoverRect;
    t = next;
    if ((wanted & TME_HOVER) && !sameHover) StartHoverTimer(*q);
    // The new request replaces the old one, so a hover that is no longer wanted must not fire.
    if (!(wanted & TME_HOVER)) KillHoverTimer(*q);
    return TRUE;
}

}  // namespace win
