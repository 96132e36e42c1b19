// The main dialog's frame: its making and taking apart, the handlers of its fixed commands and
// private messages, the orderly exit and the small operations the flows share.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/dialogs/login/IKSXyLocManager.h"
#include "connect/dialogs/KSClientDialogs.h"
#include "connect/launch/KSViewers.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSStatusWatcher.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/text/Text.h"
#include "platform/ui/window/DeviceNotify.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/records/KSMessage.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/gui/KSMruComboBox.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstring>
#include <string>

using namespace win;

namespace {

constexpr UINT kSetIcon = 0x0080;  // WM_SETICON
constexpr WPARAM kIconSmall = 0, kIconBig = 1;
constexpr UINT kSessionExpiredString = 72;
constexpr UINT kUpdatingListString = 329;
// Milliseconds between list refreshes in OnConnect when auto refresh is off: five minutes while
// the users have resources, one minute while they have none, so an empty list is asked for again
// sooner.
constexpr DWORD kRefreshWithResources = 300000;
constexpr DWORD kRefreshWithoutResources = 60000;
constexpr DWORD kNotificationWaitLimit = 30000;

// The interface class the client asks device notifications for.
constexpr GUID kUsbInterfaceClass = {0x25DBCE51, 0x6C8F, 0x4A72, {0x8A, 0x6D, 0xB5, 0x4C, 0x2B, 0x4F, 0xC8, 0x35}};

const StringResource kSessionExpired(kSessionExpiredString, u"Your session has expired. Please login again.");
const StringResource kUpdatingList(kUpdatingListString, u"Updating desktop or application list...");

// A buffer size of 0 makes LoadStringW store a pointer to the resource text itself instead of
// copying it. That text need not end in a null, so the returned length sets the end of the copy. A
// missing string gives an empty one.
std::u16string LoadText(UINT id) {
    LPWSTR text = nullptr;
    const int length = LoadStringW(mfc::AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? std::u16string(text, static_cast<std::size_t>(length)) : std::u16string();
}

// The window handle flag makes the notices arrive at the window as WM_DEVICECHANGE. Null means
// failure; otherwise the caller must unregister the handle, which the destructor does for both
// registrations.
HDEVNOTIFY RegisterInterface(HWND window, const GUID& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// Runs the thread with the dialog and answers its handle; null, with the last error, when it
// could not start.
HANDLE StartThread(unsigned (*entry)(void*), CKSKestrovaConnectDlg* dialog) {
    // _beginthreadex leaves the handle open after the thread ends, so whoever stores it must close
    // it. The thread gets the bare dialog pointer, which is why the destructor waits for the
    // threads before it frees anything they may use.
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, entry, dialog, 0, nullptr));
}

// Waits for a thread asked to stop; one that does not end in time is left to end with the
// process, never killed.
void JoinThread(HANDLE& thread, DWORD milliseconds, const char16_t* lateLine) {
    if (!thread) return;
    if (WaitForSingleObject(thread, milliseconds) == WAIT_TIMEOUT) {
        kes::Log::Dig(lateLine);
        return;  // the handle stays open: the destructor waits once more
    }
    // Clearing the caller's handle through the reference marks the thread as joined, so the
    // destructor's loop skips it.
    CloseHandle(thread);
    thread = nullptr;
}

}  // namespace

CKSKestrovaConnectDlg::CKSKestrovaConnectDlg(mfc::CWnd* pParent) : mfc::CDialog(IDD, pParent) {
    // Every process that registers the same name gets the same message number, so setup can reach
    // this window without sharing a constant with it.
    s_setupShutdownMessage = RegisterWindowMessageW(CKSKestrovaConnect::kInstanceMutexName);
    LoadMenuTexts();
    // Both locks must exist before the monitors start below, because the threads receive this
    // object at once.
    InitializeCriticalSection(&m_viewerStartLock);
    InitializeCriticalSection(&m_smartCardLock);

    // Paired with the Release near the end of the destructor.
    m_pUSBManager = USBManager::GetInstance();
    if (CKSKestrovaConnect* app = App(); m_pUSBManager && app)
        m_pUSBManager->SetBusyWaitLimit(app->m_settings.GetUsbConnectionTimeout());

    kes::Log::Trc(u"Start command monitor");
    // The monitors start before Create makes the window, so their code cannot count on m_hWnd
    // being set when they begin.
    m_hCommandMonitor = StartThread(_MonitorCommandParams, this);
    if (!m_hCommandMonitor) kes::Log::Wrn(u"Unable to monitor for commands, error {}", GetLastError());
    kes::Log::Trc(u"Start connection monitor");
    m_hConnectionMonitor = StartThread(_MonitorConnections, this);
    if (!m_hConnectionMonitor) kes::Log::Wrn(u"Unable to start connection monitor, error {}", GetLastError());

    m_pBrokerAddresses = std::make_unique<CKSMruComboBox>();
    m_pBrokerAddresses->SetMRURegKey(u"AddrMRU");
    m_pBrokerAddresses->SetMRUValueFormat(u"Addr_%d");
    m_pBrokerAddresses->SetAutoSaveOnDestroy(TRUE);
    m_pBrokerAddresses->SetAutoRefreshAfterAdd(TRUE);
    m_pBrokerAddresses->SetAutoSaveAfterAdd(TRUE);
    if (CKSKestrovaConnect* app = App()) m_pBrokerAddresses->m_bMachineWide = app->m_settings.GetBrokerRegistryStorage() != 0;
    // The list is loaded after the key, the value format and the machine-wide flag are set, since
    // these say where and how it is stored.
    m_pBrokerAddresses->LoadMRU();

    // Creating the dialog runs OnInitDialog before this constructor returns, so whatever that
    // handler uses must be set up above this line.
    Create(IDD, nullptr);
}

