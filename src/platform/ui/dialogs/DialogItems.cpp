// A dialog's controls by id: text, numbers, check state, messages.
#include "platform/rt/WinError.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <string>

namespace win {

// Walks the direct children with GetWindow, so a control nested in a child window is not found,
// and with duplicate ids the first in sibling order wins. The other lookups by id in this file go
// through here and inherit its last error, except CheckRadioButton, which walks the children
// itself.
HWND GetDlgItem(HWND dialog, int id) {
    if (!IsWindow(dialog)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (static_cast<int>(GetWindowLongPtrW(c, GWLP_ID)) == id) return c;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND control) {
    if (!IsWindow(control)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(GetWindowLongPtrW(control, GWLP_ID));
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextW(c, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        // Leaves the caller an empty string instead of stale text when the control is missing.
        if (text && maxCount > 0) text[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(c, text, maxCount));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
    // The same bits print two ways: 0xFFFFFFFF is "-1" when signed and "4294967295" when not.
    std::string digits = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
    // Digits and '-' are ASCII, so widening char by char is exact.
    std::u16string text(digits.begin(), digits.end());
    return SetDlgItemTextW(dialog, id, reinterpret_cast<LPCWSTR>(text.c_str()));
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
    // Cleared first, so each early return of 0 below counts as a failure; only this flag tells it
    // from a real 0.
    if (translated) *translated = FALSE;
    WCHAR buffer[64]{};
    if (!GetDlgItemTextW(dialog, id, buffer, 64) && !GetDlgItem(dialog, id)) return 0;
    const char16_t* p = reinterpret_cast<const char16_t*>(buffer);
    while (*p == u' ' || *p == u'\t') ++p;
    bool negative = false;
    if (isSigned && (*p == u'-' || *p == u'+')) negative = *p++ == u'-';
    if (*p < u'0' || *p > u'9') return 0;
    unsigned long long v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + static_cast<unsigned>(*p - u'0');
        // Testing after each digit keeps v below 2^32, so the next multiplication by 10 cannot
        // overflow 64 bits.
        if (v > 0xFFFFFFFFull) return 0;   // too large: not translated
    }
    while (*p == u' ' || *p == u'\t') ++p;
    if (*p) return 0;
    // The negative range reaches one further: "-2147483648" passes, "2147483648" does not.
    if (isSigned && v > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
    if (translated) *translated = TRUE;
    // Negated in 64 bits, where 0x80000000 fits; "-5" gives 0xFFFFFFFB.
    return negative ? static_cast<UINT>(-static_cast<long long>(v)) : static_cast<UINT>(v);
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageW(c, message, wParam, lParam) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) return FALSE;
    SendMessageW(c, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<UINT>(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
    if (!IsWindow(dialog)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        const int id = static_cast<int>(GetWindowLongPtrW(c, GWLP_ID));
        // The id range decides, not WS_GROUP. A checkId outside it leaves the whole range
        // unchecked.
        if (id < firstId || id > lastId) continue;
        SendMessageW(c, BM_SETCHECK, id == checkId ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

}  // namespace win
