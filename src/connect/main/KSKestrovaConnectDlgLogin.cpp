// The login flow: a login request becomes a job of the application's task queue that makes
// sure of the broker and its policy, runs the logon dialog of the policy's login type and
// stores the session; and the operations that end or check sessions.
#include "connect/main/KSKestrovaConnectDlgLogin.h"

#include "connect/app/KSThreadParam.h"
#include "connect/app/KSUserContext.h"
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/dialogs/login/IKSXyLocManager.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/KSClientDialogs.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/com/Com.h"
#include "platform/mfc/app/WaitCursor.h"
#include "platform/rt/WinError.h"
#include "platform/service/Service.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerEvent.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/devices/KSFirewall.h"
#include "shared/devices/KSSCReader.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <memory>

using namespace win;

namespace {

// Carries a login from request to stored session and takes sessions down again. Login() queues
// _LoginInternal, which runs LoginInternal: that obtains the general policy, lets RunLogonDialog
// pick and show a logon, then loads the user's policy and offers and may connect. PromptForLogon
// starts the next round by posting to the window instead of calling back in. User contexts are
// reference counted and pass from hand to hand with their reference, while their fields are read
// and written under their own lock. m_loginMode, m_silentReloginMode and the application's
// m_bLoginOpen tie the steps together.
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";
constexpr const WCHAR* kFirewallService = u"MpsSvc";
constexpr UINT kCommandOffers = CKSKestrovaConnectDlg::kCommandConnect;  // 6127
constexpr UINT kUsbPortMessage = CKSKestrovaConnectDlg::kUSBEvent;

// Tells the log whether a password was given, and nothing else about it.
const WCHAR* PasswordMark(bool set) { return set ? u"***" : u"<none>"; }

// User names and domains go through this before they are logged; new log lines in this code should
// do the same.
std::u16string Masked(const CKSString& text) { return kes::Log::Obfuscate(static_cast<const WCHAR*>(text)); }

void ShowStatus(IKSStatusWindow* status, UINT textId) {
    // Callers pass the application's status window unchecked, so null is accepted here and in
    // HideStatus.
    if (!status) return;
    status->Show();
    status->SetStatusText(MAKEINTRESOURCEW(textId));
}
void HideStatus(IKSStatusCallback* status) {
    if (status) status->Hide();
}

// The smart-card lock as a scope.
class SmartCardLock {
public:
    // Critical sections can be entered again by the thread that owns them. _SmartCardInserted
    // depends on it: it holds this lock while LoginInternal leads to RunLogonDialog, which takes
    // it a second time.
    explicit SmartCardLock(CRITICAL_SECTION* lock) : m_lock(lock) { EnterCriticalSection(m_lock); }
    ~SmartCardLock() { LeaveCriticalSection(m_lock); }
    SmartCardLock(const SmartCardLock&) = delete;
    SmartCardLock& operator=(const SmartCardLock&) = delete;

private:
    CRITICAL_SECTION* m_lock;
};

}  // namespace

// ---- Service checks and the firewall exception.

bool IsService(const WCHAR* serviceName) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        kes::Log::Dig(u"IsService: Unable get SCM handle, error {}", GetLastError());
        return false;
    }
    // Asks for the least access that proves the service is there. Whatever makes the open fail
    // counts as absent, so a false result is good enough for choosing a log text but does not say
    // why.
    SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_CONFIG);
    const bool exists = service != nullptr;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return exists;
}

// Compares with exactly one state, so a service that is still starting does not match
// SERVICE_RUNNING. A service manager or service that cannot be opened also gives false.
bool CheckService(const WCHAR* serviceName, DWORD state) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        kes::Log::Dig(u"CheckService: Unable get SCM handle, error {}", GetLastError());
        return false;
    }
    bool matches = false;
    if (SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        matches = QueryServiceStatus(service, &status) && status.dwCurrentState == state;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return matches;
}

// Adds or removes the exception for one port, and changes nothing unless the firewall can be
// reached and is enabled. Failures are only logged, so callers carry on without the exception.
void KSUpdateFirewallPort(std::uint16_t port, const WCHAR* label, bool add) {
    CKSFirewall firewall;
    const HRESULT initialized = firewall.Initialize(COINIT_MULTITHREADED);
    if (SUCCEEDED(initialized)) {
        bool enabled = false;
        const HRESULT asked = firewall.IsEnabled(enabled);
        if (FAILED(asked)) {
            kes::Log::Wrn(u"Unable to determine if windows firewall is enabled, error {:#010x}",
                          static_cast<std::uint32_t>(asked));
            return;
        }
        // Logged for additions only, so a change of port, which removes one and adds another,
        // reports the firewall's state once.
        if (add) kes::Log::Inf(u"The Windows Firewall is {}", enabled ? u"enabled" : u"disabled");
        if (enabled) firewall.SetPortException(port, add, label);
        return;
    }
    // Past this point the firewall could not be initialised. A removal ends silently; an addition
    // goes on to find out whether the service is missing, stopped, or running and still failing,
    // and only the last is a warning.
    if (!add) return;
    if (!IsService(kFirewallService))
        kes::Log::Inf(u"Windows firewall service not found");
    else if (CheckService(kFirewallService, SERVICE_RUNNING))
        kes::Log::Wrn(u"Unable to initialize windows firewall manager, error {:#010x}",
                      static_cast<std::uint32_t>(initialized));
    else
        kes::Log::Inf(u"Windows firewall service not running");
}

