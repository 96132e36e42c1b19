/*
 * Carries a login from typed credentials or card certificates to the broker and keeps the outcome
 * for the caller. A waiting thread turns card events into posted commands, and OnCardEvent handles
 * them on the dialog's own thread, by way of OnCardInserted and SmartCardLogin. Login fills one
 * record, sends it through BrokerLogin, follows a redirect, may repeat the call with one chosen
 * certificate, and ends in LoginSucceeded or LoginFailed. GetResult then copies the members out.
 * The thread uses the window and the stop event, so StopCardWait has to run before either goes.
 */
#include "connect/dialogs/login/KSLoginDlg.h"

#include "connect/app/KSBrokerErrors.h"
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/login/KSRadiusLoginDlg.h"
#include "connect/dialogs/login/KSSelectCertificateDlg.h"
#include "connect/dialogs/KSWaitCursor.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/process/Thread.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/security/DataProtection.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/broker/records/KSLoginInfo.h"
#include "shared/devices/KSSCReader.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSBitmap.h"
#include "shared/logging/Log.h"

#include <mutex>
#include <string.h>

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;
constexpr std::int32_t kModeUnlock = 3;
// Set in BrokerLogin when the RADIUS dialog is left without OK; the three codes below are compared
// with the answer to a login call.
constexpr std::int32_t kErrorRadiusClosed = 130;
constexpr std::int32_t kErrorNoUserForCertificate = 134;
constexpr std::int32_t kErrorAmbiguousCertificate = 135;
constexpr std::int32_t kErrorNotEnrolled = 143;
constexpr int kLongestProtectedPassword = 255;

// The ids below are used again as bare numbers in UpdateTitle, OnInitDialog, SmartCardLogin and
// Login, so a changed id has to change there as well.
const StringResource kUnlockTitle(53, u"Unlock Workstation");
const StringResource kLoginTitle(56, u"Login User");
const StringResource kLoginButton(57, u"Login");
const StringResource kUnlockButton(85, u"Unlock");
const StringResource kInsertCard(190, u"Insert your Smart card to login.");
const StringResource kNoMatchingUser(318, u"The certificate on this Smartcard does not match any users for this "
                                          u"domain.\nContact your administrator.");
const StringResource kReenroll(321, u"User credentials enrolled for this card are invalid. Click OK to re-enroll card.");
const StringResource kNoReader(32786,
                               u"Unable to find a Smart card reader.\nPlease connect a Smart Card reader and try again.");
const StringResource kNoCredentials(32787, u"Unable to read credentials from Smart card.\nPlease ensure that the Smart "
                                           u"Card is configured properly and inserted in the reader.");

// This template has neither an OK button nor edit fields. Methods that also serve dialogs with
// those controls therefore look for a control before using it.
const DialogResource kSmartCardLogin(
    CKSLoginDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 196,
        .cy = 82,
        .caption = u"Switch User",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .textId = 129, .id = CKSLoginDlg::IDC_BANNER,
             .style = WS_CHILD | WS_VISIBLE | SS_BITMAP, .x = 0, .y = 0, .cx = 200, .cy = 25},
            {.classAtom = kStaticAtom, .textId = 159, .id = CKSLoginDlg::IDC_CARD_ICON,
             .style = WS_CHILD | WS_VISIBLE | SS_ICON, .x = 16, .y = 32, .cx = 21, .cy = 20},
            {.classAtom = kStaticAtom, .text = u"", .id = CKSLoginDlg::IDC_MESSAGE,
             .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 47, .y = 31, .cx = 135, .cy = 25},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 79, .y = 62, .cx = 40, .cy = 14},
        },
    });

// The redirect's user and domain outlive the dialog that followed the redirect.
std::mutex g_redirectLock;
// Shared by all login dialogs of the process; the accessors below take g_redirectLock around each
// read and write.
CKSString g_redirectUser;
CKSString g_redirectDomain;

// Wipes every secret of a login record, whichever way the procedure leaves.
struct RecordWipe {
    // A reference, so the wipe has to be declared after its record: locals are destroyed in
    // reverse order, and the record is then still alive when it is wiped.
    KSLOGININFO& info;
    ~RecordWipe() {
        info.m_password.SecureEmpty();
        info.m_encryptedPassword.SecureEmpty();
        info.m_pin.SecureEmpty();
        info.m_token.SecureEmpty();
    }
};

}  // namespace