// Works from the threads inward: signal and join the threads, let the broker notices finish,
// destroy the window, then free the hook, handles and locks. After an orderly exit the joined
// handles are null and their waits are skipped.
CKSKestrovaConnectDlg::~CKSKestrovaConnectDlg() {
    // A dialog taken apart without the exit still stops its monitors before its members go;
    // the connections go with it.
    m_skipLastClose = true;
    ForgetQueuedLogins();
    {
        CKSAutoLock hold(m_threadContexts.GetLock());
        m_threadContexts.RemoveAll();
    }
    // Set before the events below, so that a monitor woken by one of them already finds the exit
    // flag.
    m_bExitInProgress = true;
    if (CKSKestrovaConnect* app = App(); app && app->m_commandBlock.GetEvent() && m_hCommandMonitor)
        SetEvent(app->m_commandBlock.GetEvent());
    if (m_hConnectionEvent) SetEvent(m_hConnectionEvent);
    for (HANDLE* thread : {&m_hCommandMonitor, &m_hConnectionMonitor, &m_hStartUpThread}) {
        if (!*thread) continue;
        // A monitor may be showing a box over this window as it ends: the box's messages to
        // its owner are answered here, and the program closes it.
        for (;;) {
            // Returns WAIT_OBJECT_0 when the thread has ended, one more when another thread has
            // sent this one a message, and WAIT_TIMEOUT after 200 ms. A plain wait here could
            // deadlock with a thread blocked in SendMessage to this window. The loop has no
            // overall limit.
            const DWORD waited = MsgWaitForMultipleObjects(1, thread, FALSE, 200, QS_SENDMESSAGE);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED) break;
            MSG message{};
            if (waited == WAIT_OBJECT_0 + 1)
                PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // runs the sent messages only
            else
                KSCloseOpenMessageBoxes();
        }
        CloseHandle(*thread);
        *thread = nullptr;
    }
    // The broker notices still being sent count down a member of this window.
    if (m_notificationCount.load() > 0) WaitForNotificationThreads(60000);
    // The window goes after the threads and the notices, which may still send messages to it.
    if (m_hWnd) DestroyWindow();
    // The list was set to save itself on destruction, so this reset is also the last save of the
    // addresses.
    m_pBrokerAddresses.reset();
    // The hook is removed before s_hoverDialog is cleared, so the hook procedure does not run with
    // its dialog gone.
    if (m_hHoverHook) UnhookWindowsHookEx(m_hHoverHook);
    m_hHoverHook = nullptr;
    if (s_hoverDialog == this) s_hoverDialog = nullptr;
    for (HDEVNOTIFY* notify : {&m_hUSBNotify, &m_hRFIdNotify})
        if (*notify) UnregisterDeviceNotification(*notify);
    for (HANDLE handle : {m_hConnectionEvent, m_hUSBEventDone, m_hAbortExitEvent})
        if (handle) CloseHandle(handle);
    if (m_pUSBManager) m_pUSBManager->Release();
    m_pUSBManager = nullptr;
    // The locks are deleted last, when the threads that could enter them have ended.
    DeleteCriticalSection(&m_viewerStartLock);
    DeleteCriticalSection(&m_smartCardLock);
}

// Null when there is no application object or it is of another type, which is why callers test the
// result.
CKSKestrovaConnect* CKSKestrovaConnectDlg::App() { return dynamic_cast<CKSKestrovaConnect*>(mfc::AfxGetApp()); }

bool CKSKestrovaConnectDlg::IsShellMode() {
    CKSKestrovaConnect* app = App();
    return app && app->IsShellMode();
}

