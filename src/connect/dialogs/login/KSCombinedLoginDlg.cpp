/*
 * Runs the Switch User dialog for smart cards, proximity cards and typed logins. OnInitDialog fits
 * the controls to the policy and to the state of the proximity monitor. OnCardInserted takes the
 * card id, enrolls the card where the policy asks for it, and then opens the password row or posts
 * IDOK; OnOK copies a PIN and leaves the login to the base class. OnCancel can return the dialog
 * to waiting for a card instead of closing it. The methods share the manager's last card id,
 * m_userId and the switch between password row and card message.
 */
#include "connect/dialogs/login/KSCombinedLoginDlg.h"

#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/login/KSEnrollmentLoginDlg.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kOk = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kCancel = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// The methods below load these texts by the literal numbers 13, 88, 192, 194 and 352, so an id
// changed here must be changed there too.
const StringResource kLoginAs(13, u"Login %s");
const StringResource kCannotEnroll(88, u"Your card cannot be properly enrolled. Please contact your system administrator.");
const StringResource kCardOrPassword(192, u"Insert your Smart card or type Username and Password to login.");
const StringResource kCardAndPassword(194, u"Insert your Smart card and type Username and Password to login.");
const StringResource kTapCard(352, u"Please tap your Prox Card to login.");

// The domain edit and the domain list lie at the same place (73, 69). Only the edit starts
// visible, so whoever shows the list must hide the edit. The list's height of 60 includes its
// dropped-down part.
const DialogResource kCombined(
    CKSCombinedLoginDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 196,
        .cy = 138,
        .caption = u"Switch User",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .textId = 129, .id = CKSLoginDlg::IDC_BANNER,
             .style = WS_CHILD | WS_VISIBLE | SS_BITMAP, .x = 0, .y = 0, .cx = 368, .cy = 25},
            {.classAtom = kStaticAtom, .text = u"&User name:", .id = CKSPromptLoginDlg::IDC_USER_LABEL, .style = kLabel,
             .x = 7, .y = 34, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSLoginDlg::IDC_USERNAME, .style = kEdit, .x = 73, .y = 31,
             .cx = 116, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"&Password:", .id = CKSPromptLoginDlg::IDC_PASSWORD_LABEL,
             .style = kLabel, .x = 7, .y = 53, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSLoginDlg::IDC_PASSWORD, .style = kEdit | ES_PASSWORD,
             .x = 73, .y = 50, .cx = 116, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"&Domain:", .id = CKSPromptLoginDlg::IDC_DOMAIN_LABEL, .style = kLabel,
             .x = 7, .y = 72, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSPromptLoginDlg::IDC_DOMAIN_EDIT, .style = kEdit, .x = 73,
             .y = 69, .cx = 116, .cy = 14},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSPromptLoginDlg::IDC_DOMAIN_LIST,
             .style = WS_CHILD | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST | CBS_SORT, .x = 73, .y = 69, .cx = 116,
             .cy = 60},
            {.classAtom = kStaticAtom, .textId = 159, .id = CKSLoginDlg::IDC_CARD_ICON,
             .style = WS_CHILD | WS_VISIBLE | SS_ICON, .x = 12, .y = 88, .cx = 21, .cy = 20},
            {.classAtom = kStaticAtom, .text = u"", .id = CKSLoginDlg::IDC_MESSAGE, .style = kLabel, .x = 45, .y = 88,
             .cx = 143, .cy = 25},
            {.classAtom = kButtonAtom, .text = u"&Switch", .id = IDOK, .style = kOk, .x = 54, .y = 118, .cx = 40,
             .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL, .style = kCancel, .x = 100, .y = 118,
             .cx = 40, .cy = 14},
        },
    });

