// The up-down control: two arrows that step a position within a range, told to the parent
// (UDN_DELTAPOS, which may refuse, then WM_VSCROLL) and written into a buddy window's text.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommonControlClasses.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace win::ui_detail {

namespace {

// One per control window, made at WM_NCCREATE and freed at WM_NCDESTROY. low may be greater than
// high, so code that needs ordered bounds takes the smaller and larger of the two. A new range
// leaves pos as it is; Step and the UDM_SETPOS messages clamp it.
struct UpDownState {
    int low = 100;   // the control's own default range runs backwards, as on Windows
    int high = 0;
    int pos = 0;
    HWND buddy = nullptr;
    int pressed = 0;   // +1 upper arrow, -1 lower arrow, 0 none
};

using Kept = ControlState<UpDownState>;

DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }

// Widened before abs because the lowest int has no positive int counterpart. With "1500", i = 1
// leaves three digits, so a comma goes in before the 5 and gives "1,500"; the test i > 0 keeps
// "500" from starting with one.
std::u16string NumberText(int value, bool thousands) {
    const std::string digits = std::to_string(std::abs(static_cast<long long>(value)));
    std::u16string text;
    if (value < 0) text.push_back(u'-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // en-US groups of three, from the right.
        if (thousands && i > 0 && (digits.size() - i) % 3 == 0) text.push_back(u',');
        text.push_back(static_cast<char16_t>(digits[i]));
    }
    return text;
}

// Does nothing unless there is a buddy and the style asks for its text to be set, so callers need
// not check either.
void ShowInBuddy(HWND w, const UpDownState& s) {
    if (s.buddy == nullptr || !(StyleOf(w) & UDS_SETBUDDYINT)) return;
    const std::u16string text = NumberText(s.pos, !(StyleOf(w) & UDS_NOTHOUSANDS));
    SetWindowTextW(s.buddy, text.c_str());
}

// The buddy's number (separators left out); false when it holds none.
bool ReadBuddy(const UpDownState& s, int* value) {
    if (s.buddy == nullptr) return false;
    WCHAR text[64] = {};
    GetWindowTextW(s.buddy, text, 64);
    std::string digits;
    for (const WCHAR* c = text; *c; ++c) {
        if (*c == u',') continue;
        // One foreign character rejects the whole text. A minus is accepted only ahead of the
        // first digit, so "-5" reads as -5 and "5-" fails.
        if ((*c < u'0' || *c > u'9') && !(*c == u'-' && digits.empty())) return false;
        digits.push_back(static_cast<char>(*c));
    }
    // A lone minus is no number. On failure *value is left untouched, and Step relies on that.
    if (digits.empty() || digits == "-") return false;
    *value = static_cast<int>(std::strtol(digits.c_str(), nullptr, 10));
    return true;
}

// std::clamp requires its lower bound not to exceed the upper, and the range may run backwards.
// With low 100 and high 0, a pos of 150 becomes 100.
int Clamp(const UpDownState& s, int pos) { return std::clamp(pos, std::min(s.low, s.high), std::max(s.low, s.high)); }

