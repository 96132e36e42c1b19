/*
 * Logs a user in at the broker with name, password and domain, either directly through Login or
 * from a small modal prompt. Everything lives in m_result: the setters fill it, OnInitDialog shows
 * it in the controls, OnOK reads the controls back into it, and Login sends it and stores the
 * reply there. The setters must therefore run before DoModal or Login to have an effect. The
 * password is wiped when it is replaced, on Cancel and in the destructor, but stays in the result
 * after a successful login.
 */
#include "connect/dialogs/KSStandInLogonDlg.h"

#include "connect/dialogs/KSAppMessageBox.h"
#include "platform/resources/DialogResource.h"
#include "platform/security/DataProtection.h"
#include "platform/ui/Controls.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/StdControls.h"
#include "platform/ui/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSLoginInfo.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/logging/Log.h"

#include <string.h>

using namespace win;

namespace {

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

// Order matters in this list. Each label stands directly before its edit box, because the & key of
// a static control moves the focus to the next control that can take it, and Tab follows the same
// order. The edit boxes end at 60 + 119 = 179, as does Cancel at 129 + 50, leaving a margin of 7
// in the width of 186.
const DialogResource kPrompt(
    CKSStandInLogonDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 186,
        .cy = 82,
        .caption = u"Login",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .text = u"&User name:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 9,
             .cx = 50, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSStandInLogonDlg::IDC_USERNAME, .style = kEdit, .x = 60,
             .y = 7, .cx = 119, .cy = 12},
            {.classAtom = kStaticAtom, .text = u"&Password:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 25,
             .cx = 50, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSStandInLogonDlg::IDC_PASSWORD,
             .style = kEdit | ES_PASSWORD, .x = 60, .y = 23, .cx = 119, .cy = 12},
            {.classAtom = kStaticAtom, .text = u"&Domain:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 41,
             .cx = 50, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSStandInLogonDlg::IDC_DOMAIN, .style = kEdit, .x = 60,
             .y = 39, .cx = 119, .cy = 12},
            {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 75, .y = 61, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 129, .y = 61, .cx = 50, .cy = 14},
        },
    });

// A control's text; the buffer that held it is wiped.
CKSString ReadControl(const mfc::CWnd& dialog, int id) {
    // Holds 255 characters and the terminator, so longer input is cut there.
    WCHAR buffer[256] = {};
    dialog.GetDlgItemText(id, buffer, 256);
    CKSString text = buffer;
    // A plain memset on a buffer that is about to go out of scope may be optimized away;
    // explicit_bzero is not. The size is in bytes, not in characters.
    explicit_bzero(buffer, sizeof buffer);
    return text;
}

}  // namespace

CKSStandInLogonDlg::CKSStandInLogonDlg(CKSBrokerCommunicator& communicator, std::int32_t loginType,
                                       std::int32_t mode, mfc::CWnd* mainDialog)
    : CKSDialog(IDD, mainDialog), m_communicator(communicator), m_loginType(loginType), m_mode(mode) {}

CKSStandInLogonDlg::~CKSStandInLogonDlg() { m_result.m_password.SecureEmpty(); }

// Reports the number that belongs to the login type, not the template in use: the prompt is built
// from IDD whatever the type.
UINT CKSStandInLogonDlg::GetTemplateId() const {
    switch (m_loginType) {
    case 0:
    case 1:
    case 4:
        return 319;
    case 2:
        return 332;
    case 3:
        return 102;
    default:
        return 320;
    }
}

// Splits a qualified name, and a backslash wins over an @. "CORP\alice" and "alice@CORP" both give
// user alice and domain CORP, while "CORP\al@x" gives user al@x. A plain name leaves the domain as
// it was, so an earlier SetDomain holds.
void CKSStandInLogonDlg::SetUserName(const WCHAR* userName) {
    const CKSString text = userName;
    const int backslash = text.Find(u'\\');
    const int at = text.Find(u'@');
    if (backslash >= 0) {
        m_result.m_domain = text.Left(backslash);
        m_result.m_userName = text.Mid(backslash + 1);
    } else if (at >= 0) {
        m_result.m_userName = text.Left(at);
        m_result.m_domain = text.Mid(at + 1);
    } else {
        m_result.m_userName = text;
    }
}

void CKSStandInLogonDlg::SetPassword(const WCHAR* password) {
    m_result.m_password.SecureEmpty();
    m_result.m_password = password;  // a copy of its own
}

