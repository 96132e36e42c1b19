// The agent's handling of session changes: its picture of the console, the per-user marks and
// policies of the desktop settings block, the logout after a disconnect, the session program's
// start, and the change forwarded to the brokers.
#include "agent/core/KSAgent.h"

#include "agent/core/KSAgentEntry.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/service/SessionNotification.h"
#include "platform/session/Wts.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <list>
#include <memory>
#include <string>

using namespace win;

namespace {

// WTSGetActiveConsoleSessionId gives this value while no session is attached to the console, for
// example during a switch between sessions.
constexpr DWORD kNoConsole = 0xFFFFFFFF;
constexpr const WCHAR* kDesktopProgram = u"KestrovaDesktop.exe";

// What a logout thread is given; the thread frees it.
struct KSLogoutRecord {
    CKSAgent* agent = nullptr;
    DWORD sessionId = 0;
    DWORD delaySeconds = 0;
    // The logout thread closes this handle itself, at the end of LogoutWithWait, so it must not be
    // closed elsewhere once the thread runs.
    HANDLE abortEvent = nullptr;
};

// A name field of the block, which other processes write: never read past its end.
template <std::size_t N>
std::u16string FieldText(const WCHAR (&field)[N]) {
    // A field filled to its last character has no terminator; wcsnlen then stops at N and the text
    // is N characters long.
    return std::u16string(field, wcsnlen(field, N));
}

// Log lines pass user and domain names through here; a null name is shown as an empty one.
std::u16string Shown(const WCHAR* text) { return kes::Log::Obfuscate(text ? text : u""); }
std::u16string Shown(const std::u16string& text) { return kes::Log::Obfuscate(text); }

// The record of the block for an index as the look-ups give it: 24 or more counts as the last.
DesktopUserRecord& UserRecord(DesktopSettingsBlock& block, int index) {
    // Only the upper end is clamped: index 30 gives users[23]. A negative index means no such user
    // and has to be ruled out by the caller, as the callers below do.
    return block.users[std::min(index, KS_DESKTOP_SETTINGS_USERS - 1)];
}

}  // namespace

// Initialize marks the agent initialised before it takes the queue out, so a change that finds
// the mark set under the mutex would never be taken out: it is processed at once instead.
void CKSAgent::QueueSessionEvent(const KSDelayedSessionEvent& notification, DWORD eventCode) {
    {
        // The inner block gives the mutex back before the direct call at the end, because
        // OnSessionChange locks it again.
        std::lock_guard<std::mutex> lock(m_delayedEventsLock);
        if (!m_bInitialized.load()) {
            // The code comes from the parameter, not from the eventCode of the notification passed
            // in.
            m_delayedEvents.push_back(KSDelayedSessionEvent{notification.cbSize, notification.dwSessionId, eventCode});
            return;
        }
    }
    OnSessionChange(notification, eventCode);
}

// The records are taken out first: OnSessionChange takes the same (not recursive) mutex.
void CKSAgent::HandleDelayedSessionEvents() {
    kes::Log::Inf(u"Agent is processing delayed session events.");
    kes::TraceScope scope(u"CKSAgent::HandleDelayedSessionEvents");
    std::list<KSDelayedSessionEvent> queued;
    {
        std::lock_guard<std::mutex> lock(m_delayedEventsLock);
        // The swap leaves the member list empty, so a second call finds nothing to replay.
        queued.swap(m_delayedEvents);
    }
    for (const KSDelayedSessionEvent& event : queued) OnSessionChange(event, event.eventCode);
}