void SetBuddy(HWND w, UpDownState& s, HWND buddy) {
    s.buddy = buddy;
    if (buddy == nullptr) return;
    const DWORD style = StyleOf(w);
    // Without an alignment style the buddy is only remembered, and neither window moves.
    if (!(style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT))) return;
    // Placed over the buddy's edge, the buddy made narrower by the arrows' width.
    RECT b{}, self{};
    GetWindowRect(buddy, &b);
    GetWindowRect(w, &self);
    HWND parent = GetParent(w);
    POINT corners[2] = {{b.left, b.top}, {b.right, b.bottom}};
    // GetWindowRect gives screen coordinates, while SetWindowPos wants the parent's client
    // coordinates for a child window.
    if (parent) {
        ScreenToClient(parent, &corners[0]);
        ScreenToClient(parent, &corners[1]);
    }
    const int width = self.right - self.left, height = corners[1].y - corners[0].y;
    // The two windows overlap by 2 pixels and together keep the buddy's old width. For a buddy 100
    // wide and arrows 16 wide, the buddy becomes 86, and on the right the arrows start at 84 and
    // end at 100. A buddy narrower than the arrows stops at width 0.
    const int buddyWidth = std::max(0, static_cast<int>(corners[1].x - corners[0].x) - width + 2);
    if (style & UDS_ALIGNRIGHT) {
        SetWindowPos(buddy, nullptr, corners[0].x, corners[0].y, buddyWidth, height, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(w, nullptr, corners[0].x + buddyWidth - 2, corners[0].y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
        SetWindowPos(w, nullptr, corners[0].x, corners[0].y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(buddy, nullptr, corners[0].x + width - 2, corners[0].y, buddyWidth, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

// A step asked for by the user: told to the parent first, which may refuse it.
void Step(HWND w, UpDownState& s, int delta) {
    int current = s.pos;
    // A number typed into the buddy is where the step starts. When it cannot be read, current
    // keeps the stored position.
    if (StyleOf(w) & UDS_SETBUDDYINT) ReadBuddy(s, &current);
    current = Clamp(s, current);
    // Up goes toward the range's high end, wherever that lies.
    const int direction = s.high >= s.low ? delta : -delta;
    int next = current + direction;
    // Past an end, UDS_WRAP goes to the opposite one: in 1..3, up from 3 gives 1. Otherwise next
    // falls back to current, and the return below means the parent hears nothing.
    if (next < std::min(s.low, s.high) || next > std::max(s.low, s.high))
        next = (StyleOf(w) & UDS_WRAP) ? (direction > 0 ? std::min(s.low, s.high) : std::max(s.low, s.high)) : current;
    if (next == current) return;
    HWND parent = GetParent(w);
    // The delta is the real change, so the wrap from 3 to 1 is reported as -2, not +1.
    NMUPDOWN nm{{w, static_cast<UINT_PTR>(GetWindowLongPtrW(w, GWLP_ID)), UDN_DELTAPOS}, current, next - current};
    if (parent && SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm)) != 0) return;
    // The parent's handler may have destroyed this control, leaving s dangling, so the state is
    // fetched again and s is not used from here on.
    UpDownState* kept = Kept::Of(w);
    if (kept == nullptr) return;
    // Read back from nm, because the parent may have changed the delta in its handler; the clamp
    // keeps such a change within the range.
    kept->pos = Clamp(*kept, nm.iPos + nm.iDelta);
    ShowInBuddy(w, *kept);
    // Sent after the buddy is written, so a parent that reads the buddy's text here finds the new
    // number. Only the low 16 bits of the position fit in the message.
    if (parent)
        SendMessageW(parent, WM_VSCROLL, static_cast<WPARAM>(MAKELONG(SB_THUMBPOSITION, static_cast<WORD>(kept->pos))),
                     reinterpret_cast<LPARAM>(w));
}

void Paint(HWND w, HDC dc, const UpDownState& s) {
    RECT r{};
    GetClientRect(w, &r);
    // Must match the split used for WM_LBUTTONDOWN, or a click near the middle would step the
    // arrow that is not drawn there.
    const LONG middle = (r.top + r.bottom) / 2;
    RECT up{r.left, r.top, r.right, middle}, down{r.left, middle, r.right, r.bottom};
    const UINT off = IsWindowEnabled(w) ? 0u : DFCS_INACTIVE;
    DrawFrameControl(dc, &up, DFC_SCROLL, DFCS_SCROLLUP | off | (s.pressed > 0 ? DFCS_PUSHED : 0u));
    DrawFrameControl(dc, &down, DFC_SCROLL, DFCS_SCROLLDOWN | off | (s.pressed < 0 ? DFCS_PUSHED : 0u));
}

}  // namespace

LRESULT UpDownProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    // There is no state until WM_NCCREATE makes it, so the cases that read or change it test s
    // first.
    UpDownState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        // Goes on to DefWindowProcW, whose nonzero result lets the window's creation continue.
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_CREATE:
        // Takes the sibling just before this one in the Z order, so the buddy has to be created
        // ahead of the control.
        if (s && (StyleOf(w) & UDS_AUTOBUDDY)) SetBuddy(w, *s, GetWindow(w, GW_HWNDPREV));
        return 0;
    case WM_ERASEBKGND:
        // Claims the background as erased, since Paint draws over the whole client area; erasing
        // first would only flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        // BeginPaint runs even without state, because it validates the window; otherwise WM_PAINT
        // would keep coming.
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
    // The second press of a fast pair arrives as a double-click and has to step as well.
    case WM_LBUTTONDBLCLK: {
        if (!s || !IsWindowEnabled(w)) return 0;
        RECT r{};
        GetClientRect(w, &r);
        const int delta = GET_Y_LPARAM(lParam) < (r.top + r.bottom) / 2 ? 1 : -1;
        // Set before Step, which calls out to the parent and may return with the window gone; s is
        // not touched after it.
        s->pressed = delta;
        InvalidateRect(w, nullptr, FALSE);
        Step(w, *s, delta);
        return 0;
    }
    case WM_LBUTTONUP:
        if (s && s->pressed != 0) {
            s->pressed = 0;
            InvalidateRect(w, nullptr, FALSE);
        }
        return 0;
    case UDM_SETRANGE:
        if (s) {
            // The low word holds the high end and the high word the low end. The casts through
            // short keep negative ends: 0xFFFF is -1.
            s->high = static_cast<short>(LOWORD(lParam));
            s->low = static_cast<short>(HIWORD(lParam));
        }
        return 0;
    case UDM_GETRANGE:
        return s ? static_cast<LRESULT>(MAKELONG(static_cast<WORD>(s->high), static_cast<WORD>(s->low))) : 0;
    case UDM_SETRANGE32:
        if (s) {
            // Here wParam is the low end and lParam the high end, each a full int.
            s->low = static_cast<int>(wParam);
            s->high = static_cast<int>(lParam);
        }
        return 0;
    case UDM_GETRANGE32:
        if (s) {
            if (wParam) *reinterpret_cast<int*>(wParam) = s->low;
            if (lParam) *reinterpret_cast<int*>(lParam) = s->high;
        }
        return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
        if (!s) return 0;
        const int previous = s->pos;
        // UDM_SETPOS carries a signed 16-bit position in the low word, UDM_SETPOS32 a full int.
        // The parent is not notified, unlike for a user's step.
        s->pos = Clamp(*s, message == UDM_SETPOS ? static_cast<short>(LOWORD(lParam)) : static_cast<int>(lParam));
        ShowInBuddy(w, *s);
        return previous;
    }
    case UDM_GETPOS:
    case UDM_GETPOS32: {
        if (!s) return 0;
        // With a number in the buddy, the buddy's text is the position.
        bool failed = false;
        if (StyleOf(w) & UDS_SETBUDDYINT) {
            int value = 0;
            if (ReadBuddy(*s, &value)) {
                s->pos = Clamp(*s, value);
                // A number outside the range is clamped and reported as an error: 5000 in 0..2000
                // gives 2000 with failed set.
                failed = value != s->pos;
            } else {
                // With no number to read, the last stored position is returned along with the
                // error.
                failed = true;
            }
        }
        if (message == UDM_GETPOS32) {
            if (lParam) *reinterpret_cast<BOOL*>(lParam) = failed ? TRUE : FALSE;
            return s->pos;
        }
        // The high word is the error flag and the low word the position, so a caller must take the
        // low word as a short to get -1 back from 0xFFFF.
        return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(s->pos), failed ? 1 : 0));
    }
    case UDM_SETBUDDY: {
        if (!s) return 0;
        HWND previous = s->buddy;
        SetBuddy(w, *s, reinterpret_cast<HWND>(wParam));
        return reinterpret_cast<LRESULT>(previous);
    }
    case UDM_GETBUDDY:
        return s ? reinterpret_cast<LRESULT>(s->buddy) : 0;
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
