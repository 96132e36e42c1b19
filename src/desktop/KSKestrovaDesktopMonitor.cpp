// The monitor thread of the agent's desktop settings: it waits for the settings event, and
// between events it watches the user's input for the idle reports.
#include "desktop/KSKestrovaDesktop.h"

#include "desktop/KSPrinterManager.h"
#include "platform/process/Thread.h"
#include "shared/broker/records/AgentEventType.h"

#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

using namespace win;

// Runs one thread that waits on a settings event and a stop event, with a time-out that drives the
// idle checks. A settings event is passed to handlers in a fixed order; they take their flag bits
// from the shared block under its lock and do the slow work, such as calling the agent or starting
// a printer thread, after releasing it. The idle settings handler sets the threshold and the
// polling interval, which decide when the wait times out and what counts as idle. The record's
// idleReported mark and m_lastCancelTime tie the agent's cancel to those checks.
unsigned CKSKestrovaDesktop::_MonitorDesktopSettings(void* app) {
    try {
        // The result is not passed on: a monitor that ends with false still gives exit code 1, and
        // 0 stands for an exception.
        static_cast<CKSKestrovaDesktop*>(app)->MonitorDesktopSettings();
        return 1;
    } catch (...) {
        kes::Log::Exp(u"CKSKestrovaDesktop::MonitorDesktopSettings exited abnormally!");
        static_cast<CKSKestrovaDesktop*>(app)->m_bStop = true;
        return 0;
    }
}

// Returns true after a requested stop, and false if the block or the settings event is missing or
// the wait fails. The false paths also set m_bStop, so other threads can see that the monitor gave
// up.
bool CKSKestrovaDesktop::MonitorDesktopSettings() {
    if (!m_pDesktopSettings) {
        kes::Log::Err(u"Failed to get desktop settings, exiting");
        m_bStop = true;
        return false;
    }
    kes::TraceScope trace(u"MonitorDesktopSettings");
    // Waiting and resetting is all the agent grants a session, and all this needs.
    HANDLE settingsEvent = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    if (!settingsEvent) {
        kes::Log::Err(u"Unable to get desktop settings event, error {}", GetLastError());
        m_bStop = true;
        return false;
    }
    // Failure is only a warning here: the null handle then makes the first wait fail, and the
    // monitor ends through the WAIT_FAILED branch.
    HANDLE stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stopEvent) kes::Log::Wrn(u"Unable to create stop event, error {}", GetLastError());
    m_hStopEvent = stopEvent;

    // No time-outs, and so no idle checks, until a record brings an idle time other than 0.
    m_dwIdleThreshold = 0;
    m_dwPollingInterval = INFINITE;
    // Counts as a cancel, so time without input before the monitor started does not add to the
    // idle time.
    m_lastCancelTime = GetTickCount64();
    // Set only once the stop event and the idle fields are in place, so a thread that sees it true
    // finds them ready.
    m_bReady = true;
    kes::Log::Trc(u"Wait for events");

    bool result = true;
    while (!m_bStop.load()) {
        const HANDLE handles[2] = {settingsEvent, stopEvent};
        const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, m_dwPollingInterval);
        if (woken == WAIT_FAILED) {
            kes::Log::Err(u"Unable to wait for settings event, error {}", GetLastError());
            m_bStop = true;
            result = false;
            break;
        }
        // Tested before the woken index: with both events signalled the wait reports index 0, and
        // a stop must win over the settings.
        if (m_bStop.load()) {
            kes::Log::Dig(u"Leaving monitor thread, existing");
            break;
        }
        if (woken == WAIT_OBJECT_0) {
            OnDesktopSettingsEvent(settingsEvent);
        } else if (woken == WAIT_OBJECT_0 + 1) {
            OnStopEvent();
            break;
        } else if (woken == WAIT_TIMEOUT) {
            CheckIdleTime();
        }
    }
    m_hStopEvent = nullptr;
    if (stopEvent) CloseHandle(stopEvent);
    CloseHandle(settingsEvent);
    m_bReady = false;
    return result;
}