// ---- The login request and its job.

void CKSKestrovaConnectDlg::Login(CKSUserContext* context) {
    // Takes over the caller's reference to the context. It either travels on in the job's record
    // or is given back here, so the caller must not release it after the call.
    if (!context) {
        kes::Log::Err(u"Failed to login, null user context");
        return;
    }
    {
        // Test and change of the state share one hold of the lock, so two requests for the same
        // context cannot both find it idle and queue two logins.
        CKSAutoLock hold(context->GetLock());
        if (context->GetLoginState() == CKSUserContext::LOGIN_IN_PROGRESS) {
            const CKSString user = context->m_userName;
            context->Release();
            kes::Log::Wrn(u"Attempt to login user({}), while login in progress", Masked(user));
            return;
        }
        context->SetLoginState(CKSUserContext::LOGIN_IN_PROGRESS);
    }
    auto* param = new KSTHREADPARAM;
    param->m_dialog = this;
    param->m_userContext = context;  // the handed-over reference
    CKSKestrovaConnect* app = App();
    int id = 0;
    // Taken before the job is queued. The job may start at once, but in _LoginInternal it waits on
    // this lock until its entry has been added. Without that it could look for its entry too
    // early, and the late entry would keep pointing at a freed record.
    std::lock_guard<std::mutex> pending(m_pendingLoginLock);
    // A missing application is treated like a queue that refuses the job, so both end in the same
    // clean-up.
    const int queued = app ? app->m_taskQueue.QueueJob(_LoginInternal, param, nullptr, &id) : CKSThreadPool::kRefusing;
    if (queued != 0) {
        kes::Log::Err(u"Failed to start login thread, error {}", queued);
        // Back to done, or the context would stay marked as in progress and turn down each later
        // login.
        context->SetLoginState(CKSUserContext::LOGIN_DONE);
        delete param;  // gives the reference back
        return;
    }
    m_pendingLogins.emplace_back(id, param);
}

// Drops logins that have not started. RemoveJob returning 0 means that the job was still queued
// and will not run, so its record is freed here; otherwise the job owns the record and deletes it
// itself. Freeing in both cases would be a double delete.
void CKSKestrovaConnectDlg::ForgetQueuedLogins() {
    CKSKestrovaConnect* app = App();
    std::lock_guard<std::mutex> pending(m_pendingLoginLock);
    for (const auto& [id, param] : m_pendingLogins) {
        // A job that already left the queue frees its own record.
        if (app && app->m_taskQueue.RemoveJob(id) == 0) {
            auto* record = static_cast<KSTHREADPARAM*>(param);
            if (record->m_userContext) record->m_userContext->SetLoginState(CKSUserContext::LOGIN_DONE);
            delete record;
        }
    }
    m_pendingLogins.clear();
}

DWORD CKSKestrovaConnectDlg::_LoginInternal(void* argument) {
    // Owns the record from the first line, so the early return, an exception and the normal end
    // all free it and give back the context's reference.
    std::unique_ptr<KSTHREADPARAM> param(static_cast<KSTHREADPARAM*>(argument));
    if (!param || !param->m_dialog || !param->m_userContext) return 1;
    {
        CKSKestrovaConnectDlg* dialog = param->m_dialog;
        std::lock_guard<std::mutex> pending(dialog->m_pendingLoginLock);
        auto& list = dialog->m_pendingLogins;
        // The job does not know its queue number, so it finds its entry by the address of its
        // record. It must be gone before the login runs, since the record dies with this function.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::pair<int, void*>& entry) { return entry.second == argument; }),
                   list.end());
    }
    // Catches everything, so that the line which sets the state to done is reached even after an
    // exception.
    try {
        param->m_dialog->LoginInternal(param->m_userContext);
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::LoginInternal exited abnormally!");
    }
    param->m_userContext->SetLoginState(CKSUserContext::LOGIN_DONE);
    return 1;  // the record and its reference go with `param`
}

