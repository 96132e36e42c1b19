// The client's main window: a hidden dialog that owns the client's threads (start-up, login,
// offer list, connections, idle time, the second instance's commands) and the user sessions.
// Members whose work is not built yet answer their failure value.
#pragma once
#include "connect/app/KSCommandParams.h"
#include "connect/app/KSUserContextList.h"
#include "connect/dialogs/IKSStatusWindow.h"
#include "connect/dialogs/IKSXyLocManager.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/gui/KSMruComboBox.h"
#include "platform/sync/CriticalSection.h"
#include "platform/mfc/Dialog.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class CKSKestrovaConnect;
class CKSUserContext;
class USBManager;

// The client's open windows by dialog resource id: each window enters itself when it opens and
// leaves when it is destroyed.
CKSMap<win::DWORD, win::HWND>& KSOpenDialogs();
void KSAddOpenDialog(win::DWORD id, win::HWND window);
void KSRemoveOpenDialog(win::DWORD id);
// Gives the foreground to the first entry whose window still exists and is visible; false when
// there is none.
bool KSBringOpenDialogForward();

class CKSKestrovaConnectDlg : public mfc::CDialog {
public:
    static constexpr win::UINT IDD = 313;
    static constexpr win::UINT kTrayMenu = 135;
    static constexpr win::UINT kTrayCallback = 1524;  // WM_USER + 500
    static constexpr win::UINT kCommandExit = 1123;
    // How long the exit waits for a thread that was asked to stop.
    static constexpr win::DWORD kThreadStopWait = 5000;

    CKSKestrovaConnectDlg();
    ~CKSKestrovaConnectDlg() override;
    CKSKestrovaConnectDlg(const CKSKestrovaConnectDlg&) = delete;
    CKSKestrovaConnectDlg& operator=(const CKSKestrovaConnectDlg&) = delete;

    win::BOOL OnInitDialog() override;

    // Asks the dialog's threads to stop and waits for them (bounded); they are never killed.
    void StopThreads();
    // The one way out: ends the message loop. Only its first call does anything.
    void ExitRoutine();
    // A pending exit that can still be cancelled is; true when the program is exiting.
    bool AbortExit();
    bool IsExiting() const { return m_bExiting.load(); }

    // ---- The second instance's commands.
    static unsigned _MonitorCommandParams(void* dialog);
    bool MonitorCommandParams();
    // One round of the monitor over a record taken from the block.
    void OnCommandParams(const KSCOMMANDPARAMS& params);

    // ---- Tray, menus and hot keys.

    // ---- Idle, lock and presence events.
    bool MonitorIdleTime();
    bool DisconnectOnLock();
    static unsigned _OnXyLocEvent(void* dialog);
    void OnXyLocEvent(int event);
    void OnRFIdeasCard(const win::WCHAR* cardId);

    // ---- Start-up thread and broker address.
    static constexpr win::UINT kShowMessage = 1525;  // WM_USER + 501, lParam a CKSMessage
    static constexpr win::UINT kLoginRequest = 1530; // WM_USER + 506, lParam a CKSUserContext
    static unsigned _StartUpThread(void* dialog);
    bool StartUpThread();
    bool WaitForNetwork(IKSStatusWindow* status);
    bool ChooseBrokerAddress(IKSStatusWindow* status, CKSString& address, std::int64_t& ttl, std::int64_t& ttlStart);
    bool CheckBrokerConnection(CKSString& errorText);
    bool GetPolicy(IKSStatusWindow* status);
    bool GetSignOnCredentials(CKSUserContext* context);
    // Empties the general policy so that the next GetPolicy asks the broker again.
    void ResetGeneralPolicy();

    // Shared with the login, offer-list and idle themes.
    CKSGeneralPolicy m_generalPolicy;              // filled under the policy lock
    std::atomic<bool> m_bPolicyMessageShown{false};
    std::atomic<bool> m_bStartedWithKscFile{false};
    // Written by the start-up thread before it asks for the first login; read by the login job.
    CKSString m_requestedDesktopName;
    CKSString m_requestedResourceId;
    std::atomic<bool> m_bConnectAll{false};
    IKSXyLocManager* m_pXyLocManager = nullptr;    // one reference, the dialog's
    CKSMruComboBox m_brokerAddresses;              // used for its most-recently-used list only
    win::HANDLE m_hStartUpThread = nullptr;