// Works in two parts. The switch fills the record from the session cache and updates the settings
// block; the tail then updates the console marks, logs and forwards the event. A break leaves only
// the switch, so the tail runs for every code, even when the block is absent or its lock was not
// obtained.
void CKSAgent::OnSessionChange(const KSDelayedSessionEvent& notification, DWORD eventCode) {
    // The mutex guards the queue and also lets one session change run at a time. It is held to the
    // end of the method, so nothing called on this thread may queue or replay a session event, or
    // it would deadlock.
    std::lock_guard<std::mutex> serialised(m_delayedEventsLock);
    const DWORD session = notification.dwSessionId;
    SessionInfo record;
    CKSDesktopSettings* settings = m_pDesktopSettings.get();
    DesktopSettingsBlock* block = settings ? settings->GetBlock() : nullptr;

    switch (eventCode) {
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
        CKSTSManager::RefreshCachedSession(session, record);
        // The disconnect branch compares with this to decide whether the user's printers go too.
        m_nLastConnectedSession = static_cast<std::int32_t>(session);
        // Set under the cache lock: the logout thread closes the event once it took it out.
        if (record.abortEvent && CKSTSManager::SetCachedAbortEvent(session))
            kes::Log::Dig(u"Aborting logout thread for session({})", session);
        if (!record.userName.IsEmpty() && block) {
            CKSDesktopSettings::BlockLock lock(*settings, u"OnSessionChange");
            if (lock.Held()) {
                const int index = settings->FindUserIndex(record.userName, record.domain);
                if (index >= 0) {
                    DesktopUserRecord& user = UserRecord(*block, index);
                    // Takes back the mark that the disconnect branch sets.
                    user.disconnected = 0;
                    if (user.idleReported) {
                        kes::Log::Dig(u"Canceling idle for session({})", session);
                        // The flag is set before the change is signalled, so that whoever the
                        // signal wakes finds the reason already in the block.
                        settings->SetFlags(DesktopIdleCancel);
                        settings->SignalChange();
                    }
                }
            }
        }
        LaunchDesktopProgram(session);
        break;

    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
        // The block is tested first: without one the cache is not asked, and the event is
        // forwarded with an empty record.
        if (block && CKSTSManager::LookupCachedSession(session, record) && !record.userName.IsEmpty()) {
            CKSDesktopSettings::BlockLock lock(*settings, u"OnSessionChange");
            if (!lock.Held()) break;
            const int index = settings->FindUserIndex(record.userName, record.domain);
            if (index < 0) break;
            DesktopUserRecord& user = UserRecord(*block, index);
            // The policy is the agent's own: the block's policy bytes are the users' to write.
            DesktopUserPolicy policy;
            if (settings->GetUserPolicy(record.userName, record.domain, policy) && policy.logoutAfterDisconnect) {
                kes::Log::Trc(u"Logout user({}@{}) by policy, {} sec delay", Shown(record.userName),
                              Shown(record.domain), policy.logoutDelay);
                // A delay of 0 logs off on this thread, with no abort event, so a connect cannot
                // cancel it. A delay of 30 starts a thread that waits 30 seconds, and a connect to
                // the same session within that time calls it off.
                if (policy.logoutDelay == 0)
                    LogoutWithWait(session, 0, nullptr);
                else
                    StartLogoutThread(session, policy.logoutDelay, record);
            }
            user.disconnected = 1;
            // If session 2 connects and then session 3, a disconnect of 2 leaves the printers
            // alone and one of 3 signals them. The call takes a BlockLock inside the one held
            // here, so that lock has to stay re-enterable by its own thread.
            if (static_cast<std::int32_t>(session) == m_nLastConnectedSession) SignalPrinterDisconnect(user);
        }
        break;

    case WTS_SESSION_LOGON:
        CKSTSManager::RefreshCachedSession(session, record);
        LaunchDesktopProgram(session);
        break;

    case WTS_SESSION_LOGOFF:
        // The cache still holds the session here, since its entry is removed only at the end of
        // this method.
        if (block && CKSTSManager::LookupCachedSession(session, record)) {
            {
                // This block ends the lock before the user's settings are reset and the DCV
                // session is closed.
                CKSDesktopSettings::BlockLock lock(*settings, u"OnSessionChange");
                DesktopUserPolicy policy;
                // Held comes first in the chain, so neither the user search nor the policy is
                // reached without the lock.
                if (lock.Held() && !record.userName.IsEmpty() &&
                    settings->FindUserIndex(record.userName, record.domain) >= 0 &&
                    settings->GetUserPolicy(record.userName, record.domain, policy) && policy.shutdownAtLogoff) {
                    kes::Log::Trc(u"Shutdown system by policy for user({}@{})", Shown(record.userName),
                                  Shown(record.domain));
                    // EWX_FORCE ends programs without letting them object. A failure is only
                    // logged, and the reset of the user's settings below goes ahead either way.
                    if (!KSShutdownSystem(EWX_POWEROFF | EWX_FORCE, SHTDN_REASON_FLAG_PLANNED, true))
                        kes::Log::Err(u"Unable to shutdown system by policy, error {}", GetLastError());
                }
            }
            if (!record.userName.IsEmpty()) {
                kes::Log::Dig(u"Resetting user settings, session({})", session);
                settings->ResetUserSettings(record.userName, record.domain);
            }
            CloseDcvSessionAtLogoff();
        } else {
            kes::Log::Wrn(u"Unable to find session information for session({})", session);
        }
        break;

    case WTS_SESSION_LOCK:
        CKSTSManager::RefreshCachedSession(session, record);
        if (block) {
            CKSDesktopSettings::BlockLock lock(*settings, u"OnSessionChange");
            if (lock.Held()) {
                const int index = settings->GetUserIndex(record.userName, record.domain);
                if (index >= 0) UserRecord(*block, index).locked = 1;
            }
        }
        break;

    case WTS_SESSION_UNLOCK:
        if (block && CKSTSManager::LookupCachedSession(session, record)) {
            CKSDesktopSettings::BlockLock lock(*settings, u"OnSessionChange");
            if (lock.Held()) {
                const int index = settings->GetUserIndex(record.userName, record.domain);
                // As on a connect, idle is cancelled only if it had been reported for this user;
                // otherwise no change is signalled.
                if (index >= 0 && UserRecord(*block, index).idleReported) {
                    kes::Log::Dig(u"Canceling idle for session({})", session);
                    settings->SetFlags(DesktopIdleCancel);
                    settings->SignalChange();
                }
            }
        }
        break;

    default:  // remote control and anything newer: forwarded with an empty record
        break;
    }

    // Comes before the log line and ProcessEvent, so that both meet the console marks as this
    // event leaves them.
    UpdateConsoleState(session, eventCode);
    const DWORD console = WTSGetActiveConsoleSessionId();
    kes::Log::Dig(u"Session({}), Console session({}), user({}@{}) {} and {}", record.sessionId, console,
                  Shown(record.userName), Shown(record.domain), m_bConsoleUserLoggedOn ? u"logged on" : u"logged off",
                  m_bConsoleConnected ? u"connected" : u"not connected");
    // The session code is cast unchanged, so the agent's event type has to keep the WTS numbers
    // for session changes.
    ProcessEvent(static_cast<AgentEventType>(eventCode), &record, nullptr);
    if (eventCode == WTS_SESSION_LOGOFF) {
        // Removed last, so that the steps above, ProcessEvent included, can still find the session
        // in the cache.
        CKSTSManager::RemoveCachedSession(session);
        kes::Log::Dig(u"Removed session({}) from cache", session);
    }
}