// IDC_CARD_EVENT is the command the card thread posts. Routing it through the message map brings
// the work onto the window's thread.
BEGIN_MESSAGE_MAP(CKSLoginDlg, CKSDialog)
    ON_COMMAND(CKSLoginDlg::IDC_CARD_EVENT, OnCardEvent)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CKSLoginDlg::CKSLoginDlg(UINT templateId, std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy,
                         HANDLE cardEvent, mfc::CWnd* parent, IKSLoginHost& host)
    : CKSDialog(templateId, parent),
      m_loginType(loginType),
      m_generalPolicy(policy),
      m_mode(mode),
      m_cardEvent(cardEvent),
      m_templateId(templateId),
      m_host(host) {}

CKSLoginDlg::CKSLoginDlg(std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy, HANDLE cardEvent,
                         mfc::CWnd* parent, IKSLoginHost& host)
    : CKSLoginDlg(IDD, loginType, mode, policy, cardEvent, parent, host) {}

CKSLoginDlg::~CKSLoginDlg() {
    // The thread waits on m_stopEvent, so it has to end before that handle is closed. m_cardEvent
    // came from the caller and is left open here.
    StopCardWait();
    if (m_logo) DeleteObject(reinterpret_cast<HGDIOBJ>(m_logo));
    if (m_stopEvent) CloseHandle(m_stopEvent);
    WipeSecrets();
    m_result.m_password.SecureEmpty();
    // A dialog whose window was never initialized has made no entry to remove.
    if (m_registered) KSRemoveOpenDialog(m_templateId);
}

// The password copy in m_result is not reached from here; GetResult and the destructor wipe that
// one.
void CKSLoginDlg::WipeSecrets() {
    m_password.SecureEmpty();
    m_pin.SecureEmpty();
}

CKSString CKSLoginDlg::GetRedirectUser() {
    std::lock_guard<std::mutex> hold(g_redirectLock);
    // Builds a new string from the characters, so the caller's value does not depend on the global
    // once the lock is released.
    return CKSString(static_cast<const WCHAR*>(g_redirectUser));
}

CKSString CKSLoginDlg::GetRedirectDomain() {
    std::lock_guard<std::mutex> hold(g_redirectLock);
    return CKSString(static_cast<const WCHAR*>(g_redirectDomain));
}

void CKSLoginDlg::SetRedirectUser(const WCHAR* user, const WCHAR* domain) {
    std::lock_guard<std::mutex> hold(g_redirectLock);
    // Null is stored as an empty string.
    g_redirectUser = user ? user : u"";
    g_redirectDomain = domain ? domain : u"";
}

// Without a policy every bit reads as off, so SmartCardLogin, for one, refuses.
bool CKSLoginDlg::HasPolicy(std::uint32_t bit) const { return m_generalPolicy && m_generalPolicy->IsSet(bit); }

bool CKSLoginDlg::IsProximityMonitorRunning() {
    IKSRFIdeasManager* manager = m_host.GetRFIdeasManager();
    return manager && manager->IsRunning();
}

// Also false while there is no window, which lets callers skip a check of their own.
bool CKSLoginDlg::HasControl(int id) const {
    return GetSafeHwnd() && ::win::GetDlgItem(GetSafeHwnd(), id) != nullptr;
}

bool CKSLoginDlg::ControlTop(int id, int& top) const {
    HWND control = GetSafeHwnd() ? ::win::GetDlgItem(GetSafeHwnd(), id) : nullptr;
    if (!control) return false;
    // GetWindowRect answers in screen coordinates; MapWindowPoints treats the rectangle as two
    // points and converts both to the dialog's client area. When the control is missing, top is
    // left as it was.
    RECT r{};
    ::win::GetWindowRect(control, &r);
    ::win::MapWindowPoints(nullptr, GetSafeHwnd(), reinterpret_cast<POINT*>(&r), 2);
    top = r.top;
    return true;
}

void CKSLoginDlg::ShowMessage(UINT stringId) const {
    KSAppMessageBox(MAKEINTRESOURCEW(stringId), MB_ICONWARNING, GetSafeHwnd());
}

