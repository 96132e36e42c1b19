#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/AfxMsg.h"
#include "platform/mfc/AfxState.h"
#include "platform/mfc/MessageMap.h"
#include "platform/mfc/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/ui/Message.h"
#include "platform/ui/Window.h"
#include "platform/ui/WinUser.h"
#include "shared/logging/Log.h"

#include <cstring>
#include <mutex>

using namespace win;

namespace {

constexpr UINT kSetIcon = 0x0080;  // WM_SETICON
constexpr WPARAM kIconSmall = 0, kIconBig = 1;

std::mutex& OpenDialogsLock() {
    static std::mutex lock;
    return lock;
}

// Clears a record's password wherever a copy of it was kept.
void WipePassword(KSCOMMANDPARAMS& params) {
    volatile WCHAR* password = params.m_password;
    for (std::size_t i = 0; i < sizeof params.m_password / sizeof params.m_password[0]; ++i) password[i] = 0;
}

}  // namespace

CKSMap<DWORD, HWND>& KSOpenDialogs() {
    static CKSMap<DWORD, HWND> dialogs;
    return dialogs;
}

void KSAddOpenDialog(DWORD id, HWND window) {
    std::lock_guard<std::mutex> hold(OpenDialogsLock());
    KSOpenDialogs()[id] = window;
}

void KSRemoveOpenDialog(DWORD id) {
    std::lock_guard<std::mutex> hold(OpenDialogsLock());
    KSOpenDialogs().RemoveKey(id);
}

bool KSBringOpenDialogForward() {
    HWND found = nullptr;
    {
        std::lock_guard<std::mutex> hold(OpenDialogsLock());
        const CKSMap<DWORD, HWND>& dialogs = KSOpenDialogs();
        for (POSITION p = dialogs.GetStartPosition(); p && !found;) {
            DWORD id = 0;
            HWND window = nullptr;
            dialogs.GetNextAssoc(p, id, window);
            if (IsWindow(window) && IsWindowVisible(window)) found = window;
        }
    }
    return found && SetForegroundWindow(found);
}

BEGIN_MESSAGE_MAP(CKSKestrovaConnectDlg, mfc::CDialog)
ON_COMMAND(CKSKestrovaConnectDlg::kCommandExit, OnExit)
END_MESSAGE_MAP()

CKSKestrovaConnectDlg::CKSKestrovaConnectDlg() : mfc::CDialog(IDD, nullptr) {
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CKSKestrovaConnectDlg::~CKSKestrovaConnectDlg() {
    StopThreads();
    if (m_hStopEvent) CloseHandle(m_hStopEvent);
}

CKSKestrovaConnect* CKSKestrovaConnectDlg::App() { return static_cast<CKSKestrovaConnect*>(mfc::AfxGetApp()); }

void CKSKestrovaConnectDlg::DoDataExchange(mfc::CDataExchange* pDX) { mfc::CDialog::DoDataExchange(pDX); }

BOOL CKSKestrovaConnectDlg::OnInitDialog() {
    mfc::CDialog::OnInitDialog();
    CKSKestrovaConnect* app = App();
    HICON icon = app ? app->m_hIcon : nullptr;
    SendMessageW(m_hWnd, kSetIcon, kIconBig, reinterpret_cast<LPARAM>(icon));
    SendMessageW(m_hWnd, kSetIcon, kIconSmall, reinterpret_cast<LPARAM>(icon));
    ShowWindow(SW_HIDE);
    m_hCommandThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _MonitorCommandParams, this, 0, nullptr));
    if (!m_hCommandThread) kes::Log::Err(u"Unable to start command monitor, error {}", GetLastError());
    return TRUE;
}

void CKSKestrovaConnectDlg::StopThreads() {
    m_bStop = true;
    if (m_hStopEvent) SetEvent(m_hStopEvent);
    WaitForStartUpThread();
    if (m_hCommandThread) {
        if (WaitForSingleObject(m_hCommandThread, kThreadStopWait) == WAIT_TIMEOUT)
            kes::Log::Wrn(u"Command monitor did not stop in time");
        CloseHandle(m_hCommandThread);
        m_hCommandThread = nullptr;
    }
}

void CKSKestrovaConnectDlg::OnExit() { ExitRoutine(); }

void CKSKestrovaConnectDlg::ExitRoutine() {
    if (m_bExiting.exchange(true)) return;
    kes::Log::Inf(u"Exiting application");
    PostQuitMessage(0);
}

bool CKSKestrovaConnectDlg::AbortExit() {
    if (m_bExiting.load()) {
        kes::Log::Dig(u"Continue exiting application");
        return true;
    }
    return false;
}

unsigned CKSKestrovaConnectDlg::_MonitorCommandParams(void* dialog) {
    try {
        if (dialog) static_cast<CKSKestrovaConnectDlg*>(dialog)->MonitorCommandParams();
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::MonitorCommandParams exited abnormally!");
    }
    return 1;
}

bool CKSKestrovaConnectDlg::MonitorCommandParams() {
    CKSKestrovaConnect* app = App();
    if (!app || !app->m_commandBlock.GetEvent()) return false;
    const HANDLE handles[] = {m_hStopEvent, app->m_commandBlock.GetEvent()};
    while (!m_bExiting.load() && !m_bStop.load()) {
        const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0) return true;  // asked to stop
        if (waited != WAIT_OBJECT_0 + 1) {
            kes::Log::Err(u"Failed to wait for command params, error {}", GetLastError());
            return false;
        }
        kes::Log::Trc(u"Received command line params event");
        if (AbortExit()) return true;
        KSCOMMANDPARAMS params;
        if (!app->m_commandBlock.Take(params)) {
            kes::Log::Err(u"Unable to read command params, error {}", GetLastError());
            continue;
        }
        OnCommandParams(params);
        WipePassword(params);
    }
    return true;
}

