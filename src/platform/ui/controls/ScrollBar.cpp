// Scroll bars: the ones in a window's frame (WS_HSCROLL, WS_VSCROLL), the scroll-bar control
// with its size-grip and size-box forms, and ScrollWindowEx; in the classic look.
#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace win {

namespace ui_detail {

namespace {

// Keeps the range, page and position of scroll bars, draws them and turns presses into WM_HSCROLL
// and WM_VSCROLL. Frame bars live in a map under g_barsLock, a scroll-bar control keeps its own
// state, and both share Bar, Apply, Layout and DrawBar. CodeAt classifies a press, then TrackThumb
// or RepeatWhileHeld runs a nested message loop until the press is over. Those loops do not move
// the bar's position themselves: the notified window is expected to set it in response.
// ScrollWindowEx stands apart and moves a window's pixels and children.
struct Bar {
    int min = 0, max = 100;
    UINT page = 0;
    int pos = 0;
    int trackPos = 0;
    bool disabledNoScroll = false;   // shown but disabled while nothing is to be scrolled
};

struct WindowBars {
    Bar horz, vert;
};

// The bars of windows, by handle. Handles are never reused, so the entries of windows that are
// gone are only dropped now and then.
std::mutex g_barsLock;
// The map is never deleted, so no static destructor can take it away from code still running at
// exit. Callers hold g_barsLock while they use the reference.
std::map<HWND, WindowBars>& Bars() {
    static auto* bars = new std::map<HWND, WindowBars>();
    return *bars;
}

// Call with g_barsLock held. Below 256 entries it does nothing, which keeps the IsWindow sweep off
// the usual path.
void Prune() {
    auto& bars = Bars();
    if (bars.size() < 256) return;
    for (auto it = bars.begin(); it != bars.end();) it = IsWindow(it->first) ? std::next(it) : bars.erase(it);
}

// The last position at which the page still ends within the range: 0..100 with a page of 10 gives
// 100 - 9 = 91. A page of 0 counts like a page of 1, so every position can be reached.
int MaxPos(const Bar& b) { return std::max(b.min, b.max - std::max(static_cast<int>(b.page) - 1, 0)); }

// Restores the invariants the rest relies on: min <= max, page no larger than the range, and pos
// between min and MaxPos. The order matters, as each step uses the values corrected before it.
// With 0..100, a page of 150 becomes 101 and leaves 0 as the only position.
void Clamp(Bar& b) {
    if (b.max < b.min) b.max = b.min;
    const auto range = static_cast<UINT>(b.max - b.min + 1);
    if (b.page > range) b.page = range;
    b.pos = std::clamp(b.pos, b.min, MaxPos(b));
}

// Applies the fields the mask names; the answer is the new position.
int Apply(Bar& b, const SCROLLINFO& si) {
    if (si.fMask & SIF_RANGE) {
        b.min = si.nMin;
        b.max = si.nMax;
    }
    if (si.fMask & SIF_PAGE) b.page = si.nPage;
    if (si.fMask & SIF_POS) b.pos = si.nPos;
    b.disabledNoScroll = (si.fMask & SIF_DISABLENOSCROLL) != 0;
    // Clamped only after all fields are in, so that they are judged together: a call giving range
    // 0..200 and position 150 to a 0..100 bar keeps 150.
    Clamp(b);
    return b.pos;
}

// Fields the mask does not name are left as the caller had them.
void Fill(const Bar& b, SCROLLINFO& si) {
    if (si.fMask & SIF_RANGE) {
        si.nMin = b.min;
        si.nMax = b.max;
    }
    if (si.fMask & SIF_PAGE) si.nPage = b.page;
    if (si.fMask & SIF_POS) si.nPos = b.pos;
    if (si.fMask & SIF_TRACKPOS) si.nTrackPos = b.trackPos;
}

// False when one page covers the whole range: for 0..100 a page of 101 leaves nothing to scroll,
// while a page of 100 still leaves positions 0 and 1.
bool Scrollable(const Bar& b) { return b.max > b.min && static_cast<int>(b.page) <= b.max - b.min; }

int Arrow() { return GetSystemMetrics(SM_CXVSCROLL); }

// The parts of a bar along its length: arrows at both ends, the thumb between.
struct Parts {
    int start, end;             // the whole bar
    int thumbStart, thumbEnd;   // equal when there is no thumb
};

// Works along one axis, so it serves both directions and either coordinate system. With an arrow
// of 16 and a bar from 0 to 200, the track is 168 long; for 0..100 with page 10 the thumb is 168 *
// 10 / 101 = 16. At position 91, the last one, the offset is 152 and the thumb ends at 184, right
// at the far arrow.
Parts Layout(const Bar& b, int start, int end) {
    // On a bar too short for two full arrows, each gets half.
    const int arrow = std::min(Arrow(), (end - start) / 2);
    const int trackStart = start + arrow, trackEnd = end - arrow, track = trackEnd - trackStart;
    // Starts with an empty thumb, which is also the answer when nothing can be scrolled or the
    // track is under 8 pixels.
    Parts p{start, end, trackStart, trackStart};
    if (!Scrollable(b) || track < 8) return p;
    const int range = b.max - b.min + 1;
    int thumb = b.page ? static_cast<int>(static_cast<long long>(track) * b.page / range) : Arrow();
    // A large range would shrink the thumb to nothing, so it keeps at least 8 pixels. The track
    // check above makes sure that the upper bound is not below the lower one here.
    thumb = std::clamp(thumb, 8, track);
    const int span = MaxPos(b) - b.min;
    // Scales over the space the thumb leaves free, not the whole track, so that the last position
    // brings it exactly to the end. The 64-bit product avoids overflow with wide ranges.
    const int offset = span > 0 ? static_cast<int>(static_cast<long long>(track - thumb) * (b.pos - b.min) / span) : 0;
    p.thumbStart = trackStart + offset;
    p.thumbEnd = p.thumbStart + thumb;
    return p;
}

// Uses the same arrow length and Layout as CodeAt, so what is drawn agrees with what a press hits;
// a change to one has to be made in the other.
void DrawBar(HDC dc, const Bar& b, RECT r, bool vertical, bool enabled) {
    const bool active = enabled && Scrollable(b);
    const UINT inactive = active ? 0u : DFCS_INACTIVE;
    const int a = std::min(Arrow(), vertical ? (r.bottom - r.top) / 2 : (r.right - r.left) / 2);
    RECT first = vertical ? RECT{r.left, r.top, r.right, r.top + a} : RECT{r.left, r.top, r.left + a, r.bottom};
    RECT last = vertical ? RECT{r.left, r.bottom - a, r.right, r.bottom} : RECT{r.right - a, r.top, r.right, r.bottom};
    RECT track = vertical ? RECT{r.left, first.bottom, r.right, last.top} : RECT{first.right, r.top, last.left, r.bottom};
    FillRect(dc, &track, GetSysColorBrush(COLOR_SCROLLBAR));
    DrawFrameControl(dc, &first, DFC_SCROLL, (vertical ? DFCS_SCROLLUP : DFCS_SCROLLLEFT) | inactive);
    DrawFrameControl(dc, &last, DFC_SCROLL, (vertical ? DFCS_SCROLLDOWN : DFCS_SCROLLRIGHT) | inactive);
    if (!active) return;
    const Parts p = vertical ? Layout(b, r.top, r.bottom) : Layout(b, r.left, r.right);
    if (p.thumbEnd <= p.thumbStart) return;
    RECT thumb = vertical ? RECT{r.left, p.thumbStart, r.right, p.thumbEnd} : RECT{p.thumbStart, r.top, p.thumbEnd, r.bottom};
    DrawFrameControl(dc, &thumb, DFC_BUTTON, DFCS_BUTTONPUSH);
}

// What a press at `at` along a bar does.
WORD CodeAt(const Bar& b, int start, int end, int at) {
    const Parts p = Layout(b, start, end);
    const int arrow = std::min(Arrow(), (end - start) / 2);
    if (at < start + arrow) return SB_LINEUP;
    if (at >= end - arrow) return SB_LINEDOWN;
    // Without a thumb, a press between the arrows falls through to SB_ENDSCROLL, which callers
    // take as nothing to do.
    if (p.thumbEnd > p.thumbStart) {
        if (at < p.thumbStart) return SB_PAGEUP;
        if (at >= p.thumbEnd) return SB_PAGEDOWN;
        return SB_THUMBPOSITION;
    }
    return SB_ENDSCROLL;
}

// The bars' rectangles in window coordinates.
struct Geometry {
    RECT vert{}, horz{}, corner{};
    bool hasVert = false, hasHorz = false;
};

// Derives the bars from the client area: the vertical one lies directly to its right, the
// horizontal one directly below, and the corner where both meet. It therefore depends on the
// client area already having been reduced for the bars.
Geometry GeometryOf(HWND w) {
    Geometry g;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    RECT wr{}, client{};
    GetWindowRect(w, &wr);
    GetClientRect(w, &client);
    POINT o{0, 0};
    ClientToScreen(w, &o);
    // The client origin is known in screen coordinates; subtracting the window's origin gives
    // window coordinates.
    const RECT c{o.x - wr.left, o.y - wr.top, o.x - wr.left + client.right, o.y - wr.top + client.bottom};
    const int size = GetSystemMetrics(SM_CXVSCROLL);
    g.hasVert = (style & WS_VSCROLL) != 0;
    g.hasHorz = (style & WS_HSCROLL) != 0;
    if (g.hasVert) g.vert = {c.right, c.top, c.right + size, c.bottom};
    if (g.hasHorz) g.horz = {c.left, c.bottom, c.right, c.bottom + size};
    if (g.hasVert && g.hasHorz) g.corner = {c.right, c.bottom, c.right + size, c.bottom + size};
    return g;
}

bool In(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Returns a copy, so callers can go on without the lock. A window that has no entry gets the
// defaults: 0..100, page 0, position 0.
Bar BarOf(HWND w, int bar) {
    std::lock_guard<std::mutex> g(g_barsLock);
    auto it = Bars().find(w);
    if (it == Bars().end()) return {};
    return bar == SB_HORZ ? it->second.horz : it->second.vert;
}

void RedrawFrame(HWND w) {
    // A wParam of 1 stands for the whole frame instead of an update region.
    if (IsWindowVisible(w)) SendMessageW(w, WM_NCPAINT, 1, 0);
}

// The scroll-bar control.
struct ScrollBarState {
    Bar bar;
    bool enabledArrows = true;
};

using Kept = ControlState<ScrollBarState>;

// The message has room for just 16 bits of the position, so 70000 arrives as 4464. During a drag
// the receiver can get the full value by asking for SIF_TRACKPOS.
void Tell(HWND w, bool vertical, WORD code, int pos, HWND control) {
    SendMessageW(w, vertical ? WM_VSCROLL : WM_HSCROLL, MAKELONG(code, static_cast<WORD>(pos)), reinterpret_cast<LPARAM>(control));
}

void SetTrackPos(HWND w, int bar, int pos) {
    if (bar == SB_CTL) {
        if (ScrollBarState* s = Kept::Of(w)) s->bar.trackPos = pos;
        return;
    }
    std::lock_guard<std::mutex> g(g_barsLock);
    WindowBars& bars = Bars()[w];
    (bar == SB_HORZ ? bars.horz : bars.vert).trackPos = pos;
}

// Drags the thumb until the button is released: SB_THUMBTRACK for every new position, then
// SB_THUMBPOSITION and SB_ENDSCROLL. `start`/`end` and `grab` are along the bar, in the
// coordinates `along` gives for a screen point.
void TrackThumb(HWND captured, HWND notify, HWND control, int bar, const Bar& b, bool vertical, int start, int end,
                int grab, int (*along)(HWND, POINT, bool)) {
    const Parts parts = Layout(b, start, end);
    const int arrow = std::min(Arrow(), (end - start) / 2);
    // The pixels the thumb can travel; zero when it fills the track, in which case the position
    // stays as it was.
    const int room = (end - start - 2 * arrow) - (parts.thumbEnd - parts.thumbStart);
    const int span = MaxPos(b) - b.min;
    int pos = b.pos;
    SetTrackPos(captured, bar, pos);
    SetCapture(captured);
    for (;;) {
        MSG m{};
        if (GetMessageW(&m, nullptr, 0, 0) <= 0) {
            // WM_QUIT was taken out by this nested loop, so it is posted again for the outer loop
            // to end on.
            if (m.message == WM_QUIT) PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        if (m.message == WM_MOUSEMOVE || m.message == WM_LBUTTONUP) {
            // `grab` is how far into the thumb the press was; taking it off keeps the thumb from
            // jumping under the pointer.
            const int at = along(captured, m.pt, vertical) - grab;
            const int offset = std::clamp(at - (start + arrow), 0, std::max(room, 0));
            // The reverse of Layout's offset: with room 152 and span 91, an offset of 76 gives 76
            // * 91 / 152 = 45 above the minimum.
            const int next = room > 0 ? b.min + static_cast<int>(static_cast<long long>(offset) * span / room) : b.pos;
            if (next != pos) {
                pos = next;
                // Stored before the message goes out, so a handler that asks for the track
                // position already sees the new one.
                SetTrackPos(captured, bar, pos);
                Tell(notify, vertical, SB_THUMBTRACK, pos, control);
            }
            // The release is handled as a last move first, so its position counts even if no
            // separate move came before it.
            if (m.message == WM_LBUTTONUP) break;
            continue;
        }
        if (m.message == WM_KEYDOWN && m.wParam == static_cast<WPARAM>(VK_ESCAPE)) break;
        DispatchMessageW(&m);
        // A dispatched message may have passed the capture to another window; the release would
        // then go there and this loop would not see it.
        if (GetCapture() != captured) break;
    }
    if (GetCapture() == captured) ReleaseCapture();
    // Every way out of the loop leads here, so the receiver gets a final position and an end for
    // each drag it saw begin.
    Tell(notify, vertical, SB_THUMBPOSITION, pos, control);
    Tell(notify, vertical, SB_ENDSCROLL, 0, control);
}

// An arrow or the track held down: the press's code at once, then again after a first delay and
// on every later tick while the pointer stays on that part, until the button is released; then
// SB_ENDSCROLL. `now` says what the part under the pointer does (SB_ENDSCROLL: off the bar).
constexpr UINT_PTR kRepeatTimer = 0x5C01;
constexpr UINT kFirstRepeat = 400;   // ms: as long as a double click's time
// Milliseconds as well. Held for one second, a part is reported at once, at 400 and then every 50,
// so about 14 times.
constexpr UINT kNextRepeat = 50;

void RepeatWhileHeld(HWND captured, HWND notify, HWND control, bool vertical, WORD code, const std::function<WORD()>& now) {
    Tell(notify, vertical, code, 0, control);
    SetCapture(captured);
    SetTimer(captured, kRepeatTimer, kFirstRepeat, nullptr);
    for (;;) {
        MSG m{};
        if (GetMessageW(&m, nullptr, 0, 0) <= 0) {
            if (m.message == WM_QUIT) PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        // Only this loop's own timer is taken; timers of other windows or with other ids are
        // dispatched as usual.
        if (m.message == WM_TIMER && m.hwnd == captured && m.wParam == kRepeatTimer) {
            // Setting a timer with the same window and id replaces it, which turns the long first
            // delay into the short one.
            SetTimer(captured, kRepeatTimer, kNextRepeat, nullptr);
            // Asked again on every tick: when paging has brought the thumb under the pointer, the
            // part is no longer the one pressed and the repeating pauses.
            if (now() == code) Tell(notify, vertical, code, 0, control);
            continue;
        }
        if (m.message == WM_LBUTTONUP) break;
        // Moves need no handling, because `now` reads the pointer's place itself at each tick.
        if (m.message == WM_MOUSEMOVE) continue;
        if (m.message == WM_KEYDOWN && m.wParam == static_cast<WPARAM>(VK_ESCAPE)) break;
        DispatchMessageW(&m);
        if (GetCapture() != captured) break;
    }
    KillTimer(captured, kRepeatTimer);
    if (GetCapture() == captured) ReleaseCapture();
    Tell(notify, vertical, SB_ENDSCROLL, 0, control);
}

// Along a window's frame scroll bar: window coordinates.
int AlongWindow(HWND w, POINT screen, bool vertical) {
    RECT wr{};
    GetWindowRect(w, &wr);
    return vertical ? screen.y - wr.top : screen.x - wr.left;
}

// Along a scroll-bar control: client coordinates.
int AlongClient(HWND w, POINT screen, bool vertical) {
    ScreenToClient(w, &screen);
    return vertical ? screen.y : screen.x;
}

}  // namespace

// Copies the bars under the lock and draws after letting it go, so no drawing call runs with the
// mutex held. A window with the styles but no entry is drawn with the default range.
void DrawWindowScrollBars(HWND w, HDC dc) {
    const Geometry g = GeometryOf(w);
    if (!g.hasVert && !g.hasHorz) return;
    WindowBars bars;
    {
        std::lock_guard<std::mutex> lock(g_barsLock);
        if (auto it = Bars().find(w); it != Bars().end()) bars = it->second;
    }
    const bool enabled = IsWindowEnabled(w) != FALSE;
    if (g.hasVert) DrawBar(dc, bars.vert, g.vert, true, enabled);
    if (g.hasHorz) DrawBar(dc, bars.horz, g.horz, false, enabled);
    if (g.hasVert && g.hasHorz) FillRect(dc, &g.corner, GetSysColorBrush(COLOR_3DFACE));
}

LRESULT ScrollBarHitTest(HWND w, POINT screen) {
    RECT wr{};
    GetWindowRect(w, &wr);
    const POINT p{screen.x - wr.left, screen.y - wr.top};
    const Geometry g = GeometryOf(w);
    if (g.hasVert && In(g.vert, p)) return HTVSCROLL;
    if (g.hasHorz && In(g.horz, p)) return HTHSCROLL;
    // The corner between two bars ends up here too, as it belongs to neither.
    return HTNOWHERE;
}

// Does not return until the press is over, so the caller's window may have changed or even be gone
// afterwards. Any hit other than HTVSCROLL is treated as the horizontal bar.
void PressWindowScrollBar(HWND w, LRESULT hit, POINT screen) {
    RECT wr{};
    GetWindowRect(w, &wr);
    const POINT p{screen.x - wr.left, screen.y - wr.top};
    const Geometry g = GeometryOf(w);
    const bool vertical = hit == HTVSCROLL;
    const Bar b = BarOf(w, vertical ? SB_VERT : SB_HORZ);
    if (!Scrollable(b) || !IsWindowEnabled(w)) return;
    const WORD code = vertical ? CodeAt(b, g.vert.top, g.vert.bottom, p.y) : CodeAt(b, g.horz.left, g.horz.right, p.x);
    if (code == SB_ENDSCROLL) return;
    if (code == SB_THUMBPOSITION) {
        const int start = vertical ? g.vert.top : g.horz.left, end = vertical ? g.vert.bottom : g.horz.right;
        const Parts parts = Layout(b, start, end);
        TrackThumb(w, w, nullptr, vertical ? SB_VERT : SB_HORZ, b, vertical, start, end,
                   (vertical ? p.y : p.x) - parts.thumbStart, AlongWindow);
        return;
    }
    // Geometry and bar are read anew on each tick, since the handler of the scroll message may
    // have moved the window or changed the range. A bar that was hidden meanwhile has an empty
    // rectangle, which contains no point, and so yields SB_ENDSCROLL.
    RepeatWhileHeld(w, w, nullptr, vertical, code, [w, vertical] {
        POINT at{};
        GetCursorPos(&at);
        RECT wr{};
        GetWindowRect(w, &wr);
        const POINT p{at.x - wr.left, at.y - wr.top};
        const Geometry now = GeometryOf(w);
        const RECT& r = vertical ? now.vert : now.horz;
        if (!In(r, p)) return static_cast<WORD>(SB_ENDSCROLL);
        const Bar bar = BarOf(w, vertical ? SB_VERT : SB_HORZ);
        return vertical ? CodeAt(bar, r.top, r.bottom, p.y) : CodeAt(bar, r.left, r.right, p.x);
    });
}

LRESULT ScrollBarProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    ScrollBarState* s = Kept::Of(w);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    const bool grip = (style & (SBS_SIZEGRIP | SBS_SIZEBOX)) != 0;
    const bool vertical = (style & SBS_VERT) != 0;
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_NCHITTEST:
        // A size grip sizes the top-level window it sits in.
        if (grip) return HTBOTTOMRIGHT;
        break;
    case WM_NCLBUTTONDOWN:
        if (grip) {
            // Passed on as if the top-level window's own bottom-right corner had been pressed,
            // which starts the sizing there.
            if (HWND top = GetAncestor(w, GA_ROOT); top && top != w) SendMessageW(top, WM_NCLBUTTONDOWN, HTBOTTOMRIGHT, lParam);
            return 0;
        }
        break;
    case WM_SETCURSOR:
        break;
    case WM_ENABLE:
        InvalidateRect(w, nullptr, TRUE);
        return 0;
    // The second press of a quick pair arrives as a double click; sharing the path keeps fast
    // clicking from losing every other step.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        if (!s || grip || !Scrollable(s->bar)) return 0;
        RECT c{};
        GetClientRect(w, &c);
        const int at = vertical ? GET_Y_LPARAM(lParam) : GET_X_LPARAM(lParam);
        const int start = vertical ? c.top : c.left, end = vertical ? c.bottom : c.right;
        const WORD code = CodeAt(s->bar, start, end, at);
        if (code == SB_ENDSCROLL) return 0;
        if (code == SB_THUMBPOSITION) {
            // Scroll messages go to the parent, so a control without one does not track at all.
            if (HWND parent = GetParent(w))
                TrackThumb(w, parent, w, SB_CTL, s->bar, vertical, start, end, at - Layout(s->bar, start, end).thumbStart,
                           AlongClient);
            return 0;
        }
        if (HWND parent = GetParent(w)) {
            RepeatWhileHeld(w, parent, w, vertical, code, [w, vertical] {
                POINT p{};
                GetCursorPos(&p);
                ScreenToClient(w, &p);
                RECT cr{};
                GetClientRect(w, &cr);
                // Fetched again instead of capturing `s`, because messages handled during the hold
                // may destroy the control and its state.
                ScrollBarState* now = Kept::Of(w);
                if (!now || p.x < cr.left || p.x >= cr.right || p.y < cr.top || p.y >= cr.bottom)
                    return static_cast<WORD>(SB_ENDSCROLL);
                return vertical ? CodeAt(now->bar, cr.top, cr.bottom, p.y) : CodeAt(now->bar, cr.left, cr.right, p.x);
            });
        }
        return 0;
    }
    // Answers the position before the change, whereas SBM_SETSCROLLINFO answers the one after it,
    // already clamped.
    case SBM_SETPOS: {
        if (!s) return 0;
        const int old = s->bar.pos;
        s->bar.pos = static_cast<int>(wParam);
        Clamp(s->bar);
        if (lParam) InvalidateRect(w, nullptr, TRUE);
        return old;
    }
    case SBM_GETPOS:
        return s ? s->bar.pos : 0;
    case SBM_SETRANGE:
    case SBM_SETRANGEREDRAW: {
        if (!s) return 0;
        const int old = s->bar.pos;
        s->bar.min = static_cast<int>(wParam);
        s->bar.max = static_cast<int>(lParam);
        // A narrower range can move the position as well; the answer is still the one from before.
        Clamp(s->bar);
        if (message == SBM_SETRANGEREDRAW) InvalidateRect(w, nullptr, TRUE);
        return old;
    }
    case SBM_GETRANGE:
        if (s && wParam) *reinterpret_cast<int*>(wParam) = s->bar.min;
        if (s && lParam) *reinterpret_cast<int*>(lParam) = s->bar.max;
        return 0;
    case SBM_SETSCROLLINFO: {
        if (!s || !lParam) return 0;
        const int pos = Apply(s->bar, *reinterpret_cast<const SCROLLINFO*>(lParam));
        if (wParam) InvalidateRect(w, nullptr, TRUE);
        return pos;
    }
    case SBM_GETSCROLLINFO:
        if (!s || !lParam) return FALSE;
        Fill(s->bar, *reinterpret_cast<SCROLLINFO*>(lParam));
        return TRUE;
    case WM_ERASEBKGND:
        // WM_PAINT covers the client area itself, so nothing is erased beforehand.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        RECT c{};
        GetClientRect(w, &c);
        if (grip) {
            FillRect(dc, &c, GetSysColorBrush(COLOR_3DFACE));
            if (style & SBS_SIZEGRIP) {
                // Three diagonal ridges in the bottom-right corner.
                HPEN light = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_3DHIGHLIGHT));
                HPEN dark = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_3DSHADOW));
                const int n = std::min(c.right, c.bottom);
                // Each ridge is two dark lines and a light one, 4 pixels apart from the next; a
                // 16-pixel square gives i = 3, 7, 11 and 15.
                for (int i = 3; i < n; i += 4) {
                    HGDIOBJ old = SelectObject(dc, ToGdiObj(dark));
                    MoveToEx(dc, c.right - i, c.bottom - 1, nullptr);
                    LineTo(dc, c.right, c.bottom - 1 - i);
                    MoveToEx(dc, c.right - i + 1, c.bottom - 1, nullptr);
                    LineTo(dc, c.right, c.bottom - i);
                    SelectObject(dc, ToGdiObj(light));
                    MoveToEx(dc, c.right - i - 1, c.bottom - 1, nullptr);
                    LineTo(dc, c.right, c.bottom - 2 - i);
                    // Puts the DC's own pen back, so that neither pen is still selected when it is
                    // deleted below.
                    SelectObject(dc, old);
                }
                DeleteObject(ToGdiObj(light));
                DeleteObject(ToGdiObj(dark));
            }
        } else if (s) {
            DrawBar(dc, s->bar, c, vertical, IsWindowEnabled(w) != FALSE);
        }
        EndPaint(w, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace ui_detail

using namespace ui_detail;

// Answers the position after clamping, or 0 on failure, which is also a valid position; the last
// error is what tells them apart.
int SetScrollInfo(HWND w, int bar, LPCSCROLLINFO info, BOOL redraw) {
    if (!info || !IsWindow(w)) {
        SetLastError(info ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (bar == SB_CTL) return static_cast<int>(SendMessageW(w, SBM_SETSCROLLINFO, redraw, reinterpret_cast<LPARAM>(info)));
    if (bar != SB_HORZ && bar != SB_VERT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int pos = 0;
    {
        std::lock_guard<std::mutex> g(g_barsLock);
        Prune();
        // Creates the entry with default values the first time a window is used.
        WindowBars& bars = Bars()[w];
        pos = Apply(bar == SB_HORZ ? bars.horz : bars.vert, *info);
    }
    // Done after the lock is released: painting the frame can reach DrawWindowScrollBars, which
    // takes the same non-recursive mutex and would deadlock.
    if (redraw) RedrawFrame(w);
    return pos;
}

BOOL GetScrollInfo(HWND w, int bar, LPSCROLLINFO info) {
    if (!info || !IsWindow(w)) {
        SetLastError(info ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (bar == SB_CTL) return static_cast<BOOL>(SendMessageW(w, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(info)));
    if (bar != SB_HORZ && bar != SB_VERT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Succeeds for any existing window, whether or not it has the bar's style; one that never set
    // anything reports the defaults.
    Fill(BarOf(w, bar), *info);
    return TRUE;
}

// Reads the old position first, because SetScrollInfo answers the new one. A result of 0 means
// either a failure or an old position of 0.
int SetScrollPos(HWND w, int bar, int pos, BOOL redraw) {
    SCROLLINFO old{sizeof old, SIF_POS, 0, 0, 0, 0, 0};
    if (!GetScrollInfo(w, bar, &old)) return 0;
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, pos, 0};
    SetScrollInfo(w, bar, &si, redraw);
    return old.nPos;
}

int GetScrollPos(HWND w, int bar) {
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, 0, 0};
    return GetScrollInfo(w, bar, &si) ? si.nPos : 0;
}

BOOL SetScrollRange(HWND w, int bar, int minPos, int maxPos, BOOL redraw) {
    // The widest range accepted spans 32767: 0..32767 passes and 0..32768 is refused.
    // SetScrollInfo itself has no such limit.
    if (maxPos - minPos > 0x7FFF) {
        SetLastError(ERROR_INVALID_PARAMETER);   // ERROR_INVALID_SCROLLBAR_RANGE in spirit
        return FALSE;
    }
    SCROLLINFO si{sizeof si, SIF_RANGE, minPos, maxPos, 0, 0, 0};
    // Checked here because SetScrollInfo's answer is a position and cannot show that the window
    // was invalid.
    if (!IsWindow(w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    SetScrollInfo(w, bar, &si, redraw);
    return TRUE;
}

BOOL GetScrollRange(HWND w, int bar, int* minPos, int* maxPos) {
    SCROLLINFO si{sizeof si, SIF_RANGE, 0, 0, 0, 0, 0};
    if (!GetScrollInfo(w, bar, &si)) return FALSE;
    if (minPos) *minPos = si.nMin;
    if (maxPos) *maxPos = si.nMax;
    return TRUE;
}

BOOL ShowScrollBar(HWND w, int bar, BOOL show) {
    if (!IsWindow(w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The comma makes the answer TRUE whatever ShowWindow returns, which is the former visibility
    // and not success.
    if (bar == SB_CTL) return ShowWindow(w, show ? SW_SHOW : SW_HIDE), TRUE;
    // Any value other than SB_HORZ and SB_VERT stands for both bars.
    DWORD bits = bar == SB_HORZ ? WS_HSCROLL : bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL | WS_VSCROLL;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    const DWORD next = show ? style | bits : style & ~bits;
    if (next == style) return TRUE;
    SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(next));
    // Changing the style bits alone leaves the client area as it was; SWP_FRAMECHANGED has the
    // frame worked out again so that the bar gains or gives up its space.
    SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return TRUE;
}

int ScrollWindowEx(HWND w, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN updateRegion, RECT* update,
                   UINT flags) {
    if (!IsWindow(w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return RGN_ERROR;
    }
    RECT client{};
    GetClientRect(w, &client);
    RECT area = scroll ? *scroll : client;
    RECT bounds = clip ? *clip : client;
    // Only the overlap of the scrolled area and the clip takes part, both as source and as target.
    RECT limit{std::max(area.left, bounds.left), std::max(area.top, bounds.top), std::min(area.right, bounds.right),
               std::min(area.bottom, bounds.bottom)};
    if (limit.right <= limit.left || limit.bottom <= limit.top) {
        if (update) *update = RECT{};
        if (updateRegion) {
            // The caller's region must already exist; it is emptied here by copying an empty one
            // into it.
            HRGN empty = CreateRectRgn(0, 0, 0, 0);
            CombineRgn(updateRegion, empty, nullptr, RGN_COPY);
            DeleteObject(ToGdiObj(empty));
        }
        return NULLREGION;
    }
    // The pixels that stay visible move; through a copy, as source and target overlap.
    const int width = limit.right - limit.left, height = limit.bottom - limit.top;
    HDC dc = GetDC(w);
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP copy = CreateCompatibleBitmap(dc, width, height);
    HGDIOBJ old = SelectObject(mem, ToGdiObj(copy));
    BitBlt(mem, 0, 0, width, height, dc, limit.left, limit.top, SRCCOPY);
    // Clips the copy back, so shifted pixels that would land outside the area are dropped. The
    // region is used again below and must live until then.
    HRGN keep = CreateRectRgnIndirect(&limit);
    SelectClipRgn(dc, keep);
    BitBlt(dc, limit.left + dx, limit.top + dy, width, height, mem, 0, 0, SRCCOPY);
    SelectClipRgn(dc, nullptr);
    // The bitmap has to be out of the DC before it can be deleted.
    SelectObject(mem, old);
    DeleteObject(ToGdiObj(copy));
    DeleteDC(mem);
    ReleaseDC(w, dc);
    // What is uncovered: the clip area less the moved area.
    HRGN moved = CreateRectRgn(limit.left + dx, limit.top + dy, limit.right + dx, limit.bottom + dy);
    // Scrolling a 100 by 100 area by dy = -10 puts the moved part at -10..90, cut here to 0..90,
    // so the strip 90..100 is left uncovered. A shift larger than the area leaves `moved` empty
    // and everything uncovered.
    CombineRgn(moved, moved, keep, RGN_AND);
    HRGN uncovered = CreateRectRgnIndirect(&limit);
    const int kind = CombineRgn(uncovered, uncovered, moved, RGN_DIFF);
    if (update) GetRgnBox(uncovered, update);
    if (updateRegion) CombineRgn(updateRegion, uncovered, nullptr, RGN_COPY);
    if (flags & SW_SCROLLCHILDREN) {
        for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            RECT r{};
            GetWindowRect(c, &r);
            POINT p{r.left, r.top};
            // SetWindowPos takes a child's position in its parent's client coordinates, while
            // GetWindowRect gives screen ones.
            ScreenToClient(w, &p);
            SetWindowPos(c, nullptr, p.x + dx, p.y + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
        }
    }
    // SW_ERASE has an effect only together with SW_INVALIDATE; without the latter the caller must
    // repaint from the region or rectangle it got back.
    if (flags & SW_INVALIDATE) InvalidateRgn(w, uncovered, (flags & SW_ERASE) ? TRUE : FALSE);
    DeleteObject(ToGdiObj(moved));
    DeleteObject(ToGdiObj(uncovered));
    DeleteObject(ToGdiObj(keep));
    return kind;
}

}  // namespace win