void CKSLoginDlg::ShowMessageText(const WCHAR* text) const { KSAppMessageBox(text, MB_ICONWARNING, GetSafeHwnd()); }

void CKSLoginDlg::SetUserName(const WCHAR* userName) {
    const mfc::CString text(userName);
    m_userName = text;
    if (text.Find(u'@') >= 0 || text.Find(u'\\') >= 0) m_typedUser = text;
    const int backslash = text.Find(u'\\');
    if (backslash >= 0) {
        m_domain = text.Left(backslash);
        m_userName = text.Mid(backslash + 1);
        return;
    }
    const int at = text.Find(u'@');
    if (at >= 0) {
        m_domain = text.Mid(at + 1);
        m_userName = text.Left(at);
    }
}

void CKSLoginDlg::SetPassword(const WCHAR* password) {
    // The old password is wiped before the new one is read, so the argument must not point into
    // m_password.
    m_password.SecureEmpty();
    m_password = password;
}

// Fills m_result afresh from the members on each call and returns a reference to it, so a later
// call changes what an earlier caller still looks at. The reference lasts as long as the dialog.
const KSLOGONRESULT& CKSLoginDlg::GetResult() const {
    m_result.m_userName = static_cast<const WCHAR*>(m_userName);
    m_result.m_domain = static_cast<const WCHAR*>(m_domain);
    m_result.m_password.SecureEmpty();
    m_result.m_password = static_cast<const WCHAR*>(m_password);
    m_result.m_sessionId = m_sessionId;
    m_result.m_userId = m_userId;
    m_result.m_certificateId = m_certificateId;
    m_result.m_certificateLogin = m_certificateLogin;
    m_result.m_invitationCount = m_invitationCount;
    m_result.m_userPolicy = m_userPolicy;
    m_result.m_switchToPassword = m_switchRequested;
    m_result.m_cameFromCard = m_cameFromCard;
    m_result.m_errorCode = m_errorCode;
    m_result.m_errorText = m_errorText;
    return m_result;
}

void CKSLoginDlg::DoDataExchange(mfc::CDataExchange* pDX) { CKSDialog::DoDataExchange(pDX); }

BOOL CKSLoginDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    UpdateAppearance();
    if (HICON appIcon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon))) {
        // 0 sets the small icon and 1 the large one. LoadIconW returns a shared icon, which needs
        // no DestroyIcon.
        SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(appIcon));
        SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(appIcon));
    }

    WINDOWPLACEMENT placement{};
    // The window placement functions expect length to be filled in before the call.
    placement.length = sizeof placement;
    CKSUserConfig user(false);
    // The dialog is centered when no placement is stored or when the stored one cannot be
    // restored.
    if (!user.ReadWindowPlacement(kPlacementName, &placement) || !RestoreWindowPlacement(&placement, true))
        CenterOnCursorMonitor();

    if (HasControl(IDC_MESSAGE)) SetDlgItemText(IDC_MESSAGE, CKSString(MAKEINTRESOURCEW(190)));

    // Either smart card policy is enough. Login by user id counts only while the proximity monitor
    // is running.
    const bool cardLogin = HasPolicy(CKSGeneralPolicy::ALLOW_SC_LOGIN) || HasPolicy(CKSGeneralPolicy::REQUIRE_SC_LOGIN) ||
                           (HasPolicy(CKSGeneralPolicy::ALLOW_USERID_LOGIN) && IsProximityMonitorRunning());
    if (m_cardEvent && cardLogin) {
        if (!m_stopEvent) m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (m_stopEvent && !m_cardThread) {
            // Stored before the thread starts, because the thread reads it without a lock.
            m_cardWaitWindow = GetSafeHwnd();
            m_cardThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &_MonitorSmartCardEvents, this, 0, nullptr));
        }
        // The dialog stays usable without the thread; card events just go unnoticed.
        if (!m_cardThread)
            kes::Log::Wrn(u"Unable to start SC event monitor thread, error {}", ::win::GetLastError());
    }

    if (m_host.IsShellMode() && !m_override) {
        // In a dialog with an OK button, Cancel is disabled and Close in the system menu is
        // grayed. A dialog without one has its Cancel button hidden instead.
        if (HasControl(IDOK)) {
            ::win::EnableWindow(::win::GetDlgItem(GetSafeHwnd(), IDCANCEL), FALSE);
            if (HMENU menu = GetSystemMenu(GetSafeHwnd(), FALSE))
                EnableMenuItem(menu, static_cast<UINT>(SC_CLOSE), MF_BYCOMMAND | MF_GRAYED);
        } else if (HWND cancel = ::win::GetDlgItem(GetSafeHwnd(), IDCANCEL)) {
            ::win::ShowWindow(cancel, SW_HIDE);
        }
    }

    KSAddOpenDialog(m_templateId, GetSafeHwnd());
    m_registered = true;

    HWND userEdit = ::win::GetDlgItem(GetSafeHwnd(), IDC_USERNAME);
    HWND passwordEdit = ::win::GetDlgItem(GetSafeHwnd(), IDC_PASSWORD);
    // The focus goes to the first field that still needs input: the name if it is empty, otherwise
    // the password.
    if (m_userName.IsEmpty() && userEdit)
        ::win::SetFocus(userEdit);
    else if (passwordEdit)
        ::win::SetFocus(passwordEdit);
    // Unlocking is for the user already set, so the name cannot be edited.
    if (m_mode == kModeUnlock && userEdit) ::win::EnableWindow(userEdit, FALSE);

    SetForegroundWindow();
    // FALSE keeps the dialog manager from moving the focus to its own default control.
    return FALSE;
}

