// The keyboard interface of dialogs: tab stops, groups, mnemonics, Enter and Escape.
#include "platform/rt/WinError.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/dialogs/DialogState.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <vector>

namespace win {

using ui_detail::SendCommandOf;

namespace {

DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
DWORD ExStyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE)); }
// A control's own visible style counts, not its dialog's: WM_INITDIALOG names the first tab
// stop before the dialog is shown.
bool Usable(HWND w) { return (StyleOf(w) & WS_VISIBLE) && IsWindowEnabled(w); }

// The dialog's controls in order; children with WS_EX_CONTROLPARENT are looked into, not listed.
void Collect(HWND parent, std::vector<HWND>& out) {
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if (ExStyleOf(c) & WS_EX_CONTROLPARENT) {
            if (Usable(c)) Collect(c, out);
        } else {
            out.push_back(c);
        }
    }
}

std::vector<HWND> Controls(HWND dialog) {
    std::vector<HWND> all;
    Collect(dialog, all);
    return all;
}

// The control, or the listed control that contains it.
std::ptrdiff_t IndexOf(const std::vector<HWND>& list, HWND control) {
    for (HWND c = control; c; c = GetParent(c)) {
        auto it = std::find(list.begin(), list.end(), c);
        if (it != list.end()) return it - list.begin();
    }
    return -1;
}

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The character after a single '&' in the text, or 0.
char16_t Mnemonic(HWND control) {
    int n = GetWindowTextLengthW(control);
    if (n <= 0) return 0;
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    GetWindowTextW(control, reinterpret_cast<LPWSTR>(text.data()), n + 1);
    for (std::size_t i = 0; i + 1 < text.size() && text[i]; ++i) {
        if (text[i] != u'&') continue;
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        return Upper(text[i + 1]);
    }
    return 0;
}

// Statics with SS_NOPREFIX show '&' as it is.
bool TakesMnemonic(HWND control, LRESULT code) { return !((code & DLGC_STATIC) && (StyleOf(control) & SS_NOPREFIX)); }

// A mnemonic: the control it names gets the focus (statics and group boxes pass it to the next
// control) and a button is clicked, but only when no other control has that mnemonic: with a
// shared one each press moves the focus on to the next control that has it.
bool DoMnemonic(HWND dialog, char16_t ch) {
    const char16_t key = Upper(ch);
    auto list = Controls(dialog);
    if (list.empty()) return false;
    // The search starts after the focus and wraps around.
    const auto n = static_cast<std::ptrdiff_t>(list.size());
    const std::ptrdiff_t start = IndexOf(list, GetFocus());
    HWND found = nullptr;
    LRESULT foundCode = 0;
    int matches = 0;
    for (std::ptrdiff_t step = 1; step <= n; ++step) {
        HWND c = list[static_cast<std::size_t>(((start < 0 ? -1 : start) + step) % n)];
        if (!Usable(c)) continue;
        const LRESULT code = SendMessageW(c, WM_GETDLGCODE, 0, 0);
        if (!TakesMnemonic(c, code) || Mnemonic(c) != key) continue;
        if (++matches == 1) found = c, foundCode = code;
    }
    if (!found) return false;
    const bool groupBox = (foundCode & DLGC_BUTTON) && (StyleOf(found) & BS_TYPEMASK) == BS_GROUPBOX;
    if ((foundCode & DLGC_STATIC) || groupBox) {
        HWND next = GetNextDlgTabItem(dialog, found, FALSE);
        if (next) SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(next), TRUE);
        return true;
    }
    SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(found), TRUE);
    if ((foundCode & DLGC_BUTTON) && matches == 1) SendMessageW(found, BM_CLICK, 0, 0);
    return true;
}

