// The main dialog's idle-time monitor, workstation lock and presence (XyLoc, proximity card) events.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/dialogs/login/IKSXyLocManager.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/DeviceNotify.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSMessageBox.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <memory>
#include <vector>

using namespace win;

// Watches for user absence and presence and turns it into stopped resources, a locked workstation
// or a logon prompt. A background thread compares the time since the last input with the
// configured time-out, while lock and unlock events of the XyLoc device and taps on the card
// reader arrive as callbacks. A XyLoc lock can start a second thread that stops the resources
// after a delay, and an unlock ends that thread before it reconnects or prompts. The lock time
// defined here and the connection count link these paths. Both threads must end before the
// dialog's members are destroyed.
std::atomic<ULONGLONG> CKSKestrovaConnectDlg::s_xyLocLockTime{0};

namespace {

// What the XyLoc lock thread is started with; the thread owns it.
struct XyLocLockStart {
    // Used by the thread without any reference being held, so the dialog must end the thread
    // before it goes away itself.
    CKSKestrovaConnectDlg* dialog;
    HANDLE stop;    // the thread's own handle of the stop event
    DWORD seconds;  // DisconnectOnLockTimeout as the lock event read it
};


// Milliseconds that a stop waits for either thread of this theme, so a stuck thread delays the
// caller by at most five seconds per wait.
constexpr DWORD kStopWait = 5000;
constexpr DWORD kAllActions = 0xFFFFFFFF;  // the setting's "take the policy's" value
constexpr std::int32_t kUnlock = 0, kLock = 1;

// Used as the owner for message boxes. The application's main window is preferred; the caller's
// handle serves when there is no application object or it has no main window.
HWND MainWindow(HWND fallback) {
    mfc::CWinApp* app = mfc::AfxGetApp();
    return app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : fallback;
}

const WCHAR* AppTitle() {
    const WCHAR* name = mfc::AfxGetAppName();
    return name && *name ? name : CKSKestrovaConnect::kProductName;
}

// Keeps passwords out of the log: only whether there is one can be read from it.
const WCHAR* Shown(const CKSString& password) { return password.IsEmpty() ? u"<none>" : u"***"; }

// The meaning of the trigger number depends on the event kind. For a lock, 0 to 8 index the table
// below, so 2 is logged as "Key Timeout" and 9 as undefined, while for an unlock 9 means that the
// key is present.
void LogTrigger(std::int32_t kind, std::int32_t trigger) {
    if (kind == kUnlock) {
        if (trigger == 9) kes::Log::Dig(u"Unlock event, trigger: Key is Present");
        else if (trigger == 10) kes::Log::Dig(u"Unlock event, trigger: Manual Override");
        else kes::Log::Dig(u"Unlock event, trigger: {}", trigger);
        return;
    }
    static const WCHAR* const kLockTriggers[] = {u"Unknown",
                                                 u"Signal Strength",
                                                 u"Key Timeout",
                                                 u"Lock Not Found",
                                                 u"Manual Locked",
                                                 u"Key Turned Off",
                                                 u"XSS Authentication Failed",
                                                 u"Password Override Timeout",
                                                 u"Stationary Key Timeout"};
    if (trigger >= 0 && trigger <= 8) kes::Log::Dig(u"Lock event, trigger: {}", kLockTriggers[trigger]);
    else kes::Log::Err(u"Lock event, trigger: undefined");
}

}  // namespace

// ---- The idle monitor.