void CKSLoginDlg::UpdateAppearance() {
    LoadLogo();
    UpdateTitle();
}

void CKSLoginDlg::LoadLogo() {
    HWND banner = GetSafeHwnd() ? ::win::GetDlgItem(GetSafeHwnd(), IDC_BANNER) : nullptr;
    if (!banner) return;
    RECT client{};
    ::win::GetClientRect(banner, &client);
    // Joined without a separator, so the install folder has to end in one. LoginSucceeded builds
    // the same path for the banner it downloads.
    const CKSString path = m_host.GetInstallFolder() + u"logo.bmp";
    HBITMAP bitmap = nullptr;
    // Cleared so that a failure which sets no error is not logged with an old code; zero selects
    // the second warning below.
    SetLastError(0);
    if (!KSLoadBitmapFile(path, 0, client.bottom - client.top, &bitmap) || !bitmap) {
        const DWORD error = ::win::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;   // no custom banner
        if (error)
            kes::Log::Wrn(u"Can't load 'logo.bmp' from installation directory, error {}", error);
        else
            kes::Log::Wrn(u"Unable to load 'logo.bmp' from installation directory");
        return;
    }
    kes::Log::Dig(u"Use custom 'logo.bmp' found in installation directory");
    // A second call replaces the first bitmap, as when LoginSucceeded has fetched a new banner.
    // The bitmap stays this object's to delete.
    if (m_logo) DeleteObject(reinterpret_cast<HGDIOBJ>(m_logo));
    m_logo = bitmap;
    ::win::SendMessageW(banner, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(m_logo));
}

void CKSLoginDlg::UpdateTitle() {
    // LoginSucceeded gets here too, through UpdateAppearance, and a login can run without a
    // window.
    if (!GetSafeHwnd()) return;
    UINT title = 0, button = 0;
    if (m_mode == IKSLogonDialog::MODE_NEW_LOGIN) {
        title = 56;
        button = 57;
    } else if (m_mode == kModeUnlock) {
        title = 53;
        button = 85;
    } else {
        return;   // the template's texts
    }
    SetWindowText(CKSString(MAKEINTRESOURCEW(title)));
    if (HasControl(IDOK)) SetDlgItemText(IDOK, CKSString(MAKEINTRESOURCEW(button)));
}

// True makes OnCardEvent close the dialog with IDOK; false leaves it open for the next card.
bool CKSLoginDlg::OnCardInserted() { return SmartCardLogin(); }

// Login returns this value when the answer is 143 and login by user id is allowed, so here such a
// login counts as failed.
bool CKSLoginDlg::Enroll() { return false; }

unsigned CKSLoginDlg::_MonitorSmartCardEvents(void* self) {
    // An exception that left the thread function would end the whole process, so everything is
    // caught here and logged.
    try {
        static_cast<CKSLoginDlg*>(self)->MonitorSmartCardEvents();
    } catch (...) {
        kes::Log::Exp(u"CKSLoginDlg::MonitorSmartCardEvents exited abnormally!");
    }
    return 0;
}

