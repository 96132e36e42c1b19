// The progress bar: a range, a position kept within it, a step that wraps back to the start,
// drawn as blocks (or a smooth bar) in the highlight colour inside a sunken field.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommonControlClasses.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <algorithm>

namespace win::ui_detail {

namespace {

// Implements the progress bar's window procedure around one ProgressState per window. The PBM_
// messages change the state and invalidate the window, and Paint later draws from the state alone.
// Setting a position or a range goes through SetPos, which clamps, while PBM_STEPIT does its own
// wrapping. The state is made in WM_NCCREATE and freed in WM_NCDESTROY, so the other messages
// check for a null state.
struct ProgressState {
    int low = 0;
    int high = 100;
    int pos = 0;
    int step = 10;
};

using Kept = ControlState<ProgressState>;

// Each bound is cut to 16 bits, low bound in the low word. A range of 1000 to 200000 reports its
// high bound as 3392, so callers with wide ranges need PBM_GETRANGE.
LRESULT PackedRange(const ProgressState& s) {
    return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(s.low), static_cast<WORD>(s.high)));
}

int SetPos(HWND w, ProgressState& s, int pos) {
    const int previous = s.pos;
    // std::clamp requires its lower bound not to exceed the upper one; min and max ensure that
    // even for a range given the wrong way round.
    s.pos = std::clamp(pos, std::min(s.low, s.high), std::max(s.low, s.high));
    if (s.pos != previous) InvalidateRect(w, nullptr, TRUE);
    return previous;
}

LRESULT SetRange(HWND w, ProgressState& s, int low, int high) {
    const LRESULT previous = PackedRange(s);
    s.low = low;
    s.high = high;
    // Pulls the old position into the new range: 100 becomes 50 when the range changes to 10..50.
    SetPos(w, s, s.pos);
    // Needed even when the position stays the same, because the filled share depends on the range
    // too.
    InvalidateRect(w, nullptr, TRUE);
    return previous;
}

void Paint(HWND w, HDC dc, const ProgressState& s) {
    RECT r{};
    GetClientRect(w, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    RECT edge = r;
    DrawEdge(dc, &edge, BDR_SUNKENOUTER, BF_RECT);
    RECT inside{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    const long span = static_cast<long>(s.high) - s.low;
    // An empty or reversed range shows just the field, and the division below never sees zero.
    if (span <= 0) return;
    const bool vertical = (GetWindowLongPtrW(w, GWL_STYLE) & PBS_VERTICAL) != 0;
    const long length = vertical ? inside.bottom - inside.top : inside.right - inside.left;
    // With a client width of 200 the inside is 198, so position 40 of 0..100 fills 40 * 198 / 100
    // = 79 pixels.
    const long filled = (static_cast<long>(s.pos) - s.low) * length / span;
    HBRUSH bar = GetSysColorBrush(COLOR_HIGHLIGHT);
    const bool smooth = (GetWindowLongPtrW(w, GWL_STYLE) & PBS_SMOOTH) != 0;
    const long thick = vertical ? inside.right - inside.left : inside.bottom - inside.top;
    // A smooth bar is one block of full length, so the loop runs at most once. Otherwise an inside
    // height of 18 gives blocks of 12 with gaps of 2, starting at 0, 14, 28 and so on.
    const long block = smooth ? length : std::max(2L, thick * 2 / 3);
    for (long at = 0; at < filled; at += block + (smooth ? 0 : 2)) {
        // The last block is cut at the filled length: with 79 filled, the one starting at 70 ends
        // at 79.
        const long end = std::min(filled, at + block);
        // A vertical bar grows from the bottom upwards.
        RECT piece = vertical ? RECT{inside.left, static_cast<LONG>(inside.bottom - end), inside.right,
                                     static_cast<LONG>(inside.bottom - at)}
                              : RECT{static_cast<LONG>(inside.left + at), inside.top,
                                     static_cast<LONG>(inside.left + end), inside.bottom};
        FillRect(dc, &piece, bar);
    }
}

}  // namespace

LRESULT ProgressProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    ProgressState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_ERASEBKGND:
        // Paint fills the whole client area itself, so erasing first would only add flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    case PBM_SETRANGE:
        // The casts to SHORT keep the sign, so a packed bound of -10 does not turn into 65526.
        return s ? SetRange(w, *s, static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lParam))),
                            static_cast<SHORT>(HIWORD(static_cast<DWORD_PTR>(lParam))))
                 : 0;
    case PBM_SETRANGE32:
        return s ? SetRange(w, *s, static_cast<int>(wParam), static_cast<int>(lParam)) : 0;
    case PBM_GETRANGE: {
        if (!s) return 0;
        if (auto* out = reinterpret_cast<PBRANGE*>(lParam)) *out = PBRANGE{s->low, s->high};
        return wParam ? s->low : s->high;
    }
    case PBM_SETPOS:
        return s ? SetPos(w, *s, static_cast<int>(wParam)) : 0;
    case PBM_DELTAPOS:
        return s ? SetPos(w, *s, s->pos + static_cast<int>(wParam)) : 0;
    case PBM_GETPOS:
        return s ? s->pos : 0;
    case PBM_SETSTEP: {
        if (!s) return 0;
        const int previous = s->step;
        s->step = static_cast<int>(wParam);
        return previous;
    }
    case PBM_STEPIT: {
        if (!s) return 0;
        const int previous = s->pos;
        // The end itself is a valid stop: in 0..100 with step 10, 90 goes to 100, and the next
        // step gives 110, which wraps to 10.
        long next = static_cast<long>(s->pos) + s->step;
        // Past the end the bar starts over, as far past the start as it went beyond the end.
        if (s->high > s->low && next > s->high) next = s->low + (next - s->high) % (static_cast<long>(s->high) - s->low);
        else if (s->high > s->low && next < s->low) next = s->high - (s->low - next) % (static_cast<long>(s->high) - s->low);
        // A negative step wraps the other way: in 10..50, stepping by -15 from 10 gives -5, which
        // is 15 below the start and becomes 50 - 15 = 35.
        s->pos = static_cast<int>(next);
        InvalidateRect(w, nullptr, TRUE);
        return previous;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