bool CKSKestrovaConnectDlg::StartIdleTimeMonitor() {
    // Without the policy's permission or any time-outs in it no thread is started, and the caller
    // gets false just as after a failure.
    if (!m_generalPolicy.IsSet(CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT) || m_generalPolicy.m_idleTimeouts.IsEmpty())
        return false;
    std::lock_guard<std::mutex> hold(m_idleLock);
    // An auto-reset event, so one signal releases one wait and the monitor goes back to waiting by
    // itself. Stop and wake share it; the running flag tells the thread which of the two was
    // meant.
    if (!m_hIdleStopEvent) m_hIdleStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    kes::Log::Trc(u"Start monitoring idle time");
    if (m_hIdleThread) {
        kes::Log::Trc(u"Idle time monitoring already started");
        m_bIdleMonitorRunning = true;
        return true;
    }
    m_bIdleMonitorRunning = true;  // before the thread can look
    m_hIdleThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _MonitorIdleTime, this, 0, nullptr));
    if (!m_hIdleThread) {
        const DWORD error = GetLastError();
        m_bIdleMonitorRunning = false;
        // The event is taken out of the member as it is closed, so a later start makes a new one
        // and a later stop or wake finds none.
        CloseHandle(m_hIdleStopEvent.exchange(nullptr));
        kes::Log::Err(u"Unable to start idle time monitor, error {}", error);
        return false;
    }
    kes::Log::Trc(u"Started idle time monitor");
    return true;
}

void CKSKestrovaConnectDlg::StopIdleTimeMonitor() {
    std::lock_guard<std::mutex> hold(m_idleLock);
    if (m_hIdleStopEvent) {
        // The flag is cleared before the event is set. In the other order the thread could wake,
        // still see itself running, use up the signal and go back to waiting.
        m_bIdleMonitorRunning = false;
        SetEvent(m_hIdleStopEvent);
    }
    if (m_hIdleThread) {
        kes::Log::Trc(u"Stop monitoring idle time");
        // A thread that does not end in time is left to end by itself, never killed.
        if (WaitForSingleObject(m_hIdleThread, kStopWait) == WAIT_TIMEOUT)
            kes::Log::Dig(u"Terminated idle time monitor");
        else
            kes::Log::Trc(u"Stopped idle time monitor");
        CloseHandle(m_hIdleThread);
        m_hIdleThread = nullptr;
    } else {
        kes::Log::Trc(u"Idle time monitoring is not running");
    }
    if (HANDLE event = m_hIdleStopEvent.exchange(nullptr)) CloseHandle(event);
}

// Makes the monitor read its settings at once. This matters most when the time-out is zero or no
// action is chosen, because the thread then waits without limit and would not notice a change.
void CKSKestrovaConnectDlg::WakeIdleTimeMonitor() {
    std::lock_guard<std::mutex> hold(m_idleLock);
    if (HANDLE event = m_hIdleStopEvent.load()) SetEvent(event);
}

unsigned CKSKestrovaConnectDlg::_MonitorIdleTime(void* dialog) {
    try {
        // The exception is caught here because it must not leave a thread's entry function, which
        // would end the whole process.
        if (dialog) static_cast<CKSKestrovaConnectDlg*>(dialog)->MonitorIdleTime();
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::MonitorIdleTime exited abnormally!");
    }
    return 1;
}

// Time-out and actions fall back to the policy independently, each when its own setting is
// 0xFFFFFFFF. A user can therefore keep the policy's time-out and still choose other actions.
void CKSKestrovaConnectDlg::ReadIdleSettings(DWORD& timeout, bool& closeAll, bool& lock, bool logPolicy) {
    // A settings object of the idle thread's own: the options sheet writes the application's.
    CKSUserConfig config(false);
    const DWORD configured = config.GetIdleTimeout();
    const DWORD actions = config.GetActionsOnIdle();
    if (configured == kAllActions) {
        timeout = static_cast<DWORD>(m_generalPolicy.m_defaultIdleTimeout);
        if (logPolicy) kes::Log::Trc(u"Using policy specified idle timeout: {} sec", timeout);
    } else {
        timeout = configured;
    }
    if (actions != kAllActions) {
        // Either of two bits selects each action: 0x2 or 0x4000 closes the resources, 0x4 or
        // 0x8000 locks. A value of 0x6 does both, 0x8000 only locks, and 0 does neither.
        closeAll = (actions & (0x2 | 0x4000)) != 0;
        lock = (actions & (0x4 | 0x8000)) != 0;
    } else {
        closeAll = m_generalPolicy.IsSet(CKSGeneralPolicy::IDLE_ACTION_CLOSE_ALL);
        lock = m_generalPolicy.IsSet(CKSGeneralPolicy::IDLE_ACTION_LOCK);
    }
}