    // ---- Login flow and user sessions.
    static unsigned _LoginInternal(void* context);
    bool LoginInternal(CKSUserContext* context);
    static unsigned _SmartCardInserted(void* dialog);
    static unsigned _SmartCardRemoved(void* dialog);
    bool GetUserPolicy(CKSUserContext* context);
    int GetLoginType();
    bool Login(CKSUserContext* context);
    bool ValidateSession(CKSUserContext* context);
    bool InvalidateSession(const win::WCHAR* sessionId);
    bool InvalidateAllSessions();
    bool PromptForLogon(CKSUserContext* context);
    bool CreateLogonDialog();
    int RunLogonDialog(CKSUserContext* context);
    USBManager* m_pUSBManager = nullptr;  // one reference while the client uses USB redirection

    // ---- Offer list and session status watcher.
    static unsigned _UpdateOfferList(void* context);
    bool UpdateOfferList(CKSUserContext* context);
    bool RefreshOfferList(CKSUserContext* context);
    bool StartUpdateOffer(CKSUserContext* context);
    void LogResourceList(CKSUserContext* context);

    // ---- Connection processing.
    bool ConnectResources(CKSUserContext* context);
    bool StartConnection(CKSUserContext* context, const win::WCHAR* resourceName);
    bool ProcessConnection(void* threadParam);
    bool WaitForConnectionStartDone(void* threadParam);
    bool ProcessConnectionStartedPolicy(CKSUserContext* context);
    CKSString CollectConnectionErrors(CKSUserContext* context);

    // ---- Connection monitor, stopping and broker notification.
    bool MonitorConnections();
    bool NotifyBroker();
    bool StopConnection(CKSUserContext* context, const win::WCHAR* resourceName);
    bool StopAllRunningResources();
    int GetActiveConnectionCount();

    // ---- Client USB integration.
    bool RunUSBTest();

    // ---- Resource commands.
    void ConnectMenuCommand(int index);
    void DisconnectMenuCommand(int index);
    void DisconnectAllMenuCommand();
    void RestartMenuCommand(int index);
    void ReleaseMenuCommand(int index);
    void ConfigureMenuCommand(int index);
    void ManageMenuCommand(int index);
    void AttachMenuCommand(int index);
    void DetachMenuCommand(int index);
    void CloseSessionMenuCommand(int index);
    void InviteMenuCommand(int index);
    void ViewInvitationsMenuCommand(int index);
    void RGSUSBMenuCommand(int index);


    // ---- Data.
    CKSUserContextList m_userContexts;
    std::atomic<int> m_autoLoginMode{0};
    std::atomic<int> m_loginState{0};

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnExit();

    DECLARE_MESSAGE_MAP()

private:
    static CKSKestrovaConnect* App();
    std::atomic<bool> m_bExiting{false};
    std::atomic<bool> m_bStop{false};
    win::HANDLE m_hStopEvent = nullptr;
    win::HANDLE m_hCommandThread = nullptr;

    // Each theme's own private data and helpers sit under its heading.
    // ---- Tray, menus and hot keys (private).
    // ---- Idle, lock and presence events (private).
    // ---- Start-up thread and broker address (private).
    bool IsStartUpStopping() const { return m_bExiting.load() || m_bStop.load(); }
    // Shows the box again each time it is dismissed, until the program closes it or exits.
    void RepeatMessageUntilExit(win::UINT textId);
    // Logs the Windows user off; on success the exit is asked for.
    bool LogOffWindowsUser();
    void FillContextFromCommandLine(CKSUserContext* context);
    void WaitForStartUpThread();
    std::mutex m_policyLock;  // held for the whole of GetPolicy and ResetGeneralPolicy
    std::atomic<bool> m_bAddressFromKscFile{false};
    std::atomic<bool> m_bSCMonitorStarted{false};
    // ---- Login flow and user sessions (private).
    // ---- Offer list and session status watcher (private).
    // ---- Connection processing (private).
    // ---- Connection monitor, stopping and broker notification (private).
    // ---- Client USB integration (private).
    // ---- Resource commands (private).
};