// The password row and the card icon with its message overlap: edit and message both start at (47,
// 34). All of them are created visible, and the code then shows one set or the other. Of the two
// templates only this one has IDC_LINK, which is why the methods test HasControl before using the
// link.
const DialogResource kProximity(
    CKSCombinedLoginDlg::IDD_PROXIMITY,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 196,
        .cy = 85,
        .caption = u"Switch User",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .textId = 129, .id = CKSLoginDlg::IDC_BANNER,
             .style = WS_CHILD | WS_VISIBLE | SS_BITMAP, .x = 0, .y = 0, .cx = 196, .cy = 25},
            {.classAtom = kStaticAtom, .text = u"&Password:", .id = CKSPromptLoginDlg::IDC_PASSWORD_LABEL,
             .style = kLabel, .x = 7, .y = 36, .cx = 41, .cy = 8},
            {.classAtom = kStaticAtom, .textId = 159, .id = CKSLoginDlg::IDC_CARD_ICON,
             .style = WS_CHILD | WS_VISIBLE | SS_ICON, .x = 12, .y = 30, .cx = 21, .cy = 20},
            {.classAtom = kEditAtom, .text = u"", .id = CKSLoginDlg::IDC_PASSWORD, .style = kEdit | ES_PASSWORD,
             .x = 47, .y = 34, .cx = 142, .cy = 12},
            {.classAtom = kStaticAtom, .text = u"", .id = CKSLoginDlg::IDC_MESSAGE, .style = kLabel, .x = 47, .y = 34,
             .cx = 142, .cy = 17},
            {.classAtom = kStaticAtom, .text = u"Click here to enter username/password", .id = CKSCombinedLoginDlg::IDC_LINK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | SS_LEFT | SS_NOTIFY, .x = 40, .y = 50, .cx = 142, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"&Switch", .id = IDOK, .style = kOk, .x = 54, .y = 66, .cx = 40,
             .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL, .style = kCancel, .x = 100, .y = 66,
             .cx = 40, .cy = 14},
        },
    });

}  // namespace

// The link is set up in OnInitDialog to report with WM_SWITCH_TO_PROMPT. The password field's
// change notice keeps the buttons right in PIN mode.
BEGIN_MESSAGE_MAP(CKSCombinedLoginDlg, CKSPromptLoginDlg)
    ON_EN_CHANGE(CKSLoginDlg::IDC_PASSWORD, OnPasswordChange)
    ON_MESSAGE(CKSCombinedLoginDlg::WM_SWITCH_TO_PROMPT, OnSwitchToPrompt)
END_MESSAGE_MAP()

CKSCombinedLoginDlg::CKSCombinedLoginDlg(std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy,
                                         HANDLE cardEvent, mfc::CWnd* parent, IKSLoginHost& host)
    : CKSCombinedLoginDlg(IDD, loginType, mode, policy, cardEvent, parent, host) {}

// The other constructor delegates here with IDD. Taking the template as an argument lets layouts
// with different controls share this behaviour, so the methods must cope with a missing link or OK
// button.
CKSCombinedLoginDlg::CKSCombinedLoginDlg(UINT templateId, std::int32_t loginType, std::int32_t mode,
                                         CKSGeneralPolicy* policy, HANDLE cardEvent, mfc::CWnd* parent,
                                         IKSLoginHost& host)
    : CKSPromptLoginDlg(templateId, loginType, mode, policy, cardEvent, parent, host) {}

// Needs both the policy and a running monitor. The answer can change while the dialog is open if
// the monitor stops, so it is asked anew each time and not stored.
bool CKSCombinedLoginDlg::IsProximityMode() {
    return HasPolicy(CKSGeneralPolicy::ALLOW_USERID_LOGIN) && IsProximityMonitorRunning();
}

// Stricter than the USERID_PIN_REQUIRED flag alone, which is what OnOK, OnCancel and Enroll test:
// without a running monitor this is false even when the policy demands a PIN.
bool CKSCombinedLoginDlg::IsPinMode() { return IsProximityMode() && HasPolicy(CKSGeneralPolicy::USERID_PIN_REQUIRED); }

// Gives the control's lower edge in client pixels, by mapping both corners of its screen rectangle
// into the dialog. Returns false and leaves bottom untouched when the window or the control does
// not exist.
bool CKSCombinedLoginDlg::ControlBottom(int id, int& bottom) const {
    HWND control = GetSafeHwnd() ? ::win::GetDlgItem(GetSafeHwnd(), id) : nullptr;
    if (!control) return false;
    RECT r{};
    ::win::GetWindowRect(control, &r);
    ::win::MapWindowPoints(nullptr, GetSafeHwnd(), reinterpret_cast<POINT*>(&r), 2);
    bottom = r.bottom;
    return true;
}