// Loops until the dialog exits or the running flag is cleared. It waits one interval, reads the
// settings again, and compares the time since the last input with the time-out. The actions run
// once per idle period, which the triggered flag remembers.
bool CKSKestrovaConnectDlg::MonitorIdleTime() {
    // Read once into a local, because a stop sets the member to null.
    const HANDLE stop = m_hIdleStopEvent.load();
    DWORD timeout = 0;
    bool closeAll = false, lock = false;
    ReadIdleSettings(timeout, closeAll, lock, true);
    // The time-out is in seconds and the interval in milliseconds: 600 seconds give 30000, so the
    // input is looked at every 30 seconds and the actions come at most about one interval late.
    DWORD interval = timeout * 50;  // a twentieth of the time-out
    if (timeout != 0 && !closeAll && !lock) {
        kes::Log::Wrn(u"Idle timeout is set, but no event is selected");
        interval = 0;
    }
    kes::Log::Trc(u"Wait for idle time");
    bool triggered = false;
    for (;;) {
        if (IsExiting() || !m_bIdleMonitorRunning.load()) return true;
        // An interval of zero means there is nothing to time, so only the event can end the wait.
        // Passing zero itself would make the loop spin.
        if (WaitForSingleObject(stop, interval == 0 ? INFINITE : interval) == WAIT_FAILED) {
            kes::Log::Err(u"Unable to wait for idle time, error {}", GetLastError());
            return false;
        }
        // Checked again after the wait because the same event serves stop and wake. A stop leaves
        // here; a wake goes on to read the settings.
        if (IsExiting() || !m_bIdleMonitorRunning.load()) return true;
        const DWORD before = timeout;
        ReadIdleSettings(timeout, closeAll, lock, false);
        if (timeout != before) kes::Log::Trc(u"Idle timeout changed to: {} sec", timeout);
        interval = timeout * 50;
        if (interval == 0) continue;
        if (!closeAll && !lock) {
            interval = 0;  // nothing to do until the settings change
            continue;
        }
        LASTINPUTINFO last{};
        last.cbSize = sizeof last;
        if (!GetLastInputInfo(&last)) {
            kes::Log::Err(u"Unable to get last user info, error {}", GetLastError());
            // The interval is already set again, so the loop simply tries once more after the next
            // wait.
            continue;
        }
        // Both on the 32-bit tick: the difference is right across a wrap.
        const DWORD idle = GetTickCount() - last.dwTime;
        // Computed in 64 bits, since the time-out in milliseconds can exceed 32 bits. New input
        // brings the idle time below the limit and arms the trigger again.
        if (static_cast<ULONGLONG>(idle) <= static_cast<ULONGLONG>(timeout) * 1000) {
            if (triggered) kes::Log::Trc(u"Idle timeout is reset");
            triggered = false;
        } else if (!triggered) {
            CKSString suffix;
            if (closeAll) {
                suffix += u", closed all resources";
                StopAllRunningResources();
            }
            if (lock) {
                suffix += u", locked workstation";
                // Posted so that the lock runs on the window's thread. In shell mode
                // OnLockWorkstation stops this monitor and waits for it, and called from here it
                // would be waiting for its own thread.
                PostMessageW(m_hWnd, WM_COMMAND, kCommandLockWorkstation, 0);
            }
            kes::Log::Trc(u"Idle time triggered{}", suffix);
            triggered = true;
        }
    }
}

// ---- The workstation lock.

