// The client's main window: a hidden dialog that owns the client's threads (start-up, login,
// offer list, connections, idle time, the second instance's commands) and the user sessions.
// Members whose work is not built yet answer their failure value.
#pragma once
#include "connect/app/KSCommandParams.h"
#include "connect/app/KSThreadContextList.h"
#include "connect/app/KSUserContextList.h"
#include "platform/mfc/Dialog.h"
#include "shared/broker/records/KSLocationInfo.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>

class CKSKestrovaConnect;
class CKSUserContext;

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
    static unsigned _StartUpThread(void* dialog);
    bool StartUpThread();
    bool CheckBrokerConnection();
    bool ChooseBrokerAddress();
    bool WaitForNetwork();
    bool GetPolicy();

    // ---- Login flow and user sessions.
    static unsigned _LoginInternal(void* context);
    bool LoginInternal(CKSUserContext* context);
    static unsigned _SmartCardInserted(void* dialog);
    static unsigned _SmartCardRemoved(void* dialog);
    bool GetUserPolicy(CKSUserContext* context);
    bool GetSignOnCredentials(CKSString& user, CKSString& domain, CKSString& password);
    int GetLoginType();
    bool Login(CKSUserContext* context);
    bool ValidateSession(CKSUserContext* context);
    bool InvalidateSession(const win::WCHAR* sessionId);
    bool InvalidateAllSessions();
    bool PromptForLogon(CKSUserContext* context);
    bool CreateLogonDialog();
    int RunLogonDialog(CKSUserContext* context);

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
    // The tray's commands on resources and sessions: each takes its menu item's id and the
    // {broker session id, resource id} the item was bound to (the session commands get an empty
    // resource id). They run on the UI thread.
    void ConnectMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void DisconnectMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void DisconnectAllMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void ReleaseMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void RestartMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void ConfigureMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void AttachMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void DetachMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void RgsUsbMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void InviteMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void SaveAsMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void ManageMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void ViewInvitationsMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void CloseSessionMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    // How the commands and the page delegates start a resource: a desktop already running or
    // starting is brought forward when reuse is on.
    bool StartResourceConnection(const CKSResourceContext& resource, const CKSList<win::DWORD>* usbDeviceIds,
                                 bool reuse);
    // The connections of the main window, shared with connection processing and the monitor.
    CKSThreadContextList m_threadContexts;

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
    // ---- Login flow and user sessions (private).
    // ---- Offer list and session status watcher (private).
    // ---- Connection processing (private).
    // ---- Connection monitor, stopping and broker notification (private).
    // ---- Client USB integration (private).
    // ---- Resource commands (private).
    static unsigned _RestartConnection(void* threadParam);
    // Copies the first record of that session and resource id from every user's list, under the
    // list's lock; false when there is none.
    bool FindResource(const win::WCHAR* sessionId, const win::WCHAR* resourceId, CKSResourceContext& resource);
    bool IsResourceActive(const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    bool IsResourceRestarting(const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    bool StopResource(const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    // The device list in the mode for these resources; true on OK, the ids and desktop filled.
    bool ChooseUSBDevices(const CKSResourceList& resources, std::int32_t mode, CKSResourceContext* desktop,
                          CKSList<win::DWORD>& deviceIds);
    // Appends the record to the pseudo context of that name, made (ready) when there is none.
    void AddToPseudoContext(const win::WCHAR* userName, const CKSResourceContext& resource);
    // What the last manage dialog left, kept for the next one.
    CKSString m_manageUserName;
    CKSString m_manageDomain;
    CKSString m_manageLocationId;
    CKSResourceList m_manageResources;
    CKSList<KSLOCATIONINFO> m_manageLocations;
    bool m_manageBusy = false;
    // Where the last save-as went; the installation folder until then.
    CKSString m_connectionFileFolder;
};