BOOL CKSCombinedLoginDlg::OnInitDialog() {
    const BOOL result = CKSPromptLoginDlg::OnInitDialog();
    const bool link = HasControl(IDC_LINK);
    if (link) {
        m_link.m_nNotifyMessage = WM_SWITCH_TO_PROMPT;
        m_link.SubclassDlgItem(IDC_LINK, this);
    }
    // Stays 0 for other login types, and the message control then keeps the template's empty text.
    UINT message = 0;
    if (m_loginType == 1) message = 192;
    else if (m_loginType == 0) message = 194;
    else if (m_loginType == 2) message = 352;

    int distance = 0;
    int a = 0, b = 0;
    if (HasPolicy(CKSGeneralPolicy::ALLOW_USERID_LOGIN)) {
        IKSRFIdeasManager* manager = m_host.GetRFIdeasManager();
        // With no monitor no card can arrive, and with an id already read none is awaited. In both
        // cases the password row stays and the card prompt goes.
        if (!IsProximityMonitorRunning() || (manager && !manager->GetCardId().IsEmpty())) {
            Show(IDC_MESSAGE, false);
            Show(IDC_CARD_ICON, false);
            if (link) {
                Show(IDC_LINK, false);
            } else if (ControlTop(IDOK, a) && ControlTop(IDC_MESSAGE, b)) {
                // Moves the controls below the domain row up to where the message stood. In the
                // combined template OK is at 118 and the message at 88, so the distance is 30
                // dialog units, expressed in pixels.
                distance = a - b;
                MoveUp(m_belowDomain, distance);
            }
        } else {
            // Waiting for the first card.
            Show(IDC_PASSWORD_LABEL, false);
            Show(IDC_PASSWORD, false);
            Enable(IDOK, false);
            SetDefaultButton(IDCANCEL);
        }
    }
    if (!HasPolicy(CKSGeneralPolicy::ALLOW_USERID_OVERRIDE)) {
        Show(IDC_LINK, false);
        if (ControlTop(IDOK, a) && ControlBottom(IDC_MESSAGE, b)) {
            // Closes the gap left by the link but keeps 10 pixels. In the proximity template the
            // message ends at 34 + 17 = 51 and OK starts at 66; if those 15 units come to 24
            // pixels, the controls rise by 14.
            distance = a - b - 10;
            MoveUp(m_belowPassword, distance);
        }
    }
    // Zero or a negative distance leaves the window at its present height.
    if (distance > 0) Shrink(distance);
    // Set even when the control is hidden, since ShowPasswordEntry(false) and OnCancel may show it
    // later.
    if (message) SetDlgItemText(IDC_MESSAGE, CKSString(MAKEINTRESOURCEW(message)));
    // Nothing can be confirmed before a PIN is typed, so Enter falls to Cancel until
    // OnPasswordChange sees text.
    if (IsPinMode()) {
        SetDlgItemText(IDC_PASSWORD_LABEL, u"PIN:");
        Enable(IDOK, false);
        SetDefaultButton(IDCANCEL);
    }
    UpdateData(FALSE);
    if (HasPolicy(CKSGeneralPolicy::ALLOW_USERID_OVERRIDE) && link)
        ::win::PostMessageW(m_link.GetSafeHwnd(), WM_SETFOCUS, 0, 0);
    return result;
}

// Switches between the password row (true) and the prompt for a card (false). Going back to the
// prompt also empties the field, so that nothing typed for one card is left for the next.
void CKSCombinedLoginDlg::ShowPasswordEntry(bool show) {
    if (show) {
        Show(IDC_MESSAGE, false);
        Show(IDC_CARD_ICON, false);
        Show(IDC_PASSWORD_LABEL, true);
        Show(IDC_PASSWORD, true);
        FocusAndSelect(IDC_PASSWORD);
    } else {
        Show(IDC_MESSAGE, true);
        Show(IDC_CARD_ICON, true);
        Show(IDC_PASSWORD_LABEL, false);
        Show(IDC_PASSWORD, false);
        if (HasControl(IDC_PASSWORD)) SetDlgItemText(IDC_PASSWORD, u"");
    }
    // In PIN mode the buttons are left to OnPasswordChange. Emptying the field above raises its
    // change notice, which disables OK again.
    if (!IsPinMode()) {
        Enable(IDOK, true);
        SetDefaultButton(IDOK);
    }
    if (HasPolicy(CKSGeneralPolicy::ALLOW_USERID_OVERRIDE) && HasControl(IDC_LINK)) Show(IDC_LINK, !show);
    // In shell mode Cancel is usable only while the password row is open, unless this dialog
    // replaced another (m_override). A template with an OK button greys Cancel; one without hides
    // it.
    if (m_host.IsShellMode() && !m_override) {
        if (HasControl(IDOK))
            Enable(IDCANCEL, show);
        else
            Show(IDCANCEL, show);
    }
    // The icon and the message share their place with the password row.
    ::win::InvalidateRect(GetSafeHwnd(), nullptr, TRUE);
}