BOOL CKSKestrovaConnectDlg::OnInitDialog() {
    CKSKestrovaConnect* app = App();
    // Kept in a member so that the destructor can join the thread; ExitApplication does not wait
    // for it.
    m_hStartUpThread = StartThread(_StartUpThread, this);
    if (!m_hStartUpThread) kes::Log::Err(u"Failed to run startup thread, error {}", GetLastError());

    if (!RegisterHotKeys()) kes::Log::Wrn(u"Unable to register hot keys, error {}", GetLastError());

    m_hUSBNotify = RegisterInterface(m_hWnd, kUsbInterfaceClass);
    if (!m_hUSBNotify) kes::Log::Wrn(u"Unable to register for device notifications, error {}", GetLastError());
    GUID readerClass = kUsbInterfaceClass;
    // A failed query may have left the GUID partly written, so the default class is put back.
    // Without a reader both registrations use the same class.
    if (app && app->m_pRFIdeas && !app->m_pRFIdeas->GetHIDGuid(readerClass)) readerClass = kUsbInterfaceClass;
    m_hRFIdNotify = RegisterInterface(m_hWnd, readerClass);
    if (!m_hRFIdNotify)
        kes::Log::Wrn(u"Unable to register for RFIdeas device notifications, error {}", GetLastError());

    const HICON icon = app ? app->m_hIcon : nullptr;
    SendMessageW(m_hWnd, kSetIcon, kIconBig, reinterpret_cast<LPARAM>(icon));
    SendMessageW(m_hWnd, kSetIcon, kIconSmall, reinterpret_cast<LPARAM>(icon));

    CKSString tooltip;
    tooltip.Format(u"%s %s", CKSKestrovaConnect::kProductName, u"2024.1");
    m_trayIcon.Create(this, kTrayIconId, tooltip, icon, WM_KS_TRAY_NOTIFY, kTrayMenu);
    // The default item is the switch-user command unless it is hidden, in which case it falls back
    // to the options. OnOptions makes the same choice after a logout.
    m_trayIcon.SetMenuDefaultItem(IsSwitchUserHidden() ? kCommandOptions : kCommandSwitchUser, FALSE);

    if (app && IsShellMode() && app->m_settings.GetHoverMenuEnabled()) {
        std::u16string edge = static_cast<const WCHAR*>(app->m_settings.GetHoverMenuEdge());
        // The setting is searched for words, so separators and case do not matter: " Left,Top "
        // becomes "left,top" and turns on left and top, with right and bottom off. If "all" occurs
        // anywhere the four flags keep the values they had. Text with none of the words turns all
        // four off.
        CKSString trimmed(edge.c_str());
        trimmed.Trim();
        trimmed.MakeLower();
        edge = static_cast<const WCHAR*>(trimmed);
        if (edge.find(u"all") == std::u16string::npos) {
            m_bHoverLeft = edge.find(u"left") != std::u16string::npos;
            m_bHoverRight = edge.find(u"right") != std::u16string::npos;
            m_bHoverTop = edge.find(u"top") != std::u16string::npos;
            m_bHoverBottom = edge.find(u"bottom") != std::u16string::npos;
        }
        // The hook procedure is given no object pointer and finds the dialog through this static,
        // so it is set before the hook is installed.
        s_hoverDialog = this;
        // A low-level mouse hook is called on the thread that installed it, through that thread's
        // message loop. Long work on this thread therefore delays the mouse.
        m_hHoverHook = SetWindowsHookExW(WH_MOUSE_LL, HoverMouseProc, mfc::AfxGetInstanceHandle(), 0);
    }
    return mfc::CDialog::OnInitDialog();
}

// ---- Handlers.

LRESULT CKSKestrovaConnectDlg::OnDisplayMessage(WPARAM, LPARAM lParam) {
    // The handler takes ownership: the sender must pass a message made with new and must not touch
    // it afterwards. It is freed on return, even if there is no application object to show it.
    std::unique_ptr<CKSMessage> message(reinterpret_cast<CKSMessage*>(lParam));
    if (!message) return 0;
    if (CKSKestrovaConnect* app = App())
        app->DisplayMessage(this, *message, message->m_resizable, message->m_closeButton, nullptr,
                            message->m_placementName);
    return 1;
}

LRESULT CKSKestrovaConnectDlg::OnInvalidSession(WPARAM, LPARAM lParam) {
    // The message carries a counted reference to the context, given back at the end of this
    // handler.
    auto* context = reinterpret_cast<CKSUserContext*>(lParam);
    if (!context) {
        kes::Log::Err(u"Invalid session message generated, but not user context specified");
        return 0;
    }
    CKSString sessionId;
    {
        // The id is copied and emptied under the lock, and the box is shown after the lock is
        // released, so other threads are not held up while the user reads. With its id empty the
        // context no longer counts in LoggedInCount.
        CKSAutoLock hold(context->GetLock());
        sessionId = context->m_sessionId;
        context->m_sessionId.Empty();
    }
    CKSKestrovaConnect* app = App();
    const int answer = KSMessageBox(m_hWnd, LoadText(kSessionExpiredString).c_str(),
                                    app ? static_cast<const WCHAR*>(app->m_pszAppName) : u"", MB_ICONWARNING);
    // An answer of KSMSGBOX_CLOSED starts no new logon. Any other answer invalidates the session
    // by the saved id, since the context's own copy is already empty.
    if (answer != KSMSGBOX_CLOSED) {
        InvalidateSession(sessionId);
        PromptForLogon(nullptr);
    }
    context->Release();
    return 0;
}