void CKSLoginDlg::MonitorSmartCardEvents() {
    // Reads only the handles and the window set before it started.
    const HANDLE waits[2] = {m_stopEvent, m_cardEvent};
    for (;;) {
        // The stop event comes first in the array, and the lowest signaled index is reported, so a
        // stop wins when both events are set.
        const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // A failed wait ends the thread as well; going round again would spin on the same error.
        if (result != WAIT_OBJECT_0 + 1) return;
        // Posted rather than sent: in StopCardWait the dialog's thread waits for this one, and a
        // sent message would leave the two waiting for each other.
        PostMessageW(m_cardWaitWindow, WM_COMMAND, IDC_CARD_EVENT, 0);
    }
}

void CKSLoginDlg::StopCardWait() {
    // Several closing paths call this one after another, for example OnOK, then OnDestroy, then
    // the destructor. After the first there is no thread left and the call does nothing.
    if (!m_cardThread) return;
    if (m_stopEvent) SetEvent(m_stopEvent);
    // The timeout only produces a log entry. The wait then goes on without limit, because the
    // thread still works with this object and must not outlive it.
    if (WaitForSingleObject(m_cardThread, kCardWaitStop) == WAIT_TIMEOUT) {
        kes::Log::Wrn(u"Card wait thread still running after 5 sec, waiting on");
        WaitForSingleObject(m_cardThread, INFINITE);
    }
    // A thread handle from _beginthreadex is the caller's to close. The null afterwards marks the
    // thread as gone and lets OnInitDialog start another.
    CloseHandle(m_cardThread);
    m_cardThread = nullptr;
}

void CKSLoginDlg::OnCardEvent() {
    // A login can open message boxes and other modal dialogs, whose message loops deliver further
    // card commands to this handler. They are dropped, not queued.
    if (m_busy) {
        kes::Log::Dig(u"Smartcard inserted, already processing, skipping");
        return;
    }
    m_busy = true;
    if (OnCardInserted()) {
        if (m_stopEvent) SetEvent(m_stopEvent);
        StopCardWait();
        EndDialog(IDOK);
    }
    m_busy = false;
}

void CKSLoginDlg::OnOK() {
    // EndDialog only marks the dialog as finished; the window is destroyed when the modal loop
    // ends, so the thread still has a window to post to until it stops.
    EndDialog(IDOK);
    StopCardWait();
}

void CKSLoginDlg::OnCancel() {
    // After a cancel, GetResult carries no password.
    WipeSecrets();
    StopCardWait();
    EndDialog(IDCANCEL);
}

void CKSLoginDlg::OnDestroy() {
    // Whichever way the window ends, its card wait ends with it: a later dialog waits on the
    // same auto-reset card event.
    StopCardWait();
    // The placement has to be read while the window still exists; OnInitDialog restores it the
    // next time.
    CKSUserConfig::SaveWindowPlacementOf(GetSafeHwnd(), kPlacementName);
    CKSDialog::OnDestroy();
}

// Goes from policy to reader to card to certificates and gives up at the first that is missing. If
// the policy merely allows cards, a failure on the way is only logged; if it requires them, most
// failures also show a message.
bool CKSLoginDlg::SmartCardLogin() {
    const bool required = HasPolicy(CKSGeneralPolicy::REQUIRE_SC_LOGIN);
    if (!HasPolicy(CKSGeneralPolicy::ALLOW_SC_LOGIN) && !required) {
        kes::Log::Err(u"Smartcard support is disabled");
        return false;
    }
    CKSSCReader* reader = m_host.GetSmartCardReader();
    if (!reader || !reader->HasReaders()) {
        kes::Log::Err(u"Smartcard login: no reader found, error {}", ::win::GetLastError());
        if (required) ShowMessage(32786);
        return false;
    }
    // Tells two failures apart: without a PKCS library the attempt is only logged, while a missing
    // or invalid card is also shown when a card is required and the dialog has a window.
    bool haveModules = false;
    if (!reader->IsCardInserted(haveModules)) {
        if (!haveModules) {
            kes::Log::Wrn(u"Could not find a PKCS library for Smartcard support");
            return false;
        }
        kes::Log::Wrn(u"Smartcard login{}: no card inserted or card token not valid", required ? u" required" : u"");
        if (required && GetSafeHwnd()) ShowMessage(32787);
        return false;
    }
    CKSList<_KSCertificate> certificates;
    if (!reader->EnumCertificates(certificates)) {
        kes::Log::Wrn(u"Unable to retrieve cert information from Smartcard");
        if (required && GetSafeHwnd()) ShowMessage(32787);
        return false;
    }
    // The record in Login keeps only the address of this list, which lives until the call returns.
    // Not being quiet, the call shows its failures at once.
    return Login(&certificates, false);
}

