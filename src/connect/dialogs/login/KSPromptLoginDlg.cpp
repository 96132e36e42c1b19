/*
 * Runs the switch-user prompt: it builds the dialog template, fits the rows to policy, and turns
 * the typed fields into a login. OnInitDialog hides unused rows, closes the gaps, picks an edit or
 * a list for the domain, and only then fills the controls, because DoDataExchange depends on which
 * domain control is chosen and visible. While the user types, OnUserNameChange takes a domain
 * written in the user name and lets it override the domain control. OnOK reads everything back,
 * splits the name, stores the user, and closes through the base class only once login has
 * succeeded or was not needed.
 */
#include "connect/dialogs/login/KSPromptLoginDlg.h"

#include "connect/dialogs/KSAppMessageBox.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/logging/Log.h"

#include <string.h>

using namespace win;

namespace {

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

// The numbers tie these texts to their uses in OnOK: 12 is passed to ShowMessage and 59 to
// KSAppMessageBox, so change both sides together.
const StringResource kNoUser(12, u"Please specify the user name.");
const StringResource kSwitchQuestion(59, u"Switching users will close any running desktops or applications. Are you "
                                         u"sure you wish to switch users?");

// Some rows overlap on purpose. The domain edit (y 68) and domain list (y 69) share one row, and
// the save-password box (y 71) lies across it. The list starts without WS_VISIBLE, and
// OnInitDialog shows at most one of the two and hides the box. The list's height of 60 includes
// its drop-down part.
const DialogResource kPrompt(
    CKSPromptLoginDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 196,
        .cy = 127,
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
            {.classAtom = kButtonAtom, .text = u"&Save password", .id = CKSPromptLoginDlg::IDC_SAVE_PASSWORD,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 7, .y = 71, .cx = 182, .cy = 10},
            {.classAtom = kStaticAtom, .text = u"&Domain:", .id = CKSPromptLoginDlg::IDC_DOMAIN_LABEL, .style = kLabel,
             .x = 7, .y = 72, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSPromptLoginDlg::IDC_DOMAIN_EDIT, .style = kEdit, .x = 73,
             .y = 68, .cx = 116, .cy = 14},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSPromptLoginDlg::IDC_DOMAIN_LIST,
             .style = WS_CHILD | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST | CBS_SORT, .x = 73, .y = 69, .cx = 116,
             .cy = 60},
            {.classAtom = kStaticAtom, .text = u"PIN + Token:", .id = CKSPromptLoginDlg::IDC_TOKEN_LABEL,
             .style = kLabel, .x = 7, .y = 90, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSPromptLoginDlg::IDC_TOKEN, .style = kEdit | ES_PASSWORD,
             .x = 73, .y = 87, .cx = 116, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"&Switch", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 55, .y = 106, .cx = 40, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 101, .y = 106, .cx = 40, .cy = 14},
        },
    });

// Clears the characters before dropping them, since emptying a string alone can leave its text in
// memory. The size is in bytes, so 8 characters clear 16 bytes. explicit_bzero is used because a
// plain memset before release may be optimised away.
void Wipe(mfc::CString& text) {
    if (text.IsEmpty()) return;
    const int length = text.GetLength();
    explicit_bzero(text.GetBuffer(length), static_cast<size_t>(length) * sizeof(WCHAR));
    text.ReleaseBuffer(0);
}

// The domain part of a user text: before the first backslash, else after the first "@".
bool DomainPart(const mfc::CString& text, mfc::CString& part) {
    // The backslash is tested first, so "CORP\anna@x" gives "CORP", while "anna@corp" gives
    // "corp". "\anna" still returns true, with an empty part. OnOK cuts the user name with the
    // same precedence; keep the two in step.
    const int backslash = text.Find(u'\\');
    if (backslash >= 0) {
        part = text.Left(backslash);
        return true;
    }
    const int at = text.Find(u'@');
    if (at >= 0) {
        part = text.Mid(at + 1);
        return true;
    }
    return false;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSPromptLoginDlg, CKSLoginDlg)
    ON_EN_CHANGE(CKSLoginDlg::IDC_USERNAME, OnUserNameChange)
END_MESSAGE_MAP()

CKSPromptLoginDlg::CKSPromptLoginDlg(std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy,
                                     HANDLE cardEvent, mfc::CWnd* parent, IKSLoginHost& host)
    : CKSPromptLoginDlg(IDD, loginType, mode, policy, cardEvent, parent, host) {}