LRESULT CKSKestrovaConnectDlg::OnLoginRequest(WPARAM, LPARAM lParam) {
    // Unlike OnInvalidSession, this handler does not release the context; the pointer is handed on
    // to Login.
    Login(reinterpret_cast<CKSUserContext*>(lParam));
    return 0;
}

LRESULT CKSKestrovaConnectDlg::OnShutdownMessage(WPARAM wParam, LPARAM lParam) {
    kes::TraceScope trace(u"OnShutdownMessage");
    // Both parameters must match as well as the message number, because any process can register
    // the name and send it. The true argument stops running resources instead of waiting for them.
    if (wParam == kSetupShutdownWParam && lParam == kSetupShutdownLParam) {
        kes::Log::Trc(u"Kestrova Connect Setup initiated shutdown");
        ExitApplication(true);
    }
    return 0;
}

void CKSKestrovaConnectDlg::OnSwitchUser() {
    kes::TraceScope trace(u"OnSwitchUser");
    // With one user, that user's context is used again. With none, a new one is filled from the
    // command line and settings. More than one is refused, as there would be no telling which user
    // to replace.
    const std::int32_t count = m_userContexts.GetCount();
    if (count > 1) {
        kes::Log::Wrn(u"Switch user menu item enabled, when there is more than 1 user session");
        return;
    }
    CKSUserContext* context = count == 1 ? m_userContexts.GetAt(0) : nullptr;
    if (!context) {
        context = new CKSUserContext();
        FillUserCredentials(context);
    }
    // Set before Login is called: 1 for a switch of user, 0 for the new login in OnNewLogin.
    m_loginMode = 1;
    Login(context);
}

void CKSKestrovaConnectDlg::OnNewLogin() {
    kes::TraceScope trace(u"OnNewLogin");
    auto* context = new CKSUserContext();
    CKSKestrovaConnect* app = App();
    // Sign-on credentials are tried just for the very first login: nobody logged in, no context
    // present and no m_pXyLocManager. If they cannot be had, Login still runs with the new context
    // as it stands.
    if (app && app->m_settings.GetSignOnEnabled() && LoggedInCount() == 0 && m_userContexts.GetCount() == 0 &&
        !m_pXyLocManager) {
        if (GetSignOnCredentials(context)) m_bSignOn = true;
    }
    m_loginMode = 0;
    Login(context);
}

void CKSKestrovaConnectDlg::OnOptions() {
    // The options sheet runs its own message loop, so the same command can arrive again while it
    // is open. The exchange tests and sets the flag in one step and drops the second call.
    if (m_bOptionsBusy.exchange(true)) return;
    CKSKestrovaConnect* app = App();
    const std::int32_t before = LoggedInCount();
    UINT savedItem = 0;
    BOOL savedByPosition = FALSE;
    m_trayIcon.GetMenuDefaultItem(savedItem, savedByPosition);
    m_trayIcon.SetMenuDefaultItem(kCommandOptions, FALSE);
    if (IKSClientDialogs* dialogs = KSGetClientDialogs(); dialogs && m_pBrokerAddresses) {
        if (std::unique_ptr<IKSOptionsDialog> sheet = dialogs->CreateOptionsDialog(*m_pBrokerAddresses, this)) {
            if (app) app->m_bOptionsOpen = true;
            sheet->DoModal();
            if (app) app->m_bOptionsOpen = false;
        }
    }
    // The idle monitor reads its time-out and actions again.
    WakeIdleTimeMonitor();
    // If the last user logged out while the sheet was open, for example 1 before and 0 after, the
    // saved default item may no longer fit, so it is worked out afresh. Otherwise the saved item
    // is put back.
    if (before > 0 && LoggedInCount() == 0)
        m_trayIcon.SetMenuDefaultItem(IsSwitchUserHidden() ? kCommandOptions : kCommandSwitchUser, FALSE);
    else
        m_trayIcon.SetMenuDefaultItem(savedItem, savedByPosition);
    m_bOptionsBusy = false;
}

