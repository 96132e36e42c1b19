/*
 * Collects what is needed to enroll an unknown proximity card, on top of the prompt login dialog.
 * The template carries the PIN rows in every mode; outside MODE_PIN, OnInitDialog hides them and
 * closes the gap before the base arranges the rest. OnOK pulls the controls into the members
 * through DoDataExchange, in MODE_PIN checks the two trimmed PINs against each other, and then
 * hands over to the base's OnOK. m_pinsTaken is set around that call, so that an exchange made
 * during it does not read the PIN fields again.
 */
#include "connect/dialogs/login/KSEnrollmentLoginDlg.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"

#include <string.h>

using namespace win;

namespace {

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

// The ids return as bare numbers below: 86 and 89 go to ShowMessage, and 87 replaces the dialog
// text when no PIN is asked for. A changed id has to change in both places.
const StringResource kPinsDiffer(86, u"PINs do not match.");
const StringResource kNoPinText(87, u"This proximity card has not been enrolled. Please enter your Domain credentials.");
const StringResource kNoPin(89, u"Please specify PIN.");

// Positions are in dialog units. Each label stands directly before its field, because a static's
// mnemonic moves the focus to the next control that can take it. The domain list and the domain
// edit share one row; the list lacks WS_VISIBLE and starts hidden.
const DialogResource kEnrollment(
    CKSEnrollmentLoginDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 196,
        .cy = 159,
        .caption = u"Proximity Card Enrollment",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom,
             .text = u"This proximity card has not been enrolled. Please enter your Domain credentials and specify the "
                     u"PIN you will use for future logins.",
             .id = CKSEnrollmentLoginDlg::IDC_TEXT, .style = kLabel, .x = 7, .y = 6, .cx = 181, .cy = 28},
            {.classAtom = kStaticAtom, .text = u"", .id = 1156, .style = WS_CHILD | WS_VISIBLE | SS_ETCHEDFRAME, .x = 7,
             .y = 32, .cx = 181, .cy = 4},
            {.classAtom = kStaticAtom, .text = u"&User name:", .id = CKSPromptLoginDlg::IDC_USER_LABEL, .style = kLabel,
             .x = 7, .y = 47, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSLoginDlg::IDC_USERNAME, .style = kEdit, .x = 73, .y = 44,
             .cx = 116, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"&Password:", .id = CKSPromptLoginDlg::IDC_PASSWORD_LABEL,
             .style = kLabel, .x = 7, .y = 66, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSLoginDlg::IDC_PASSWORD, .style = kEdit | ES_PASSWORD,
             .x = 73, .y = 63, .cx = 116, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"&Domain:", .id = CKSPromptLoginDlg::IDC_DOMAIN_LABEL, .style = kLabel,
             .x = 7, .y = 85, .cx = 61, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSPromptLoginDlg::IDC_DOMAIN_LIST,
             .style = WS_CHILD | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST | CBS_SORT, .x = 73, .y = 82, .cx = 116,
             .cy = 60},
            {.classAtom = kEditAtom, .text = u"", .id = CKSPromptLoginDlg::IDC_DOMAIN_EDIT, .style = kEdit, .x = 73,
             .y = 81, .cx = 116, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"Set PIN:", .id = CKSEnrollmentLoginDlg::IDC_PIN_LABEL, .style = kLabel,
             .x = 7, .y = 104, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSEnrollmentLoginDlg::IDC_PIN, .style = kEdit | ES_PASSWORD,
             .x = 73, .y = 101, .cx = 116, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"Confirm PIN:", .id = CKSEnrollmentLoginDlg::IDC_CONFIRM_LABEL,
             .style = kLabel, .x = 7, .y = 123, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSEnrollmentLoginDlg::IDC_CONFIRM, .style = kEdit | ES_PASSWORD,
             .x = 73, .y = 120, .cx = 116, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"&Enroll", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 54, .y = 139, .cx = 40, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 100, .y = 139, .cx = 40, .cy = 14},
        },
    });

// A secret control read through a temporary that is wiped.
void ExchangeSecret(mfc::CDataExchange* pDX, int id, CKSString& value) {
    // Starts from the current value because DDX_Text works both ways: filling the dialog writes
    // this text into the control, saving replaces it with the control's text.
    mfc::CString temporary(static_cast<const WCHAR*>(value));
    mfc::DDX_Text(pDX, id, temporary);
    if (pDX->m_bSaveAndValidate) {
        // The old characters are wiped before the assignment can replace or release their buffer.
        value.SecureEmpty();
        value = static_cast<const WCHAR*>(temporary);
    }
    // An empty string has nothing to wipe. The size is counted in bytes, so a PIN of 6 characters
    // clears 12. explicit_bzero is used because a plain memset on a buffer about to die may be
    // optimized away.
    if (const int length = temporary.GetLength()) {
        explicit_bzero(temporary.GetBuffer(length), static_cast<size_t>(length) * sizeof(WCHAR));
        temporary.ReleaseBuffer(0);
    }
}

}  // namespace