// Handles a proximity card first and falls through to the smart-card policies only when there is
// no card id or no proximity mode. True can come only from SmartCardLogin; the proximity path
// returns false because its login follows later through OnOK, or has already ended the dialog in
// Enroll.
bool CKSCombinedLoginDlg::OnCardInserted() {
    IKSRFIdeasManager* manager = m_host.GetRFIdeasManager();
    // Copied once, so the enrollment check and m_userId refer to the same card even if the monitor
    // thread reads another meanwhile.
    const CKSString card = manager ? manager->GetCardId() : CKSString();
    if (IsProximityMode() && !card.IsEmpty()) {
        if (HasPolicy(CKSGeneralPolicy::USERID_ENROLLMENT_REQUIRED)) {
            bool enrolled = false;
            CKSString name;
            std::int32_t code = 0;
            CKSString text;
            // A failed call is kept apart from a card that is not enrolled: the error is stored,
            // the user is warned and no enrollment is started. m_userId keeps its former value.
            if (!m_host.GetCommunicator().CheckEnrollment(card, enrolled, name, &code, &text)) {
                m_errorCode = code;
                m_errorText = text;
                kes::Log::Err(u"Unable to check enrollment, error {}, {}", code, text);
                KSAppMessageBox(MAKEINTRESOURCEW(88), MB_ICONWARNING, nullptr);
                return false;
            }
            if (!enrolled) {
                // A card enrolled here has logged in and ended the dialog.
                if (Enroll()) return false;
            } else if (!name.IsEmpty()) {
                kes::Log::Dig(u"RFID is already enrolled as user({})", kes::Log::Obfuscate(name));
                CKSString title;
                // Resource 13 is "Login %s", so the name jdoe gives the title "Login jdoe".
                title.Format(13u, static_cast<const WCHAR*>(name));
                SetWindowText(title);
            } else {
                kes::Log::Dig(u"RFID is already enrolled");
            }
        }
        m_userId = card;
        // With no password to ask for, OK is posted instead of called, so OnOK runs only after
        // this handler has returned and finds m_userId set.
        if (HasPolicy(CKSGeneralPolicy::HIDE_PASSWORD_FIELD))
            ::win::PostMessageW(GetSafeHwnd(), WM_COMMAND, IDOK, 0);
        else
            ShowPasswordEntry(true);
        return false;
    }
    if (HasPolicy(CKSGeneralPolicy::ALLOW_SC_LOGIN)) return SmartCardLogin();
    // Here the card alone is not enough. The fields are read first, and without both a user name
    // and a password the inserted card starts no login.
    if (HasPolicy(CKSGeneralPolicy::REQUIRE_SC_LOGIN)) {
        UpdateData(TRUE);
        if (!m_userName.IsEmpty() && !m_password.IsEmpty()) return SmartCardLogin();
    }
    return false;
}

// Keeps OK enabled, and the default button, only while the PIN field holds text; an empty field
// makes Cancel the default. Outside PIN mode the buttons are left as they are.
void CKSCombinedLoginDlg::OnPasswordChange() {
    if (!IsPinMode()) return;
    HWND edit = ::win::GetDlgItem(GetSafeHwnd(), IDC_PASSWORD);
    const bool typed = edit && ::win::GetWindowTextLengthW(edit) > 0;
    Enable(IDOK, typed);
    SetDefaultButton(typed ? IDOK : IDCANCEL);
}

