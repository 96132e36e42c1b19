/*
 * Moves values between dialog controls and variables, in the direction set by m_bSaveAndValidate.
 * A DDX_ function looks up its control through PrepareCtrl or PrepareEditCtrl, which record it as
 * the last control; the DDV_ check that follows relies on that record. When a value is refused,
 * the user is prompted and Fail throws, so the remaining exchanges do not run. Numbers pass
 * through ParseInteger, and prompts with arguments through AfxFormatString2.
 */
#include "platform/mfc/dialogs/DataExchange.h"

#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/app/Exception.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"

#include <cstdint>
#include <vector>

namespace mfc {
namespace {

CString WindowText(HWND hWnd) {
    int length = GetWindowTextLengthW(hWnd);
    CString text;
    // The count given to GetWindowTextW includes the terminator, hence length + 1.
    GetWindowTextW(hWnd, text.GetBuffer(length), length + 1);
    text.ReleaseBuffer();
    return text;
}

// Blanks around, an optional sign where allowed, then decimal digits only, within range.
bool ParseInteger(const CString& text, bool allowSign, std::int64_t low, std::int64_t high, std::int64_t& value) {
    CString t = text;
    t.Trim();
    int at = 0;
    bool negative = false;
    if (at < t.GetLength() && (t[at] == u'-' || t[at] == u'+')) {
        // An unsigned field still accepts a plus sign, but refuses a minus even in "-0".
        if (!allowSign && t[at] == u'-') return false;
        negative = t[at] == u'-';
        ++at;
    }
    // Refuses blank text as well as a sign with nothing after it.
    if (at >= t.GetLength()) return false;
    std::int64_t v = 0;
    for (; at < t.GetLength(); ++at) {
        if (t[at] < u'0' || t[at] > u'9') return false;
        v = v * 10 + (t[at] - u'0');
        // Stopping here keeps v from overflowing however many digits follow. The margin of 1 is
        // for the lowest int: with high 2147483647, the digits 2147483648 pass this test, and the
        // range check below then accepts them when negated and refuses them otherwise.
        if (v > high + 1) return false;
    }
    if (negative) v = -v;
    if (v < low || v > high) return false;
    value = v;
    return true;
}

// Does not return, because Fail throws. Callers count on that: the assignment after a failed parse
// is never reached, and the variable keeps its old value.
void Prompt(CDataExchange* pDX, UINT id) {
    AfxMessageBox(id, MB_ICONEXCLAMATION, id);
    pDX->Fail();
}

bool IsRadio(HWND hWnd) {
    DWORD type = static_cast<DWORD>(GetWindowLongW(hWnd, GWL_STYLE)) & BS_TYPEMASK;
    return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

}  // namespace

CDataExchange::CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

// Records the control even when the lookup gives null, and clears the edit flag left by the
// control before it.
HWND CDataExchange::PrepareCtrl(int nIDC) {
    HWND control = GetDlgItem(CWnd::SafeHwnd(m_pDlgWnd), nIDC);
    m_idLastControl = nIDC;
    m_bEditLastControl = FALSE;
    return control;
}

HWND CDataExchange::PrepareEditCtrl(int nIDC) {
    HWND control = PrepareCtrl(nIDC);
    // Must come after PrepareCtrl, which resets the flag.
    m_bEditLastControl = TRUE;
    return control;
}

void CDataExchange::Fail() {
    // Focus moves only while saving, when there is user input to correct. The exception is thrown
    // in both directions.
    if (m_bSaveAndValidate && m_idLastControl != 0) {
        HWND control = GetDlgItem(CWnd::SafeHwnd(m_pDlgWnd), m_idLastControl);
        if (control != nullptr) {
            SetFocus(control);
            // The range 0 to -1 selects the whole text, so that typing replaces the bad value.
            if (m_bEditLastControl) SendMessageW(control, EM_SETSEL, 0, -1);
        }
    }
    AfxThrowUserException();
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        value = WindowText(control);
    else
        SetWindowTextW(control, value);
}

void DDX_Text(CDataExchange* pDX, int nIDC, int& value) {
    HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        std::int64_t parsed = 0;
        // The limits are those of int, so "2147483648" is prompted for just like "abc".
        if (!ParseInteger(WindowText(control), true, INT32_MIN, INT32_MAX, parsed)) Prompt(pDX, AFX_IDP_PARSE_INT);
        value = static_cast<int>(parsed);
    } else {
        CString text;
        text.Format(u"%d", value);
        SetWindowTextW(control, text);
    }
}

void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value) {
    HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        std::int64_t parsed = 0;
        // The upper limit is 4294967295, which the 64-bit parse holds without loss.
        if (!ParseInteger(WindowText(control), false, 0, UINT32_MAX, parsed)) Prompt(pDX, AFX_IDP_PARSE_UINT);
        value = static_cast<UINT>(parsed);
    } else {
        CString text;
        text.Format(u"%lu", static_cast<unsigned long>(value));
        SetWindowTextW(control, text);
    }
}

void DDX_Check(CDataExchange* pDX, int nIDC, int& value) {
    HWND control = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        value = static_cast<int>(SendMessageW(control, BM_GETCHECK, 0, 0));
    } else {
        // The three states are 0 unchecked, 1 checked and 2 indeterminate. Another value is reset
        // to 0 in the caller's variable too, not just on screen.
        if (value < 0 || value > 2) value = 0;
        SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
    }
}