void CKSKestrovaConnectDlg::OnConnect() {
    CKSKestrovaConnect* app = App();
    if (app && app->IsDialogOpen()) {
        KSBringOpenDialogForward();
        return;
    }
    // Refreshing and connecting can take long enough for a second connect command to arrive; it is
    // dropped until the first has finished.
    if (m_bConnectBusy.exchange(true)) return;
    UINT savedItem = 0;
    BOOL savedByPosition = FALSE;
    m_trayIcon.GetMenuDefaultItem(savedItem, savedByPosition);
    m_trayIcon.SetMenuDefaultItem(kCommandConnect, FALSE);

    const bool shell = IsShellMode();
    const bool autoRefresh = m_generalPolicy.IsSet(CKSGeneralPolicy::AUTO_REFRESH);
    if (shell || autoRefresh) {
        // The first call starts the clock, so the elapsed time is 0 and the interval test cannot
        // pass yet. Auto refresh does not depend on the interval.
        if (!m_bRefreshRecorded) {
            m_lastRefresh = GetTickCount64();
            m_bRefreshRecorded = true;
        }
        CKSResourceList all;
        m_userContexts.GetAllResources(all);
        const ULONGLONG interval = all.GetCount() > 0 ? kRefreshWithResources : kRefreshWithoutResources;
        // Example for a shell without auto refresh, last refreshed 240000 ms ago: with three
        // resources the interval is 300000 and the list is kept; with none it is 60000 and the
        // list is refreshed.
        if (autoRefresh || GetTickCount64() - m_lastRefresh >= interval) {
            IKSClientDialogs* dialogs = KSGetClientDialogs();
            std::unique_ptr<IKSStatusWindow> status = dialogs ? dialogs->CreateStatusWindow(2000, nullptr) : nullptr;
            if (status) {
                // The string's number is passed in place of a text pointer, in the way
                // MAKEINTRESOURCE does it.
                status->SetStatusText(reinterpret_cast<const WCHAR*>(static_cast<std::uintptr_t>(kUpdatingListString)));
                status->Show();
            }
            RefreshOfferList();
            if (status) status->Hide();
            // Taken after the refresh, so the time a slow broker needs is not counted against the
            // next interval.
            m_lastRefresh = GetTickCount64();
        }
    }

    std::int32_t resources = 0;
    std::int32_t notConnected = 0;
    std::int32_t active = 0;
    {
        // The counts are taken under the user list's lock and the decisions made after it is
        // released, so the lock is not held while connecting or prompting.
        CKSAutoLock hold(m_userContexts.GetLock());
        CKSResourceList all, idle;
        m_userContexts.GetAllResources(all);
        m_threadContexts.GetNotRunningResources(all, idle);
        resources = all.GetCount();
        notConnected = idle.GetCount();
        active = GetActiveConnectionCount(nullptr);
    }
    // A shell with nothing to start and nothing running would leave the user with an empty screen,
    // so it goes back to the logon. Outside shell mode the same state does nothing.
    if (shell && resources == 0 && active == 0) {
        kes::Log::Dig(u"No resources available, running as shell, display logon window");
        InvalidateAllSessions();
        PromptForLogon(nullptr);
    } else if (notConnected > 0) {
        // A failed connect leads back to the logon in shell mode alone; elsewhere the sessions
        // stay as they are.
        if (!ConnectResources(nullptr) && shell) {
            kes::Log::Dig(u"No running Resources, running as shell, display logon window");
            InvalidateAllSessions();
            PromptForLogon(nullptr);
        }
    }
    m_trayIcon.SetMenuDefaultItem(savedItem, savedByPosition);
    m_bConnectBusy = false;
}

void CKSKestrovaConnectDlg::OnRefreshList() { RefreshOfferList(); }

void CKSKestrovaConnectDlg::OnExit() {
    kes::TraceScope trace(u"OnExit");
    ExitApplication(false);
}

void CKSKestrovaConnectDlg::OnEndSession(BOOL ending) {
    // False means that the end of the session was called off, so the program stays.
    if (!ending) return;
    // The handler's argument lacks the reason bits, so they are read from the message being
    // handled. They serve the log and do not change the exit.
    const MSG* current = mfc::CWnd::GetCurrentMessage();
    const auto reason = static_cast<std::uint32_t>(current ? current->lParam : 0);
    kes::Log::Trc(u"Desktop session is being ended, reason {:#010x}", reason);
    OnExit();
}

void CKSKestrovaConnectDlg::OnResourceCommand(UINT id) {
    // The entry is looked up into a local, so the command works on values that do not depend on
    // the map while it runs.
    KSMENUCOMMAND entry;
    if (!m_menuCommands.Lookup(id, entry) || !entry.m_command) {
        kes::Log::Err(u"Resource id for start menu item({}) not found", id);
        return;
    }
    entry.m_command(*this, id, entry.m_sessionId, entry.m_resourceId);
}

void CKSKestrovaConnectDlg::OnMeasureItem(int controlId, mfc::LPMEASUREITEMSTRUCT item) {
    // Owner-drawn menu items are sized by the tray menu; other controls go to the base class.
    // OnDrawItem splits the work the same way.
    if (item && item->CtlType == ODT_MENU)
        m_trayIcon.GetMenu().MeasureItem(item);
    else
        mfc::CDialog::OnMeasureItem(controlId, item);
}

void CKSKestrovaConnectDlg::OnDrawItem(int controlId, mfc::LPDRAWITEMSTRUCT item) {
    if (item && item->CtlType == ODT_MENU)
        m_trayIcon.GetMenu().DrawItem(item);
    else
        mfc::CDialog::OnDrawItem(controlId, item);
}

// ---- The exit.