void CKSKestrovaConnectDlg::OnLockWorkstation() {
    kes::TraceScope trace(u"OnLockWorkstation");
    CKSKestrovaConnect* app = App();
    if ((app && app->m_settings.GetSignOnEnabled()) || !IsShellMode()) {
        LockWorkStation();
        return;
    }
    // The idle monitor is stopped first, so no idle action can fire while the unlock prompt is up.
    StopIdleTimeMonitor();
    EnumWindows(HideVisibleWindowProc, reinterpret_cast<LPARAM>(this));
    m_hKeyboardHook = SetWindowsHookExW(WH_KEYBOARD_LL, BlockKeysProc, nullptr, 0);
    // A missing hook is only logged; the unlock prompt still comes up, without the key blocking.
    if (!m_hKeyboardHook) kes::Log::Wrn(u"Unable to block keyboard input, reason {}", GetLastError());
    kes::Log::Trc(u"Prompt to unlock");
    // Set before the command is posted, so the handler of the switch-user command finds the mode
    // in place.
    m_loginMode = 3;
    PostMessageW(m_hWnd, WM_COMMAND, kCommandSwitchUser, 0);
}

// A low-level keyboard hook that swallows the keys leading away from the prompt: Ctrl+Esc,
// Alt+Esc, Alt+Tab, the Windows and menu keys, F1 to F24, and the browser, media and launch keys.
// Returning 1 drops a key; others are passed to the next hook.
LRESULT CKSKestrovaConnectDlg::BlockKeysProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && lParam) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        const int vk = static_cast<int>(key->vkCode);
        const bool alt = (key->flags & LLKHF_ALTDOWN) != 0;
        // The hook structure carries a flag for Alt but none for Ctrl, so the state of Ctrl has to
        // be asked for separately.
        const bool ctrl = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
        const bool swallow = (vk == VK_ESCAPE && (ctrl || alt)) || (vk == VK_TAB && alt) || (vk >= 0x5B && vk <= 0x5D) ||
                             (vk >= 0x70 && vk <= 0x87) || (vk >= 0xA6 && vk <= 0xB7);
        if (swallow) return 1;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL CKSKestrovaConnectDlg::HideVisibleWindowProc(HWND window, LPARAM dialog) {
    auto* self = reinterpret_cast<CKSKestrovaConnectDlg*>(dialog);
    if (!self || !win::IsWindowVisible(window)) return TRUE;
    // Only windows that were visible are noted, so the list tells which ones to show again and
    // leaves out those that were hidden before. TRUE is returned in all cases to keep the
    // enumeration going.
    self->m_hiddenWindows.AddTail(window);
    win::ShowWindow(window, SW_HIDE);
    return TRUE;
}

// ---- The end of the last connection.

