// The client's main window: a hidden dialog that owns the client's threads (start-up, login,
// offer list, connections, idle time, the second instance's commands), the tray icon, the hot
// keys and the user sessions.
#pragma once
#include "connect/app/KSCommandParams.h"
#include "connect/app/KSThreadContextList.h"
#include "connect/app/KSThreadContext.h"
#include "connect/app/KSUserContextList.h"
#include "connect/dialogs/login/IKSLogonDialog.h"
#include "connect/dialogs/login/IKSRFIdeasCallback.h"
#include "connect/dialogs/IKSStatusCallback.h"
#include "connect/dialogs/IKSStatusWindow.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/dialogs/Dialog.h"
#include "platform/mfc/app/Menu.h"
#include "platform/sync/CriticalSection.h"
#include "platform/sync/Sync.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/broker/records/KSLocationInfo.h"
#include "shared/broker/transport/KSRpcCommunicator.h"
#include "shared/devices/IKSUSBCallback.h"
#include "shared/devices/KSSmartCardCallback.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSTrayNotifyIcon.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CKSKestrovaConnect;
class CKSKestrovaConnectDlg;
class CKSMruComboBox;
class CKSResourceContext;
class CKSUserContext;
class CKSUSBDevice;
class CKSUSBUserData;
class IKSRFIdeasManager;
class IKSStatusWindow;
class IKSXyLocManager;
class USBManager;

// The client's open windows by dialog resource id: each window enters itself when it opens and
// leaves when it is destroyed.
CKSMap<win::DWORD, win::HWND>& KSOpenDialogs();
void KSAddOpenDialog(win::DWORD id, win::HWND window);
void KSRemoveOpenDialog(win::DWORD id);
// A copy of the table's windows, in bucket order.
std::vector<win::HWND> KSOpenDialogWindows();
// Gives the foreground to the first entry whose window still exists and is visible; false when
// there is none.
bool KSBringOpenDialogForward();

// One per-resource or per-session item of the tray menu: what its command id runs.
struct KSMENUCOMMAND {
    using Command = void (*)(CKSKestrovaConnectDlg& dialog, win::UINT commandId, const CKSString& sessionId,
                             const CKSString& resourceId);
    CKSString m_sessionId;
    CKSString m_resourceId;   // empty for a per-session command
    Command m_command = nullptr;
};

