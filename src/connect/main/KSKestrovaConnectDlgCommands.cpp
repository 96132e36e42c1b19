// The second instance's commands: the monitor thread that waits for a handed-over command
// line and carries it out.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

// Clears a record's password wherever a copy of it was kept.
void WipePassword(KSCOMMANDPARAMS& params) {
    // Writing through a volatile pointer keeps the zeroing from being dropped as a dead store: the
    // caller's copy goes out of scope soon afterwards and nothing reads it again.
    volatile WCHAR* password = params.m_password;
    for (std::size_t i = 0; i < sizeof params.m_password / sizeof params.m_password[0]; ++i) password[i] = 0;
}

}  // namespace

// Thread entry point. An exception must not leave a thread function, so it ends here in the log;
// the return value is 1 on that path too and says nothing about the outcome.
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
    const HANDLE event = app ? app->m_commandBlock.GetEvent() : nullptr;
    while (!m_bExitInProgress.load()) {
        // A null event skips the wait, and the log then names ERROR_INVALID_HANDLE, since
        // GetLastError would hold some unrelated call's code.
        if (!event || WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
            kes::Log::Err(u"Failed to wait for command params, error {}",
                          event ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE));
            return false;
        }
        // The exit wakes the monitor with the same event to let it end.
        if (m_bExitInProgress.load() && !m_bWaitForConnections.load()) return true;
        kes::Log::Trc(u"Received command line params event");
        // A false from AbortExit ends the monitor before the command line is taken out of the
        // block.
        if (!AbortExit()) return true;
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
    // Closing all is independent of the chain below, so one command line can close everything and
    // still exit, log out or log in.
    if (params.m_closeAll) {
        kes::Log::Trc(u"Close all running resources by command line");
        StopAllRunningResources();
    }
    // Find hands over a reference, which the last line of the function gives back.
    CKSUserContext* context =
        params.m_userName[0] ? m_userContexts.Find(params.m_userName, params.m_domain) : nullptr;
    if (params.m_exit) {
        kes::Log::Trc(u"Application exit by command line");
        PostMessageW(m_hWnd, WM_COMMAND, kCommandExit, 0);
    } else if (params.m_logout) {
        if (context) InvalidateSession(context->m_sessionId);
    } else if (!params.m_noPrompt) {
        // A new user with a password ends up at 2, an incomplete pair at 0, and a known user with
        // a password leaves the mode as it was.
        if (!params.m_userName[0] || !params.m_password[0]) m_silentReloginMode = 0;
        CKSUserContext* made = nullptr;
        if (!context && params.m_userName[0]) {
            made = new CKSUserContext(params.m_userName, params.m_domain, params.m_password);
            if (made->HasPassword()) m_silentReloginMode = 2;
        }
        m_loginMode = 0;
        if (params.m_machine[0])
            m_machineToPick = params.m_machine;
        else if (params.m_anyMachine)
            m_bAnyMachine = true;
        CKSKestrovaConnect* app = App();
        if (app && app->IsDialogOpen()) {
            kes::Log::Trc(u"Dialog is already displayed, skipping login request");
            KSBringOpenDialogForward();
            if (made) made->Release();
        } else if (made) {
            kes::Log::Trc(u"Login using command line params");
            // The receiver takes the reference over.
            const HWND main = app && app->m_pMainWnd ? app->m_pMainWnd->GetSafeHwnd() : m_hWnd;
            // A failed post leaves the reference here, so it has to be released or the context
            // leaks.
            if (!PostMessageW(main, WM_KS_LOGIN_REQUEST, 0, reinterpret_cast<LPARAM>(made))) made->Release();
        } else {
            kes::Log::Dig(u"Invoke default tray menu option");
            PostMessageW(m_hWnd, WM_KS_TRAY_NOTIFY, kTrayIconId, WM_LBUTTONDBLCLK);
        }
    }
    if (context) context->Release();
}