void CKSKestrovaConnectDlg::OnLastConnectionClosed() {
    kes::TraceScope trace(u"OnLastConnectionClosed");
    std::vector<CKSString> logouts;
    std::int32_t usersBefore = 0;
    {
        CKSAutoLock hold(m_userContexts.GetLock());
        usersBefore = m_userContexts.GetCount();
        for (std::int32_t i = 0; i < usersBefore; ++i) {
            CKSUserContext* user = m_userContexts.GetAt(i);
            if (!user) continue;
            {
                CKSAutoLock own(user->GetLock());
                if (user->m_userPolicy.IsSet(CKSUserPolicy::ON_DISCONNECT_LOGOUT)) logouts.push_back(user->m_sessionId);
            }
            // GetAt returns the context with a reference for the caller, which is given back once
            // the id has been copied.
            user->Release();
        }
    }
    // AbortExit is asked only when a user has to be logged out. If it refuses, the program is
    // going down, and no errors, locks or prompts are shown.
    if (!logouts.empty() && !AbortExit()) {
        kes::Log::Dig(u"Skipping last connection closed handling, exiting");
        return;
    }
    CKSString errors;
    CollectConnectionErrors(errors);
    if (!errors.IsEmpty()) KSMessageBox(MainWindow(m_hWnd), errors, AppTitle(), MB_OK | MB_ICONWARNING);

    const bool xyLoc = m_pXyLocManager && m_pXyLocManager->IsInitialized();
    if (IsShellMode()) {
        if (!xyLoc) {
            kes::Log::Dig(u"All connections done, running as shell, display logon window");
            InvalidateAllSessions();
            PromptForLogon(nullptr);
        } else if (m_pXyLocManager->IsLockedState()) {
            // The workstation needs no second lock when the device has already locked it.
            kes::Log::Dig(u"All connections done, running as shell with XyLoc, already locked");
        } else if (m_connectionCount.load() > 0) {
            kes::Log::Dig(u"All connections done, running as shell with XyLoc, lock workstation");
            LockWorkStation();
        }
    } else if (xyLoc) {
        if (m_pXyLocManager->IsLockedState()) {
            kes::Log::Dig(u"All connections done, running with XyLoc, already locked");
        } else if (m_connectionCount.load() > 0) {
            kes::Log::Dig(u"All connections done, running with XyLoc, lock workstation");
            LockWorkStation();
        }
    }
    for (const CKSString& sessionId : logouts) {
        kes::Log::Dig(u"All connections done, logout user session({}) on disconnect", sessionId);
        InvalidateSession(sessionId);
        // The number was taken before any session ended. With two users and one logging out, the
        // other keeps working and no prompt appears; a sole user gets one.
        if (usersBefore <= 1) PromptForLogon(nullptr);
    }
    if (logouts.empty()) kes::Log::Dig(u"All connections done");
}

// ---- XyLoc.

int CKSKestrovaConnectDlg::_OnXyLocEvent(std::int32_t kind, std::int32_t trigger) {
    try {
        mfc::CWinApp* app = mfc::AfxGetApp();
        auto* dialog = app ? dynamic_cast<CKSKestrovaConnectDlg*>(app->m_pMainWnd.get()) : nullptr;
        return dialog ? dialog->OnXyLocEvent(kind, trigger) : 0;
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::OnXyLocEvent exited abnormally!");
    }
    return 0;
}

void CKSKestrovaConnectDlg::EndXyLocLockThread(bool logIt) {
    // The caller holds the XyLoc manager's lock.
    if (!m_hXyLocLockThread) return;
    // Signalled before the wait, so the thread leaves its delay at once and does not sit out the
    // rest of it.
    if (m_hXyLocStopEvent) SetEvent(m_hXyLocStopEvent);
    if (WaitForSingleObject(m_hXyLocLockThread, kStopWait) == WAIT_TIMEOUT)
        kes::Log::Wrn(u"XyLoc lock thread did not end in time");
    CloseHandle(m_hXyLocLockThread);
    // Clearing the member matters as much as closing the handle: a non-null thread handle makes
    // the next lock event believe that a thread is already running.
    m_hXyLocLockThread = nullptr;
    if (m_hXyLocStopEvent) CloseHandle(m_hXyLocStopEvent);
    m_hXyLocStopEvent = nullptr;
    if (logIt) kes::Log::Dig(u"Terminated lock thread");
}