// Works through the numbered steps on the calling thread and blocks while dialogs are open.
// _LoginInternal calls it from the queue, _SmartCardInserted directly. True means a login stands
// at the end, or that an open logon was left as it is.
bool CKSKestrovaConnectDlg::LoginInternal(CKSUserContext* context) {
    kes::TraceScope trace(u"LoginInternal");
    CKSKestrovaConnect* app = App();
    if (!app || !context) return false;
    CKSBrokerCommunicator& communicator = app->m_communicator;
    IKSStatusWindow* status = app->m_pStatusWindow.get();

    // 1. A logon already shown.
    if (app->m_bLoginOpen.load()) {
        bool noSession;
        {
            CKSAutoLock hold(context->GetLock());
            noSession = context->m_sessionId.IsEmpty();
        }
        // An open logon is replaced in two situations: a sign-on is pending, or the session has
        // ended while the dialog is in unlock mode, where an unlock prompt is of no more use. In
        // all others the open one stays and this request ends.
        if (noSession && m_loginMode.load() == 3) {
            kes::Log::Trc(u"Broker session ended, while user is in UNLOCK mode");
        } else if (!m_bSignOn.load()) {
            kes::Log::Dig(u"Already displaying logon, skipping");
            return true;
        } else if (m_loginMode.load() == 3) {
            kes::Log::Trc(u"Broker session ended, while user is in UNLOCK mode");
        } else {
            kes::Log::Dig(u"Already displaying logon, closing");
        }
        // With the mode back at 0, RunLogonDialog builds its dialog as a new login and not as an
        // unlock or a switch of user.
        CloseOpenDialogs();
        m_loginMode = 0;
    }
    // 2.
    app->m_bLoginOpen = true;

    // 3.
    if (communicator.GetAddress().IsEmpty()) {
        kes::Log::Trc(u"Unable to login user, address not specified");
        // Text 52 or 54 depends on whether this user can write the machine key.
        KSAppMessageBox(MAKEINTRESOURCEW(CKSRegistry::IsKeyWritable(HKEY_LOCAL_MACHINE, kClientKey) ? 52 : 54),
                        MB_ICONINFORMATION);
        app->m_bLoginOpen = false;
        return false;
    }
    // 4. Undoes a redirect of an earlier login.
    communicator.RestoreConfiguredAddress();

    // 5. The broker and its policy; as the shell this retries until it has them.
    while (!m_generalPolicy.m_valid && !IsExiting()) {
        ShowStatus(status, 322);
        CKSString errorText;
        const bool shell = app->m_settings.GetRunAsShell();
        // The message box sits between two attempts, so in shell mode a retry waits for the user
        // to dismiss it. Outside shell mode the first failure ends the login and clears
        // m_bLoginOpen, without which later requests would think a logon is showing.
        if (!CheckBrokerConnection(errorText)) {
            HideStatus(status);
            KSAppMessageBox(errorText, MB_ICONWARNING);
            if (!shell) {
                app->m_bLoginOpen = false;
                return false;
            }
            continue;
        }
        // In shell mode a failed policy request does not leave the function; m_valid is tested
        // again at the top of the loop.
        if (!GetPolicy(status) && !shell) {
            HideStatus(status);
            app->m_bLoginOpen = false;
            return false;
        }
        HideStatus(status);
    }

    // 6.
    kes::Log::Trc(u"Login user...");
    // The flag takes the result of StartMonitor, so a failed start is tried again at the next
    // login and a running monitor is not started twice.
    if ((m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_SC_LOGIN) ||
         m_generalPolicy.IsSet(CKSGeneralPolicy::REQUIRE_SC_LOGIN)) &&
        app->m_pSCReader && !m_bSCMonitorStarted.load())
        m_bSCMonitorStarted = app->m_pSCReader->StartMonitor();

    // 7-8.
    CKSString previousSession;
    {
        // Copied before the logon, since RunLogonDialog overwrites the id in the context. The old
        // one is needed below to stop the previous user's connections and to tell whether the
        // offers must be fetched.
        CKSAutoLock hold(context->GetLock());
        previousSession = context->m_sessionId;
    }
    int result = RunLogonDialog(context);
    // The silent mode is good for one logon. Left set, a later prompt could sign in with known
    // credentials without asking.
    m_silentReloginMode = 0;
    app->m_bLoginOpen = false;

    // 9. The connection-file request stays for the next login.
    if (result == kNotLoggedIn) return false;

    // 10.
    for (POSITION p = m_hiddenWindows.GetHeadPosition(); p;) ::win::ShowWindow(m_hiddenWindows.GetNext(p), SW_SHOW);
    m_hiddenWindows.RemoveAll();
    // Undoes the shell-mode lock, which hid the windows and installed the hook. A refused or
    // cancelled logon has returned above, so until someone gets in the windows stay hidden and the
    // keys blocked.
    if (m_hKeyboardHook) {
        UnhookWindowsHookEx(m_hKeyboardHook);
        m_hKeyboardHook = nullptr;
    }

    // 11.
    CKSString session;
    {
        CKSAutoLock hold(context->GetLock());
        session = context->m_sessionId;
    }
    if (!session.IsEmpty())
        m_trayIcon.SetMenuDefaultItem(kCommandOffers, FALSE);
    else
        SetTrayDefaultAfterLogout();

    // 12.
    if (result == kSwitchedUser) {
        kes::Log::Dig(u"Stop all running resources, on switched user");
        // Passes null in place of an id when the context had no session before this logon.
        StopAllRunningResources(previousSession.IsEmpty() ? nullptr : static_cast<const WCHAR*>(previousSession), true);
        // Not forced: RunLogonDialog has taken over the policy of the login reply with its m_valid
        // flag, so the broker is asked only if the reply brought none.
        GetUserPolicy(context, false);
    } else if (result == kLoggedIn || result == kNewSession) {
        GetUserPolicy(context, false);
    }

    // 13.
    if (app->m_commandLine.m_params.m_usbAddress[0]) {
        RunUSBTest();
        return false;
    }
    // 14.
    StartIdleTimeMonitor();

    // 15.
    const bool shell = app->IsShellMode();
    bool connect = true;
    // Offers belong to a session, so they are fetched when the session is new. A plain unlock with
    // session S1 before and after skips this and leaves connect true.
    if (result == kSwitchedUser || result == kNewSession || previousSession.IsEmpty()) {
        if (!UpdateOfferList(session, status, nullptr, false)) {
            connect = false;
            if (shell) {
                kes::Log::Dig(u"Unable to retrieve resource list, running as shell, display logon window");
                // As the shell there is nothing else to fall back to, so the useless session is
                // dropped and a logon asked for again. The prompt is posted, which lets this call
                // return first instead of nesting a second login in it. Outside shell mode only
                // the connecting is skipped.
                InvalidateSession(session);
                PromptForLogon(nullptr);
                result = kNotLoggedIn;
            }
        }
    }
    // 16.
    const bool loginConnect = app->m_settings.m_userConfig.GetLoginConnect(app->m_settings.GetLoginConnectDefault());
    // An unlock returns to what was already running, so it does not connect anything. Other logins
    // do if the user's setting, shell mode or a connection file asks for it.
    if (connect && result != kUnlocked && (loginConnect || shell || m_bStartedWithKscFile.load())) {
        // Affects the log text only; the order shows which reason is named when several apply,
        // with the connection file first.
        if (m_bStartedWithKscFile.load())
            kes::Log::Trc(u"Connect after login from ksc file({}), resource_id({})",
                          app->m_commandLine.m_params.m_connectionFile, m_resourceToPick);
        else if (!m_resourceToPick.IsEmpty())
            kes::Log::Trc(u"Connect after login, resource_id({})", m_resourceToPick);
        else if (!m_machineToPick.IsEmpty())
            kes::Log::Trc(u"Connect after login, resource({})", m_machineToPick);
        else if (loginConnect)
            kes::Log::Trc(u"Connect after login");
        else
            kes::Log::Trc(u"Running as shell, connect after login");
        // Same way back to the logon as for a missing offer list, and again only in shell mode;
        // elsewhere the user stays logged in without a connection.
        if (!ConnectResources(context) && shell) {
            kes::Log::Dig(u"No connections made, running as shell, display logon window");
            InvalidateSession(session);
            PromptForLogon(nullptr);
            result = kNotLoggedIn;
        }
    }
    // 17.
    m_bStartedWithKscFile = false;
    return result != kNotLoggedIn;
}