int DefaultId(HWND dialog) {
    const DWORD answer = static_cast<DWORD>(SendMessageW(dialog, DM_GETDEFID, 0, 0));
    return HIWORD(answer) == DC_HASDEFID ? LOWORD(answer) : IDOK;
}

}  // namespace

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    if (!IsWindow(dialog)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto list = Controls(dialog);
    const auto n = static_cast<std::ptrdiff_t>(list.size());
    if (n == 0) return nullptr;
    std::ptrdiff_t at = control ? IndexOf(list, control) : -1;
    if (at < 0) at = previous ? 0 : n - 1;   // so the first step lands on the first (or last) control
    for (std::ptrdiff_t step = 1; step <= n; ++step) {
        std::ptrdiff_t i = ((at + (previous ? -step : step)) % n + n) % n;
        HWND c = list[static_cast<std::size_t>(i)];
        if ((StyleOf(c) & WS_TABSTOP) && Usable(c)) return c;
    }
    return control;
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
    if (!IsWindow(dialog)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto list = Controls(dialog);
    const auto n = static_cast<std::ptrdiff_t>(list.size());
    if (n == 0) return nullptr;
    std::ptrdiff_t at = control ? IndexOf(list, control) : 0;
    if (at < 0) at = 0;
    // The group runs from the control with WS_GROUP at or before it up to the next WS_GROUP one.
    std::ptrdiff_t first = at;
    while (first > 0 && !(StyleOf(list[static_cast<std::size_t>(first)]) & WS_GROUP)) --first;
    std::ptrdiff_t last = at;
    while (last + 1 < n && !(StyleOf(list[static_cast<std::size_t>(last + 1)]) & WS_GROUP)) ++last;
    const std::ptrdiff_t size = last - first + 1;
    for (std::ptrdiff_t step = 1; step <= size; ++step) {
        std::ptrdiff_t i = first + (((at - first) + (previous ? -step : step)) % size + size) % size;
        HWND c = list[static_cast<std::size_t>(i)];
        if (Usable(c)) return c;
    }
    return list[static_cast<std::size_t>(at)];
}

BOOL IsDialogMessageW(HWND dialog, MSG* msg) {
    if (!dialog || !msg || !IsWindow(dialog)) return FALSE;
    if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
    HWND target = msg->hwnd;
    switch (msg->message) {
    case WM_KEYDOWN: {
        const LRESULT code = SendMessageW(target, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
        if (code & DLGC_WANTMESSAGE) break;
        switch (static_cast<int>(msg->wParam)) {
        case VK_TAB:
            if (code & DLGC_WANTTAB) break;
            if (HWND next = GetNextDlgTabItem(dialog, GetFocus(), GetKeyState(VK_SHIFT) < 0))
                SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(next), TRUE);
            return TRUE;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
            if (code & DLGC_WANTARROWS) break;
            const bool back = msg->wParam == VK_LEFT || msg->wParam == VK_UP;
            HWND next = GetNextDlgGroupItem(dialog, GetFocus(), back);
            if (next && next != GetFocus()) {
                SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(next), TRUE);
                const LRESULT nextCode = SendMessageW(next, WM_GETDLGCODE, 0, 0);
                // Moving onto an automatic radio button checks it.
                if ((nextCode & DLGC_RADIOBUTTON) && (StyleOf(next) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                    SendMessageW(next, BM_CLICK, 0, 0);
            }
            return TRUE;
        }
        case VK_RETURN: {
            HWND focus = GetFocus();
            const LRESULT focusCode = focus ? SendMessageW(focus, WM_GETDLGCODE, 0, 0) : 0;
            if (focus && IsChild(dialog, focus) && (focusCode & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)))
                SendCommandOf(dialog, GetDlgCtrlID(focus));
            else
                SendCommandOf(dialog, DefaultId(dialog));
            return TRUE;
        }
        case VK_ESCAPE:
            SendCommandOf(dialog, IDCANCEL);
            return TRUE;
        default:
            break;
        }
        break;
    }
    case WM_CHAR: {
        const LRESULT code = SendMessageW(target, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
        if (code & (DLGC_WANTCHARS | DLGC_WANTMESSAGE)) break;
        if (msg->wParam == u'\t' || msg->wParam == u'\r' || msg->wParam == 0x1B) return TRUE;
        if (DoMnemonic(dialog, static_cast<char16_t>(msg->wParam))) return TRUE;
        break;
    }
    case WM_SYSCHAR:
        if (DoMnemonic(dialog, static_cast<char16_t>(msg->wParam))) return TRUE;
        break;
    default:
        break;
    }
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}

}  // namespace win