// A lock notes the time and stops the resources, at once or after a delay. An unlock fetches the
// user from the device, ends the delay thread, and then reconnects the same user or prompts for a
// logon. Other event kinds are accepted without effect.
bool CKSKestrovaConnectDlg::OnXyLocEvent(std::int32_t kind, std::int32_t trigger) {
    kes::TraceScope trace(u"OnXyLocEvent");
    if (!m_pXyLocManager) return false;
    if (kind == kLock) {
        // Noted before the early return below, so the next unlock can measure the locked time even
        // when nothing was running.
        s_xyLocLockTime = GetTickCount64();
        LogTrigger(kind, trigger);
        if (GetActiveConnectionCount(nullptr) == 0) {
            kes::Log::Dig(u"Not starting lock thread, no running connections");
            return true;
        }
        CKSKestrovaConnect* app = App();
        const DWORD wait = app ? app->m_settings.GetDisconnectOnLockTimeout() : 0;
        if (wait != 0) {
            // The manager's lock guards the thread and event handles against an unlock arriving at
            // the same time.
            CKSAutoLock hold(m_pXyLocManager->GetLock());
            if (m_hXyLocLockThread) {
                kes::Log::Wrn(u"Lock thread already started");
            } else {
                kes::Log::Dig(u"Starting lock thread");
                // Manual-reset, so the signal stays set and still ends the wait if the thread
                // begins waiting only after it was given.
                m_hXyLocStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                // The thread gets its own handle of the stop event and its time-out at the start: an
                // unlock that comes before the thread first runs closes the dialog's handle, and
                // must still end the wait.
                auto* start = new XyLocLockStart{this, nullptr, wait};
                if (m_hXyLocStopEvent)
                    DuplicateHandle(GetCurrentProcess(), m_hXyLocStopEvent, GetCurrentProcess(), &start->stop, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS);
                m_hXyLocLockThread =
                    reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, DisconnectOnLock, start, 0, nullptr));
                if (!m_hXyLocLockThread) {
                    kes::Log::Wrn(u"Unable to start lock thread, error {}", GetLastError());
                    // The thread never ran and so never became the owner; the duplicated handle
                    // and the start block are freed here.
                    if (start->stop) CloseHandle(start->stop);
                    delete start;
                }
            }
        } else {
            // A delay of zero stops the resources at once. The count is cleared first, so
            // OnLastConnectionClosed does not lock an already locked workstation.
            m_connectionCount = 0;
            StopAllRunningResources();
        }
        return true;
    }
    if (kind != kUnlock) return true;

    LogTrigger(kind, trigger);
    CKSKestrovaConnect* app = App();
    CKSString userName, domain, password;
    if (!m_pXyLocManager->GetAuthenticatedUser(userName, domain, password, app && app->m_settings.GetLogXyLocPassword(),
                                               nullptr)) {
        kes::Log::Err(u"Unable to get unlocked user credentials, stopping all running resources");
        // Without credentials it is unknown who unlocked the workstation, so the resources do not
        // stay open for that person.
        StopAllRunningResources();
        return false;
    }
    {
        CKSAutoLock hold(m_pXyLocManager->GetLock());
        EndXyLocLockThread(true);
    }
    const bool samePassword = m_pXyLocManager->UpdatePassword(password);
    if (m_userContexts.GetCount() > 0) {
        // Find returns a reference that is released, or passed on, on each path below.
        CKSUserContext* found = m_userContexts.Find(userName, domain);
        if (found && samePassword) {
            // Read and cleared in one step, so a second unlock without a lock in between does not
            // refresh the list again.
            const ULONGLONG lockedAt = s_xyLocLockTime.exchange(0);
            if (lockedAt != 0) {
                const ULONGLONG elapsed = GetTickCount64() - lockedAt;
                if (elapsed >= 60000) {
                    // Whole minutes, rounded down: 150000 ms are logged as 2, and anything under
                    // 60000 ms skips the refresh.
                    const ULONGLONG minutes = elapsed / 60000;
                    kes::Log::Trc(u"{} {} elapsed since XyLoc lock event, refreshing resource list", minutes,
                                  minutes == 1 ? u"minute has" : u"minutes have");
                    CKSString sessionId;
                    {
                        CKSAutoLock own(found->GetLock());
                        sessionId = found->m_sessionId;
                    }
                    CKSKestrovaConnect* application = App();
                    UpdateOfferList(sessionId, application ? application->m_pStatusWindow.get() : nullptr, nullptr,
                                    false);
                }
            }
            CKSString sessionId;
            {
                CKSAutoLock own(found->GetLock());
                sessionId = found->m_sessionId;
            }
            // Resources that survived the lock are left as they are. Reconnecting happens only
            // when none is active, for instance after the delay thread stopped them.
            if (GetActiveConnectionCount(nullptr) > 0) {
                kes::Log::Dig(u"Unlocked user({}) already has running resources", userName);
            } else {
                kes::Log::Dig(u"Unlocked user({}) has no running connections, reconnecting", userName);
                ConnectResources(found);
            }
            found->Release();
            password.SecureEmpty();
            return true;
        }
        // From here the unlock leads to a new logon: either no context matches this user or the
        // password has changed. The old lock time no longer applies, and windows left from the
        // earlier session are closed before the prompt.
        s_xyLocLockTime = 0;
        CloseOpenDialogs();
        CloseMessageBoxes();
        m_connectionCount = 0;
        CKSString sessionId;
        if (found) {
            CKSAutoLock own(found->GetLock());
            sessionId = found->m_sessionId;
        }
        // A known user loses only the resources of that session; for an unknown one the null id
        // stops those of all sessions.
        StopAllRunningResources(found ? static_cast<const WCHAR*>(sessionId) : nullptr, true);
        CKSUserContext* context = nullptr;
        if (samePassword) {
            kes::Log::Trc(u"Switching to new XyLoc user({}), domain({}), password({})", userName, domain,
                          Shown(password));
            if (found) found->Release();
            context = new CKSUserContext(userName, domain, password);
        } else {
            kes::Log::Trc(u"Unlocked user({}) password changed, invalidating session", userName);
            if (found) {
                found->SetPassword(password);
                // The reference from Find moves on with the context to PromptForLogon, so it is
                // not released here.
                context = found;
            } else {
                context = new CKSUserContext(userName, domain, password);
            }
        }
        // The clear text is wiped as soon as the context has been given the password, before the
        // prompt can hold this method up.
        password.SecureEmpty();
        InvalidateAllSessions();
        PromptForLogon(context);
        return true;
    }
    // Nobody is logged in, so there are no sessions to compare and no resources to stop; the
    // device's user goes straight to the logon.
    s_xyLocLockTime = 0;
    CloseOpenDialogs();
    CloseMessageBoxes();
    kes::Log::Trc(u"Not logged in, login using XyLoc user({}), domain({}), password({})", userName, domain,
                  Shown(password));
    CKSUserContext* context = new CKSUserContext(userName, domain, password);
    password.SecureEmpty();
    InvalidateAllSessions();
    PromptForLogon(context);
    return true;
}