void CKSKestrovaConnectDlg::ExitApplication(bool stopAll) {
    // The waiting loop below dispatches messages, so another exit command can arrive in the middle
    // of this one and must return here. AbortExit clears the flag, which lets a later exit start
    // afresh.
    if (m_bExitInProgress.load()) {
        kes::Log::Dig(u"Already exiting");
        return;
    }
    kes::TraceScope trace(u"ExitApplication");
    m_bExitInProgress = true;
    m_bWaitForConnections = false;
    kes::Log::Trc(u"Starting exiting process");
    CloseOpenDialogs();
    CloseMessageBoxes();
    CKSStatusWatcher::StopAll();

    // This and xyLocWasMonitoring remember what was running, so that an aborted exit restarts just
    // that.
    const bool idleWasRunning = m_bIdleMonitorRunning.load();
    StopIdleTimeMonitor();
    bool xyLocWasMonitoring = false;
    if (m_pXyLocManager) {
        CKSAutoLock hold(m_pXyLocManager->GetLock());
        // The lock thread is asked to end, never killed; one that does not end in time is left.
        if (m_hXyLocLockThread) {
            if (m_hXyLocStopEvent) SetEvent(m_hXyLocStopEvent);
            // On a time-out the handle stays open and set, as the thread may still be running.
            if (WaitForSingleObject(m_hXyLocLockThread, kThreadStopWait) != WAIT_TIMEOUT) {
                CloseHandle(m_hXyLocLockThread);
                m_hXyLocLockThread = nullptr;
            }
        }
        if (m_pXyLocManager->IsMonitoring()) {
            m_pXyLocManager->StopMonitoring();
            xyLocWasMonitoring = true;
        }
    }

    // Users whose policy closes their resources at exit.
    for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i) {
        CKSUserContext* context = m_userContexts.GetAt(i);
        if (!context) continue;
        CKSString sessionId;
        bool closeAll = false;
        {
            // The policy and id are copied under the context's lock, so that the stopping below
            // runs without holding it.
            CKSAutoLock hold(context->GetLock());
            closeAll = context->m_userPolicy.IsSet(CKSUserPolicy::ON_EXIT_CLOSE_ALL);
            sessionId = context->m_sessionId;
        }
        context->Release();
        if (closeAll) StopAllRunningResources(sessionId);
    }

    if (stopAll) {
        // From here there are three ways on: stop everything at once, wait for active connections
        // to end, or go straight to the clean-up if there are none.
        StopAllRunningResources();
    } else if (HasActiveConnections(nullptr)) {
        kes::Log::Trc(u"Running resources found, waiting for resources to end");
        m_trayIcon.HideIcon();
        CKSKestrovaConnect* app = App();
        if (app && app->m_pStatusWindow) app->m_pStatusWindow->DisableUpdates();
        // Tells AbortExit that the exit is waiting and can be called back.
        m_bWaitForConnections = true;
        CutBrokerCalls();
        // An auto-reset event: the wait that sees the abort also clears it, so it can be used
        // again for a later exit. The destructor closes it.
        if (!m_hAbortExitEvent) m_hAbortExitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The abort event comes first because the wait reports the lowest signalled index, so an
        // abort wins if both are signalled together.
        const HANDLE handles[] = {m_hAbortExitEvent, m_hConnectionMonitor};
        const DWORD count = m_hConnectionMonitor ? 2 : 1;
        for (;;) {
            const DWORD waited = MsgWaitForMultipleObjects(count, handles, FALSE, INFINITE, QS_ALLINPUT);
            // AbortExit has already cleared both exit flags. This branch brings back the icon, the
            // status updates and the monitors, then returns before any session is invalidated.
            if (waited == WAIT_OBJECT_0) {
                kes::Log::Dig(u"Aborting exiting process");
                m_trayIcon.ShowIcon();
                if (app && app->m_pStatusWindow) app->m_pStatusWindow->EnableUpdates();
                if (idleWasRunning) StartIdleTimeMonitor();
                if (xyLocWasMonitoring && m_pXyLocManager) m_pXyLocManager->StartMonitoring(_OnXyLocEvent);
                CKSStatusWatcher::ClearClosing();
                kes::Log::Trc(u"Aborted exiting process");
                return;
            }
            if (count == 2 && waited == WAIT_OBJECT_0 + 1) {
                kes::Log::Dig(u"Connection monitor thread termination signaled");
                const ULONGLONG start = GetTickCount64();
                // The notification threads count themselves down in a member of this window, so
                // they are given up to 30 seconds to finish, checked every half second.
                while (m_notificationCount.load() > 0) {
                    if (GetTickCount64() - start > kNotificationWaitLimit) {
                        kes::Log::Wrn(u"Timeout wating for notification threads to end");
                        break;
                    }
                    Sleep(500);
                }
                break;
            }
            // The message result comes right after the handles: index 2 with a connection monitor,
            // index 1 without one.
            if (waited == WAIT_OBJECT_0 + count) {
                MSG message{};
                // The queue is emptied completely, because MsgWaitForMultipleObjects wakes for new
                // input and not for messages it has already reported.
                while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                    if (message.message == WM_QUIT) {
                        // Posted again with its exit code, so that the quit request is not
                        // swallowed here. The break leaves the inner loop only.
                        PostQuitMessage(static_cast<int>(message.wParam));
                        break;
                    }
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
                // The main loop does not run during this wait, so its idle work is done here until
                // OnIdle reports that nothing is left.
                if (mfc::CWinApp* winApp = mfc::AfxGetApp())
                    for (long idle = 0; winApp->OnIdle(idle); ++idle) {
                    }
            }
        }
    }

    {
        CKSAutoLock hold(m_threadContexts.GetLock());
        m_threadContexts.RemoveAll();
    }
    InvalidateAllSessions();
    const bool unregistered = UnregisterHotKeys();
    // Saved at once, since the calls that follow can overwrite the last error before it is logged.
    const DWORD unregisterError = GetLastError();

    if (m_hCommandMonitor) {
        CKSKestrovaConnect* app = App();
        // Wakes the command monitor from its wait, with m_bExitInProgress already set.
        if (app && app->m_commandBlock.GetEvent()) SetEvent(app->m_commandBlock.GetEvent());
        JoinThread(m_hCommandMonitor, kThreadStopWait, u"Terminated command param monitor");
    }
    if (m_hConnectionMonitor) {
        SetEvent(m_hConnectionEvent);
        // If the wait above ended because this thread ended, the join returns at once and closes
        // the handle.
        JoinThread(m_hConnectionMonitor, kThreadStopWait, u"Terminated connection monitor");
    }
    if (m_pUSBManager) m_pUSBManager->Uninitialize();
    if (CKSKestrovaConnect* app = App(); app && app->m_pSCReader) app->m_pSCReader->StopMonitor();
    // LogoffUser posts a further exit command; ExitApplication ignores it, because the exit flag
    // is still set.
    if (IsShellMode()) LogoffUser();
    if (!unregistered) kes::Log::Wrn(u"Unable to unregister hot keys, error {}", unregisterError);
    PostQuitMessage(0);
}