CKSPromptLoginDlg::CKSPromptLoginDlg(UINT templateId, std::int32_t loginType, std::int32_t mode,
                                     CKSGeneralPolicy* policy, HANDLE cardEvent, mfc::CWnd* parent,
                                     IKSLoginHost& host)
    : CKSLoginDlg(templateId, loginType, mode, policy, cardEvent, parent, host) {
    // The dialog fills its own list from the policy. With a null policy the list stays empty, and
    // OnInitDialog then offers the free-text domain edit.
    if (policy)
        for (POSITION at = policy->m_domainNames.GetHeadPosition(); at;) m_domainNames.AddTail(policy->m_domainNames.GetNext(at));
    FillLayoutLists();
}

// Each list names the controls that move up when the row above them is hidden. Domain and token
// controls are included even though they may be hidden themselves, because later steps measure
// distances between them. Ids absent from the template are harmless, as MoveControlUp skips them.
void CKSPromptLoginDlg::FillLayoutLists() {
    for (int id : {IDOK, IDCANCEL}) m_belowToken.AddTail(id);
    for (int id : {IDC_DOMAIN_EDIT, IDC_DOMAIN_LIST, IDC_DOMAIN_LABEL, IDC_TOKEN_LABEL, IDC_TOKEN, IDOK, IDCANCEL})
        m_belowPassword.AddTail(id);
    for (int id : {IDC_TOKEN_LABEL, IDC_TOKEN, IDC_CARD_ICON, IDC_MESSAGE, IDOK, IDCANCEL}) m_belowDomain.AddTail(id);
}

// Selects the row whose text equals the domain, ignoring case, and returns its index. Matching is
// by text because the list is sorted, so a row number says nothing about the order in
// m_domainNames. Returns -1 for a null argument or no match, and then leaves the current selection
// alone.
int CKSPromptLoginDlg::SelectDomain(HWND combo, const WCHAR* domain) {
    if (!combo || !domain) return -1;
    const int count = static_cast<int>(::win::SendMessageW(combo, CB_GETCOUNT, 0, 0));
    const mfc::CString wanted(domain);
    for (int i = 0; i < count; ++i) {
        const int length = static_cast<int>(::win::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
        if (length < 0) continue;
        // CB_GETLBTEXTLEN does not count the terminator but CB_GETLBTEXT writes one, hence the
        // extra character, which is cut off again before comparing.
        std::u16string entry(static_cast<std::size_t>(length) + 1, u'\0');
        ::win::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry.data()));
        entry.resize(static_cast<std::size_t>(length));
        if (wanted.CompareNoCase(entry.c_str()) == 0) {
            ::win::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
            return i;
        }
    }
    return -1;
}

void CKSPromptLoginDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSLoginDlg::DoDataExchange(pDX);
    const bool saving = pDX->m_bSaveAndValidate != FALSE;
    if (HasControl(IDC_USERNAME)) {
        // With the domain field hidden, the name is shown as it was typed, through a copy so that
        // m_userName is not changed. Saving takes the other branch and reads the edit into
        // m_userName.
        if (!saving && HasPolicy(CKSGeneralPolicy::HIDE_DOMAIN_FIELD) && !m_typedUser.IsEmpty()) {
            mfc::CString shown = m_typedUser;
            mfc::DDX_Text(pDX, IDC_USERNAME, shown);
        } else {
            mfc::DDX_Text(pDX, IDC_USERNAME, m_userName);
        }
    }
    if (HasControl(IDC_PASSWORD)) {
        // Filling empties the edit and the password: a preset password serves only the logins
        // tried before the window was shown.
        mfc::CString temporary;
        mfc::DDX_Text(pDX, IDC_PASSWORD, temporary);
        m_password.SecureEmpty();
        m_password = static_cast<const WCHAR*>(temporary);
        Wipe(temporary);
    }
    // A hidden domain control is skipped in both directions. In that case m_domain comes from the
    // user name text, by way of OnUserNameChange, and must not be overwritten by a stale control.
    if (HasControl(m_domainControl) && IsVisible(m_domainControl)) {
        if (m_domainControl == IDC_DOMAIN_LIST) {
            HWND combo = ::win::GetDlgItem(GetSafeHwnd(), IDC_DOMAIN_LIST);
            if (saving) {
                const LRESULT row = ::win::SendMessageW(combo, CB_GETCURSEL, 0, 0);
                // With no row selected, m_domain keeps its previous value.
                if (row != CB_ERR) {
                    const int length = static_cast<int>(::win::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(row), 0));
                    std::u16string entry(static_cast<std::size_t>(length > 0 ? length : 0) + 1, u'\0');
                    ::win::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(entry.data()));
                    entry.resize(static_cast<std::size_t>(length > 0 ? length : 0));
                    m_domain = entry;
                }
            } else {
                SelectDomain(combo, m_domain);
            }
        } else {
            mfc::DDX_Text(pDX, IDC_DOMAIN_EDIT, m_domain);
        }
    }
    if (HasControl(IDC_SAVE_PASSWORD)) mfc::DDX_Check(pDX, IDC_SAVE_PASSWORD, m_savePassword);
    if (HasControl(IDC_TOKEN)) mfc::DDX_Text(pDX, IDC_TOKEN, m_token);
}