unsigned CKSKestrovaConnectDlg::DisconnectOnLock(void* argument) {
    // Ownership is taken first, so the start block is freed on each way out, including an
    // exception.
    std::unique_ptr<XyLocLockStart> start(static_cast<XyLocLockStart*>(argument));
    if (!start || !start->dialog) return 1;
    CKSKestrovaConnectDlg* self = start->dialog;
    try {
        // An unlock or the exit ends the wait early; then nothing is stopped. Without its stop
        // event the thread cannot be ended early, so it stops nothing either.
        const DWORD waited = start->stop ? WaitForSingleObject(start->stop, start->seconds * 1000) : WAIT_FAILED;
        if (start->stop) CloseHandle(start->stop);
        if (waited != WAIT_TIMEOUT) return 1;
        CKSAutoLock hold(self->m_pXyLocManager->GetLock());
        kes::Log::Trc(u"Disconnect on Lock timeout, stopping are resources");
        // Cleared before the stop for the same reason as in the immediate case: the end of these
        // connections must not cause another lock.
        self->m_connectionCount = 0;
        self->StopAllRunningResources();
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaConnectDlg::DisconnectOnLock exited abnormally!");
    }
    return 1;
}

// ---- The proximity-card reader.

LRESULT CKSKestrovaConnectDlg::OnRFIdDeviceChange(WPARAM event, LPARAM) {
    CKSKestrovaConnect* app = App();
    IKSRFIdeasManager* reader = app ? app->m_pRFIdeas : nullptr;
    if (event == DBT_DEVICEARRIVAL) {
        kes::Log::Dig(u"OnRFIdDeviceChange(DBT_DEVICEARRIVAL)");
        if (reader) {
            // The callback is set before the monitor starts, so a card found right away already
            // has a receiver.
            reader->SetCallback(this);
            reader->StartMonitor(2000);
        }
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        kes::Log::Dig(u"OnRFIdDeviceChange(DBT_DEVICEREMOVECOMPLETE), ignoring");
        if (reader) reader->StopMonitor();
    }
    // The logon on screen is the application's logon flag.
    if (app && app->m_bLoginOpen.load()) {
        CloseOpenDialogs();
        CloseMessageBoxes();
        app->m_bLoginOpen = false;
        kes::Log::Dig(u"Prompt for login");
        PostMessageW(m_hWnd, WM_COMMAND, kCommandSwitchUser, 0);
    }
    return 1;
}