namespace {

std::u16string Shown(const CKSString& text) { return kes::Log::Obfuscate(static_cast<const WCHAR*>(text)); }

// The printer part of a record: count, default and slots, as the agent wrote them.
std::vector<BYTE> PrinterPart(const DesktopUserRecord& record) {
    // Only these fields are compared with the last applied ones, so a new idle time or lock
    // request in the record does not look like a printer change.
    std::vector<BYTE> part(sizeof record.printerCount + sizeof record.defaultPrinter + sizeof record.printers);
    BYTE* out = part.data();
    std::memcpy(out, &record.printerCount, sizeof record.printerCount);
    out += sizeof record.printerCount;
    std::memcpy(out, record.defaultPrinter, sizeof record.defaultPrinter);
    out += sizeof record.defaultPrinter;
    std::memcpy(out, record.printers, sizeof record.printers);
    return part;
}

}  // namespace

void CKSKestrovaDesktop::OnDesktopSettingsEvent(HANDLE settingsEvent) {
    // Reset before anything is read: a change signalled while the handlers run sets the event
    // again and causes another wake, where a later reset would lose it.
    ResetEvent(settingsEvent);
    kes::Log::Trc(u"Desktop settings event for {}@{}", Shown(m_user), Shown(m_domain));
    // Comes before the lookup, so log settings apply even when the user has no record.
    OnConfigSettings();
    DesktopUserRecord record{};
    // The handlers work from this copy; the index is for those that must change the live record in
    // the block.
    const int index = m_pDesktopSettings->GetUserSettings(m_user, m_domain, &record);
    if (index < 0) {
        kes::Log::Wrn(u"Unable to get desktop settings for {}@{}", Shown(m_user), Shown(m_domain));
        return;
    }
    OnIdleCancel(index);
    OnLockWorkstation(record, index);
    OnPrinterSettings(record);
    OnIdleTimeSettings(record);
}

// Another session's program may have cleared the bit first: the log settings are read again
// at every wake.
void CKSKestrovaDesktop::OnConfigSettings() {
    bool flagged = false;
    {
        CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"OnConfigSettings");
        DesktopSettingsBlock* block = m_pDesktopSettings->GetBlock();
        flagged = (block->flags & DesktopConfigurationChanged) != 0;
        if (flagged) block->flags &= ~static_cast<DWORD>(DesktopConfigurationChanged);
    }
    // The bit only decides this trace line. The comparisons below decide whether anything is
    // applied.
    if (flagged) kes::Log::Trc(u"Received config settings");
    CKSServiceConfig& agent = m_settings;
    const DWORD level = agent.GetTraceLevel();
    if (level != m_appliedTraceLevel) {
        m_appliedTraceLevel = level;
        // The extra bit goes to the log alone. m_appliedTraceLevel keeps the value as read, or a
        // level without that bit would look changed at every wake.
        if (m_pLog) m_pLog->SetTraceLevel(level | 0x8000);
        kes::Log::Inf(u"Log level changed to {:#010x}", level);
    }
    const DWORD zone = agent.GetLogTimeZone();
    if (zone != m_appliedTimeZone) {
        m_appliedTimeZone = zone;
        if (m_pLog) m_pLog->SetTimeZone(static_cast<int>(zone));
        kes::Log::Inf(u"Log timing changed to {}", CKSLog::GetTimeZoneText(static_cast<int>(zone)));
    }
}

void CKSKestrovaDesktop::OnIdleCancel(int index) {
    bool send = false;
    {
        CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"OnIdleCancel");
        DesktopSettingsBlock* block = m_pDesktopSettings->GetBlock();
        if (!(block->flags & DesktopIdleCancel)) return;
        kes::Log::Trc(u"Received IDLE cancel event");
        block->flags &= ~static_cast<DWORD>(DesktopIdleCancel);
        // Restarts the idle count: CheckIdleTime uses the shorter of the times since input and
        // since this moment, so a 120 s limit runs in full again.
        m_lastCancelTime = GetTickCount64();
        DesktopUserRecord& record = block->users[index];
        if (record.idleReported) {
            // Cleared before the notification is sent, so one that fails is not repeated.
            record.idleReported = 0;
            send = true;
        }
    }
    if (send) {
        kes::Log::Dig(u"Sending idle time cancel notification");
        IdleTimeNotification(AgentEventIdleTimeCancelled);
    }
}

void CKSKestrovaDesktop::OnLockWorkstation(const DesktopUserRecord& record, int index) {
    {
        CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"OnLockWorkstation");
        DesktopSettingsBlock* block = m_pDesktopSettings->GetBlock();
        if (!(block->flags & DesktopLockWorkstation)) return;
        kes::Log::Trc(u"Received lock workstation");
        // The agent also waits for the request byte: without it, the bit is another session's.
        if (!record.lockRequest) return;
        // The bit and the request go together under one lock, so one request locks the workstation
        // once.
        block->flags &= ~static_cast<DWORD>(DesktopLockWorkstation);
        block->users[index].lockRequest = 0;
    }
    kes::Log::Dig(u"Locking workstation for {}@{}", Shown(m_user), Shown(m_domain));
    LockWorkStation();
}