class CKSKestrovaConnectDlg : public mfc::CDialog,
                              public CKSRpcCommunicator::IKSCallback,
                              public IKSUSBCallback,
                              public IKSSmartCardCallback,
                              public IKSRFIdeasCallback {
public:
    static constexpr win::UINT IDD = 313;
    static constexpr win::UINT kTrayIconId = 135;
    static constexpr win::UINT kTrayMenu = 135;
    // The private messages worker threads reach the window thread with.
    static constexpr win::UINT WM_KS_TRAY_NOTIFY = win::WM_USER + 500;
    static constexpr win::UINT kTrayCallback = WM_KS_TRAY_NOTIFY;
    static constexpr win::UINT WM_KS_DISPLAY_MESSAGE = win::WM_USER + 501;   // lParam a new CKSMessage
    static constexpr win::UINT WM_KS_RFID_DEVICE = win::WM_USER + 502;       // wParam the device event
    static constexpr win::UINT WM_KS_USB_EVENT = win::WM_USER + 503;
    static constexpr win::UINT WM_KS_INVALID_SESSION = win::WM_USER + 504;   // lParam a CKSUserContext reference
    static constexpr win::UINT WM_KS_USB_REPLUG = win::WM_USER + 505;        // lParam a USB device id
    static constexpr win::UINT WM_KS_LOGIN_REQUEST = win::WM_USER + 506;     // lParam a CKSUserContext reference
    // Commands.
    static constexpr win::UINT kCommandExit = 1123;
    static constexpr win::UINT kCommandOptions = 1124;
    static constexpr win::UINT kCommandRefreshList = 6126;
    static constexpr win::UINT kCommandConnect = 6127;
    static constexpr win::UINT kCommandManage = 6128;
    static constexpr win::UINT kCommandNewLogin = 32790;
    static constexpr win::UINT kFirstMenuCommand = 11125;
    static constexpr win::UINT kLastMenuCommand = 13125;
    // The pair the client's installer sends with the registered exit message.
    static constexpr win::WPARAM kSetupShutdownWParam = 1234;
    static constexpr win::LPARAM kSetupShutdownLParam = 4321;
    // How long the exit waits for a thread that was asked to stop.
    static constexpr win::DWORD kThreadStopWait = 5000;

    // Makes the hidden window from template 313 and starts the command and connection monitors.
    explicit CKSKestrovaConnectDlg(mfc::CWnd* pParent = nullptr);
    ~CKSKestrovaConnectDlg() override;
    CKSKestrovaConnectDlg(const CKSKestrovaConnectDlg&) = delete;
    CKSKestrovaConnectDlg& operator=(const CKSKestrovaConnectDlg&) = delete;

    win::BOOL OnInitDialog() override;

    // The orderly exit; with stopAll every running resource is stopped instead of waited for.
    void ExitApplication(bool stopAll);
    // Cancels an exit that waits for running resources; true when no exit is in progress.
    bool AbortExit();
    bool IsExiting() const { return m_bExitInProgress.load(); }
    // A running or processing connection of the session (of any session for null or empty).
    bool HasActiveConnections(const win::WCHAR* sessionId);
    // An exit waits for viewers, never for a broker: the calls of connections that have no viewer
    // yet are cut, and those connections end as failed ones.
    void CutBrokerCalls();
    bool IsSwitchUserHidden();
    void CloseOpenDialogs();
    void CloseMessageBoxes();
    void FillUserCredentials(CKSUserContext* context);
    bool LogoffUser();
    // EnumWindows callback: the first top-level window of the process id in lParam comes forward.
    static win::BOOL ActivateProcessWindow(win::HWND window, win::LPARAM processId);
    static bool KSCanResolveHostW(const win::WCHAR* host);
    void ShowPolicyMessage(IKSStatusCallback* status);
    void RefreshViewerList();

    // Interface slots (the USB manager's are the USB integration's OnDeviceShared and
    // OnShareProgress).
    void OnAddressChanged(const win::WCHAR* address, win::USHORT port) override;
    bool OnCardInserted() override;
    void OnCardRemoved() override;
    void OnCardDetected() override;

    // Handlers of the frame (public so that the flows and their tests can run them in place).
    win::LRESULT OnDisplayMessage(win::WPARAM wParam, win::LPARAM lParam);
    win::LRESULT OnInvalidSession(win::WPARAM wParam, win::LPARAM lParam);
    win::LRESULT OnLoginRequest(win::WPARAM wParam, win::LPARAM lParam);
    win::LRESULT OnShutdownMessage(win::WPARAM wParam, win::LPARAM lParam);
    // The installer's exit request; its number is the root's, so the window registers it as it
    // is made rather than while statics are.
    static win::UINT s_setupShutdownMessage;
    void OnSwitchUser();
    void OnNewLogin();
    void OnOptions();
    void OnConnect();
    void OnRefreshList();
    void OnExit();
    void OnEndSession(win::BOOL ending);
    void OnResourceCommand(win::UINT id);
    void OnMeasureItem(int controlId, mfc::LPMEASUREITEMSTRUCT item);
    void OnDrawItem(int controlId, mfc::LPDRAWITEMSTRUCT item);

    // Shared with the flows of every theme.
    CKSGeneralPolicy m_generalPolicy;
    std::atomic<std::int32_t> m_loginMode{0};   // 0 new login, 1 switch user, 3 unlock
    std::atomic<std::int32_t> m_startingCount{0};
    win::HANDLE m_hConnectionMonitor = nullptr;
    win::HANDLE m_hCommandMonitor = nullptr;
    win::CRITICAL_SECTION m_viewerStartLock;
    win::CRITICAL_SECTION m_smartCardLock;
    std::unique_ptr<CKSMruComboBox> m_pBrokerAddresses;
    CKSTrayNotifyIcon m_trayIcon;
    CKSString m_machineToPick;
    CKSString m_resourceToPick;
    std::atomic<bool> m_bAnyMachine{false};
    std::atomic<bool> m_bSignOn{false};         // a Windows single-sign-on login was started
    std::atomic<bool> m_bOfferRefresh{false};   // set while the offer list is refreshed
    std::atomic<std::int32_t> m_silentReloginMode{0};

    // ---- The second instance's commands.
    static unsigned _MonitorCommandParams(void* dialog);
    bool MonitorCommandParams();
    // One round of the monitor over a record taken from the block.
    void OnCommandParams(const KSCOMMANDPARAMS& params);

    // ---- Tray, menus and hot keys.
    win::LRESULT OnTrayNotify(win::WPARAM wParam, win::LPARAM lParam);
    void BuildTrayMenu();
    win::HRESULT AddResourceMenu(win::HMENU parent, CKSUserContext* context, const CKSResourceContext& resource,
                                 win::UINT insertBefore, win::UINT grayFlag);
    win::UINT NextMenuCommandId();
    static win::LRESULT HoverMouseProc(int code, win::WPARAM wParam, win::LPARAM lParam);
    void OnTimer(win::UINT_PTR timerId);
    // 1 when the key's action was taken.
    win::LRESULT OnHotKey(win::UINT id, win::UINT modifiers, win::UINT virtualKey);
    bool RegisterHotKeys();
    bool UnregisterHotKeys();
    // WM_COMMAND 6128, the Manage key.
    void OnManage();

    // ---- Idle, lock and presence events.
    static constexpr win::UINT kCommandLockWorkstation = 6129;
    static constexpr win::UINT kCommandSwitchUser = 1122;
    static constexpr win::UINT kRFIdDeviceChange = 1526;  // WM_USER + 502
    // False when the general policy allows no idle time-outs or the thread cannot start.
    bool StartIdleTimeMonitor();
    void StopIdleTimeMonitor();
    // Makes a running idle monitor read its settings again (after the options sheet).
    void WakeIdleTimeMonitor();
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
    static unsigned DisconnectOnLock(void* start);
    afx_msg win::LRESULT OnRFIdDeviceChange(win::WPARAM event, win::LPARAM);
    // A proximity card was presented (the card manager's callback, on its monitor thread).
    void OnRFIdeasCard();

    // Windows hidden while the unlock prompt is up, and the hook that holds keys back meanwhile;
    // the unlock login shows them again and removes the hook.
    CKSList<win::HWND> m_hiddenWindows;
    win::HHOOK m_hKeyboardHook = nullptr;
    // Null unless XyLoc support started.
    IKSXyLocManager* m_pXyLocManager = nullptr;
    // The proximity-card manager as the offer list reads it (the application owns it).
    IKSRFIdeasManager* m_pRFIdeasManager = nullptr;
    // The tick of the last XyLoc lock event, 0 for none; one for the process.
    static std::atomic<win::ULONGLONG> s_xyLocLockTime;

    // ---- Start-up thread and broker address.
    static unsigned _StartUpThread(void* dialog);
    bool StartUpThread();
    bool WaitForNetwork(IKSStatusWindow* status);
    bool ChooseBrokerAddress(IKSStatusWindow* status, CKSString& address, std::int64_t& ttl, std::int64_t& ttlStart);
    bool CheckBrokerConnection(CKSString& errorText);
    bool GetPolicy(IKSStatusWindow* status);
    bool GetSignOnCredentials(CKSUserContext* context);
    // Empties the general policy, so that the next GetPolicy asks the broker again.
    void ResetGeneralPolicy();
    // Set when the run started with a connection file that holds entries; the first login
    // clears it.
    std::atomic<bool> m_bStartedWithKscFile{false};
    // Whether the start-up thread this dialog started is still at work.
    bool IsStartUpRunning() const;

    // ---- Login flow and user sessions.
    // Login results.
    static constexpr int kLoggedIn = 0;
    static constexpr int kSwitchedUser = 1;
    static constexpr int kNewSession = 2;
    static constexpr int kUnlocked = 3;
    static constexpr int kNotLoggedIn = 6;
    // Takes over the context's reference and queues its login job.
    void Login(CKSUserContext* context);
    // The worker-pool job; the argument is a KSTHREADPARAM, freed here.
    static win::DWORD _LoginInternal(void* param);
    bool LoginInternal(CKSUserContext* context);
    int RunLogonDialog(CKSUserContext* context);
    int GetLoginType();
    std::unique_ptr<IKSLogonDialog> CreateLogonDialog(std::int32_t loginType, std::int32_t mode);
    void PromptForLogon(CKSUserContext* context);
    bool GetUserPolicy(CKSUserContext* context, bool force);
    void InvalidateSession(const win::WCHAR* sessionId);
    void InvalidateAllSessions();
    bool ValidateSession(const win::WCHAR* sessionId, IKSStatusCallback* status);
    static unsigned _SmartCardInserted(void* dialog);
    static unsigned _SmartCardRemoved(void* dialog);

    // ---- Offer list and session status watcher.
    // True when the user has at least one offered resource. The status window may be null.
    bool UpdateOfferList(const win::WCHAR* sessionId, IKSStatusWindow* statusWindow, const win::WCHAR* reason,
                         bool silent);
    // The thread running UpdateOfferList for the context's session, or null.
    win::HANDLE StartUpdateOffer(CKSUserContext* context);
    static unsigned _UpdateOfferList(void* threadParam);
    // Refreshes every user's offer list; returns when one of them is done.
    void RefreshOfferList();
    void LogResourceList(CKSUserContext* context);
    // Starts the connections of an offer; false when the user cancelled a choice.
    bool ConnectResources(CKSUserContext* context);

    // ---- Connection processing.
    // Starts the connection thread of the resource; with checkRunning a running desktop is
    // brought forward instead. True when a thread started or the desktop runs.
    bool StartConnection(const CKSResourceContext& resource, bool shareUnsharedDevices,
                         const CKSList<win::DWORD>* deviceIds = nullptr, bool checkRunning = false);
    static unsigned _ProcessConnection(void* threadParam);
    bool ProcessConnection(const win::WCHAR* sessionId, const win::WCHAR* resourceId,
                           const std::shared_ptr<CKSThreadContext>& threadContext, bool shareUnsharedDevices,
                           const CKSList<win::DWORD>& deviceIds);
    // One attempt, and one more per fail-over; the failure report in the last three.
    bool ProcessConnectionInternal(CKSResourceContext& resource, const std::shared_ptr<CKSThreadContext>& threadContext,
                                   bool shareUnsharedDevices, const CKSList<win::DWORD>& deviceIds,
                                   win::UINT& messageId, std::int32_t& brokerError, CKSString& messageText);
    // The first connection of that resource (and session, when given) gets the state, and the
    // message when one is given. A null resource id throws.
    void SetThreadContextState(const win::WCHAR* sessionId, const win::WCHAR* resourceId, std::int32_t state,
                               const win::WCHAR* message);
    // Exit on connect (ON_CONNECT_EXIT) once the connections have started.
    void ProcessConnectionStartedPolicy(CKSUserContext* context);
    static unsigned _WaitForConnectionStartDone(void* dialog);
    void WaitForConnectionStartDone();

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
    bool OnDeviceShared(CKSUSBDevice& device, CKSUSBUserData& userData) override;
    bool OnShareProgress(win::DWORD code, win::DWORD detail) override;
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
    void RGSUSBMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void InviteMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void SaveAsMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void ManageMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void ViewInvitationsMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    void CloseSessionMenuCommand(win::UINT id, const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    // How the commands and the page delegates start a resource: a desktop already running or
    // starting is brought forward when reuse is on.
    bool StartResourceConnection(const CKSResourceContext& resource, const CKSList<win::DWORD>* usbDeviceIds,
                                 bool reuse);

    // ---- Data.
    CKSUserContextList m_userContexts;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;

    DECLARE_MESSAGE_MAP()

private:
    static CKSKestrovaConnect* App();
    bool IsShellMode();
    // Users with a session (login state 2 and a session id).
    std::int32_t LoggedInCount();
    win::HANDLE m_hStartUpThread = nullptr;
    std::atomic<bool> m_bPolicyMessageShown{false};
    std::atomic<bool> m_bExitInProgress{false};
    win::HANDLE m_hAbortExitEvent = nullptr;
    win::HDEVNOTIFY m_hUSBNotify = nullptr;
    win::HDEVNOTIFY m_hRFIdNotify = nullptr;
    win::HHOOK m_hHoverHook = nullptr;
    bool m_bHoverLeft = true;
    bool m_bHoverRight = true;
    bool m_bHoverTop = true;
    bool m_bHoverBottom = true;
    std::atomic<bool> m_bOptionsBusy{false};
    std::atomic<bool> m_bConnectBusy{false};
    win::ULONGLONG m_lastRefresh = 0;
    bool m_bRefreshRecorded = false;

    // Each theme's own private data and helpers sit under its heading.
    // ---- Tray, menus and hot keys (private).
    CKSMap<win::UINT, KSMENUCOMMAND> m_menuCommands;
    win::UINT m_nextMenuCommand = kFirstMenuCommand;
    // The 21 menu texts and the two group names.
    CKSString m_menuText[21];
    CKSString m_groupManaged;
    CKSString m_groupInvitations;
    // Hover state: armed while the show timer runs or the menu is up.
    bool m_bHoverArmed = false;
    win::POINT m_hoverPoint{};
    bool m_hitLeft = false, m_hitRight = false, m_hitTop = false, m_hitBottom = false;
    win::ULONGLONG m_hoverMoveTime = 0;
    win::POINT m_hoverMovePoint{};
    void DisarmHover();
    void LoadMenuTexts();
    // The dialog whose hover hook is installed.
    static CKSKestrovaConnectDlg* s_hoverDialog;
    // ---- Idle, lock and presence events (private).
    std::mutex m_idleLock;  // the idle thread's start and stop
    win::HANDLE m_hIdleThread = nullptr;
    std::atomic<win::HANDLE> m_hIdleStopEvent{nullptr};
    std::atomic<bool> m_bIdleMonitorRunning{false};
    // The XyLoc lock thread and the event that ends its wait early (unlock, exit); under the
    // XyLoc manager's lock.
    win::HANDLE m_hXyLocLockThread = nullptr;
    win::HANDLE m_hXyLocStopEvent = nullptr;
    // The idle time-out (seconds) and actions, from the settings or the policy.
    void ReadIdleSettings(win::DWORD& timeout, bool& closeAll, bool& lock, bool logPolicy);
    // Ends a waiting lock thread; the caller holds the XyLoc manager's lock.
    void EndXyLocLockThread(bool logIt);
    // Ends the idle and lock threads when the dialog goes, before the members they use.
    struct PresenceThreadsGuard {
        CKSKestrovaConnectDlg& m_dialog;
        ~PresenceThreadsGuard();
    } m_presenceThreads{*this};
    // ---- Start-up thread and broker address (private).
    bool IsStartUpStopping() const { return m_bExitInProgress.load(); }
    // Shows the box again each time it is dismissed, until the program closes it or exits.
    void RepeatMessageUntilExit(win::UINT textId);
    std::mutex m_policyLock;  // held for the whole of GetPolicy and ResetGeneralPolicy
    std::atomic<bool> m_bAddressFromKscFile{false};
    std::atomic<bool> m_bSCMonitorStarted{false};
    // ---- Login flow and user sessions (private).
    // Login jobs handed to the task queue by id with their records: those still queued when the
    // window goes are taken back and freed, so none runs on a dead window nor is lost.
    std::mutex m_pendingLoginLock;
    std::vector<std::pair<int, void*>> m_pendingLogins;
    void ForgetQueuedLogins();
    // Switch User, or Options while the tray hides Switch User.
    void SetTrayDefaultAfterLogout();
    // ---- Offer list and session status watcher (private).
    // The offered resource of that session and id, copied out.
    bool FindOfferedResource(const CKSString& sessionId, const CKSString& resourceId, CKSResourceContext& resource);
    // Logs the Windows user off in shell mode with single sign-on; true when it did.
    bool LogOffShellUser();
    // ---- Connection processing (private).
    // Records an outcome on the connection's own context, under the list's lock.
    void SetThreadContextState(CKSThreadContext& context, std::int32_t state, const win::WCHAR* message);
    // The fail-over of an attempt: the stored offer and the connection take the new resource.
    void ApplyFailover(CKSResourceContext& resource, const CKSResourceContext& failover,
                       const std::shared_ptr<CKSThreadContext>& threadContext);
    // ---- Connection monitor, stopping and broker notification (private).
    // One pass of the monitor's message pump and the application's idle processing.
    void PumpMonitorMessages();
    // A managed or invited connection's entry leaves its pseudo-user, and an empty pseudo-user the list.
    void RemovePseudoUserEntry(const CKSThreadContext& context);
    bool DisconnectsUSBOnTermination();
    // ---- Client USB integration (private).
    IKSStatusWindow* UsbStatusWindow();
    // The dialog as the USB manager's callback.
    IKSUSBCallback* UsbCallback();
    bool m_bSCMonitorFailed = false;
    // Quillane.validate_session before devices go to a resource; false (the window hidden) when
    // the session is no longer valid.
    bool ConfirmUsbSession(const win::WCHAR* sessionId, IKSStatusWindow* status);
    // ---- Resource commands (private).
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