// Walks the siblings from nIDC on and counts just the radio buttons. If the second of three is
// checked, saving gives 1; loading 1 checks that one and unchecks the others, and loading -1
// unchecks the whole group.
void DDX_Radio(CDataExchange* pDX, int nIDC, int& value) {
    HWND control = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) value = -1;
    int index = 0;
    for (HWND h = control; h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
        // The next control with WS_GROUP starts another group. The first is exempt, as it normally
        // carries that style itself.
        if (h != control && (GetWindowLongW(h, GWL_STYLE) & static_cast<LONG>(WS_GROUP)) != 0) break;
        // Skipped without raising index, so a label between the buttons does not shift the
        // numbering.
        if (!IsRadio(h)) continue;
        if (pDX->m_bSaveAndValidate) {
            if (SendMessageW(h, BM_GETCHECK, 0, 0) != 0) value = index;
        } else {
            SendMessageW(h, BM_SETCHECK, index == value ? 1 : 0, 0);
        }
        ++index;
    }
}

// No selection is -1 in both directions: CB_GETCURSEL returns CB_ERR, which is -1, and setting -1
// clears the selection.
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index) {
    HWND control = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        index = static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0));
    else
        SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDX_CBString(CDataExchange* pDX, int nIDC, CString& value) {
    HWND control = pDX->PrepareCtrl(nIDC);
    // The low two bits hold the combo box type. A drop-down list has both set and no edit field,
    // so its text must come from the selected item.
    bool dropList = (static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE)) & 0x3) == CBS_DROPDOWNLIST;
    if (pDX->m_bSaveAndValidate) {
        if (!dropList) {
            value = WindowText(control);
            return;
        }
        LRESULT selected = SendMessageW(control, CB_GETCURSEL, 0, 0);
        // Emptied before the early returns, so no selection, or an item without text, yields an
        // empty string instead of the old value.
        value.Empty();
        if (selected == CB_ERR) return;
        LRESULT length = SendMessageW(control, CB_GETLBTEXTLEN, static_cast<WPARAM>(selected), 0);
        if (length <= 0) return;
        SendMessageW(control, CB_GETLBTEXT, static_cast<WPARAM>(selected),
                     reinterpret_cast<LPARAM>(value.GetBuffer(static_cast<int>(length))));
        value.ReleaseBuffer();
    } else if (SendMessageW(control, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(value.GetString())) == CB_ERR &&
               !dropList) {
        // Reached when no item begins with the value: the text then goes into the edit field. A
        // drop-down list has none and keeps its selection.
        SetWindowTextW(control, value);
    }
}

void DDX_LBIndex(CDataExchange* pDX, int nIDC, int& index) {
    HWND control = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        index = static_cast<int>(SendMessageW(control, LB_GETCURSEL, 0, 0));
    else
        SendMessageW(control, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    // An object that already has a window is left alone, so repeated exchanges attach it just
    // once. This happens whatever the direction.
    if (rControl.m_hWnd != nullptr) return;
    HWND control = pDX->PrepareCtrl(nIDC);
    if (control == nullptr || !rControl.SubclassWindow(control)) pDX->Fail();
}

// Must directly follow the exchange of the same control. Saving checks the length; loading uses
// the recorded last control to limit typing in advance, provided it was prepared as an edit.
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars) {
    if (pDX->m_bSaveAndValidate) {
        if (value.GetLength() <= nChars) return;
        CString count;
        count.Format(u"%d", nChars);
        CString prompt;
        AfxFormatString1(prompt, AFX_IDP_PARSE_STRING_SIZE, count);
        AfxMessageBox(prompt, MB_ICONEXCLAMATION, AFX_IDP_PARSE_STRING_SIZE);
        pDX->Fail();
    } else if (pDX->m_idLastControl != 0 && pDX->m_bEditLastControl) {
        SendMessageW(GetDlgItem(CWnd::SafeHwnd(pDX->m_pDlgWnd), pDX->m_idLastControl), EM_LIMITTEXT,
                     static_cast<WPARAM>(nChars), 0);
    }
}

void DDV_MinMaxInt(CDataExchange* pDX, int value, int minVal, int maxVal) {
    // Both bounds are allowed values. With 0 and 100, a value of 101 prompts "Enter an integer
    // between 0 and 100." unless the resource module has its own wording.
    if (!pDX->m_bSaveAndValidate || (value >= minVal && value <= maxVal)) return;
    CString low, high, prompt;
    low.Format(u"%d", minVal);
    high.Format(u"%d", maxVal);
    AfxFormatString2(prompt, AFX_IDP_PARSE_INT_RANGE, low, high);
    AfxMessageBox(prompt, MB_ICONEXCLAMATION, AFX_IDP_PARSE_INT_RANGE);
    pDX->Fail();
}

void AfxFormatString2(CString& rString, UINT nIDS, LPCWSTR lpsz1, LPCWSTR lpsz2) {
    CString format(detail::LoadFrameworkString(nIDS));
    format.Replace(u"%1", lpsz1 != nullptr ? lpsz1 : u"");
    format.Replace(u"%2", lpsz2 != nullptr ? lpsz2 : u"");
    // Assigned last, so the arguments may point into rString's old text.
    rString = format;
}

void AfxFormatString1(CString& rString, UINT nIDS, LPCWSTR lpsz1) { AfxFormatString2(rString, nIDS, lpsz1, nullptr); }

}  // namespace mfc
