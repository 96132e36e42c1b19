// The client's main window: a hidden dialog that owns the client's threads (start-up, login,
// offer list, connections, idle time, the second instance's commands) and the user sessions.
// Members whose work is not built yet answer their failure value.
#pragma once
#include "connect/app/KSCommandParams.h"
#include "connect/app/KSThreadContextList.h"
#include "connect/app/KSUserContextList.h"
#include "platform/mfc/Dialog.h"
#include "platform/ui/Hook.h"
#include "platform/ui/WinUser.h"
#include "platform/sync/Sync.h"
#include "shared/broker/records/KSLocationInfo.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>

class CKSKestrovaConnect;
class CKSUserContext;
class CKSUSBDevice;
class CKSUSBUserData;
class IKSRFIdeasManager;
class IKSXyLocManager;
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
    static constexpr win::UINT kCommandLockWorkstation = 6129;
    static constexpr win::UINT kCommandSwitchUser = 1122;
    static constexpr win::UINT kRFIdDeviceChange = 1526;  // WM_USER + 502
    // False when the general policy allows no idle time-outs or the thread cannot start.
    bool StartIdleTimeMonitor();
    void StopIdleTimeMonitor();
    static unsigned _MonitorIdleTime(void* dialog);
    bool MonitorIdleTime();
    afx_msg void OnLockWorkstation();
    // The keyboard hook of the unlock prompt: swallows the keys that would leave it.
    static win::LRESULT BlockKeysProc(int code, win::WPARAM wParam, win::LPARAM lParam);
    // Hides each visible top-level window and appends it to the dialog's hidden-window list.
    static win::BOOL HideVisibleWindowProc(win::HWND window, win::LPARAM dialog);
    void OnLastConnectionClosed();
    // The XyLoc library's callback: the main window's OnXyLocEvent.
    static int _OnXyLocEvent(std::int32_t kind, std::int32_t trigger);
    bool OnXyLocEvent(std::int32_t kind, std::int32_t trigger);
    // The XyLoc lock thread (argument the dialog).
    static unsigned DisconnectOnLock(void* dialog);
    afx_msg win::LRESULT OnRFIdDeviceChange(win::WPARAM event, win::LPARAM);
    // A proximity card was presented (the card manager's callback, on its monitor thread).
    void OnRFIdeasCard();

    // Windows hidden while the unlock prompt is up, and the hook that holds keys back meanwhile;
    // the unlock login shows them again and removes the hook.
    CKSList<win::HWND> m_hiddenWindows;
    win::HHOOK m_hKeyboardHook = nullptr;
    // Borrowed from the application; null when XyLoc or the card reader is not used.
    IKSXyLocManager* m_pXyLocManager = nullptr;
    IKSRFIdeasManager* m_pRFIdeasManager = nullptr;
    // The tick of the last XyLoc lock event, 0 for none; one for the process.
    static std::atomic<win::ULONGLONG> s_xyLocLockTime;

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
    // Session ids may be null (every session); a null resource id is a programming error.
    static unsigned _MonitorConnections(void* dialog);
    // True when it ended because the application exits, false when its wait failed.
    bool MonitorConnections();
    // The messages of the failed connections joined by line feeds; each is taken only once.
    void CollectConnectionErrors(CKSString& errors);
    void StopAllRunningResources(const win::WCHAR* sessionId = nullptr, bool skipLastClose = false);
    void StopConnection(const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    // Stops watching the running connections; their viewers run on.
    void AbandonConnections(const win::WCHAR* sessionId);
    // Tells the broker the connection closed, on a thread of its own when asked; false when the
    // notification could not be sent (or its thread not started).
    bool NotifyBroker(const win::WCHAR* sessionId, const win::WCHAR* resourceId, bool async);
    static unsigned _NotifyBroker(void* threadParam);
    void WaitForNotificationThreads(win::DWORD timeoutMs);
    // Connections running or processing (states 2 and 3).
    int GetActiveConnectionCount(const win::WCHAR* sessionId = nullptr);
    bool IsConnectionRestarting(const win::WCHAR* sessionId, const win::WCHAR* resourceId);

    // The connection list; its lock guards the list and the exit flags' changes.
    CKSThreadContextList m_threadContexts;
    // Connections started and not yet counted done by the monitor.
    std::atomic<win::LONG> m_connectionCount{0};
    // Set whenever a connection is added, so the monitor's wait takes in its thread.
    win::HANDLE m_hConnectionEvent = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
    // Broker notifications still being sent.
    std::atomic<win::LONG> m_notificationCount{0};
    // The next time every connection has ended the end-of-connection handling is skipped once.
    std::atomic<bool> m_skipLastClose{false};
    // Set while the exit waits for the connection monitor to end.
    std::atomic<bool> m_bWaitForConnections{false};

    // ---- Client USB integration.
    static constexpr win::UINT kUSBEvent = 1527;   // WM_USER + 503
    static constexpr win::UINT kUSBReplug = 1529;  // WM_USER + 505
    // True when at least one share job was started.
    bool AttachUSBDevices(const CKSList<win::DWORD>& deviceIds, const CKSResourceContext& resource, bool checkPolicy);
    // Device id 0: every device tagged with that session and resource, unshared before it returns
    // (then false). Otherwise true when the device's unshare job started.
    bool USBDisconnect(win::DWORD deviceId, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    // The USB manager's callbacks (IKSUSBCallback), on its job threads.
    bool OnDeviceShared(CKSUSBDevice& device, CKSUSBUserData& userData);
    bool OnShareProgress(win::DWORD code, win::DWORD detail);
    afx_msg win::LRESULT OnUSBEvent(win::WPARAM, win::LPARAM);
    bool ProcessAttachedUSBDevices(const CKSList<win::DWORD>& deviceIds);
    afx_msg win::LRESULT OnUSBReplug(win::WPARAM, win::LPARAM deviceId);
    // True when the user confirmed, or when the device dialog is open already.
    bool SelectUSBDevices(const CKSResourceList& resources, std::int32_t mode, CKSResourceContext* desktop,
                          CKSList<win::DWORD>& deviceIds);
    // The USB test mode of the command line's USB address; false when it could not run.
    bool RunUSBTest();
    afx_msg win::BOOL OnDeviceChange(win::UINT event, win::DWORD_PTR data);

    // The USB manager, one reference; null without one.
    USBManager* m_pUSBManager = nullptr;
    // Set after each USB event is handled; open device dialogs wait on it.
    win::HANDLE m_hUSBEventDone = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);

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
    // WM_USER + 501: lParam is a KSMESSAGEREQUEST (a heap CKSMessage) to show, freed here; a null
    // one is ignored.
    static constexpr win::UINT kDisplayMessage = 1525;
    afx_msg win::LRESULT OnDisplayMessage(win::WPARAM, win::LPARAM request);
    // How the commands and the page delegates start a resource: a desktop already running or
    // starting is brought forward when reuse is on.
    bool StartResourceConnection(const CKSResourceContext& resource, const CKSList<win::DWORD>* usbDeviceIds,
                                 bool reuse);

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
    win::HANDLE m_hIdleThread = nullptr;
    win::HANDLE m_hIdleStopEvent = nullptr;
    std::atomic<bool> m_bIdleMonitorRunning{false};
    // The XyLoc lock thread and the event that ends its wait early (unlock, exit).
    win::HANDLE m_hXyLocLockThread = nullptr;
    win::HANDLE m_hXyLocStopEvent = nullptr;
    // ---- Start-up thread and broker address (private).
    // ---- Login flow and user sessions (private).
    // ---- Offer list and session status watcher (private).
    // ---- Connection processing (private).
    // ---- Connection monitor, stopping and broker notification (private).
    // ---- Client USB integration (private).
    bool m_bSCMonitorFailed = false;
    // ---- Resource commands (private).
    static unsigned _RestartConnection(void* threadParam);
    // Copies the first record of that session and resource id from every user's list, under the
    // list's lock; false when there is none.
    bool FindResource(const win::WCHAR* sessionId, const win::WCHAR* resourceId, CKSResourceContext& resource);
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