bool CKSKestrovaConnectDlg::AbortExit() {
    kes::TraceScope trace(u"AbortExit");
    CKSAutoLock hold(m_threadContexts.GetLock());
    // Returns true when the program is staying: either no exit was under way or a waiting one was
    // called back. An exit that is not waiting goes on, and the answer is false.
    if (m_bWaitForConnections.load()) {
        m_bExitInProgress = false;
        m_bWaitForConnections = false;
        if (m_hAbortExitEvent) {
            kes::Log::Dig(u"Aborting application exit");
            // Signalled after both flags are cleared, so the woken loop returns with the program
            // already marked as not exiting.
            SetEvent(m_hAbortExitEvent);
        } else {
            kes::Log::Err(u"Missing abort exit event");
        }
    } else if (m_bExitInProgress.load()) {
        kes::Log::Dig(u"Continue exiting application");
    }
    return !m_bExitInProgress.load();
}

// ---- Small operations.

std::int32_t CKSKestrovaConnectDlg::LoggedInCount() {
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < m_userContexts.GetCount(); ++i) {
        CKSUserContext* context = m_userContexts.GetAt(i);
        if (!context) continue;
        {
            CKSAutoLock hold(context->GetLock());
            // Both tests are needed: a finished login whose session has expired has its id emptied
            // by OnInvalidSession and must not count.
            if (context->GetLoginState() == CKSUserContext::LOGIN_DONE && !context->m_sessionId.IsEmpty()) ++count;
        }
        // GetAt hands out a counted reference, so each context fetched must be released.
        context->Release();
    }
    return count;
}

bool CKSKestrovaConnectDlg::HasActiveConnections(const WCHAR* sessionId) {
    // A null or empty id asks about the connections of all users.
    const bool any = !sessionId || !*sessionId;
    CKSAutoLock hold(m_threadContexts.GetLock());
    for (POSITION p = m_threadContexts.GetHeadPosition(); p;) {
        const std::shared_ptr<CKSThreadContext>& connection = m_threadContexts.GetNext(p);
        if (connection && connection->IsActive() && (any || connection->m_sessionId == sessionId)) return true;
    }
    return false;
}

bool CKSKestrovaConnectDlg::IsSwitchUserHidden() {
    const std::int32_t count = LoggedInCount();
    if (count > 1) return true;
    // With nobody logged in the item is shown. With exactly one user it is hidden only if the
    // policy allows user id login and the card reader is running; with two or more it is always
    // hidden.
    if (count != 1 || !m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_USERID_LOGIN)) return false;
    CKSKestrovaConnect* app = App();
    return app && app->m_pRFIdeas && app->m_pRFIdeas->IsRunning();
}

void CKSKestrovaConnectDlg::CloseOpenDialogs() {
    for (HWND window : KSOpenDialogWindows()) {
        // The list may name windows that have since been destroyed or hidden.
        if (!::win::IsWindow(window) || !::win::IsWindowVisible(window)) continue;
        // Posted rather than sent, so the exit does not wait for the dialog to close; hiding it
        // removes it from view at once.
        PostMessageW(window, WM_CLOSE, 0, 0);
        ::win::ShowWindow(window, SW_HIDE);
    }
}

void CKSKestrovaConnectDlg::CloseMessageBoxes() { KSCloseOpenMessageBoxes(); }