void CKSStandInLogonDlg::SetDomain(const WCHAR* domain) { m_result.m_domain = domain; }

// Builds a login record from m_result, sends it, and copies the reply back. The error code and
// text are copied on success and on failure alike; session, user and policy only on success.
bool CKSStandInLogonDlg::Login(const CKSList<_KSCertificate>* certificates, bool quiet) {
    // The pointer decides, not the number of entries: an empty list is refused too, before any
    // request is sent.
    if (certificates) return false;  // no smart-card login here

    KSLOGININFO info;
    info.m_userName = m_result.m_userName;
    info.m_domain = m_result.m_domain;
    info.m_userId = m_result.m_userId;
    // Going through the character pointer gives the record a copy of its own, so wiping it below
    // leaves the password in m_result intact.
    info.m_password = static_cast<const WCHAR*>(m_result.m_password);
    CKSDataProtector::ProtectPassword(info.m_password, info.m_encryptedPassword, CRYPTPROTECT_UI_FORBIDDEN);
    info.m_clientName = u"KSC";
    info.m_clientVersion = "2024.1.3.0";
    info.m_authenticateOnly = m_mode == MODE_UNLOCK;
    info.m_userPolicy = m_result.m_userPolicy;
    info.m_brokerUserId = m_result.m_userId;

    bool ok = m_communicator.Login(info);
    // Wiped before the first return after the call, so no outcome leaves the record's copies
    // behind.
    info.m_password.SecureEmpty();
    info.m_encryptedPassword.SecureEmpty();
    m_result.m_errorCode = info.m_errorCode;
    m_result.m_errorText = info.m_errorText;

    // Outside unlock mode a login without any session id counts as failed. It returns before the
    // session, user or policy of the reply is stored.
    if (ok && m_mode != MODE_UNLOCK && info.m_radiusSessionId.IsEmpty() && info.m_sessionId.IsEmpty()) {
        kes::Log::Err(u"Invalid session ID returned by broker");
        return false;
    }
    if (!ok) {
        kes::Log::Err(u"Unable to login to Connection Broker ({}), error {}, {}",
                      kes::Log::Obfuscate(m_communicator.GetAddress()), info.m_errorCode, info.m_errorText);
        if (!quiet) KSAppMessageBox(info.m_errorText, MB_ICONWARNING, GetSafeHwnd());
        return false;
    }

    // The RADIUS id wins when the broker sends one. In unlock mode the session id already held is
    // left alone.
    if (m_mode != MODE_UNLOCK)
        m_result.m_sessionId = info.m_radiusSessionId.IsEmpty() ? info.m_sessionId : info.m_radiusSessionId;
    // The broker's form of the name replaces the typed one, but an empty field in the reply does
    // not erase what is there.
    if (!info.m_brokerUserName.IsEmpty()) m_result.m_userName = info.m_brokerUserName;
    if (!info.m_brokerUserId.IsEmpty()) m_result.m_userId = info.m_brokerUserId;
    m_result.m_invitationCount = info.m_invitationCount;
    m_result.m_userPolicy = info.m_userPolicy;
    m_result.m_certificateLogin = false;
    return true;
}

// Both base classes declare DoModal. This one override serves both, and the qualified name keeps
// it from calling itself.
INT_PTR CKSStandInLogonDlg::DoModal() { return CKSDialog::DoModal(); }

BOOL CKSStandInLogonDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    SetDlgItemText(IDC_USERNAME, m_result.m_userName);
    SetDlgItemText(IDC_PASSWORD, m_result.m_password);
    SetDlgItemText(IDC_DOMAIN, m_result.m_domain);
    return TRUE;
}

// Does not pass on to the base class, since the prompt may close only after a login has succeeded.
// The name is taken as typed; the split of "CORP\alice" is done in SetUserName alone.
void CKSStandInLogonDlg::OnOK() {
    m_result.m_userName = ReadControl(*this, IDC_USERNAME);
    m_result.m_domain = ReadControl(*this, IDC_DOMAIN);
    m_result.m_password.SecureEmpty();
    m_result.m_password = ReadControl(*this, IDC_PASSWORD);
    // A refusal has shown the broker's text; the prompt stays for another try.
    if (Login(nullptr, false)) EndDialog(IDOK);
}

// The controls are not read, so the user name and domain stay as they were before the prompt.
void CKSStandInLogonDlg::OnCancel() {
    m_result.m_password.SecureEmpty();
    EndDialog(IDCANCEL);
}