// The meaning of a tap depends on who is logged in. A known card acts like taking the card away,
// an unknown one as a change of user, and with nobody logged in it asks for a logon.
void CKSKestrovaConnectDlg::OnRFIdeasCard() {
    CKSKestrovaConnect* app = App();
    if (LoggedInCount() > 0) {
        CloseOpenDialogs();
        CloseMessageBoxes();
        const CKSString cardId = app && app->m_pRFIdeas ? app->m_pRFIdeas->GetCardId() : CKSString();
        CKSUserContext* user = m_userContexts.FindByCard(cardId);
        if (!user) {
            kes::Log::Dig(u"RFIdeas detected different id, user switched, prompt for login");
            StopAllRunningResources();
            // Sessions are ended before the prompt, so the next person does not start with the
            // previous user's session.
            InvalidateAllSessions();
            PromptForLogon(nullptr);
            return;
        }
        kes::Log::Dig(u"RFIdeas card detected, user logged in, logout");
        CKSString sessionId;
        bool closeAll = false, endSession = false;
        {
            CKSAutoLock own(user->GetLock());
            sessionId = user->m_sessionId;
            // Policy and session id are copied under the user's lock and acted on after it is
            // released, because stopping and prompting can take long. The two flags are
            // independent; with neither set, the tap has only closed the open windows.
            closeAll = user->m_userPolicy.IsSet(CKSUserPolicy::SC_REMOVE_CLOSE_ALL);
            endSession = user->m_userPolicy.IsSet(CKSUserPolicy::SC_REMOVE_TERM_SESSION);
        }
        if (closeAll) StopAllRunningResources(sessionId);
        if (endSession) {
            InvalidateSession(sessionId);
            PromptForLogon(nullptr);
        }
        user->Release();
        return;
    }
    // If a dialog is already open it is brought forward, so repeated taps do not queue further
    // prompts.
    if (app && app->IsDialogOpen()) {
        KSBringOpenDialogForward();
    } else {
        kes::Log::Dig(u"RFIdeas card detected, user logged out, prompt for login");
        PostMessageW(m_hWnd, WM_COMMAND, kCommandSwitchUser, 0);
    }
}

// Ends both threads whatever state they are in; with none running it only closes leftover handles.
// Unlike EndXyLocLockThread it does not touch the manager or its lock.
CKSKestrovaConnectDlg::PresenceThreadsGuard::~PresenceThreadsGuard() {
    // The dialog's own threads of this theme end before the members they use go.
    m_dialog.StopIdleTimeMonitor();
    if (m_dialog.m_hXyLocLockThread) {
        // The signal makes a waiting thread leave without stopping any resources, and the wait
        // that follows is limited to five seconds.
        if (m_dialog.m_hXyLocStopEvent) SetEvent(m_dialog.m_hXyLocStopEvent);
        WaitForSingleObject(m_dialog.m_hXyLocLockThread, kStopWait);
        CloseHandle(m_dialog.m_hXyLocLockThread);
        m_dialog.m_hXyLocLockThread = nullptr;
    }
    if (m_dialog.m_hXyLocStopEvent) CloseHandle(m_dialog.m_hXyLocStopEvent);
    m_dialog.m_hXyLocStopEvent = nullptr;
}