void CKSKestrovaDesktop::OnPrinterSettings(const DesktopUserRecord& record) {
    bool flagged = false;
    {
        CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"OnPrinterSettings");
        DesktopSettingsBlock* block = m_pDesktopSettings->GetBlock();
        flagged = (block->flags & DesktopPrintersChanged) != 0;
        if (flagged) block->flags &= ~static_cast<DWORD>(DesktopPrintersChanged);
    }
    std::vector<BYTE> part = PrinterPart(record);
    // Either sign is enough: the bit starts a thread even for an unchanged record, and a changed
    // record starts one even if another session's program has already taken the bit.
    if (!flagged && part == m_appliedPrinters) return;
    kes::Log::Trc(u"Received printer settings");
    m_appliedPrinters = std::move(part);
    auto* parameters = new (std::nothrow) KSPrinterThreadParameters;
    if (!parameters) {
        kes::Log::Err(u"Unable to start printer settings thread for {}@{}, out of memory", Shown(m_user), Shown(m_domain));
        return;
    }
    parameters->app = this;
    // The thread gets its own copy, since the caller's record is gone once the event has been
    // handled.
    parameters->record = record;
    // Counted before the start because the thread may end before _beginthreadex returns. A failed
    // start takes the count back.
    ++m_printerThreadsRunning;
    kes::Log::Dig(u"Starting printer settings thread for {}@{}", Shown(m_user), Shown(m_domain));
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, _ConnectPrintersAsynch, parameters, 0, nullptr);
    if (!thread) {
        kes::Log::Err(u"Unable to start printer settings thread for {}@{}, error {}", Shown(m_user), Shown(m_domain),
                      GetLastError());
        // No thread exists to take the parameters over, so they are freed here.
        delete parameters;
        --m_printerThreadsRunning;
        return;
    }
    ++m_printerThreads;
    // Closing the handle does not end the thread; m_printerThreadsRunning tells whether any is
    // still at work.
    CloseHandle(reinterpret_cast<HANDLE>(thread));
}

// Gives 25 ms for each whole second of the threshold, a fortieth of it, up to 10 s: 120000 gives
// 120 * 25 = 3000, and 400000 gives exactly 10000. A threshold of 0 means a wait without time-out.
DWORD CKSKestrovaDesktop::PollingFor(DWORD thresholdMs) {
    if (thresholdMs == 0) return INFINITE;
    const std::uint64_t polling = static_cast<std::uint64_t>(thresholdMs / 1000) * 25;
    return static_cast<DWORD>(polling > 10000 ? 10000 : polling);
}

void CKSKestrovaDesktop::OnIdleTimeSettings(const DesktopUserRecord& record) {
    bool flagged = false;
    {
        CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"OnIdleTimeSettings");
        DesktopSettingsBlock* block = m_pDesktopSettings->GetBlock();
        flagged = (block->flags & DesktopIdleTimeChanged) != 0;
        if (flagged) block->flags &= ~static_cast<DWORD>(DesktopIdleTimeChanged);
    }
    const DWORD seconds = record.idleTimeout;
    // Without the bit, only a value other than the last applied one counts. m_idleApplied tells an
    // applied 0 from nothing applied yet, when a 0 needs no action.
    if (!flagged && m_idleApplied && seconds == m_appliedIdleSeconds) return;
    if (!flagged && !m_idleApplied && seconds == 0) return;
    kes::Log::Trc(u"Received idle time settings");
    m_idleApplied = true;
    m_appliedIdleSeconds = seconds;
    // A 0 keeps the earlier threshold: after 300 s, a record with 0 leaves 300000 and polling at
    // 7500. As the first setting it leaves 0 and INFINITE.
    if (seconds != 0) m_dwIdleThreshold = seconds * 1000;
    m_dwPollingInterval = PollingFor(m_dwIdleThreshold);
    kes::Log::Dig(u"Set user idle time to {} sec, polling {} msec", seconds, m_dwPollingInterval.load());
}