// Reads the control's own style bit instead of asking whether it is on screen. The answer is
// therefore right during OnInitDialog too, when the dialog itself may not be shown yet.
bool CKSPromptLoginDlg::IsVisible(int id) const {
    HWND control = GetSafeHwnd() ? ::win::GetDlgItem(GetSafeHwnd(), id) : nullptr;
    return control && (::win::GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0;
}

void CKSPromptLoginDlg::Show(int id, bool show) {
    if (HWND control = ::win::GetDlgItem(GetSafeHwnd(), id)) ::win::ShowWindow(control, show ? SW_SHOW : SW_HIDE);
}

void CKSPromptLoginDlg::Enable(int id, bool enable) {
    if (HWND control = ::win::GetDlgItem(GetSafeHwnd(), id)) ::win::EnableWindow(control, enable ? TRUE : FALSE);
}

// GetWindowRect gives screen coordinates but SetWindowPos places a child in its parent's client
// coordinates, so the rectangle is mapped first. The zero width and height are ignored because of
// SWP_NOSIZE.
void CKSPromptLoginDlg::MoveControlUp(int id, int distance) {
    HWND control = ::win::GetDlgItem(GetSafeHwnd(), id);
    if (!control) return;
    RECT r{};
    ::win::GetWindowRect(control, &r);
    ::win::MapWindowPoints(nullptr, GetSafeHwnd(), reinterpret_cast<POINT*>(&r), 2);
    ::win::SetWindowPos(control, nullptr, r.left, r.top - distance, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::win::InvalidateRect(control, nullptr, TRUE);
}

void CKSPromptLoginDlg::MoveUp(const mfc::CList<int, int>& ids, int distance) {
    for (mfc::POSITION at = ids.GetHeadPosition(); at;) MoveControlUp(ids.GetNext(at), distance);
}

void CKSPromptLoginDlg::Shrink(int height) {
    RECT r{};
    ::win::GetWindowRect(GetSafeHwnd(), &r);
    ::win::SetWindowPos(GetSafeHwnd(), nullptr, 0, 0, r.right - r.left, (r.bottom - r.top) - height,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CKSPromptLoginDlg::FocusAndSelect(int id) {
    HWND control = ::win::GetDlgItem(GetSafeHwnd(), id);
    if (!control) return;
    ::win::SendMessageW(control, EM_SETSEL, 0, -1);
    ::win::SetFocus(control);
}

// Rows are handled from top to bottom, and each gap is measured from the controls' current
// positions, so earlier moves are already counted. The heights gained add up in saved, and the
// window shrinks once at the end.
BOOL CKSPromptLoginDlg::OnInitDialog() {
    const BOOL result = CKSLoginDlg::OnInitDialog();
    int saved = 0;
    int a = 0, b = 0;

    // The password row also stays when a user id PIN is required, even if policy asks to hide it.
    // Otherwise the rows below rise by the distance between the password and domain edits, 68 - 50
    // = 18 template units.
    if (!HasPolicy(CKSGeneralPolicy::HIDE_PASSWORD_FIELD) || HasPolicy(CKSGeneralPolicy::USERID_PIN_REQUIRED)) {
        kes::Log::Dig(u"Login with password");
    } else {
        kes::Log::Dig(u"Login without password");
        Show(IDC_PASSWORD_LABEL, false);
        Show(IDC_PASSWORD, false);
        if (ControlTop(IDC_DOMAIN_EDIT, a) && ControlTop(IDC_PASSWORD, b)) {
            MoveUp(m_belowPassword, a - b);
            saved += a - b;
        }
    }

    if (HasPolicy(CKSGeneralPolicy::HIDE_DOMAIN_FIELD)) {
        kes::Log::Dig(u"Login without domain");
        for (int id : {IDC_DOMAIN_LABEL, IDC_DOMAIN_LIST, IDC_DOMAIN_EDIT}) Show(id, false);
        // If the token row is the one below, the distance is 87 - 68 = 19 template units. It is
        // still 19 after the password row was removed, since both controls moved together.
        const int below = HasControl(m_rowBelowDomain) ? m_rowBelowDomain : IDC_CARD_ICON;
        if (ControlTop(IDC_DOMAIN_EDIT, b) && ControlTop(below, a)) {
            MoveUp(m_belowDomain, a - b);
            saved += a - b;
        }
    } else {
        kes::Log::Dig(u"Login with domain");
    }

    if (HasPolicy(CKSGeneralPolicy::ALLOW_TOKEN_LOGIN)) {
        kes::Log::Dig(u"Login with token");
    } else {
        kes::Log::Dig(u"Login without token");
        Show(IDC_TOKEN_LABEL, false);
        Show(IDC_TOKEN, false);
        if (ControlTop(IDC_TOKEN, b) && ControlTop(IDOK, a)) {
            MoveUp(m_belowToken, a - b);
            saved += a - b;
        }
    }

    if (!HasPolicy(CKSGeneralPolicy::HIDE_DOMAIN_FIELD)) {
        Show(IDC_DOMAIN_LABEL, true);
        // A list is offered only for two or more names. A single name becomes the default text of
        // the edit further down.
        const bool list = m_domainNames.GetCount() > 1;
        Show(IDC_DOMAIN_LIST, list);
        Show(IDC_DOMAIN_EDIT, !list);
        m_domainControl = list ? IDC_DOMAIN_LIST : IDC_DOMAIN_EDIT;
    } else if (!m_domain.IsEmpty() && m_typedUser.IsEmpty() && !m_host.IsClearUser()) {
        const mfc::CString user = m_userName;
        m_userName.Format(u"%s\\%s", static_cast<const WCHAR*>(m_domain), static_cast<const WCHAR*>(user));
    }

    Show(IDC_SAVE_PASSWORD, false);
    Enable(IDC_USER_LABEL, m_mode != IKSLogonDialog::MODE_UNLOCK);
    Enable(IDC_USERNAME, m_mode != IKSLogonDialog::MODE_UNLOCK);

    if (m_domain.IsEmpty() && !m_domainNames.IsEmpty()) m_domain = static_cast<const WCHAR*>(m_domainNames.GetHead());
    if (m_domainNames.GetCount() > 1 && HasControl(IDC_DOMAIN_LIST)) {
        HWND combo = ::win::GetDlgItem(GetSafeHwnd(), IDC_DOMAIN_LIST);
        for (POSITION at = m_domainNames.GetHeadPosition(); at;)
            ::win::SendMessageW(combo, CB_ADDSTRING, 0,
                                reinterpret_cast<LPARAM>(static_cast<const WCHAR*>(m_domainNames.GetNext(at))));
        // If m_domain is not in the list, the first row in sorted order is selected, so OnOK has a
        // row to read.
        if (SelectDomain(combo, m_domain) < 0) ::win::SendMessageW(combo, CB_SETCURSEL, 0, 0);
    }
    if (HasControl(IDC_DOMAIN_EDIT)) SetDlgItemText(IDC_DOMAIN_EDIT, m_domain);

    if (saved) Shrink(saved);
    UpdateData(FALSE);
    // Called directly so that the domain control matches the filled name without relying on a
    // change notification.
    OnUserNameChange();
    return result;
}

// A domain in the name disables the visible domain control and shows that part in it, leaving
// m_domain untouched until the fields are read. Once the part is deleted, the control is enabled
// again and gets m_domain back. With the domain control hidden, m_domain follows the text directly
// and is emptied when there is no part.
void CKSPromptLoginDlg::OnUserNameChange() {
    if (!HasControl(IDC_USERNAME) || !HasControl(m_domainControl)) return;
    WCHAR buffer[512] = {};
    GetDlgItemText(IDC_USERNAME, buffer, 512);
    const mfc::CString text(buffer);
    mfc::CString part;
    const bool visible = IsVisible(m_domainControl);
    HWND control = ::win::GetDlgItem(GetSafeHwnd(), m_domainControl);
    if (DomainPart(text, part)) {
        if (visible) {
            Enable(IDC_DOMAIN_LABEL, false);
            Enable(m_domainControl, false);
            if (m_domainControl == IDC_DOMAIN_EDIT)
                SetDlgItemText(IDC_DOMAIN_EDIT, part);
            else
                SelectDomain(control, part);
        } else {
            m_domain = part;
        }
        return;
    }
    if (!visible) {
        m_domain.Empty();
    } else if (!::win::IsWindowEnabled(control)) {
        Enable(IDC_DOMAIN_LABEL, true);
        Enable(m_domainControl, true);
        if (m_domainControl == IDC_DOMAIN_EDIT)
            SetDlgItemText(IDC_DOMAIN_EDIT, m_domain);
        else if (SelectDomain(control, m_domain) < 0)
            ::win::SendMessageW(control, CB_SETCURSEL, 0, 0);
    }
}

void CKSPromptLoginDlg::OnOK() {
    UpdateData(TRUE);
    m_userName.TrimRight();
    m_domain.TrimRight();
    // The full text is kept for the stored user name and for refilling the edit, while m_userName
    // is cut to the bare name: "CORP\anna" and "anna@corp" both become "anna".
    const mfc::CString typed = m_userName;
    const int backslash = m_userName.Find(u'\\');
    if (backslash >= 0) {
        m_userName = m_userName.Mid(backslash + 1);
    } else {
        const int at = m_userName.Find(u'@');
        if (at >= 0) m_userName = m_userName.Left(at);
    }

    // Tested after the cut, so "CORP\" counts as empty too. An existing m_userId is enough to go
    // on without a name.
    if (m_userName.IsEmpty() && m_userId.IsEmpty()) {
        ShowMessage(12);
        FocusAndSelect(IDC_USERNAME);
        return;
    }

    // Stays true outside switch-user mode, so there a login that is not by card always runs.
    bool differs = true;
    if (m_mode == IKSLogonDialog::MODE_SWITCH_USER) {
        const CKSString remembered = CKSUserConfig(false).GetUsername();
        // Compares like with like: a remembered "anna" matches a typed "CORP\anna" through the
        // bare name, but a remembered "CORP\anna" needs the full text to match. The question is
        // asked only for a different user with connections active.
        const bool withDomain = remembered.Find(u'\\') >= 0 || remembered.Find(u'@') >= 0;
        differs = !(remembered == static_cast<const WCHAR*>(withDomain ? typed : m_userName));
        if (differs && m_host.GetActiveConnectionCount() > 0 &&
            KSAppMessageBox(MAKEINTRESOURCEW(59), MB_YESNO | MB_ICONQUESTION, GetSafeHwnd()) != IDYES)
            return;
    }

    {
        // The inner scope destroys this config object before the login starts. The name and domain
        // are stored even if that login then fails.
        CKSUserConfig user(true);
        user.SetUsername(typed);
        user.SetDomain(m_domain);
    }

    if (m_loginType == 0) {
        // Login is skipped only when switching to the same user while a session id is already
        // held.
        if (!SmartCardLogin()) return;
    } else if (differs || m_mode == IKSLogonDialog::MODE_NEW_LOGIN || m_mode == IKSLogonDialog::MODE_UNLOCK ||
               m_sessionId.IsEmpty()) {
        if (!Login(nullptr, false)) {
            if (!typed.IsEmpty()) m_userName = typed;
            // For these two codes the fields are refilled for another try, with the password
            // emptied. After other errors the dialog stays open with its controls as they were.
            if (m_errorCode == 130 || m_errorCode == 1) {
                if (m_host.IsClearUser()) m_userName.Empty();
                m_password.SecureEmpty();
                UpdateData(FALSE);
                // The token edit is preferred when policy allows tokens, otherwise the password. A
                // host that clears the user moves focus to the name, and a template without a name
                // edit falls back to the password.
                int focus = HasPolicy(CKSGeneralPolicy::ALLOW_TOKEN_LOGIN) ? IDC_TOKEN : IDC_PASSWORD;
                if (m_host.IsClearUser() && HasControl(IDC_USERNAME)) focus = IDC_USERNAME;
                if (!HasControl(IDC_USERNAME)) focus = IDC_PASSWORD;
                FocusAndSelect(focus);
            }
            return;
        }
    }

    // Reached only after a successful or skipped login, so a failed attempt does not change the
    // save-password setting.
    CKSUserConfig user(true);
    user.SetSavePassword(m_savePassword != 0);
    user.SetEPD(u"");
    CKSLoginDlg::OnOK();
}