// Keeps three marks about the console: user logged on, connected, locked. With a console session
// present, only events of that session count: with console 1, a lock of session 3 changes nothing.
// With none present there is no id to compare, so console connects and disconnects are taken from
// any session and other codes are ignored.
void CKSAgent::UpdateConsoleState(DWORD session, DWORD eventCode) {
    const DWORD console = WTSGetActiveConsoleSessionId();
    if (console == kNoConsole) {
        if (eventCode == WTS_CONSOLE_DISCONNECT) m_bConsoleConnected = false;
        if (eventCode == WTS_CONSOLE_CONNECT) m_bConsoleConnected = true;
        return;
    }
    if (session != console) return;
    switch (eventCode) {
    case WTS_CONSOLE_CONNECT: {
        HANDLE token = nullptr;
        // The token is only a test: the query succeeds when a user is logged on to the session.
        // The handle is not used further and is closed at once.
        m_bConsoleUserLoggedOn = WTSQueryUserToken(session, &token) != FALSE;
        if (token) CloseHandle(token);
        m_bConsoleConnected = true;
        break;
    }
    case WTS_CONSOLE_DISCONNECT: m_bConsoleConnected = false; break;
    // A logon at the console implies a connected and unlocked one, so all three marks are set,
    // whatever earlier events left.
    case WTS_SESSION_LOGON:
        m_bConsoleUserLoggedOn = true;
        m_bConsoleConnected = true;
        m_bConsoleLocked = false;
        break;
    case WTS_SESSION_LOGOFF: m_bConsoleUserLoggedOn = false; break;
    case WTS_SESSION_LOCK: m_bConsoleLocked = true; break;
    case WTS_SESSION_UNLOCK: m_bConsoleLocked = false; break;
    default: break;
    }
}