CKSEnrollmentLoginDlg::CKSEnrollmentLoginDlg(std::int32_t mode, CKSGeneralPolicy* policy, mfc::CWnd* parent,
                                             IKSLoginHost& host)
    : CKSPromptLoginDlg(IDD, 5, mode, policy, nullptr, parent, host) {
    m_override = true;   // Cancel stays usable in shell mode
    m_rowBelowDomain = IDC_PIN;
    // The four PIN controls stand lower in the template than both the password row at y 63 and the
    // domain row at y 81, so they go into both lists.
    for (int id : {IDC_PIN, IDC_PIN_LABEL, IDC_CONFIRM, IDC_CONFIRM_LABEL}) {
        m_belowPassword.AddTail(id);
        m_belowDomain.AddTail(id);
    }
}

// The confirmation belongs to this class; CKSLoginDlg's destructor wipes m_pin and the password.
CKSEnrollmentLoginDlg::~CKSEnrollmentLoginDlg() { m_confirmPin.SecureEmpty(); }

void CKSEnrollmentLoginDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPromptLoginDlg::DoDataExchange(pDX);
    if (m_pinsTaken) return;   // OK has read and trimmed them
    // HasControl tests for existence, not visibility, so PIN fields that OnInitDialog has hidden
    // still take part in the exchange.
    if (HasControl(IDC_PIN)) ExchangeSecret(pDX, IDC_PIN, m_pin);
    if (HasControl(IDC_CONFIRM)) ExchangeSecret(pDX, IDC_CONFIRM, m_confirmPin);
}

BOOL CKSEnrollmentLoginDlg::OnInitDialog() {
    // The window is there before the base arranges the rows: the PIN rows go first.
    int a = 0, b = 0;
    if (m_mode != MODE_PIN && ::win::GetDlgItem(GetSafeHwnd(), IDC_PIN)) {
        SetDlgItemText(IDC_TEXT, CKSString(MAKEINTRESOURCEW(87)));
        for (int id : {IDC_PIN_LABEL, IDC_PIN, IDC_CONFIRM_LABEL, IDC_CONFIRM}) Show(id, false);
        // The buttons take the place of the first PIN row and the window loses the same height. In
        // template units that is 139 - 101 = 38; the tops are measured in pixels at run time, so
        // the font's scaling is included. If either control is missing, nothing moves.
        if (ControlTop(IDOK, a) && ControlTop(IDC_PIN, b)) {
            MoveControlUp(IDOK, a - b);
            MoveControlUp(IDCANCEL, a - b);
            Shrink(a - b);
        }
    }
    return CKSPromptLoginDlg::OnInitDialog();
}

void CKSEnrollmentLoginDlg::OnOK() {
    // Runs DoDataExchange in the saving direction, so the members hold what is in the controls
    // now.
    UpdateData(TRUE);
    if (m_mode == MODE_PIN) {
        // Trimming comes before the comparison, so blanks around a PIN make no difference and a
        // field of blanks counts as empty.
        m_pin.Trim();
        m_confirmPin.Trim();
        if (m_pin == m_confirmPin && !m_pin.IsEmpty()) {
            m_confirmPin.SecureEmpty();
            // An exchange during the base's OnOK would otherwise put the untrimmed text back into
            // m_pin and refill the confirmation just wiped.
            m_pinsTaken = true;
            CKSPromptLoginDlg::OnOK();
            m_pinsTaken = false;
            return;
        }
        // If the two are equal here, the test above failed because both are empty, so 89 asks for
        // a PIN. "12" against "13" gives 86.
        ShowMessage(m_pin == m_confirmPin ? 89 : 86);
        // Fields and members are emptied together, so that the next attempt starts from nothing,
        // with the focus on the first PIN field.
        SetDlgItemText(IDC_CONFIRM, u"");
        SetDlgItemText(IDC_PIN, u"");
        m_pin.SecureEmpty();
        m_confirmPin.SecureEmpty();
        if (HWND pin = ::win::GetDlgItem(GetSafeHwnd(), IDC_PIN)) ::win::SetFocus(pin);
        return;
    }
    m_confirmPin.SecureEmpty();
    CKSPromptLoginDlg::OnOK();
}