// Sends the record. If the broker accepts it but names a RADIUS session, the RADIUS dialog
// continues with the same record and its result decides.
bool CKSLoginDlg::BrokerLogin(KSLOGININFO& info) {
    CKSBrokerCommunicator& broker = m_host.GetCommunicator();
    const bool ok = broker.Login(info);
    if (!ok || info.m_radiusSessionId.IsEmpty()) return ok;
    CKSRadiusLoginDlg radius(m_logo, GetSafeHwnd() ? this : nullptr, &info, broker);
    if (radius.DoModal() != IDOK) {
        info.m_errorCode = kErrorRadiusClosed;
        // Lets Login tell the user's own choice from a refusal and leave out the error message.
        m_radiusClosed = true;
        kes::Log::Wrn(u"User closed RADIUS dialog without entering PIN");
        return false;
    }
    // IDOK only means that the dialog was completed; whether the login succeeded is in its result.
    return radius.GetResult();
}

// certificates is null for a login with typed credentials. With quiet set, the text of a general
// failure is kept in m_quietFailure for the next DoModal instead of being shown.
bool CKSLoginDlg::Login(const CKSList<_KSCertificate>* certificates, bool quiet) {
    CKSWaitCursor wait;
    m_quietFailure.Empty();
    CKSBrokerCommunicator& broker = m_host.GetCommunicator();
    m_radiusClosed = false;
    KSLOGININFO info;
    RecordWipe wipe{info};

    // Typed credentials go along when there are no certificates, and also beside them when the
    // policy demands the prompt.
    if (!certificates || HasPolicy(CKSGeneralPolicy::REQUIRE_PROMPT_LOGIN)) {
        info.m_userName = static_cast<const WCHAR*>(m_userName);
        info.m_userId = m_userId;
        info.m_domain = static_cast<const WCHAR*>(m_domain);
        // Copies of their own: the record's are wiped when it goes, and a shared buffer with it.
        info.m_password = static_cast<const WCHAR*>(m_password);
        info.m_pin = static_cast<const WCHAR*>(m_pin);
        // The protection block holds 255 characters; a longer password goes out only encrypted.
        if (m_password.GetLength() > kLongestProtectedPassword)
            kes::Log::Wrn(u"Password longer than {} characters, sent without its protected copy",
                          kLongestProtectedPassword);
        else if (!CKSDataProtector::ProtectPassword(info.m_password, info.m_encryptedPassword, CRYPTPROTECT_UI_FORBIDDEN))
            kes::Log::Wrn(u"Unable to protect the password, error {}", ::win::GetLastError());
    }

    // A new user goes back to the configured broker from one that an earlier login redirected to.
    const CKSString current = broker.GetAddress();
    const CKSString configured = m_host.GetConfiguredBrokerAddress();
    if (m_redirected && !(current == configured)) {
        CKSString configuredIp, currentIp;
        // Two different names can mean the same host, so the resolved addresses are compared. If
        // either one does not resolve, the brokers count as different.
        const bool same = KSResolveHostAddress(configured, &configuredIp) && KSResolveHostAddress(current, &currentIp) &&
                          configuredIp == currentIp;
        const CKSString redirectUser = GetRedirectUser();
        const CKSString redirectDomain = GetRedirectDomain();
        // The broker is reset only for another host and another user or domain. After a redirect
        // for user1 in corp, user2 in corp goes back to the configured broker while user1 in corp
        // stays. With no redirect user stored, the domain alone decides.
        if (!same && ((!redirectUser.IsEmpty() && !(redirectUser == info.m_userName)) ||
                      !(redirectDomain == info.m_domain))) {
            kes::Log::Dig(u"Changed user({}@{}) to user({}@{}), resetting redirected broker({}) to configured broker({})",
                          kes::Log::Obfuscate(redirectUser), kes::Log::Obfuscate(redirectDomain),
                          kes::Log::Obfuscate(info.m_userName), kes::Log::Obfuscate(info.m_domain),
                          kes::Log::Obfuscate(current), kes::Log::Obfuscate(configured));
            broker.SetBrokerAddress(configured, 0, 0);
            m_redirected = false;
        }
    }

    info.m_clientName = u"KSC";
    info.m_clientVersion = "2024.1.3.0";
    info.m_certificates = certificates;
    // Unlocking asks for authentication alone, and LoginSucceeded accordingly expects no session
    // id in that mode.
    info.m_authenticateOnly = m_mode == kModeUnlock;
    info.m_userPolicy = m_userPolicy;
    info.m_brokerUserId = m_userId;
    if (HasPolicy(CKSGeneralPolicy::ALLOW_TOKEN_LOGIN)) info.m_token = static_cast<const WCHAR*>(m_token);

    bool ok = BrokerLogin(info);
    if (ok && m_mode != kModeUnlock && !info.m_redirectAddress.IsEmpty()) {
        kes::Log::Dig(u"Redirecting login to broker({})", kes::Log::Obfuscate(info.m_redirectAddress));
        broker.SetBrokerAddress(info.m_redirectAddress, 0, 0);
        m_redirected = true;
        // Remembers whom the redirect was for, so that a later login can tell whether the user has
        // changed.
        SetRedirectUser(info.m_userName, info.m_domain);
        // The same record goes to the new broker. This happens once per login, so a further
        // redirect is not followed.
        ok = BrokerLogin(info);
    }

    CKSList<_KSCertificate> chosen;   // the one certificate of a repeated call
    // The list sent last: first the caller's, after a choice the single certificate in chosen.
    const CKSList<_KSCertificate>* offered = certificates;
    bool chose = false;
    // Makes at most two passes. Each one returns, breaks or repeats the broker call, and chose
    // allows that repeat only once.
    for (;;) {
        // Taken over after failures too, because LoginFailed and GetResult read the members and
        // not the record.
        m_userId = info.m_brokerUserId;
        m_errorCode = info.m_errorCode;
        m_errorText = info.m_errorText;
        if (ok) return LoginSucceeded(info, offered);
        if (m_radiusClosed) return false;   // the user's own choice, logged and not shown

        // Tested before the certificates are looked at, since without any the next check would
        // leave the loop.
        if (HasPolicy(CKSGeneralPolicy::ALLOW_USERID_LOGIN) && m_errorCode == kErrorNotEnrolled) {
            kes::Log::Wrn(u"User not enrolled, {}", m_errorText);
            if (!quiet) ShowMessage(321);
            return Enroll();
        }
        if (!offered || offered->IsEmpty()) break;
        // One choice per login: a broker that answers 135 to the chosen certificate again would
        // otherwise ask without end (a single accepted certificate is chosen unseen).
        if (m_errorCode == kErrorAmbiguousCertificate && !info.m_acceptedCertificates.IsEmpty() && !chose) {
            kes::Log::Trc(u"Ambigous cert result");
            CKSSelectCertificateDlg select(GetSafeHwnd() ? this : nullptr);
            select.m_acceptedCertificates = &info.m_acceptedCertificates;
            if (select.DoModal() != IDOK) {
                kes::Log::Trc(u"User cancelled login");
                return false;
            }
            // Points into the offered list and not at a copy. The walk stops at the first
            // certificate with the chosen id.
            const _KSCertificate* match = nullptr;
            for (POSITION at = offered->GetHeadPosition(); at && !match;) {
                const _KSCertificate& certificate = offered->GetNext(at);
                if (certificate.m_id == select.m_chosenId) match = &certificate;
            }
            // An id that was not offered ends in LoginFailed with the 135 still set.
            if (!match) break;
            kes::Log::Trc(u"User selected cert id({})", select.m_chosenId);
            chosen.RemoveAll();
            chosen.AddTail(*match);
            offered = &chosen;
            chose = true;
            // Removes the 135 of the first answer, so the next pass sees what the repeated call
            // reports.
            info.m_errorCode = 0;
            info.m_errorText.Empty();
            info.m_certificates = &chosen;
            ok = BrokerLogin(info);
            m_userPolicy = info.m_userPolicy;
            continue;
        }
        if (m_errorCode == kErrorNoUserForCertificate) {
            kes::Log::Err(u"Unable to match SC certificate with any user");
            if (!quiet) ShowMessage(318);
            return false;
        }
        break;
    }
    return LoginFailed(info, quiet);
}