// The event is in the cached record before the thread runs, so a connect that comes at once
// finds it; a thread that cannot start takes it out again before it is closed.
void CKSAgent::StartLogoutThread(DWORD session, DWORD delaySeconds, SessionInfo& record) {
    // Auto-reset and unset at first: a set that comes before the thread waits is kept until its
    // wait takes it.
    HANDLE abort = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!abort) {
        kes::Log::Err(u"Unable to start logon on disconnect thread, error {}", GetLastError());
        return;
    }
    record.abortEvent = abort;
    CKSTSManager::UpdateCachedSession(session, record);
    auto logout = std::make_unique<KSLogoutRecord>(KSLogoutRecord{this, session, delaySeconds, abort});
    // Counted before the thread exists, so there is no moment when it runs uncounted; the failure
    // path below takes the count back.
    EnterThread();
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CKSAgent::_LogoutWithWait, logout.get(), 0, &threadId);
    if (!thread) {
        // Saved first, because the clean-up calls that follow may change the last error.
        const DWORD error = GetLastError();
        LeaveThread();
        CKSTSManager::TakeCachedAbortEvent(session, abort);
        // The record is the caller's and goes on to ProcessEvent, so it must not carry a handle
        // that is about to be closed.
        record.abortEvent = nullptr;
        CloseHandle(abort);
        kes::Log::Err(u"Unable to start logon on disconnect thread, error {}", error);
        return;
    }
    logout.release();  // the thread's now
    // Closing the handle does not end the thread; from here the agent follows it only by the
    // count.
    CloseHandle(thread);
}

DWORD CKSAgent::_LogoutWithWait(void* record) {
    // Ownership is taken before the check, so the record is freed on each way out.
    std::unique_ptr<KSLogoutRecord> logout(static_cast<KSLogoutRecord*>(record));
    if (!logout || !logout->agent) return 1;
    CKSAgent* agent = logout->agent;
    // StartLogoutThread counted this thread before it started it.
    struct Leave {
        CKSAgent* agent;
        // Runs after the entry below has returned, so the count drops only when LogoutWithWait is
        // done with the agent.
        ~Leave() { agent->LeaveThread(); }
    } leave{agent};
    return KSRunAgentEntry(u"CKSAgent::_LogoutWithWait exited abnormally! {}", [&] {
        agent->LogoutWithWait(logout->sessionId, logout->delaySeconds, logout->abortEvent);
    });
}