// ---- The logon dialog.

int CKSKestrovaConnectDlg::GetLoginType() {
    // Turns the policy's flags and the hardware present into a dialog type from 0 to 5. The tests
    // go from specific to general and the first match wins, so their order is part of the rule.
    kes::TraceScope trace(u"KestrovaConnectDlg::GetLoginType");
    CKSKestrovaConnect* app = App();
    const CKSGeneralPolicy& policy = m_generalPolicy;
    // Needs both a loaded module and a reader. A list of modules alone would offer a card logon
    // that nobody could use.
    auto cardsKnown = [app] {
        return app && app->m_pSCReader && !app->m_pSCReader->Modules().empty() && app->m_pSCReader->HasReaders();
    };
    const bool proximity = app && app->m_pRFIdeas && app->m_pRFIdeas->IsRunning();
    // Tested first, so a running proximity reader wins even over a required smart card.
    if (policy.IsSet(CKSGeneralPolicy::ALLOW_USERID_LOGIN) && proximity) return 2;
    if (policy.IsSet(CKSGeneralPolicy::REQUIRE_SC_LOGIN) && policy.IsSet(CKSGeneralPolicy::REQUIRE_PROMPT_LOGIN))
        return 0;
    if (policy.IsSet(CKSGeneralPolicy::ALLOW_TOKEN_LOGIN) && policy.IsSet(CKSGeneralPolicy::REQUIRE_PROMPT_LOGIN))
        return 5;
    // With both ways allowed and nothing stricter above, a machine with a usable reader gets type
    // 1 and one without gets type 5.
    if (policy.IsSet(CKSGeneralPolicy::ALLOW_SC_LOGIN) && policy.IsSet(CKSGeneralPolicy::ALLOW_PROMPT_LOGIN))
        return cardsKnown() ? 1 : 5;
    if (policy.IsSet(CKSGeneralPolicy::REQUIRE_SC_LOGIN)) return 3;
    if (policy.IsSet(CKSGeneralPolicy::ALLOW_TOKEN_LOGIN) || !policy.IsSet(CKSGeneralPolicy::ALLOW_SC_LOGIN)) return 5;
    // Reached only if smart cards are allowed, while prompt, token and a required card are all
    // unset. Even then a machine without a reader falls back to the password prompt, as it would
    // otherwise have no way in.
    return cardsKnown() ? 4 : 5;
}

// Returns null when there is no provider of dialogs, which the caller treats as not logged in.
std::unique_ptr<IKSLogonDialog> CKSKestrovaConnectDlg::CreateLogonDialog(std::int32_t loginType, std::int32_t mode) {
    IKSClientDialogs* dialogs = KSGetClientDialogs();
    if (!dialogs) return nullptr;
    CKSKestrovaConnect* app = App();
    HANDLE cardEvent = nullptr;
    // Chooses the log text only; the type goes to the provider unchanged.
    switch (loginType) {
    case 0:
    case 1:
    case 4:
        kes::Log::Dig(u"Combined login");
        break;
    case 2:
        kes::Log::Dig(u"Combined login sc and pwd only");
        break;
    case 3:
        kes::Log::Dig(u"Login dialog");
        break;
    default:
        kes::Log::Dig(u"Prompt login");
        break;
    }
    // Type 2 listens for the proximity reader's card, the other types for an inserted smart card.
    // The event is null when the device's manager is missing.
    if (loginType == 2)
        cardEvent = app && app->m_pRFIdeas ? app->m_pRFIdeas->GetCardEvent() : nullptr;
    else
        cardEvent = app && app->m_pSCReader ? app->m_pSCReader->GetCardInsertedEvent() : nullptr;
    return dialogs->CreateLogonDialog(loginType, mode, &m_generalPolicy, cardEvent, this);
}