void CKSCombinedLoginDlg::OnOK() {
    // Brings the typed text into m_password, which must happen before the PIN is copied from it.
    UpdateData(TRUE);
    if (HasPolicy(CKSGeneralPolicy::USERID_PIN_REQUIRED)) {
        m_pin.SecureEmpty();
        m_pin = static_cast<const WCHAR*>(m_password);   // its own buffer: each copy is wiped apart
    }
    CKSPromptLoginDlg::OnOK();
}

// Ends with IDCANCEL like a real cancel, so m_switchRequested is what tells the two apart and is
// set first. EndDialog is called directly because OnCancel may keep the dialog open in shell mode.
LRESULT CKSCombinedLoginDlg::OnSwitchToPrompt(WPARAM, LPARAM) {
    m_switchRequested = true;
    EndDialog(IDCANCEL);
    return 0;
}

void CKSCombinedLoginDlg::OnCancel() {
    if (HasPolicy(CKSGeneralPolicy::USERID_PIN_REQUIRED)) {
        IKSRFIdeasManager* manager = m_host.GetRFIdeasManager();
        // The same card presented again counts as new.
        if (!m_userId.IsEmpty() && manager) manager->ClearCardId();
        // In shell mode the dialog stays open: the card prompt comes back, and the password and
        // PIN are wiped both from the field and from the members.
        if (m_host.IsShellMode()) {
            UpdateTitle();
            Show(IDC_MESSAGE, true);
            Show(IDC_CARD_ICON, true);
            Show(IDC_PASSWORD_LABEL, false);
            Show(IDC_PASSWORD, false);
            if (HasControl(IDC_PASSWORD)) SetDlgItemText(IDC_PASSWORD, u"");
            m_password.SecureEmpty();
            m_pin.SecureEmpty();
            if (HasPolicy(CKSGeneralPolicy::ALLOW_USERID_OVERRIDE) && HasControl(IDC_LINK)) Show(IDC_LINK, true);
            if (!m_override) {
                if (HasControl(IDOK))
                    Enable(IDCANCEL, false);
                else
                    Show(IDCANCEL, false);
            }
            kes::Log::Dig(u"User cancelled PIN request");
            return;
        }
    }
    // Goes to CKSLoginDlg and not to the direct base CKSPromptLoginDlg, so a cancel handler added
    // there would not run from here.
    CKSLoginDlg::OnCancel();
}

// Runs the enrollment dialog modally and returns true when it ended with OK; its results are then
// this dialog's. It also works without a window: the enrollment dialog gets no parent, and closing
// or redrawing this dialog is skipped.
bool CKSCombinedLoginDlg::Enroll() {
    const bool pin = HasPolicy(CKSGeneralPolicy::USERID_PIN_REQUIRED);
    kes::Log::Dig(u"RFID is not enrolled, enrolling, {}", pin ? u"PIN required" : u"PIN not required");
    UpdateTitle();
    IKSRFIdeasManager* manager = m_host.GetRFIdeasManager();
    CKSEnrollmentLoginDlg enrollment(pin ? CKSEnrollmentLoginDlg::MODE_PIN : CKSEnrollmentLoginDlg::MODE_NO_PIN,
                                     m_generalPolicy, GetSafeHwnd() ? this : nullptr, m_host);
    // The id string is a temporary that lives until the end of this statement, so the pointer is
    // valid only during the call.
    enrollment.SetUserId(manager ? static_cast<const WCHAR*>(manager->GetCardId()) : u"");
    if (enrollment.DoModal() == IDOK) {
        // The session and the user's data are copied before EndDialog, so whoever reads this
        // dialog after IDOK finds them complete. The enrollment dialog is destroyed when this
        // method returns.
        m_sessionId = enrollment.GetSessionId();
        m_userName = enrollment.GetUserName();
        m_userId = enrollment.GetUserId();
        m_password.SecureEmpty();
        m_password = static_cast<const WCHAR*>(enrollment.GetPassword());
        m_domain = enrollment.GetDomain();
        kes::Log::Dig(u"User enrolled");
        if (GetSafeHwnd()) EndDialog(IDOK);
        return true;
    }
    // Forgets the card, so the same one tapped again counts as new and can start another
    // enrollment.
    if (manager) manager->ClearCardId();
    UpdateTitle();
    if (GetSafeHwnd()) ShowPasswordEntry(false);
    kes::Log::Dig(u"User cancelled enrollment process");
    return false;
}
