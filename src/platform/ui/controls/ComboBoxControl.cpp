// The combo box control: an edit part (CBS_SIMPLE, CBS_DROPDOWN) or a selection field
// (CBS_DROPDOWNLIST) over a list box that is always shown (CBS_SIMPLE) or drops down as a
// pop-up; in the classic look.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"

#include <algorithm>
#include <string>

namespace win::ui_detail {

namespace {

constexpr int kEditId = 1001;   // the edit part's id, as on Windows
constexpr int kListId = 1000;
constexpr int kButtonWidth = 17;

// The state of one combo box, reached from its window through Kept and shared by the window
// procedure and the helpers below. edit and list stay null until Create has made them, so code
// that can run earlier tests them first.
struct ComboState {
    HWND edit = nullptr;   // none for CBS_DROPDOWNLIST
    HWND list = nullptr;
    HFONT font = nullptr;
    int dropHeight = 100;   // the height of the dropped list, from the height the combo box was made with
    int fieldHeight = 0;
    bool dropped = false;
    bool focused = false;
    bool buttonPushed = false;
    // The row to go back to on a cancel; -1 stands for no selection.
    int selectionAtDrop = -1;
    int selectionTold = -1;   // the selection the parent last heard of while the list was down
    bool settingEdit = false;   // the edit part shows a row: not an edit of the user's
};

using Kept = ControlState<ComboState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
// The two low style bits hold the kind as a number: CBS_SIMPLE is 1, CBS_DROPDOWN 2 and
// CBS_DROPDOWNLIST 3. They are compared whole, not tested as flags.
DWORD KindOf(HWND w) { return StyleOf(w) & 0x3; }

// SendMessageW returns after the parent has handled the code, and the parent may send messages
// back meanwhile, so the place of a call among the state changes matters.
void Notify(HWND w, WORD code) {
    if (HWND parent = GetParent(w))
        SendMessageW(parent, WM_COMMAND, MAKELONG(static_cast<WORD>(GetWindowLongPtrW(w, GWLP_ID)), code),
                     reinterpret_cast<LPARAM>(w));
}

// LB_ERR and CB_ERR are both -1, so the list's answer can go straight back to the sender of a CB_
// message.
LRESULT ToList(const ComboState& s, UINT m, WPARAM wp, LPARAM lp) { return s.list ? SendMessageW(s.list, m, wp, lp) : CB_ERR; }

// A row that does not exist, such as -1, gives a negative length and so an empty string.
std::u16string ItemText(const ComboState& s, int row) {
    const LRESULT n = ToList(s, LB_GETTEXTLEN, static_cast<WPARAM>(row), 0);
    if (n < 0) return {};
    // LB_GETTEXT also writes a closing zero that LB_GETTEXTLEN does not count: for "Delta" the
    // buffer holds 6 units and is cut back to 5.
    std::u16string t(static_cast<std::size_t>(n) + 1, u'\0');
    ToList(s, LB_GETTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(t.data()));
    t.resize(static_cast<std::size_t>(n));
    return t;
}

// Depends on the font and not on the window's size, so Create can call it before the size is
// settled. A text height of 16 gives a field of 24, and Layout then makes the edit part 18 high,
// from 3 to 21.
int FieldHeight(HWND w, const ComboState& s) {
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return tm.tmHeight + 8;
}

// The arrow button in client coordinates: with a client width of 100 it runs from 81 to 98. Both
// the painting and the mouse handling take it from here.
RECT ButtonRect(HWND w) {
    RECT c{};
    GetClientRect(w, &c);
    auto* s = Kept::Of(w);
    const int h = s ? s->fieldHeight : c.bottom;
    return {c.right - 2 - kButtonWidth, 2, c.right - 2, h - 2};
}

// Places the edit part and, for CBS_SIMPLE, the list below it.
void Layout(HWND w, ComboState& s) {
    RECT c{};
    GetClientRect(w, &c);
    s.fieldHeight = FieldHeight(w, s);
    // For a width of 100 the edit part of a CBS_DROPDOWN box spans 3 to 80, one pixel short of the
    // button at 81; in a CBS_SIMPLE box it spans 3 to 97.
    const int right = KindOf(w) == CBS_SIMPLE ? c.right : c.right - 2 - kButtonWidth;
    if (s.edit) MoveWindow(s.edit, 3, 3, std::max(0, right - 3 - (KindOf(w) == CBS_SIMPLE ? 3 : 1)), s.fieldHeight - 6, TRUE);
    if (KindOf(w) == CBS_SIMPLE && s.list) MoveWindow(s.list, 0, s.fieldHeight, c.right, std::max(0, c.bottom - s.fieldHeight), TRUE);
}

// Brings the field in line with the list's selection without telling the parent; callers that act
// for the user send CBN_SELCHANGE themselves.
void ShowSelection(HWND w, ComboState& s) {
    const int row = static_cast<int>(ToList(s, LB_GETCURSEL, 0, 0));
    if (s.edit) {
        const std::u16string t = row >= 0 ? ItemText(s, row) : std::u16string();
        // EN_UPDATE and EN_CHANGE come back through WM_COMMAND while SendMessageW is still
        // running, so the flag has to be up just for this call. Without it the parent would hear a
        // row choice as typing.
        s.settingEdit = true;
        SendMessageW(s.edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
        s.settingEdit = false;
        if (GetFocus() == s.edit) SendMessageW(s.edit, EM_SETSEL, 0, -1);
    }
    InvalidateRect(w, nullptr, TRUE);
}

void CloseUp(HWND w, ComboState& s) {
    if (!s.dropped) return;
    // Cleared before the capture is released and the parent is told, so that a ListDone or CloseUp
    // reached from one of these calls returns at once.
    s.dropped = false;
    s.buttonPushed = false;
    if (GetCapture() == s.list) ReleaseCapture();
    ShowWindow(s.list, SW_HIDE);
    InvalidateRect(w, nullptr, TRUE);
    Notify(w, CBN_CLOSEUP);
}

void DropDown(HWND w, ComboState& s) {
    if (s.dropped || KindOf(w) == CBS_SIMPLE || !s.list) return;
    // Told before the rows are counted, so that a parent filling the list on CBN_DROPDOWN gets a
    // list of the right height.
    Notify(w, CBN_DROPDOWN);
    RECT r{};
    GetWindowRect(w, &r);
    const int count = static_cast<int>(ToList(s, LB_GETCOUNT, 0, 0));
    const int row = static_cast<int>(ToList(s, LB_GETITEMHEIGHT, 0, 0));
    // As high as the rows need plus 2 for the border, up to dropHeight. With rows of 16 and a
    // dropHeight of 100, 3 rows give 50 and 20 rows give 100; an empty list gets the height of one
    // row, 18.
    int height = std::min(s.dropHeight, std::max(1, count) * std::max(row, 1) + 2);
    if (height < row + 2) height = row + 2;
    s.selectionAtDrop = s.selectionTold = static_cast<int>(ToList(s, LB_GETCURSEL, 0, 0));
    // SWP_NOACTIVATE leaves the focus where it was, so the keys do not go to the list's window.
    SetWindowPos(s.list, HWND_TOPMOST, r.left, r.bottom, r.right - r.left, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    if (s.selectionAtDrop >= 0) ToList(s, LB_SETTOPINDEX, static_cast<WPARAM>(s.selectionAtDrop), 0);
    s.dropped = true;
    s.buttonPushed = true;
    // With the capture, the list also gets mouse input from outside its own window, which it needs
    // to notice a press elsewhere.
    SetCapture(s.list);
    InvalidateRect(w, nullptr, TRUE);
}

// The end of a drop-down: a row chosen, or a cancel (the selection is put back).
void ListDone(HWND w, ComboState& s, int row) {
    // Focus loss and CB_SHOWDROPDOWN come here whether or not the list is down; if it is not,
    // nothing is put back or told.
    if (!s.dropped) return;
    if (row >= 0) {
        Notify(w, CBN_SELENDOK);
        ToList(s, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
        ShowSelection(w, s);
        CloseUp(w, s);
        // Step has already told of the rows the arrows passed. Dropped at row 1, moved by Down to
        // 2 and closed by F4, no CBN_SELCHANGE follows; a click on row 0 instead sends one, after
        // CBN_CLOSEUP.
        if (row != s.selectionTold) Notify(w, CBN_SELCHANGE);
    } else {
        Notify(w, CBN_SELENDCANCEL);
        // selectionAtDrop may be -1, which clears the selection again. The edit part needs no
        // update, since Step leaves it alone while the list is down.
        ToList(s, LB_SETCURSEL, static_cast<WPARAM>(s.selectionAtDrop), 0);
        CloseUp(w, s);
    }
}

// Moves the selection for a key, the wheel or a typed letter. A target past either end is held at
// the first or last row, and a move to the current row is silent, as with Down on the last row.
void Step(HWND w, ComboState& s, int to) {
    const int count = static_cast<int>(ToList(s, LB_GETCOUNT, 0, 0));
    if (count == 0) return;
    to = std::clamp(to, 0, count - 1);
    if (to == static_cast<int>(ToList(s, LB_GETCURSEL, 0, 0))) return;
    ToList(s, LB_SETCURSEL, static_cast<WPARAM>(to), 0);
    if (!s.dropped) ShowSelection(w, s);
    s.selectionTold = to;
    Notify(w, CBN_SELCHANGE);
}

bool KeyDown(HWND w, ComboState& s, WPARAM key) {
    const int at = static_cast<int>(ToList(s, LB_GETCURSEL, 0, 0));
    const bool alt = GetKeyState(VK_MENU) < 0;
    switch (static_cast<int>(key)) {
    case VK_F4:
        // F4 on an open list takes the current row as the choice; with no row selected, at is -1
        // and the close counts as a cancel.
        if (s.dropped) ListDone(w, s, at);
        else DropDown(w, s);
        return true;
    case VK_UP:
    case VK_DOWN:
        if (alt && KindOf(w) != CBS_SIMPLE) return KeyDown(w, s, VK_F4);
        // With nothing selected either arrow goes to row 0. From row 0, Up asks for -1, which Step
        // holds at 0.
        Step(w, s, at < 0 ? 0 : at + (key == static_cast<WPARAM>(VK_UP) ? -1 : 1));
        return true;
    case VK_HOME:
        // Home and End belong to the caret in an edit part, so they stay unhandled when there is
        // one.
        if (s.edit) return false;
        Step(w, s, 0);
        return true;
    case VK_END:
        if (s.edit) return false;
        Step(w, s, static_cast<int>(ToList(s, LB_GETCOUNT, 0, 0)) - 1);
        return true;
    case VK_RETURN:
        if (s.dropped) {
            ListDone(w, s, at);
            return true;
        }
        return false;
    case VK_ESCAPE:
        if (s.dropped) {
            ListDone(w, s, -1);
            return true;
        }
        return false;
    default:
        return false;
    }
}

// The parent may answer WM_CTLCOLOREDIT with its own brush and set the DC's colours while doing
// so; a null answer brings the system's window colours. The brush is not the combo box's to delete
// in either case.
HBRUSH Brush(HWND w, HDC dc) {
    HWND parent = GetParent(w);
    auto brush = parent ? reinterpret_cast<HBRUSH>(SendMessageW(parent, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                                                                reinterpret_cast<LPARAM>(w)))
                        : nullptr;
    if (!brush) {
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        brush = GetSysColorBrush(COLOR_WINDOW);
    }
    return brush;
}

void Paint(HWND w, HDC dc, ComboState& s) {
    RECT c{};
    GetClientRect(w, &c);
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    RECT field{0, 0, c.right, s.fieldHeight};
    // The edit part and the list are child windows with their own painting, so just the field's
    // ground and edge are drawn here.
    if (KindOf(w) == CBS_SIMPLE) {
        FillRect(dc, &field, Brush(w, dc));
        DrawEdge(dc, &field, EDGE_SUNKEN, BF_RECT);
        SelectObject(dc, old);
        return;
    }
    HBRUSH brush = Brush(w, dc);
    // Read after Brush, because the parent may have set the text colour there.
    const COLORREF text = GetTextColor(dc);
    FillRect(dc, &field, brush);
    RECT edge = field;
    DrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT);
    RECT button = ButtonRect(w);
    DrawFrameControl(dc, &button, DFC_SCROLL, DFCS_SCROLLDOWN | (s.buttonPushed ? DFCS_PUSHED | DFCS_FLAT : 0u) |
                                                  (IsWindowEnabled(w) ? 0u : DFCS_INACTIVE));
    if (!s.edit) {
        RECT area{3, 3, button.left - 1, s.fieldHeight - 3};
        const int row = static_cast<int>(ToList(s, LB_GETCURSEL, 0, 0));
        const bool highlight = s.focused && !s.dropped;
        if (highlight) FillRect(dc, &area, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, !IsWindowEnabled(w) ? GetSysColor(COLOR_GRAYTEXT) : highlight ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text);
        if (row >= 0) {
            std::u16string t = ItemText(s, row);
            RECT tr{area.left + 2, area.top, area.right, area.bottom};
            DrawTextW(dc, reinterpret_cast<LPWSTR>(t.data()), static_cast<int>(t.size()), &tr,
                      DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        }
        if (highlight) DrawFocusRect(dc, &area);
    }
    SelectObject(dc, old);
}

// Makes the parts at 10 by 10 and lets Layout give them their real places at the end. The field
// height has to be known before the window's height is split into field and list.
void Create(HWND w, ComboState& s, const CREATESTRUCTW& cs) {
    const DWORD kind = static_cast<DWORD>(cs.style) & 0x3;
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(w, GWLP_HINSTANCE));
    s.fieldHeight = FieldHeight(w, s);
    if (kind != CBS_DROPDOWNLIST) {
        DWORD editStyle = WS_CHILD | WS_VISIBLE | ES_LEFT;
        if (cs.style & CBS_AUTOHSCROLL) editStyle |= ES_AUTOHSCROLL;
        s.edit = CreateWindowExW(0, u"Edit", u"", editStyle, 0, 0, 10, 10, w,
                                 reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(kEditId)), instance, nullptr);
        SendMessageW(s.edit, kEditInCombo, 1, 0);
    }
    DWORD listStyle = LBS_NOTIFY | WS_VSCROLL | WS_BORDER | LBS_NOINTEGRALHEIGHT;
    if (cs.style & CBS_SORT) listStyle |= LBS_SORT;
    if (kind == CBS_SIMPLE) {
        listStyle |= WS_CHILD | WS_VISIBLE;
        s.list = CreateWindowExW(0, u"ListBox", u"", listStyle | LBS_COMBOBOX, 0, 0, 10, 10, w,
                                 reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(kListId)), instance, w);
    } else {
        // The height asked for covers field and list together: 130 with a field of 24 leaves 106
        // for the list. If too little is left, the list gets the field's height.
        s.dropHeight = std::max(cs.cy - s.fieldHeight, s.fieldHeight);
        // For a pop-up, w is the owner and not the parent, so the list is placed in screen
        // coordinates and is not clipped to the combo box.
        s.list = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, u"ListBox", u"",
                                 WS_POPUP | listStyle | LBS_COMBOBOX, 0, 0, 10, 10, w, nullptr, instance, w);
        // The window itself is as high as its selection field; the list drops below it.
        SetWindowPos(w, nullptr, 0, 0, cs.cx, s.fieldHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    Layout(w, s);
}

}  // namespace

LRESULT ComboBoxProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    ComboState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE: {
        // s was fetched before this call made the state, so this case does not use it.
        Kept::Make(w);
        // Scroll bars are the list's, not the combo box's own.
        const DWORD style = StyleOf(w);
        if (style & (WS_VSCROLL | WS_HSCROLL))
            SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(style & ~(WS_VSCROLL | WS_HSCROLL)));
        break;
    }
    case WM_CREATE:
        if (s && lParam) Create(w, *s, *reinterpret_cast<CREATESTRUCTW*>(lParam));
        return 0;
    case WM_DESTROY:
        // The drop-down list is a pop-up of this thread, not a child: it goes with its combo box.
        if (s && s->list && KindOf(w) != CBS_SIMPLE) {
            DestroyWindow(s->list);
            // Cleared so that messages arriving before WM_NCDESTROY get CB_ERR from ToList instead
            // of going to a destroyed window.
            s->list = nullptr;
        }
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTARROWS | DLGC_WANTCHARS | (s && s->edit ? DLGC_HASSETSEL : 0);
        // While the list is down, Enter and Escape close it rather than the dialog.
        const MSG* msg = reinterpret_cast<const MSG*>(lParam);
        if (s && s->dropped && msg && msg->message == WM_KEYDOWN &&
            (msg->wParam == static_cast<WPARAM>(VK_RETURN) || msg->wParam == static_cast<WPARAM>(VK_ESCAPE)))
            code |= DLGC_WANTMESSAGE;
        return code;
    }
    case WM_SETFONT:
        if (!Kept::SetFont(s, wParam)) return 0;
        if (s->edit) SendMessageW(s->edit, WM_SETFONT, wParam, lParam);
        if (s->list) SendMessageW(s->list, WM_SETFONT, wParam, lParam);
        if (KindOf(w) != CBS_SIMPLE) {
            RECT r{};
            GetWindowRect(w, &r);
            const int before = s->fieldHeight;
            s->fieldHeight = FieldHeight(w, *s);
            if (before != s->fieldHeight) {
                // Field and list keep their common height: with 24 and 106, a font that raises the
                // field to 30 leaves 100 for the list.
                s->dropHeight = std::max(s->dropHeight + before - s->fieldHeight, s->fieldHeight);
                SetWindowPos(w, nullptr, 0, 0, r.right - r.left, s->fieldHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
        Layout(w, *s);
        if (LOWORD(lParam)) InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_SIZE:
        if (s) Layout(w, *s);
        return 0;
    case WM_ENABLE:
        if (s && s->edit) EnableWindow(s->edit, wParam != 0);
        if (s && s->list && KindOf(w) == CBS_SIMPLE) EnableWindow(s->list, wParam != 0);
        InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_SETTEXT: {
        if (!s) return CB_ERR;
        if (s->edit) return SendMessageW(s->edit, WM_SETTEXT, wParam, lParam);
        // Without an edit part the text can only become that of an existing row, matched whole and
        // searched from the top. The parent is not told.
        const LRESULT row = ToList(*s, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), lParam);
        if (row < 0) return CB_ERR;
        ToList(*s, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
        InvalidateRect(w, nullptr, TRUE);
        return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
        if (!s) return 0;
        if (s->edit) return SendMessageW(s->edit, message, wParam, lParam);
        const int row = static_cast<int>(ToList(*s, LB_GETCURSEL, 0, 0));
        const std::u16string t = row >= 0 ? ItemText(*s, row) : std::u16string();
        if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(t.size());
        if (!lParam || wParam == 0) return 0;
        // One place is kept for the closing zero, and the count returned leaves it out: "Linux"
        // into a buffer of 4 gives "Lin" and 3.
        const std::size_t n = std::min<std::size_t>(t.size(), wParam - 1);
        auto* out = reinterpret_cast<char16_t*>(lParam);
        std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), out);
        out[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_SETFOCUS:
        if (!s) break;
        if (s->edit) {
            SetFocus(s->edit);   // the edit part tells of it
            return 0;
        }
        s->focused = true;
        InvalidateRect(w, nullptr, TRUE);
        Notify(w, CBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        // With an edit part the focus lies there, and EN_KILLFOCUS below does this work.
        if (!s || s->edit) return 0;
        s->focused = false;
        ListDone(w, *s, -1);
        InvalidateRect(w, nullptr, TRUE);
        Notify(w, CBN_KILLFOCUS);
        return 0;
    case WM_COMMAND: {
        if (!s) return 0;
        const HWND from = reinterpret_cast<HWND>(lParam);
        const WORD code = HIWORD(wParam);
        // The second test keeps a WM_COMMAND with a null lParam, as menus send, from matching a
        // missing edit part.
        if (from == s->edit && s->edit) {
            switch (code) {
            case EN_SETFOCUS: Notify(w, CBN_SETFOCUS); break;
            case EN_KILLFOCUS:
                ListDone(w, *s, -1);
                Notify(w, CBN_KILLFOCUS);
                break;
            case EN_CHANGE:
                if (!s->settingEdit) Notify(w, CBN_EDITCHANGE);
                break;
            case EN_UPDATE:
                if (!s->settingEdit) Notify(w, CBN_EDITUPDATE);
                break;
            default: break;
            }
        } else if (from == s->list && KindOf(w) == CBS_SIMPLE) {
            // The list has moved its own selection by now and the field follows. A dropped list
            // reports its end through kComboListDone instead.
            if (code == LBN_SELCHANGE) {
                ShowSelection(w, *s);
                Notify(w, CBN_SELCHANGE);
            } else if (code == LBN_DBLCLK) {
                Notify(w, CBN_DBLCLK);
            }
        }
        return 0;
    }
    case kComboListDone:
        if (!s) return 0;
        // wParam is the chosen row, or negative for a cancel; the cast through INT_PTR brings back
        // the sign.
        ListDone(w, *s, static_cast<int>(static_cast<INT_PTR>(wParam)));
        // A press on the combo box that closed the list does not open it again.
        if (lParam) s->buttonPushed = false;
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        if (!s) break;
        // WM_SETFOCUS passes the focus on to the edit part, so a focus already there is left
        // alone; otherwise the parent would hear it go and come back.
        if (GetFocus() != w && GetFocus() != s->edit) SetFocus(w);
        const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const RECT b = ButtonRect(w);
        const bool onButton = p.x >= b.left && p.x < b.right && p.y >= 0 && p.y < s->fieldHeight;
        if (KindOf(w) == CBS_DROPDOWNLIST || (KindOf(w) == CBS_DROPDOWN && onButton)) {
            if (s->dropped) ListDone(w, *s, -1);
            else DropDown(w, *s);
        }
        return 0;
    }
    case WM_MOUSEWHEEL:
        // Turning the wheel forward gives a positive delta and moves up: from row 3, a delta of
        // 240 goes to row 1.
        if (s && !s->dropped) Step(w, *s, static_cast<int>(ToList(*s, LB_GETCURSEL, 0, 0)) - GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA);
        return 0;
    case WM_KEYDOWN:
        if (s && KeyDown(w, *s, wParam)) return 0;
        break;
    case WM_SYSKEYDOWN:
        // Alt+Down and Alt+Up come as system keys: they drop the list down or close it, as F4.
        if (s && (wParam == static_cast<WPARAM>(VK_DOWN) || wParam == static_cast<WPARAM>(VK_UP)) &&
            KindOf(w) != CBS_SIMPLE) {
            KeyDown(w, *s, VK_F4);
            return 0;
        }
        break;
    case WM_CHAR:
        // The selection field of a drop-down list moves to the row that starts with the letter.
        if (s && !s->edit && wParam >= 0x20) {
            const char16_t key[2] = {static_cast<char16_t>(wParam), 0};
            // The search starts after the current row and wraps round, so pressing the same letter
            // again goes through the rows that begin with it.
            const int row = static_cast<int>(ToList(*s, LB_FINDSTRING, ToList(*s, LB_GETCURSEL, 0, 0), reinterpret_cast<LPARAM>(key)));
            if (row >= 0) Step(w, *s, row);
        }
        return 0;
    case CB_ADDSTRING: return s ? ToList(*s, LB_ADDSTRING, wParam, lParam) : CB_ERR;
    case CB_INSERTSTRING: return s ? ToList(*s, LB_INSERTSTRING, wParam, lParam) : CB_ERR;
    case CB_DELETESTRING: return s ? ToList(*s, LB_DELETESTRING, wParam, lParam) : CB_ERR;
    case CB_GETCOUNT: return s ? ToList(*s, LB_GETCOUNT, 0, 0) : CB_ERR;
    case CB_GETLBTEXT: return s ? ToList(*s, LB_GETTEXT, wParam, lParam) : CB_ERR;
    case CB_GETLBTEXTLEN: return s ? ToList(*s, LB_GETTEXTLEN, wParam, lParam) : CB_ERR;
    case CB_GETITEMDATA: return s ? ToList(*s, LB_GETITEMDATA, wParam, lParam) : CB_ERR;
    case CB_SETITEMDATA: return s ? ToList(*s, LB_SETITEMDATA, wParam, lParam) : CB_ERR;
    case CB_FINDSTRING: return s ? ToList(*s, LB_FINDSTRING, wParam, lParam) : CB_ERR;
    case CB_FINDSTRINGEXACT: return s ? ToList(*s, LB_FINDSTRINGEXACT, wParam, lParam) : CB_ERR;
    case CB_GETCURSEL: return s ? ToList(*s, LB_GETCURSEL, 0, 0) : CB_ERR;
    case CB_RESETCONTENT:
        if (!s) return CB_ERR;
        ToList(*s, LB_RESETCONTENT, 0, 0);
        ShowSelection(w, *s);
        InvalidateRect(w, nullptr, TRUE);
        return CB_OKAY;
    case CB_SETCURSEL: {
        if (!s) return CB_ERR;
        const LRESULT r = ToList(*s, LB_SETCURSEL, wParam, 0);
        // Done whatever the result, because setting row -1 clears the selection and yet answers
        // LB_ERR.
        ShowSelection(w, *s);
        return r;
    }
    case CB_SELECTSTRING: {
        if (!s) return CB_ERR;
        const LRESULT row = ToList(*s, LB_FINDSTRING, wParam, lParam);
        if (row < 0) return CB_ERR;
        ToList(*s, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
        ShowSelection(w, *s);
        return row;
    }
    case CB_LIMITTEXT:
        if (!s || !s->edit) return CB_ERR;
        SendMessageW(s->edit, EM_LIMITTEXT, wParam, 0);
        return TRUE;
    case CB_SETEDITSEL:
        if (!s || !s->edit) return CB_ERR;
        // Each half is widened with its sign, so that 0xFFFF arrives as the -1 that has a special
        // meaning for EM_SETSEL.
        SendMessageW(s->edit, EM_SETSEL, static_cast<WPARAM>(static_cast<SHORT>(LOWORD(lParam))),
                     static_cast<LPARAM>(static_cast<SHORT>(HIWORD(lParam))));
        return TRUE;
    case CB_GETEDITSEL:
        if (!s || !s->edit) return CB_ERR;
        return SendMessageW(s->edit, EM_GETSEL, wParam, lParam);
    case EM_SETSEL:
        // A dialog selects the edit part's text when Tab brings the focus.
        if (s && s->edit) SendMessageW(s->edit, EM_SETSEL, wParam, lParam);
        return 0;
    case CB_SHOWDROPDOWN:
        if (!s) return TRUE;
        // Closing this way is a cancel: the row from before the drop comes back and the parent
        // hears CBN_SELENDCANCEL.
        if (wParam) DropDown(w, *s);
        else ListDone(w, *s, -1);
        return TRUE;
    case CB_GETDROPPEDSTATE:
        return s && s->dropped;
    case CB_GETDROPPEDCONTROLRECT:
        if (!s || !lParam) return CB_ERR;
        {
            RECT r{};
            GetWindowRect(w, &r);
            // Takes the full dropHeight, not the height DropDown cuts to the rows: a field of 24
            // and 106 for the list give 130, even with 2 rows.
            r.bottom = r.top + s->fieldHeight + s->dropHeight;
            *reinterpret_cast<RECT*>(lParam) = r;
        }
        return TRUE;
    case WM_ERASEBKGND:
        // Paint fills the field itself, so erasing first would just add flicker.
        return 1;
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