// Shows the logon, lets the two card and password variants take turns, and then compares the
// result with what the context held before. The returned value tells LoginInternal how much has to
// be stopped or fetched; on kNotLoggedIn the session in the context is untouched.
int CKSKestrovaConnectDlg::RunLogonDialog(CKSUserContext* context) {
    // Held until the user is done with the dialog. The handlers for inserted and removed cards
    // take the same lock, so they wait and do not change sessions underneath an open logon.
    SmartCardLock hold(&m_smartCardLock);
    CKSKestrovaConnect* app = App();
    if (!app || !context) return kNotLoggedIn;
    int type = GetLoginType();

    // 2. The dialog mode.
    std::int32_t mode = IKSLogonDialog::MODE_SWITCH_USER;
    // Mode 0 asks for a new login even when others are logged in, which is how a second user can
    // join. Unlock needs all three: somebody logged in, shell mode and m_loginMode 3. Mode 3
    // outside the shell is therefore shown as a switch of user.
    if (LoggedInCount() == 0 || m_loginMode.load() == 0)
        mode = IKSLogonDialog::MODE_NEW_LOGIN;
    else if (app->IsShellMode() && m_loginMode.load() == 3)
        mode = IKSLogonDialog::MODE_UNLOCK;

    // 3.
    std::unique_ptr<IKSLogonDialog> dialog;
    bool cameFromCard = false;
    bool loggedIn = false;
    // A second pass happens only when the user moves between proximity card and password. Each
    // pass builds a new dialog, because the type is fixed at creation.
    for (;;) {
        dialog = CreateLogonDialog(type, mode);
        if (!dialog) break;
        dialog->SetCameFromCard(cameFromCard);
        {
            CKSString user;
            {
                CKSAutoLock lock(context->GetLock());
                user = context->m_userName;
            }
            if (!app->m_commandLine.m_clearUser) dialog->SetUserName(user);
        }
        // In unlock mode the known password is not filled in, so that the person at the screen has
        // to supply it.
        if (m_loginMode.load() != 3) {
            CKSString password;
            context->GetPassword(password);
            dialog->SetPassword(password);
            // Wipes the local copy once the dialog has been given the password; an ordinary
            // destructor need not clear the memory.
            password.SecureEmpty();
        }
        {
            CKSString domain;
            {
                CKSAutoLock lock(context->GetLock());
                domain = context->m_domain;
            }
            // The policy's domain only fills a gap; one already stored in the context wins.
            if (domain.IsEmpty()) domain = m_generalPolicy.m_defaultDomain;
            dialog->SetDomain(domain);
        }
        CloseOpenDialogs();

        // 5. A silent login with what is known already.
        const std::int32_t silent = m_silentReloginMode.load();
        // Types 0 and 5 try the known password in silent modes 1 and 2, or in mode 0 when a
        // sign-on is pending. Types 1 and 4 try the card first and use the password only in mode
        // 2, while type 3 accepts the card alone. Type 2 has no silent way and goes straight to
        // the dialog.
        switch (type) {
        case 0:
        case 5:
            if (silent == 1 || silent == 2 || (silent == 0 && m_bSignOn.load())) loggedIn = dialog->Login(nullptr, true);
            break;
        case 1:
        case 4:
            loggedIn = dialog->SmartCardLogin();
            if (!loggedIn && silent == 2) loggedIn = dialog->Login(nullptr, true);
            break;
        case 3:
            loggedIn = dialog->SmartCardLogin();
            break;
        default:
            break;
        }
        // Used up by the first attempt, so a failed sign-on is not repeated on the next pass or at
        // the next login.
        m_bSignOn = false;
        // The dialog appears only if the silent attempt did not succeed.
        if (!loggedIn) loggedIn = dialog->DoModal() == IDOK;
        if (loggedIn || !m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_USERID_OVERRIDE)) break;
        // 8. The proximity card and the password logon stand in for each other.
        if (type == 2 && dialog->GetResult().m_switchToPassword) {
            // Example: type 2 with a request for the password becomes type 5 with cameFromCard
            // set. Cancelling that returns to type 2 and clears the flag, and cancelling the card
            // dialog then ends the loop. A logon that began as type 5 ends with its first cancel,
            // because the flag was never set.
            type = 5;
            cameFromCard = true;
        } else if (type == 5 && cameFromCard) {
            type = 2;
            cameFromCard = false;
        } else {
            break;
        }
        // The next dialog takes its user name from the context, so the name is cleared to keep the
        // previous one from being offered there.
        CKSAutoLock lock(context->GetLock());
        context->m_userName.Empty();
    }
    if (!dialog) return kNotLoggedIn;
    if (!loggedIn) return kNotLoggedIn;

    // 5. Which kind of login it was.
    const KSLOGONRESULT& got = dialog->GetResult();
    // The result is a reference into the dialog, which is why the dialog is declared outside the
    // loop and lives to the end of the function.
    int result = kLoggedIn;
    {
        CKSAutoLock lock(context->GetLock());
        context->m_usedSmartCard = got.m_certificateLogin;
        context->m_invitationCount = got.m_invitationCount;
        if (got.m_certificateLogin) {
            // A certificate login is judged by the certificate: another id means another user,
            // whatever the session says.
            result = got.m_certificateId != context->m_certificateId ? kSwitchedUser : kLoggedIn;
        } else {
            // Where several users may be logged in at once, a new login in mode 0 adds one, so a
            // different session must not be taken for a switch and stop the others.
            const bool multiUser =
                m_loginMode.load() == 0 && m_generalPolicy.IsSet(CKSGeneralPolicy::MULTI_USER_ENABLED);
            result = !got.m_sessionId.IsEmpty() && got.m_sessionId != context->m_sessionId && !multiUser
                         ? kSwitchedUser
                         : kLoggedIn;
        }
        // Only an unlock that gave no sign of another user becomes kUnlocked; a switch found in
        // unlock mode stays a switch.
        if (m_loginMode.load() == 3 && result == kLoggedIn) result = kUnlocked;
        // Has to run before the names are overwritten below. Example: the context holds S1 of
        // alice and the reply brings S2. For bob it stays kSwitchedUser, for alice in the same
        // domain it becomes kNewSession, which spares her running connections.
        if (result == kSwitchedUser && got.m_userName == context->m_userName && got.m_domain == context->m_domain)
            result = kNewSession;
        // In unlock mode the context keeps the session it had.
        if (m_loginMode.load() != 3) context->m_sessionId = got.m_sessionId;
    }

    // 6. The session and what the login reply said of the user.
    bool stored = false;
    {
        CKSAutoLock lock(context->GetLock());
        // Without a session nothing of the reply is stored and the context does not enter the list
        // of users.
        if (!context->m_sessionId.IsEmpty()) {
            context->m_userPolicy.m_valid = got.m_userPolicy.m_valid;
            context->m_userPolicy.m_flags = got.m_userPolicy.m_flags;
            context->m_certificateId = got.m_certificateId;
            context->m_userName = got.m_userName;
            context->m_userId = got.m_userId;
            // Kept as the card's owner as well, so that a card presented later can be matched with
            // the user who logged in.
            context->m_cardUserId = got.m_userId;
            context->m_domain = got.m_domain;
            context->SetPassword(got.m_password);
            kes::Log::Trc(u"Login user({}): pwd({}), domain({}), session({})", Masked(context->m_userName),
                          PasswordMark(!got.m_password.IsEmpty()), Masked(context->m_domain), context->m_sessionId);
            stored = true;
        }
    }
    // Done after the context's lock has been released, and only for a context that has a session.
    if (stored) m_userContexts.Add(context);
    // 7.
    m_loginMode = 1;
    return result;
}