// Logs the session off at once for a delay of 0, otherwise only when the whole delay passes
// without a stop or an abort. It owns abortEvent, which may be null, and closes it whatever the
// outcome.
void CKSAgent::LogoutWithWait(DWORD sessionId, DWORD delaySeconds, HANDLE abortEvent) {
    CKSString name;
    name.Format(u"LogoutWithWait(%d sec)", static_cast<int>(delaySeconds));
    kes::TraceScope scope(std::u16string(static_cast<const WCHAR*>(name)));
    CKSTSManager local;

    bool logoff = delaySeconds == 0;
    if (!logoff) {
        // When both are set the wait reports the lower index, so a stop wins over an abort.
        // Without an abort event only the first handle is counted, since a null handle would make
        // the wait fail.
        const HANDLE handles[2] = {m_hStopEvent, abortEvent};
        const DWORD count = abortEvent ? 2 : 1;
        const ULONGLONG began = GetTickCount64();
        const ULONGLONG limit = static_cast<ULONGLONG>(delaySeconds) * 1000;
        for (;;) {
            // The time left is worked out anew on each turn, so a leftover stop does not lengthen
            // the delay: for 30 seconds, a turn begun after 12000 ms waits the remaining 18000.
            const ULONGLONG spent = GetTickCount64() - began;
            const DWORD left = spent >= limit ? 0 : static_cast<DWORD>(limit - spent);
            const DWORD result = WaitForMultipleObjects(count, handles, FALSE, left);
            if (result == WAIT_TIMEOUT) {
                logoff = true;
            } else if (result == WAIT_OBJECT_0) {
                // The stop event is auto-reset and others wait for it too: a set left from a stop
                // before the last Start is no stop of this run, and a real one is passed on.
                if (IsRunning() && !IsStopping()) continue;
                if (IsStopping()) SetEvent(m_hStopEvent);
                kes::Log::Dig(u"Aborted logout wait for session({}), agent stopping", sessionId);
            } else if (result == WAIT_OBJECT_0 + 1) {
                kes::Log::Dig(u"Aborted logout wait for session({}), abort signalled", sessionId);
            } else {
                // A failed wait leaves logoff false: the user stays logged on rather than being
                // logged off early.
                kes::Log::Err(u"Logout wait failed for session({}), error {}", sessionId, GetLastError());
            }
            break;
        }
    }
    const bool loggedOff = logoff && local.LogoffSession(sessionId, false);
    // Read straight after the logoff, before the cache and handle calls below can change it; it
    // has meaning only if the logoff was tried and failed.
    const DWORD error = GetLastError();

    if (abortEvent) {
        // Out of the cache first, then closed: a connect sets the event only through the cache, so
        // it cannot signal a closed handle.
        if (CKSTSManager::TakeCachedAbortEvent(sessionId, abortEvent))
            kes::Log::Dig(u"Removed abort event from session cache for session({})", sessionId);
        CloseHandle(abortEvent);
    }
    if (logoff && !loggedOff) kes::Log::Err(u"Unable to logoff user by policy, error {}", error);
}

void CKSAgent::SignalPrinterDisconnect(const DesktopUserRecord& record) {
    CKSDesktopSettings* settings = m_pDesktopSettings.get();
    // Both names are copied before SetPrinters runs, because the record lies in the shared block
    // that the call changes.
    const std::u16string user = FieldText(record.user);
    const std::u16string domain = FieldText(record.domain);
    if (record.printerCount == 0) {
        kes::Log::Dig(u"No printers to disconnect for {}@{}", Shown(user), Shown(domain));
        return;
    }
    if (!settings || !settings->GetBlock()) return;
    CKSDesktopSettings::BlockLock lock(*settings, u"SignalPrinterDisconnect");
    if (!lock.Held()) return;
    // Null lists with a count of 0 leave the user without printers. The flag and the signal follow
    // only if that succeeded, so no one is woken for a change that was not made.
    if (settings->SetPrinters(user.c_str(), domain.c_str(), nullptr, nullptr, 0)) {
        settings->SetFlags(DesktopPrintersChanged);
        settings->SignalChange();
        kes::Log::Trc(u"Signalled printer disconnect for {}@{}", Shown(user), Shown(domain));
    } else {
        kes::Log::Err(u"Unable to signal printer disconnect for {}@{}, error {}", Shown(user), Shown(domain),
                      GetLastError());
    }
}

// Keeps the desktop program to one per session: a copy running in another session does not prevent
// the start.
void CKSAgent::LaunchDesktopProgram(DWORD sessionId) {
    const std::shared_ptr<kes::SystemUtils> system = kes::SystemUtils::GetInstance();
    // Without a SystemUtils instance the check is skipped and the program is launched.
    if (system && system->IsProcessRunning(kes::ProcessInfo{kDesktopProgram, sessionId})) {
        kes::Log::Dig(u"Process {} for session({} exists)", kDesktopProgram, sessionId);
        return;
    }
    kes::Log::Dig(u"Launching {} process for session({})", kDesktopProgram, sessionId);
    CKSString path;
    // The two parts are joined without a separator, so the install folder has to end in a
    // backslash.
    path.Format(u"%s%s", static_cast<const WCHAR*>(GetInstallFolder()), kDesktopProgram);
    if (CKSTSManager::CreateProcessInSession(sessionId, path))
        kes::Log::Trc(u"Launched {} process for session({})", kDesktopProgram, sessionId);
}