void CKSKestrovaConnectDlg::FillUserCredentials(CKSUserContext* context) {
    if (!context) return;
    CKSKestrovaConnect* app = App();
    if (!app) return;
    KSCOMMANDPARAMS& params = app->m_commandLine.m_params;
    // The name comes from the command line, then the user's settings, then the Windows account
    // unless the settings say to ignore it.
    CKSString user = params.m_userName[0] ? CKSString(params.m_userName) : app->m_settings.m_userConfig.GetUsername();
    if (user.IsEmpty() && !app->m_settings.GetIgnoreCurrentUser()) user = app->m_communicator.GetAccountName();
    // Tested after the account fallback. Done earlier, the emptied name would be filled with the
    // account name again.
    if (_wcsicmp(user, u"{blank}") == 0) user.Empty();
    CKSAutoLock hold(context->GetLock());
    context->m_userName = user;
    if (params.m_password[0]) {
        context->SetPassword(params.m_password);
        // The whole array is overwritten once the context has the password. Writing through
        // volatile keeps the compiler from dropping the stores. A later call finds the field empty
        // and leaves that context's password alone.
        volatile WCHAR* password = params.m_password;
        for (std::size_t i = 0; i < sizeof params.m_password / sizeof params.m_password[0]; ++i) password[i] = 0;
    }
    context->m_domain = params.m_domain[0] ? CKSString(params.m_domain) : app->m_settings.m_userConfig.GetDomain();
}

bool CKSKestrovaConnectDlg::LogoffUser() {
    if (!ExitWindowsEx(EWX_LOGOFF, 0)) {
        kes::Log::Wrn(u"Unable to log user out, error {}", GetLastError());
        return false;
    }
    kes::Log::Trc(u"Logout user");
    // ExitWindowsEx returns once the logoff has been started, not finished, so the program asks
    // itself to exit meanwhile.
    PostMessageW(m_hWnd, WM_COMMAND, kCommandExit, 0);
    return true;
}

BOOL CKSKestrovaConnectDlg::ActivateProcessWindow(HWND window, LPARAM processId) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Written as a window enumeration callback: TRUE goes on to the next window, FALSE stops at
    // the first one owned by the process.
    if (owner != static_cast<DWORD>(processId)) return TRUE;
    ::win::SetForegroundWindow(window);
    return FALSE;
}

bool CKSKestrovaConnectDlg::KSCanResolveHostW(const WCHAR* host) {
    if (!host) return false;
    const std::string narrow = Utf16ToUtf8(host);
    return KSCanResolveHost(narrow.c_str());
}

void CKSKestrovaConnectDlg::ShowPolicyMessage(IKSStatusCallback* status) {
    // The exchange lets just one caller through, even if several threads arrive together.
    if (m_bPolicyMessageShown.exchange(true)) return;
    const CKSMessage& policyMessage = m_generalPolicy.m_message;
    if (policyMessage.m_kind == CKSMessage::KIND_NONE || policyMessage.m_text.IsEmpty()) return;
    if (status) status->Hide();
    // A heap copy, because OnDisplayMessage takes ownership and deletes it.
    auto* message = new CKSMessage(policyMessage);
    message->m_placementName = u"DisplayMsgWP";
    message->m_resizable = true;
    message->m_closeButton = true;
    // Sent, not posted, so the box runs on the window's own thread and the caller goes on only
    // after the handler has returned.
    SendMessageW(m_hWnd, WM_KS_DISPLAY_MESSAGE, 0, reinterpret_cast<LPARAM>(message));
}

void CKSKestrovaConnectDlg::RefreshViewerList() {
    CKSKestrovaConnect* app = App();
    if (!app) return;
    CKSList<KSVIEWERINFO> viewers;
    // The new list is gathered in a local and replaces the communicator's list in one assignment
    // once it is complete.
    KSFindViewers(viewers);
    KSLogViewers(viewers);
    app->m_communicator.GetViewers() = viewers;
}

// ---- Interface slots.

void CKSKestrovaConnectDlg::OnAddressChanged(const WCHAR*, USHORT) {
    // Users and policy belong to the broker they came from, so a new address drops both.
    m_userContexts.RemoveAll();
    m_generalPolicy = CKSGeneralPolicy();
}

bool CKSKestrovaConnectDlg::OnCardInserted() { return false; }

// The broker's removal policy runs on the task queue, away from the card monitor's thread.
void CKSKestrovaConnectDlg::OnCardRemoved() {
    CKSKestrovaConnect* app = App();
    // The lambda captures nothing and gets the dialog as its argument, so the dialog must still
    // exist when the job runs. A result other than 0 means the job was not queued.
    if (app && app->m_taskQueue.QueueJob([](void* dialog) -> DWORD { return _SmartCardRemoved(dialog); }, this) != 0)
        kes::Log::Err(u"Unable to handle smart card removal");
}

void CKSKestrovaConnectDlg::OnCardDetected() { OnRFIdeasCard(); }