// Starts another logon after a session has ended. It takes over the reference in context: it is
// either released here or sent along with the posted message. Null is allowed and means that no
// earlier user is known.
void CKSKestrovaConnectDlg::PromptForLogon(CKSUserContext* context) {
    kes::TraceScope trace(u"PromptForLogon");
    CKSKestrovaConnect* app = App();
    // Nobody is logged on now whose idleness would matter; LoginInternal starts the monitor again
    // after the next login.
    StopIdleTimeMonitor();
    if (app && app->IsShellMode()) {
        // As the shell, each logon begins with a policy fetched anew, so that changes at the
        // broker take effect.
        ResetGeneralPolicy();
        m_bPolicyMessageShown = false;
        // If logging the user off succeeds, no prompt is wanted any more and the reference is
        // given back at once.
        if (app->m_settings.GetSignOnEnabled() && LogoffUser()) {
            if (context) context->Release();
            return;
        }
    }
    IKSXyLocManager* xyLoc = m_pXyLocManager;
    // Without a ready badge manager, or with the station locked, no credentials can be taken from
    // a badge. The context is then dropped and the user is asked.
    if (!xyLoc || !xyLoc->IsInitialized() || xyLoc->IsLockedState()) {
        if (context) context->Release();
        PostMessageW(m_hWnd, WM_COMMAND, kCommandSwitchUser, 0);
        return;
    }
    if (context) {
        m_silentReloginMode = 1;
        // The window that receives the message gets the reference with it. If the message cannot
        // be posted nobody will, so it is released here.
        if (!PostMessageW(m_hWnd, WM_KS_LOGIN_REQUEST, 0, reinterpret_cast<LPARAM>(context))) context->Release();
        return;
    }
    CKSString user, domain, password;
    if (xyLoc->GetAuthenticatedUser(user, domain, password, app && app->m_settings.GetLogXyLocPassword(), nullptr)) {
        kes::Log::Trc(u"Session invalid, login using XyLoc user({}), domain({}), password({})", Masked(user),
                      Masked(domain), PasswordMark(!password.IsEmpty()));
        // With no earlier context, one is made from the badge user and its first reference goes
        // out with the message below, by the same rule.
        auto* made = new CKSUserContext(user, domain, password);
        xyLoc->UpdatePassword(password);
        password.SecureEmpty();
        m_silentReloginMode = 1;
        if (!PostMessageW(m_hWnd, WM_KS_LOGIN_REQUEST, 0, reinterpret_cast<LPARAM>(made))) made->Release();
    } else {
        kes::Log::Err(u"Unable to get unlocked user credentials, skipping");
        PostMessageW(m_hWnd, WM_COMMAND, kCommandSwitchUser, 0);
    }
}