void CKSKestrovaConnectDlg::OnCommandParams(const KSCOMMANDPARAMS& params) {
    if (params.m_closeAll) {
        kes::Log::Trc(u"Close all running resources by command line");
        StopAllRunningResources();
    }
    CKSUserContext* context =
        params.m_userName[0] ? m_userContexts.Find(params.m_userName, params.m_domain) : nullptr;
    if (params.m_exit) {
        kes::Log::Trc(u"Application exit by command line");
        PostMessageW(m_hWnd, WM_COMMAND, kCommandExit, 0);
    } else if (params.m_logout) {
        if (context) InvalidateSession(context->m_sessionId);
    } else if (!params.m_noPrompt) {
        // The login request: the client's window comes forward; the login itself belongs to the
        // login flow.
        if (!params.m_userName[0] || !params.m_password[0]) m_autoLoginMode = 0;
        m_loginState = 0;
        KSBringOpenDialogForward();
    }
    if (context) context->Release();
}

// Not built yet: each answers its failure value.
unsigned CKSKestrovaConnectDlg::_LoginInternal(void*) { return 1; }
bool CKSKestrovaConnectDlg::LoginInternal(CKSUserContext*) { return false; }
unsigned CKSKestrovaConnectDlg::_UpdateOfferList(void*) { return 1; }
bool CKSKestrovaConnectDlg::UpdateOfferList(CKSUserContext*) { return false; }
bool CKSKestrovaConnectDlg::MonitorConnections() { return false; }
bool CKSKestrovaConnectDlg::MonitorIdleTime() { return false; }
bool CKSKestrovaConnectDlg::NotifyBroker() { return false; }
bool CKSKestrovaConnectDlg::ProcessConnection(void*) { return false; }
bool CKSKestrovaConnectDlg::WaitForConnectionStartDone(void*) { return false; }
bool CKSKestrovaConnectDlg::DisconnectOnLock() { return false; }
unsigned CKSKestrovaConnectDlg::_OnXyLocEvent(void*) { return 1; }
unsigned CKSKestrovaConnectDlg::_SmartCardInserted(void*) { return 1; }
unsigned CKSKestrovaConnectDlg::_SmartCardRemoved(void*) { return 1; }
bool CKSKestrovaConnectDlg::GetUserPolicy(CKSUserContext*) { return false; }
int CKSKestrovaConnectDlg::GetLoginType() { return 0; }
bool CKSKestrovaConnectDlg::Login(CKSUserContext*) { return false; }
bool CKSKestrovaConnectDlg::ValidateSession(CKSUserContext*) { return false; }
bool CKSKestrovaConnectDlg::InvalidateSession(const WCHAR*) { return false; }
bool CKSKestrovaConnectDlg::InvalidateAllSessions() { return false; }
bool CKSKestrovaConnectDlg::PromptForLogon(CKSUserContext*) { return false; }
bool CKSKestrovaConnectDlg::CreateLogonDialog() { return false; }
int CKSKestrovaConnectDlg::RunLogonDialog(CKSUserContext*) { return 0; }
bool CKSKestrovaConnectDlg::RefreshOfferList(CKSUserContext*) { return false; }
bool CKSKestrovaConnectDlg::StartUpdateOffer(CKSUserContext*) { return false; }
void CKSKestrovaConnectDlg::LogResourceList(CKSUserContext*) {}
bool CKSKestrovaConnectDlg::ConnectResources(CKSUserContext*) { return false; }
bool CKSKestrovaConnectDlg::StartConnection(CKSUserContext*, const WCHAR*) { return false; }
bool CKSKestrovaConnectDlg::StopConnection(CKSUserContext*, const WCHAR*) { return false; }
bool CKSKestrovaConnectDlg::StopAllRunningResources() { return false; }
int CKSKestrovaConnectDlg::GetActiveConnectionCount() { return 0; }
bool CKSKestrovaConnectDlg::ProcessConnectionStartedPolicy(CKSUserContext*) { return false; }
CKSString CKSKestrovaConnectDlg::CollectConnectionErrors(CKSUserContext*) { return CKSString(); }
bool CKSKestrovaConnectDlg::RunUSBTest() { return false; }
void CKSKestrovaConnectDlg::OnXyLocEvent(int) {}
void CKSKestrovaConnectDlg::OnRFIdeasCard(const WCHAR*) {}
void CKSKestrovaConnectDlg::ConnectMenuCommand(int) {}
void CKSKestrovaConnectDlg::DisconnectMenuCommand(int) {}
void CKSKestrovaConnectDlg::DisconnectAllMenuCommand() {}
void CKSKestrovaConnectDlg::RestartMenuCommand(int) {}
void CKSKestrovaConnectDlg::ReleaseMenuCommand(int) {}
void CKSKestrovaConnectDlg::ConfigureMenuCommand(int) {}
void CKSKestrovaConnectDlg::ManageMenuCommand(int) {}
void CKSKestrovaConnectDlg::AttachMenuCommand(int) {}
void CKSKestrovaConnectDlg::DetachMenuCommand(int) {}
void CKSKestrovaConnectDlg::CloseSessionMenuCommand(int) {}
void CKSKestrovaConnectDlg::InviteMenuCommand(int) {}
void CKSKestrovaConnectDlg::ViewInvitationsMenuCommand(int) {}
void CKSKestrovaConnectDlg::RGSUSBMenuCommand(int) {}