// OnIdleCancel and CheckIdleTime ignore the result: they have already changed idleReported, so a
// failure is logged and not tried again.
bool CKSKestrovaDesktop::IdleTimeNotification(std::int32_t eventCode) {
    kes::TraceScope trace(u"IdleTimeNotification");
    std::int32_t code = 0;
    CKSString text;
    if (!m_pCommunicator || !m_pCommunicator->SessionNotification(eventCode, m_user, m_domain, &code, &text)) {
        if (!m_pCommunicator) code = 1000;
        kes::Log::Err(u"Failed to send notification({}), error {}, {}", AgentEventName(eventCode), code, text);
        return false;
    }
    return true;
}

bool CKSKestrovaDesktop::GetLastInputTime(LASTINPUTINFO& info) {
    info.cbSize = sizeof info;
    if (!GetLastInputInfo(&info)) {
        kes::Log::Dig(u"Unable to get last user info, last error {}", GetLastError());
        // A failed query reads as input just now, so it cannot make the user look idle.
        info.dwTime = GetTickCount();
    }
    return true;
}

// Subtracts in 32 bits, so a wrap of the tick between input and now does no harm: now 0x100000064
// and tick 0xFFFFFF00 give 0x164, or 356 ms.
std::uint64_t CKSKestrovaDesktop::TicksSince(std::uint64_t now, DWORD tick) {
    const DWORD behind = static_cast<DWORD>(now) - tick;
    // A tick ahead of now (input that came in since now was read) is no time at all.
    if (behind >= 0x80000000u || behind > now) return 0;
    return behind;
}

void CKSKestrovaDesktop::CheckIdleTime() {
    // Looked up at each time-out, since the record may have gone to another user since the last
    // event.
    const int index = m_pDesktopSettings->GetUserIndex(m_user, m_domain);
    if (index < 0) {
        kes::Log::Wrn(u"User({}@{}) settings missing during idle timeout", Shown(m_user), Shown(m_domain));
        return;
    }
    std::int32_t send = 0;
    {
        CKSDesktopSettings::BlockLock lock(*m_pDesktopSettings, u"CheckIdleTime");
        LASTINPUTINFO info{};
        GetLastInputTime(info);
        if (info.dwTime == 0) return;
        const std::uint64_t now = GetTickCount64();
        const std::uint64_t sinceInput = TicksSince(now, info.dwTime);
        // The min keeps the unsigned subtraction from wrapping if the cancel time is later than
        // now; the result is then 0.
        const std::uint64_t sinceCancel = now - std::min<std::uint64_t>(m_lastCancelTime, now);
        // Input 200000 ms ago but a cancel 5000 ms ago counts as 5000, well under a 120000
        // threshold.
        const std::uint64_t elapsed = std::min(sinceInput, sinceCancel);
        DesktopUserRecord& record = m_pDesktopSettings->GetBlock()->users[index];
        // The mark limits this to one report per idle period. It comes at the first poll past the
        // threshold, so with 120 s it can be about 3 s late.
        if (!record.idleReported && elapsed > m_dwIdleThreshold) {
            record.idleReported = 1;
            kes::Log::Dig(u"User({}@{}) is idle after {} msec, notify Connection Broker", Shown(m_user), Shown(m_domain),
                          m_dwIdleThreshold.load());
            kes::Log::Dig(u"Sending idle time notification");
            send = AgentEventIdleTime;
        } else if (record.idleReported && elapsed < m_dwPollingInterval) {
            // Input newer than one polling interval ends the idle state, except after a disconnect
            // or lock. Then the first such poll only clears those marks and leaves idleReported
            // set, and a later poll that finds fresh input sends the cancel.
            if (!record.disconnected && !record.locked) {
                kes::Log::Dig(u"User({}@{}) idle canceled, notify Connection Broker", Shown(m_user), Shown(m_domain));
                record.idleReported = 0;
                kes::Log::Dig(u"Sending idle time cancel notification");
                send = AgentEventIdleTimeCancelled;
            } else {
                kes::Log::Dig(u"Premature IDLE CANCEL for ({}@{}) on {}, skipping", Shown(m_user), Shown(m_domain),
                              record.disconnected ? u"disconnect" : u"lock");
                record.disconnected = 0;
                record.locked = 0;
            }
        }
    }
    // The agent is called without the block's mutex, which it takes itself.
    if (send) IdleTimeNotification(send);
}
// Only logs; the break after this call in MonitorDesktopSettings is what ends the loop.
void CKSKestrovaDesktop::OnStopEvent() {
    kes::Log::Trc(u"Stop event for {}@{}, exiting settings monitor", Shown(m_user), Shown(m_domain));
}