// ---- Sessions.

bool CKSKestrovaConnectDlg::GetUserPolicy(CKSUserContext* context, bool force) {
    CKSKestrovaConnect* app = App();
    // True here means that there was nothing to do, and so does the empty session below; false is
    // kept for a broker that could not be reached or gave no policy.
    if (!app || !context) return true;
    CKSString session;
    bool retrieved;
    {
        CKSAutoLock hold(context->GetLock());
        session = context->m_sessionId;
        retrieved = context->m_userPolicy.m_valid;
    }
    if (session.IsEmpty()) return true;
    // force asks the broker even though a policy is held, which the removal of a card uses to act
    // on the current flags.
    if (force || !retrieved) {
        mfc::CWaitCursor wait;
        CKSBrokerCommunicator& communicator = app->m_communicator;
        CKSString errorText;
        const std::int32_t error = communicator.CheckConnection(nullptr, 0, nullptr, &errorText, 0, true);
        if (error != 0) {
            kes::Log::Wrn(u"Unable to connect to broker, error {}, {}", error, errorText);
            return false;
        }
        // Filled locally and copied over once complete. A failed request so leaves the old policy
        // whole, and the context's lock is not held during the call to the broker.
        CKSUserPolicy policy;
        std::int32_t code = 0;
        if (!communicator.GetUserPolicy(session, policy, &code, &errorText)) {
            kes::Log::Err(u"Unable to get user policy, error {}, {}", code, errorText);
            return false;
        }
        CKSAutoLock hold(context->GetLock());
        context->m_userPolicy = policy;
    }

    USBManager* usb = m_pUSBManager;
    if (!usb || !usb->IsInstalled()) return true;
    bool anyUsb = false;
    // USB forwarding is shared by all users, so one whose policy allows it is enough to keep it,
    // and the search stops there. GetAt hands out a reference, hence the Release in the loop.
    for (std::int32_t i = 0; i < m_userContexts.GetCount() && !anyUsb; ++i) {
        CKSUserContext* user = m_userContexts.GetAt(i);
        if (!user) continue;
        {
            CKSAutoLock hold(user->GetLock());
            anyUsb = user->m_userPolicy.IsSet(CKSUserPolicy::USB_ENABLED);
        }
        user->Release();
    }
    const std::uint16_t port = m_generalPolicy.m_usbPort;
    if (!anyUsb) {
        // The window is detached before the manager shuts down, so that it gets no notifications
        // from a manager that is closing.
        usb->SetNotifyWindow(nullptr, 0);
        if (usb->Uninitialize() && m_hConnectionEvent) SetEvent(m_hConnectionEvent);
    } else if (usb->IsInitialized()) {
        const std::uint16_t old = usb->GetPort();
        // The old port's exception goes before the new one is added. An unchanged port touches
        // neither firewall nor manager.
        if (old != port) {
            KSUpdateFirewallPort(old, u"USB", false);
            KSUpdateFirewallPort(port, u"USB", true);
            usb->SetPort(port);
        }
    } else {
        // The first user with USB starts the manager; later logins take the branch above.
        usb->Initialize(port, false);
        usb->SetNotifyWindow(m_hWnd, kUsbPortMessage);
        KSUpdateFirewallPort(port, u"USB", true);
    }
    return true;
}

// With nobody logged in, a double-click on the tray icon should lead to a logon, or to the options
// where switching users is hidden.
void CKSKestrovaConnectDlg::SetTrayDefaultAfterLogout() {
    m_trayIcon.SetMenuDefaultItem(IsSwitchUserHidden() ? kCommandOptions : kCommandSwitchUser, FALSE);
}

// Removes one session locally; the broker is not told here. FindBySession returns a reference,
// which keeps the context alive through Remove and is released after it. An unknown id is only
// logged.
void CKSKestrovaConnectDlg::InvalidateSession(const WCHAR* sessionId) {
    CKSUserContext* context = m_userContexts.FindBySession(sessionId);
    if (!context) {
        kes::Log::Wrn(u"Failed to invalidating session({}), unable to find user context", sessionId ? sessionId : u"");
        return;
    }
    CKSKestrovaConnect* app = App();
    {
        CKSAutoLock hold(context->GetLock());
        kes::Log::Dig(u"Invalidating session({}), user_id({}), username({}), usedSC({}), getPolicy({})",
                      context->m_sessionId, context->m_userId, Masked(context->m_userName),
                      context->m_usedSmartCard ? u"true" : u"false",
                      context->m_userPolicy.m_valid ? u"true" : u"false");
        if (IKSRFIdeasManager* proximity = app ? app->m_pRFIdeas : nullptr) {
            // With a card on record the next logon is set to a new login. The card itself is
            // forgotten only if it belongs to this user or the user has no id: with card 111 and
            // user 111 it is cleared, with user 222 it stays.
            const CKSString card = proximity->GetCardId();
            if (!card.IsEmpty()) {
                m_loginMode = 0;
                if (context->m_userId.IsEmpty() || context->m_userId == card) proximity->ClearCardId();
            }
        }
    }
    m_userContexts.Remove(context);
    context->Release();
    SetTrayDefaultAfterLogout();
}