bool CKSLoginDlg::LoginFailed(KSLOGININFO& info, bool quiet) {
    // The message names the redirect target if the answer held one, otherwise the communicator's
    // current broker.
    const CKSString address =
        info.m_redirectAddress.IsEmpty() ? m_host.GetCommunicator().GetAddress() : info.m_redirectAddress;
    const mfc::CString text = KSFormatLoginError(address, m_errorCode, m_errorText);
    kes::Log::Err(u"{}", static_cast<const WCHAR*>(text));
    if (quiet)
        m_quietFailure = text;
    else
        ShowMessageText(text);
    // Always false, so Login can return the call directly.
    return false;
}

INT_PTR CKSLoginDlg::DoModal() {
    // Shows the failure that a quiet login left behind, before the dialog itself opens.
    if (!m_quietFailure.IsEmpty()) {
        const mfc::CString text = m_quietFailure;
        // Emptied before the message is shown, so the same failure appears once.
        m_quietFailure.Empty();
        ShowMessageText(text);
    }
    return CKSDialog::DoModal();
}

bool CKSLoginDlg::LoginSucceeded(KSLOGININFO& info, const CKSList<_KSCertificate>* certificates) {
    if (m_mode != kModeUnlock) {
        // A session from the RADIUS step takes the place of the ordinary one.
        m_sessionId = info.m_radiusSessionId.IsEmpty() ? info.m_sessionId : info.m_radiusSessionId;
        // Outside unlock mode a login without a session id is treated as failed, even though the
        // broker accepted it.
        if (m_sessionId.IsEmpty()) {
            kes::Log::Err(u"Invalid session ID returned by broker");
            return false;
        }
    }

    if (!info.m_sessionImageId.IsEmpty()) {
        CKSString path;
        path.Format(u"%slogo.bmp", static_cast<const WCHAR*>(m_host.GetInstallFolder()));
        CKSUserConfig user(true);
        // Both have to hold: a deleted file or a new image id leads to another download.
        if (KSFileExists(path) && user.GetSessionImageId() == info.m_sessionImageId) {
            // The banner the broker gave last time is still there.
        } else {
            std::int32_t code = 0;
            CKSString text;
            // A banner that cannot be had leaves the login standing with the banner it has.
            if (!m_host.GetCommunicator().GetSessionImage(m_sessionId, path, &code, &text)) {
                kes::Log::Wrn(u"Unable to retrieve logo, error {}, {}", code, text);
            } else {
                // Stored only after the download has worked, so a failed one is tried again at the
                // next login.
                user.SetSessionImageId(info.m_sessionImageId);
                UpdateAppearance();
            }
        }
    }

    // A single accepted certificate settles who the user is; with several, the name is not taken
    // from any of them.
    if (info.m_acceptedCertificates.GetCount() == 1) {
        const _KSAcceptedCertificate& accepted = info.m_acceptedCertificates.GetHead();
        m_userName = static_cast<const WCHAR*>(accepted.m_userName);
        m_certificateId = accepted.m_id;
        // The redirect now belongs to the certificate's user, with an empty domain, in place of
        // the names stored when it was followed.
        if (m_redirected) SetRedirectUser(accepted.m_userName, u"");
    }
    // Needs both sides: certificates were offered and the broker accepted at least one.
    m_certificateLogin = certificates && !certificates->IsEmpty() && !info.m_acceptedCertificates.IsEmpty();
    // Comes after the certificate's name, so the broker's own name wins when both are given.
    if (!info.m_brokerUserName.IsEmpty()) m_userName = static_cast<const WCHAR*>(info.m_brokerUserName);
    if (!info.m_brokerUserId.IsEmpty()) m_userId = info.m_brokerUserId;
    m_invitationCount = info.m_invitationCount;
    m_userPolicy = info.m_userPolicy;
    return true;
}
