// The button control: push and default push buttons, check boxes (two and three states), radio
// buttons, group boxes and owner-drawn buttons, in the classic look.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"

#include <string>

namespace win::ui_detail {

namespace {

struct ButtonState {
    HFONT font = nullptr;
    WPARAM check = BST_UNCHECKED;
    // The pressed look. While the mouse is tracked it also tells whether the pointer is over the
    // button, which decides if a release counts as a click.
    bool pushed = false;
    bool focused = false;
    bool tracking = false;   // the left button went down on it and is still down
    // Set by the space bar going down here, so a key-up whose key-down went to another window does
    // not click.
    bool spaceDown = false;
};

using Kept = ControlState<ButtonState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
// The type is one value within the mask, not a set of flags, so it is compared with ==.
DWORD TypeOf(HWND w) { return StyleOf(w) & BS_TYPEMASK; }

// Other types ignore BM_SETCHECK and answer 0 to BM_GETCHECK.
bool Checkable(DWORD type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
           type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

void Redraw(HWND w) { InvalidateRect(w, nullptr, TRUE); }

void NotifyParent(HWND w, WORD code) {
    if (HWND parent = GetParent(w))
        SendMessageW(parent, WM_COMMAND, MAKELONG(static_cast<WORD>(GetWindowLongPtrW(w, GWLP_ID)), code),
                     reinterpret_cast<LPARAM>(w));
}

// Repainting only on a change keeps mouse moves and repeated key-downs from redrawing the button
// each time.
void SetPushed(HWND w, ButtonState& s, bool pushed) {
    if (s.pushed == pushed) return;
    s.pushed = pushed;
    Redraw(w);
}

void SetCheck(HWND w, ButtonState& s, WPARAM check) {
    const DWORD type = TypeOf(w);
    if (!Checkable(type)) return;
    // A type with two states cannot show the third, so it becomes checked.
    if (check == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) check = BST_CHECKED;
    if (check > BST_INDETERMINATE) check = BST_CHECKED;
    if (s.check == check) return;
    s.check = check;
    Redraw(w);
}

// An automatic radio button checked by a click unchecks the others of its group.
void UncheckGroup(HWND w) {
    HWND parent = GetParent(w);
    if (!parent) return;
    // GetNextDlgGroupItem goes round the group, so coming back to w ends the loop.
    for (HWND c = GetNextDlgGroupItem(parent, w, FALSE); c && c != w; c = GetNextDlgGroupItem(parent, c, FALSE)) {
        if ((StyleOf(c) & BS_TYPEMASK) != BS_AUTORADIOBUTTON) continue;
        // Each button keeps its own state, so the others are changed by message. BM_SETCHECK does
        // not notify the parent, so only the clicked button reports.
        SendMessageW(c, BM_SETCHECK, BST_UNCHECKED, 0);
    }
}

// Mouse, space bar and BM_CLICK all end here. Types that are not automatic keep their check mark
// as it is and leave any change to the parent.
void Clicked(HWND w, ButtonState& s) {
    switch (TypeOf(w)) {
    case BS_AUTOCHECKBOX:
        SetCheck(w, s, s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
        break;
    case BS_AUTO3STATE:
        // The cycle is unchecked, checked, indeterminate, then unchecked again.
        SetCheck(w, s, s.check == BST_UNCHECKED ? BST_CHECKED : s.check == BST_CHECKED ? BST_INDETERMINATE : BST_UNCHECKED);
        break;
    case BS_AUTORADIOBUTTON:
        SetCheck(w, s, BST_CHECKED);
        UncheckGroup(w);
        break;
    default:
        break;
    }
    // Sent after the check has changed, so the parent's handler reads the new state. It is also
    // the last step, as the handler may destroy the button, and s must not be used after that.
    NotifyParent(w, BN_CLICKED);
}

// Asks the parent for the background and falls back to the default procedure. The parent may also
// set colours on dc while answering, so this has to run before the caption is drawn.
HBRUSH Brush(HWND w, HDC dc, UINT message) {
    HWND parent = GetParent(w);
    auto brush = parent ? reinterpret_cast<HBRUSH>(
                              SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w)))
                        : nullptr;
    if (!brush)
        brush = reinterpret_cast<HBRUSH>(DefWindowProcW(w, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w)));
    return brush;
}

std::u16string TextOf(HWND w) {
    const int n = GetWindowTextLengthW(w);
    // One extra character makes room for the terminator that GetWindowTextW writes; the resize
    // below drops it again.
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    GetWindowTextW(w, reinterpret_cast<LPWSTR>(text.data()), n + 1);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Draws the caption; with DT_CALCRECT first, so the focus rectangle can hug the text.
RECT DrawCaption(HWND w, HDC dc, RECT area, UINT format) {
    std::u16string text = TextOf(w);
    // Set last, so a disabled button is grey whatever colour the caller or the parent chose.
    if (!IsWindowEnabled(w)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    SetBkMode(dc, TRANSPARENT);
    RECT measured = area;
    // DT_CALCRECT only measures: nothing is drawn, and measured takes the size of the text.
    DrawTextW(dc, reinterpret_cast<LPWSTR>(text.data()), static_cast<int>(text.size()), &measured, format | DT_CALCRECT);
    const int h = measured.bottom - measured.top, wdt = measured.right - measured.left;
    RECT placed = area;
    // In an area 100 wide, a text 40 wide starts 30 from the left.
    if (format & DT_CENTER) placed.left = area.left + (area.right - area.left - wdt) / 2;
    else if (format & DT_RIGHT) placed.left = area.right - wdt;
    placed.right = placed.left + wdt;
    if (format & DT_VCENTER) placed.top = area.top + (area.bottom - area.top - h) / 2;
    placed.bottom = placed.top + h;
    // The text goes into the whole area and DrawTextW aligns it by the format; placed is worked
    // out only for the caller.
    DrawTextW(dc, reinterpret_cast<LPWSTR>(text.data()), static_cast<int>(text.size()), &area, format);
    return placed;
}

void PaintPush(HWND w, HDC dc, const ButtonState& s, RECT client, bool isDefault) {
    HBRUSH brush = Brush(w, dc, WM_CTLCOLORBTN);
    if (brush) FillRect(dc, &client, brush);
    RECT r = client;
    // The default button's dark frame takes one pixel on each side and the face shrinks to fit, so
    // the button keeps its outer size.
    if (isDefault) {
        FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
        r.left += 1, r.top += 1, r.right -= 1, r.bottom -= 1;
    }
    DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (s.pushed ? DFCS_PUSHED : 0u));
    RECT text = r;
    // A pressed button moves its caption one pixel right and down.
    if (s.pushed) {
        text.left += 1, text.top += 1, text.right += 1, text.bottom += 1;
    }
    // Set after Brush, so a text colour the parent chose does not apply to push buttons; in
    // PaintCheck it does.
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    DrawCaption(w, dc, text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (s.focused) {
        // Follows the face of the button, three pixels in, not the text.
        RECT f{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3};
        DrawFocusRect(dc, &f);
    }
}

void PaintCheck(HWND w, HDC dc, const ButtonState& s, RECT client, bool radio) {
    HBRUSH brush = Brush(w, dc, WM_CTLCOLORSTATIC);
    if (brush) FillRect(dc, &client, brush);
    const int box = 13;
    const bool leftText = (StyleOf(w) & BS_LEFTTEXT) != 0;
    // Centres the mark in the height: a client area 20 high puts it at (20 - 13) / 2 = 3.
    const int top = client.top + (client.bottom - client.top - box) / 2;
    // BS_LEFTTEXT puts the mark at the right edge and the text before it.
    RECT mark = leftText ? RECT{client.right - box, top, client.right, top + box} : RECT{client.left, top, client.left + box, top + box};
    UINT state = radio ? DFCS_BUTTONRADIO : DFCS_BUTTONCHECK;
    if (s.check != BST_UNCHECKED) state |= DFCS_CHECKED;
    // The third state carries both the checked and the inactive flag, so it looks the same as a
    // checked box that is disabled.
    if (s.check == BST_INDETERMINATE || !IsWindowEnabled(w)) state |= DFCS_INACTIVE;
    if (s.pushed) state |= DFCS_PUSHED;
    DrawFrameControl(dc, &mark, DFC_BUTTON, state);
    // The text keeps 4 pixels away from the mark, on whichever side the mark is.
    RECT text = leftText ? RECT{client.left, client.top, client.right - box - 4, client.bottom}
                         : RECT{client.left + box + 4, client.top, client.right, client.bottom};
    const UINT format = (StyleOf(w) & BS_MULTILINE) ? DT_WORDBREAK | DT_VCENTER : DT_SINGLELINE | DT_VCENTER;
    RECT placed = DrawCaption(w, dc, text, format);
    if (s.focused) {
        RECT f{placed.left - 1, placed.top - 1, placed.right + 1, placed.bottom + 1};
        DrawFocusRect(dc, &f);
    }
}

void PaintGroup(HWND w, HDC dc, const ButtonState& s, RECT client) {
    HBRUSH brush = Brush(w, dc, WM_CTLCOLORSTATIC);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    RECT frame = client;
    // The frame starts half a text height down, so its top line runs through the middle of the
    // caption: 8 pixels for a height of 16.
    frame.top += tm.tmHeight / 2;
    DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
    std::u16string text = TextOf(w);
    // Without a caption the top line stays unbroken.
    if (text.empty()) return;
    RECT area{client.left + 8, client.top, client.right - 8, client.top + tm.tmHeight};
    RECT measured = area;
    DrawTextW(dc, reinterpret_cast<LPWSTR>(text.data()), static_cast<int>(text.size()), &measured, DT_SINGLELINE | DT_CALCRECT);
    // Clears the line behind the caption with two pixels to spare on either side. It has to come
    // after the edge and before the text.
    RECT back{measured.left - 2, measured.top, measured.right + 2, measured.bottom};
    if (brush) FillRect(dc, &back, brush);
    (void)s;
    DrawCaption(w, dc, area, DT_SINGLELINE);
}

void Paint(HWND w, HDC dc, const ButtonState& s) {
    RECT client{};
    GetClientRect(w, &client);
    // Selected before any branch, since captions are drawn and the group box is measured with it.
    // Until WM_SETFONT gives a font, the system font serves.
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    const DWORD type = TypeOf(w);
    switch (type) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON:
    case BS_PUSHBOX:
    case BS_USERBUTTON:
        PaintPush(w, dc, s, client, type == BS_DEFPUSHBUTTON);
        break;
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
        PaintCheck(w, dc, s, client, false);
        break;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        PaintCheck(w, dc, s, client, true);
        break;
    case BS_GROUPBOX:
        PaintGroup(w, dc, s, client);
        break;
    case BS_OWNERDRAW: {
        UINT state = 0;
        if (s.pushed) state |= ODS_SELECTED;
        if (s.focused) state |= ODS_FOCUS;
        if (!IsWindowEnabled(w)) state |= ODS_DISABLED;
        DRAWITEMSTRUCT dis{ODT_BUTTON, static_cast<UINT>(GetWindowLongPtrW(w, GWLP_ID)), 0, ODA_DRAWENTIRE, state, w,
                           dc, client, 0};
        // The parent does all the drawing, background included; without a parent nothing is drawn.
        // The structure is on the stack and valid only during this call.
        if (HWND parent = GetParent(w)) SendMessageW(parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
        break;
    }
    default:
        break;
    }
    // Puts the earlier font back, so the button's own font does not stay selected in the device
    // context.
    SelectObject(dc, old);
}

// Tells the dialog code how to treat the button, for instance which one is the default push
// button. A group box answers as a static, and check boxes as plain buttons.
LRESULT DlgCode(DWORD type) {
    switch (type) {
    case BS_DEFPUSHBUTTON:
        return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
    case BS_PUSHBUTTON:
    case BS_PUSHBOX:
    case BS_OWNERDRAW:
        return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        return DLGC_BUTTON | DLGC_RADIOBUTTON;
    case BS_GROUPBOX:
        return DLGC_STATIC;
    default:
        return DLGC_BUTTON;
    }
}

}  // namespace

// The state is made at WM_NCCREATE and freed at WM_NCDESTROY. Because s is fetched before the
// switch, it can be null for messages outside that span, and the cases that use it have to check.
LRESULT ButtonProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    ButtonState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_NCHITTEST:
        // Lets the mouse through to the controls that lie inside the group box.
        if (TypeOf(w) == BS_GROUPBOX) return HTTRANSPARENT;
        break;
    case WM_GETDLGCODE:
        return DlgCode(TypeOf(w));
    case WM_SETFONT:
        Kept::SetFont(s, wParam);
        // The low word of lParam is the sender's redraw flag.
        if (LOWORD(lParam)) Redraw(w);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_SETTEXT: {
        // The default procedure stores the text, so it runs before the redraw.
        LRESULT r = DefWindowProcW(w, message, wParam, lParam);
        Redraw(w);
        return r;
    }
    case WM_ENABLE:
        Redraw(w);
        return 0;
    case WM_SETFOCUS:
        if (!s) break;
        s->focused = true;
        Redraw(w);
        // Only the focus notifications depend on BS_NOTIFY; BN_CLICKED is sent regardless.
        if (StyleOf(w) & BS_NOTIFY) NotifyParent(w, BN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        if (!s) break;
        s->focused = false;
        // Losing the focus gives up a press of the space bar, so its key-up no longer clicks.
        s->spaceDown = false;
        SetPushed(w, *s, false);
        Redraw(w);
        if (StyleOf(w) & BS_NOTIFY) NotifyParent(w, BN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // A double click counts as a further press, so quick clicks are not lost.
        if (!s || TypeOf(w) == BS_GROUPBOX) break;
        // With the capture, moves and the release still arrive here when the pointer has left the
        // button.
        SetCapture(w);
        SetFocus(w);
        s->tracking = true;
        SetPushed(w, *s, true);
        return 0;
    case WM_MOUSEMOVE:
        if (s && s->tracking) {
            RECT client{};
            GetClientRect(w, &client);
            const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            // Dragging off the button raises it and dragging back presses it again. The right and
            // bottom edges lie outside.
            SetPushed(w, *s, p.x >= client.left && p.x < client.right && p.y >= client.top && p.y < client.bottom);
        }
        return 0;
    case WM_LBUTTONUP:
        if (s && s->tracking) {
            // Read before SetPushed clears it: a release away from the button does not click.
            const bool inside = s->pushed;
            // Cleared before ReleaseCapture, so the WM_CAPTURECHANGED that follows finds nothing
            // to cancel.
            s->tracking = false;
            SetPushed(w, *s, false);
            ReleaseCapture();
            if (inside) Clicked(w, *s);
        }
        return 0;
    case WM_CAPTURECHANGED:
        // The capture went elsewhere during a press, so the press is dropped without a click.
        if (s && s->tracking) {
            s->tracking = false;
            SetPushed(w, *s, false);
        }
        return 0;
    case WM_KEYDOWN:
        // Key-downs repeated while the bar is held change nothing; the click comes with the
        // key-up.
        if (s && wParam == VK_SPACE && TypeOf(w) != BS_GROUPBOX) {
            s->spaceDown = true;
            SetPushed(w, *s, true);
            return 0;
        }
        break;
    case WM_KEYUP:
        if (s && wParam == VK_SPACE && s->spaceDown) {
            s->spaceDown = false;
            SetPushed(w, *s, false);
            Clicked(w, *s);
            return 0;
        }
        break;
    case BM_GETCHECK:
        return s && Checkable(TypeOf(w)) ? static_cast<LRESULT>(s->check) : 0;
    case BM_SETCHECK:
        if (s) SetCheck(w, *s, wParam);
        return 0;
    case BM_GETSTATE:
        if (!s) return 0;
        // The check value fills the low bits, and the pushed and focus flags lie above it.
        return static_cast<LRESULT>(s->check | (s->pushed ? BST_PUSHED : 0) | (s->focused ? BST_FOCUS : 0));
    case BM_SETSTATE:
        // Changes the look only; no click follows and the check stays.
        if (s) SetPushed(w, *s, wParam != 0);
        return 0;
    case BM_SETSTYLE: {
        // Only the low 16 bits, the button's own styles, are replaced; the general window styles
        // above them stay.
        const DWORD style = (StyleOf(w) & ~0xFFFFu) | LOWORD(wParam);
        SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(style));
        if (lParam) Redraw(w);
        return 0;
    }
    case BM_CLICK:
        // Clicks at once, without showing the button pressed. A disabled button or a group box
        // ignores it.
        if (s && IsWindowEnabled(w) && TypeOf(w) != BS_GROUPBOX) Clicked(w, *s);
        return 0;
    case WM_ERASEBKGND:
        return 1;   // painted with the parent's brush in WM_PAINT
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