void CKSKestrovaConnectDlg::InvalidateAllSessions() {
    kes::TraceScope trace(u"InvalidateAllSessions");
    // The ids are copied into a list first, because InvalidateSession takes entries out of
    // m_userContexts while this loop runs.
    CKSList<CKSString> sessions;
    m_userContexts.GetSessionIds(sessions, false);
    for (POSITION p = sessions.GetHeadPosition(); p;) InvalidateSession(sessions.GetNext(p));
}

// False means that the session could not be confirmed, not that it is gone. Only error 1 sets off
// the invalid-session handling; other errors, such as an unreachable broker, are logged and leave
// the session in place.
bool CKSKestrovaConnectDlg::ValidateSession(const WCHAR* sessionId, IKSStatusCallback* status) {
    CKSKestrovaConnect* app = App();
    if (!app) return false;
    std::int32_t error = 0;
    CKSString errorText;
    if (app->m_communicator.ValidateSession(sessionId, &error, &errorText)) return true;
    HideStatus(status);
    if (error == 1) {
        CKSUserContext* context = m_userContexts.FindBySession(sessionId);
        // The reference found above travels with the message and is released here only if posting
        // fails. The context may be null when the session is no longer known.
        if (!PostMessageW(m_hWnd, WM_KS_INVALID_SESSION, 0, reinterpret_cast<LPARAM>(context)) && context)
            context->Release();
    } else {
        kes::Log::Err(u"Unable to validate session, error {}, {}", error, errorText);
    }
    return false;
}

// ---- Smart cards.

unsigned CKSKestrovaConnectDlg::_SmartCardInserted(void* argument) {
    kes::TraceScope trace(u"_SmartCardInserted");
    auto* dialog = static_cast<CKSKestrovaConnectDlg*>(argument);
    if (!dialog) return 0;
    CKSKestrovaConnect* app = App();
    if (app && app->m_settings.m_userConfig.GetAutoSCLogin()) {
        // Taken before the login starts, so an insertion waits for a logon already open and a
        // removal waits for this whole login, not just for its dialog.
        SmartCardLock hold(&dialog->m_smartCardLock);
        kes::Log::Trc(u"Login user on Smart card insert");
        // An empty context, as the card supplies the user. The login runs on this thread and not
        // through the queue, and the reference made here is released when it returns.
        auto* context = new CKSUserContext();
        dialog->LoginInternal(context);
        context->Release();
    }
    return 1;
}

unsigned CKSKestrovaConnectDlg::_SmartCardRemoved(void* argument) {
    kes::TraceScope trace(u"_SmartCardRemoved");
    auto* dialog = static_cast<CKSKestrovaConnectDlg*>(argument);
    if (!dialog) return 0;
    CKSKestrovaConnect* app = App();
    // Waits for an open logon to finish, so the users looked at below are the ones that remain
    // after it.
    SmartCardLock hold(&dialog->m_smartCardLock);
    // A copy of the list's entries: a session may leave the list while it is handled.
    std::vector<CKSUserContext*> cardUsers;
    for (std::int32_t i = 0; i < dialog->m_userContexts.GetCount(); ++i) {
        CKSUserContext* context = dialog->m_userContexts.GetAt(i);
        if (!context) continue;
        // Only users who logged in with a smart card are affected. Their references are kept in
        // the vector until they have been handled; the others are given back at once.
        if (context->m_usedSmartCard)
            cardUsers.push_back(context);
        else
            context->Release();
    }
    for (CKSUserContext* context : cardUsers) {
        kes::Log::Dig(u"SC removed, processing on SC removal policy");
        // Read again from the broker for its current flags. If that fails the result is ignored
        // and the flags already held apply.
        dialog->GetUserPolicy(context, true);
        CKSString session;
        std::uint32_t flags;
        {
            // Id and flags are copied, so the broker call and the stopping below run without the
            // context's lock.
            CKSAutoLock lock(context->GetLock());
            session = context->m_sessionId;
            flags = context->m_userPolicy.m_flags;
        }
        if ((flags & CKSUserPolicy::SC_REMOVE_NOTIFY_CB) && app) {
            CKSRpcArgs members;
            members.SetString(u"SESSION_ID", session);
            KSBrokerEvent event;
            event.eventType = AgentEventSmartCardRemoved;
            event.members = &members;
            std::int32_t error = 0;
            CKSString errorText;
            // A notification that fails is logged and does not keep the other removal actions from
            // running.
            if (!app->m_communicator.EventNotification(event, &error, &errorText))
                kes::Log::Err(u"Unable to send SC removal event to broker, error {}, {}", error, errorText);
        }
        // The flags are independent and may all be set. Connections are stopped first, while the
        // session is still in the list; the other order would stop them for a session that is
        // already forgotten.
        if (flags & CKSUserPolicy::SC_REMOVE_CLOSE_ALL) dialog->StopAllRunningResources(session, false);
        if (flags & CKSUserPolicy::SC_REMOVE_TERM_SESSION) dialog->InvalidateSession(session);
        context->Release();
    }
    return 1;
}
