// The agent's background watchers: the address watch and the heartbeat on workers of the pool,
// and one CPU monitor thread per user that asked for CPU notifications.
#include "agent/core/KSAgent.h"

#include "agent/core/KSAgentEntry.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/KSThreshold.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/net/IpHelper.h"
#include "platform/net/Winsock.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Overlapped.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Pdh.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/devices/KSWmi.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstdlib>
#include <new>
#include <vector>

using namespace win;

namespace {

constexpr DWORD kNetworkWaitMs = 30000;
constexpr DWORD kHeartbeatSlackMs = 5000;
constexpr DWORD kCpuSampleMs = 5000;
constexpr DWORD kCpuMonitorEndMs = 5000;
constexpr const WCHAR* kProcessorTime = u"\\Processor(_Total)\\% Processor Time";

// Builds the map key shared by start, stop and the monitor thread's own cleanup: user "alice" with
// domain "CORP" gives "alice@CORP". A null part becomes an empty string. The three must agree on
// this format, otherwise a monitor can no longer be found or take itself out of the map.
CKSString MonitorKey(const WCHAR* user, const WCHAR* domain) {
    CKSString key;
    key.Format(u"%s@%s", user ? user : u"", domain ? domain : u"");
    return key;
}

// Compares only the address member of each entry. GetNext also advances the position, so it may be
// called just once per pass.
bool Contains(const KSNetworkAddressList& list, DWORD address) {
    for (POSITION at = list.GetHeadPosition(); at;)
        if (list.GetNext(at).address == address) return true;
    return false;
}

// The task entry of a watcher on the worker pool, counted among the agent's tasks while it runs.
DWORD RunWatcher(void* argument, const WCHAR* missing, const WCHAR* message, void (CKSAgent::*body)()) {
    auto* agent = static_cast<CKSAgent*>(argument);
    if (!agent) {
        kes::Log::Err(missing);
        return 1;
    }
    // Constructed before the body runs and destroyed after KSRunAgentEntry has returned, so the
    // count covers the whole run.
    CKSAgent::ThreadScope running(*agent);
    return KSRunAgentEntry(message, [agent, body] { (agent->*body)(); });
}

}  // namespace

// ---- Address watch ----

DWORD CKSAgent::_AddrChangeThread(void* argument) {
    return RunWatcher(argument, u"_AddrChangeThread: Could not get Agent pointer",
                      u"CKSAgent::AddrChangeThread exited abnormally! {}", &CKSAgent::AddrChangeThread);
}

// Arms a change request, takes a baseline list, then sleeps on one event that serves two purposes:
// the system sets it when addresses change, and a stopping agent sets it to wake the loop. A stop
// must therefore change m_state before it sets the event, or the wake-up is taken for an address
// change.
void CKSAgent::AddrChangeThread() {
    // The request refers to the OVERLAPPED on this stack: it is cancelled on every way out, also
    // when an exception leaves, and the event goes with it.
    struct Watch {
        CKSAgent& agent;
        OVERLAPPED overlapped{};
        ~Watch() {
            CancelIPChangeNotify(&overlapped);
            if (overlapped.hEvent) CloseHandle(overlapped.hEvent);
            agent.m_hAddrChangeEvent = nullptr;
        }
    } watch{*this};
    // Auto-reset: each successful wait consumes the signal, so the next pass sleeps until a new
    // one comes.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    watch.overlapped.hEvent = event;
    m_hAddrChangeEvent = event;

    HANDLE handle = nullptr;
    // An overlapped request normally answers that it is pending, which is no failure. The watch
    // gives up only when the result is not NO_ERROR and the last error is something other than
    // ERROR_IO_PENDING.
    DWORD result = NotifyAddrChange(&handle, &watch.overlapped);
    if (result != NO_ERROR && WSAGetLastError() != static_cast<int>(ERROR_IO_PENDING)) {
        kes::Log::Err(u"Unable to monitor address changes, reason {}, error {}", result, WSAGetLastError());
        return;
    }

    CKSString hostName;
    KSGetFullHostName(hostName);
    // Read after the request is armed, so that a change arriving from here on still signals the
    // event. The later read passes true to get a fresh list for comparison with this one.
    KSNetworkAddressList kept = KSGetNetworkAddresses(false);
    kes::Log::Dig(u"AddrChangeThread: IP(s): '{}', hostname '{}'", KSGetNetworkAddressText(kept), hostName);

    while (m_state.load() == KS_AGENT_RUNNING) {
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) continue;
        DWORD bytes = 0;
        GetOverlappedResult(handle, &watch.overlapped, &bytes, FALSE);
        // The wake-up may come from a stop rather than from an address change, so the state is
        // checked again before any network work.
        if (m_state.load() != KS_AGENT_RUNNING) break;
        kes::Log::Dig(u"Received address change notification");

        DWORD reason = 0;
        CKSString reasonText;
        // The addresses are compared only once the network is up again, waiting up to 30 s. The
        // callback lets a stopping agent leave this wait early. After a failed wait the kept list
        // is untouched, so the next notice is still measured against the last known addresses.
        if (!KSWaitForNetwork(kNetworkWaitMs, &reason, &reasonText,
                              [this] { return m_state.load() != KS_AGENT_RUNNING; })) {
            if (m_state.load() != KS_AGENT_RUNNING) break;
            kes::Log::Dig(u"Skipping address change notification, reason {}, {}", reason, reasonText);
        } else {
            const KSNetworkAddressList current = KSGetNetworkAddresses(true);
            bool changed = false;
            if (current.GetCount() == 0) {
                kes::Log::Dig(u"No address found, skipping");
            } else if (current.GetCount() != kept.GetCount()) {
                kes::Log::Dig(u"Found {} addresses, previously had {} addresses", current.GetCount(), kept.GetCount());
                changed = true;
            } else {
                // With equal counts, one new address is enough to prove a change, and order does
                // not matter: {5, 6} against {6, 5} is unchanged, while {5, 7} against {5, 6} is
                // changed because 7 is not in the kept list. Looking in one direction suffices as
                // long as no address is listed twice.
                for (POSITION at = current.GetHeadPosition(); at && !changed;)
                    changed = !Contains(kept, current.GetNext(at).address);
                if (!changed) kes::Log::Dig(u"Address did not change");
            }
            if (changed) {
                kes::Log::Dig(u"Address changed, sending notification");
                ProcessEvent(AgentEventAddressChange, nullptr, nullptr);
                // Replaced only after a reported change, so kept is the baseline or the list last
                // reported.
                kept = current;
                kes::Log::Dig(u"AddrChangeThread: new IP(s): '{}', hostname '{}'", KSGetNetworkAddressText(kept), hostName);
            }
        }

        // A request reports once, so it has to be armed again for the next change. The same
        // OVERLAPPED may be reused here because the previous request has completed.
        result = NotifyAddrChange(&handle, &watch.overlapped);
        if (result != NO_ERROR && WSAGetLastError() != static_cast<int>(ERROR_IO_PENDING)) {
            kes::Log::Err(u"Failed to monitor address changes, reason {}, error {}", result, WSAGetLastError());
            return;
        }
    }
}

// ---- Heartbeat ----

bool CKSAgent::HeartbeatSkipped(ULONGLONG now, ULONGLONG last, DWORD timeoutMs, DWORD* gap) {
    // Only the low 32 bits count, and the signed difference carries the measure across their wrap:
    // from 0xFFFFF000 to 60904 gives 65000 ms. The sign is then dropped, so a clock that goes back
    // by 100000 ms also counts as a gap of 100000. A distance above half the range is measured the
    // other way round: 0xFFFF1000 becomes 0xF000.
    const auto difference = static_cast<std::int32_t>(static_cast<DWORD>(now) - static_cast<DWORD>(last));
    // Widened before the absolute value is taken, since the most negative 32-bit value has no
    // positive counterpart in 32 bits.
    const auto elapsed = static_cast<DWORD>(std::llabs(static_cast<long long>(difference)));
    if (gap) *gap = elapsed;
    // Added in 64 bits so that a very large time-out cannot wrap. With 60000 ms the limit is
    // 65000: a gap of exactly 65000 passes, 65001 is a skip.
    return static_cast<ULONGLONG>(elapsed) > static_cast<ULONGLONG>(timeoutMs) + kHeartbeatSlackMs;
}

DWORD CKSAgent::_HeartbeatThread(void* argument) {
    return RunWatcher(argument, u"_HeartbeatThread: Could not get Agent pointer",
                      u"CKSAgent::HeartbeatThread exited abnormally! {}", &CKSAgent::HeartbeatThread);
}

// Detects that the machine was suspended by comparing how long a wait really took with the
// time-out it asked for. The event serves only to cut the wait short; a wake-up through it is not
// measured, and the loop condition then decides whether to go on.
void CKSAgent::HeartbeatThread() {
    struct Event {
        CKSAgent& agent;
        HANDLE handle;
        ~Event() {
            // Cleared before the handle is closed, so that whoever reads the field between the two
            // steps finds null and not a closed handle.
            agent.m_hHeartbeatEvent = nullptr;
            if (handle) CloseHandle(handle);
        }
    } event{*this, CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    m_hHeartbeatEvent = event.handle;
    ULONGLONG last = GetTickCount64();

    while (m_state.load() == KS_AGENT_RUNNING) {
        // Read through a key of its own: the settings object belongs to the service's thread.
        const DWORD timeout = CKSServiceConfig::ReadHeartbeatTimeout();
        const DWORD waited = WaitForSingleObject(event.handle, timeout);
        if (waited == WAIT_TIMEOUT) {
            const ULONGLONG now = GetTickCount64();
            DWORD gap = 0;
            if (!HeartbeatSkipped(now, last, timeout, &gap)) {
                last = now;
                continue;
            }
            kes::Log::Trc(u"Agent skipped a heartbeat, elapsed time {} sec", gap / 1000);
            // Must come before the event: the registration that the event causes carries the
            // identifiers, and they have to be the new ones by then.
            CheckComputerIdentity();
            ProcessEvent(AgentEventHeartbeatSkipped, nullptr, nullptr);
            // Read afresh instead of reusing now, so that the time spent on the identity check and
            // the event does not count towards the next gap.
            last = GetTickCount64();
        } else if (waited == WAIT_OBJECT_0) {
            kes::Log::Dig(u"Heartbeat event signaled");
        } else {
            kes::Log::Err(u"Wait for heartbeat failed, error {}", GetLastError());
            break;
        }
    }
}

// A machine restored from a snapshot, or a copy of one, comes back with another computer UUID:
// it then takes new identifiers, so that the brokers do not mistake it for the original.
void CKSAgent::CheckComputerIdentity() {
    // Without a UUID from before there is nothing to compare with, and no change can be concluded.
    if (m_computerUuid.IsEmpty()) return;
    CKSString uuid;
    {
        CKSWmi wmi(u"root\\CIMV2", false);
        if (!wmi.Connect() || !wmi.GetComputerUUID(uuid)) {
            kes::Log::Wrn(u"Unable to retrieve computer UUID, error {:#010x}", static_cast<DWORD>(wmi.GetLastResult()));
            // A failed query leaves all identifiers as they are; only a UUID that was read and
            // differs leads to new ones.
            return;
        }
    }
    if (uuid == m_computerUuid) {
        kes::Log::Trc(u"Computer UUID unchanged");
        return;
    }
    kes::Log::Trc(u"Computer UUID changed from({}) to ({})", m_computerUuid, uuid);
    m_computerUuid = uuid;
    // Held for the rest of the method, so the communicator stays alive while it is updated. It may
    // be null; the identifiers then change on the agent's side alone.
    const std::shared_ptr<CKSBrokerCommunicator> communicator = GetCommunicator();
    if (communicator) communicator->SetComputerId(uuid);

    CKSString oldInstance, instanceId;
    {
        std::lock_guard<std::mutex> hold(m_settingsReadLock);
        // A reference into the host: filling it changes the host's own instance identifier, which
        // is why the lock is held. The copies let the logging and the communicator call run
        // outside it.
        CKSString& id = m_host.GetInstanceId();
        oldInstance = id;
        KSCreateGuidString(id);
        instanceId = id;
    }
    kes::Log::Trc(u"Changed agent instance UUID from ({}) to ({})", oldInstance, instanceId);
    if (communicator) communicator->SetInstanceId(instanceId);

    // Room for 32 characters and the terminating null. If no text can be created, the old agent
    // identifier stays in use.
    WCHAR agentId[33] = {};
    if (KSCreateGuidText(agentId, 33, false)) {
        const CKSString oldId = GetSettings().GetAgentID();
        kes::Log::Trc(u"Changed agent UUID from ({}) to ({})", oldId, agentId);
        GetSettings().SetAgentID(agentId);
        if (communicator) communicator->SetOwnId(agentId);
    }
}

// ---- CPU monitors ----

bool CKSAgent::StartCpuMonitor(const WCHAR* user, const WCHAR* domain, std::uint16_t lowPercent,
                               std::uint32_t lowDurationMs, std::uint16_t highPercent, std::uint32_t highDurationMs) {
    // Ends the user's running monitor first, then starts a new one if at least one threshold is
    // complete. Passing zeros therefore just stops the monitor, and the answer is false because
    // nothing was started.
    kes::TraceScope scope(u"StartCpuMonitor");
    const CKSString key = MonitorKey(user, domain);

    CKSThreshold* found = nullptr;
    {
        CKSAutoLock lock(&m_cpuMonitorLock);
        void* value = nullptr;
        if (m_cpuMonitors.Lookup(key, value) && value) {
            found = static_cast<CKSThreshold*>(value);
            // Taken under the lock: the monitor thread can remove its record and release the map's
            // reference at any moment, and the record must outlive the use below.
            found->AddRef();
        }
    }
    if (found) {
        DWORD code = 0;
        bool running = true;
        // A thread that has already ended needs no stop. If the code cannot be read, the thread is
        // assumed to be running.
        if (!GetExitCodeThread(found->m_hThread, &code))
            kes::Log::Wrn(u"Unable to get CPU thread code for user({}), reason {}", key, GetLastError());
        else
            running = code == STILL_ACTIVE;
        if (running) {
            bool removed = false;
            {
                CKSAutoLock lock(&m_cpuMonitorLock);
                void* value = nullptr;
                // The thread may have removed itself since the first lookup. Only the side that
                // takes the entry out of the map releases the map's reference, otherwise it would
                // be released twice.
                if (m_cpuMonitors.Lookup(key, value) && value == found) removed = m_cpuMonitors.RemoveKey(key);
            }
            // Waits without the lock, because the ending thread needs that lock to look itself up
            // in the map.
            EndCpuMonitor(found, key, GetTickCount64() + kCpuMonitorEndMs);
            if (removed) found->Release();  // the map's
        }
        found->Release();
    }

    // A threshold needs both its percent and its duration: 10 % for 0 ms together with 0 % for
    // 60000 ms has no complete pair and starts nothing.
    if (!((lowPercent && lowDurationMs) || (highPercent && highDurationMs))) return false;

    auto* threshold = new (std::nothrow)
        CKSThreshold(this, user, domain, lowPercent, lowDurationMs, highPercent, highDurationMs);
    if (!threshold) return false;
    // Both references before the thread runs: one that ends at once must not free the record
    // under its starter.
    threshold->AddRef();
    // Counted before the thread exists, so that there is no moment in which it runs uncounted. The
    // thread itself calls LeaveThread at its end; if it cannot be created, that has to happen
    // here.
    EnterThread();
    HANDLE thread = CreateThread(nullptr, 0, &CKSAgent::_CpuMonitorThread, threshold, 0, nullptr);
    if (!thread) {
        LeaveThread();
        // Deleted outright, as no thread and no map entry refers to the record yet.
        delete threshold;
        return false;
    }
    {
        CKSAutoLock lock(&m_cpuMonitorLock);
        threshold->m_hThread = thread;
        void* older = nullptr;
        // An entry can still be there when its thread was ended by an exception and never reached
        // the removal at the end of CpuMonitorThread. The map's reference to it is dropped before
        // the entry is overwritten.
        if (m_cpuMonitors.Lookup(key, older) && older) static_cast<CKSThreshold*>(older)->Release();
        m_cpuMonitors[key] = threshold;
    }
    kes::Log::Dig(u"Enabled CPU monitoring for {}", key);
    return true;
}

// Takes the entry out of the map under the lock, which hands the map's reference to this method;
// hence two releases at the end, one for that and one for its own. A user without a monitor is
// also a success.
bool CKSAgent::StopCpuMonitor(const WCHAR* user, const WCHAR* domain) {
    kes::TraceScope scope(u"StopCpuMonitor");
    const CKSString key = MonitorKey(user, domain);
    CKSThreshold* found = nullptr;
    {
        CKSAutoLock lock(&m_cpuMonitorLock);
        void* value = nullptr;
        if (m_cpuMonitors.Lookup(key, value) && value) {
            found = static_cast<CKSThreshold*>(value);
            found->AddRef();
            m_cpuMonitors.RemoveKey(key);
        }
    }
    if (!found) {
        kes::Log::Dig(u"CPU monitoring for {} not enabled", key);
        return true;
    }
    EndCpuMonitor(found, key, GetTickCount64() + kCpuMonitorEndMs);
    found->Release();  // the map's
    found->Release();
    return true;
}

// Threads are never killed: one that does not end in time keeps its own reference and ends at
// its next sample, when it sees its stop event.
void CKSAgent::EndCpuMonitor(CKSThreshold* threshold, const CKSString& key, ULONGLONG deadline) {
    kes::Log::Dig(u"Signal {} CPU monitor thread to end", key);
    SetEvent(threshold->m_hStopEvent);
    const ULONGLONG now = GetTickCount64();
    // The deadline is absolute so that several monitors can share one. If the first uses 3000 of
    // 5000 ms, the second gets 2000; once the deadline has passed the wait is 0 and merely checks
    // the thread. The comparison keeps the unsigned difference from wrapping.
    const DWORD left = deadline > now ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(threshold->m_hThread, left) != WAIT_OBJECT_0)
        kes::Log::Wrn(u"Terminatintg CPU monitoring for {}", key);
}

// Moves the map's references into a local list, so the waits run without the lock that the ending
// threads need.
void CKSAgent::StopCpuMonitors() {
    std::vector<std::pair<CKSString, CKSThreshold*>> monitors;
    {
        CKSAutoLock lock(&m_cpuMonitorLock);
        for (POSITION at = m_cpuMonitors.GetStartPosition(); at;) {
            CKSString key;
            void* value = nullptr;
            m_cpuMonitors.GetNextAssoc(at, key, value);
            if (value) monitors.emplace_back(key, static_cast<CKSThreshold*>(value));
        }
        m_cpuMonitors.RemoveAll();
    }
    // All are signalled before the first wait, so the threads end side by side and the common
    // deadline bounds the total wait at about 5 s, however many monitors there are.
    for (const auto& [key, threshold] : monitors) SetEvent(threshold->m_hStopEvent);
    const ULONGLONG deadline = GetTickCount64() + kCpuMonitorEndMs;
    for (const auto& [key, threshold] : monitors) {
        EndCpuMonitor(threshold, key, deadline);
        threshold->Release();  // the map's
    }
}

DWORD CKSAgent::_CpuMonitorThread(void* argument) {
    auto* threshold = static_cast<CKSThreshold*>(argument);
    // The agent is kept in a local because the record may be gone after Release. LeaveThread comes
    // last, so the thread stays counted until it has finished with both.
    if (!threshold) return 1;
    // StartCpuMonitor counted this thread among the agent's before it started it.
    CKSAgent* agent = threshold->m_pAgent;
    DWORD result = 1;
    if (agent) {
        result = KSRunAgentEntry(u"CKSAgent::CpuMonitorThread exited abnormally! {}",
                                 [agent, threshold] { agent->CpuMonitorThread(threshold); });
        if (result == 0) KSLeaveCriticalSections();
    }
    threshold->Release();
    if (agent) agent->LeaveThread();
    return result;
}

void CKSAgent::CpuMonitorThread(CKSThreshold* threshold) {
    kes::TraceScope scope(u"CpuMonitorThread");
    PDH_HQUERY query = nullptr;
    PDH_HCOUNTER counter = nullptr;
    PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &query);
    if (status != ERROR_SUCCESS) {
        kes::Log::Err(u"PdhOpenQuery(cpu) {:#x}", static_cast<DWORD>(status));
        return;
    }
    // Closes the query on the early returns and when an exception leaves the sampling loop.
    struct Query {
        PDH_HQUERY handle;
        ~Query() {
            if (handle) PdhCloseQuery(handle);
        }
    } open{query};
    status = PdhAddCounterW(query, kProcessorTime, 0, &counter);
    if (status != ERROR_SUCCESS) {
        kes::Log::Err(u"PdhAddCounter(cpu) {:#x}", static_cast<DWORD>(status));
        return;
    }
    // Processor time is a rate between two samples. This first one only gives the loop's first
    // collection something to be measured against.
    status = PdhCollectQueryData(query);
    if (status != ERROR_SUCCESS) {
        kes::Log::Err(u"PdhCollectQueryData(cpu) {:#x}", static_cast<DWORD>(status));
        return;
    }

    // Each threshold fires at most once and then clears its flag; the loop ends when no flag is
    // left.
    bool low = threshold->m_lowPercent && threshold->m_lowDurationMs;
    bool high = threshold->m_highPercent && threshold->m_highDurationMs;
    ULONGLONG lowSince = GetTickCount64();
    ULONGLONG highSince = lowSince;
    // Asks for stopping or stopped, not for "not running" as the other watchers do, so a monitor
    // also goes on in the agent's other states.
    auto ending = [this] {
        const std::int32_t state = m_state.load();
        return state == KS_AGENT_STOPPING || state == KS_AGENT_STOPPED;
    };
    while ((low || high) && !ending()) {
        status = PdhCollectQueryData(query);
        if (status != ERROR_SUCCESS) {
            kes::Log::Err(u"PdhCollectQueryData(cpu) {:#x}", static_cast<DWORD>(status));
            break;
        }
        PDH_FMT_COUNTERVALUE value{};
        status = PdhGetFormattedCounterValue(counter, PDH_FMT_LONG, nullptr, &value);
        if (status != ERROR_SUCCESS) {
            kes::Log::Err(u"PdhGetFormattedCounterValue(cpu) {:#x}", static_cast<DWORD>(status));
            break;
        }
        const ULONGLONG now = GetTickCount64();
        // A load equal to a threshold counts as reaching it.
        if (low) {
            // Every sample above the limit restarts the clock, so only an unbroken stretch counts.
            // With 10 % and 60000 ms, a load of 10 lets the time run and a load of 11 sets it
            // back. As samples are about 5 s apart, a duration of 12000 ms is met at the sample
            // near 15 s.
            if (value.longValue > threshold->m_lowPercent) {
                lowSince = now;
            } else if (now - lowSince >= threshold->m_lowDurationMs) {
                SendCpuNotification(threshold, AgentEventCpuLow);
                low = false;
            }
        }
        if (high) {
            // The mirror image: with 90 %, a load of 89 restarts the clock and a load of 90 lets
            // it run.
            if (value.longValue < threshold->m_highPercent) {
                highSince = now;
            } else if (now - highSince >= threshold->m_highDurationMs) {
                SendCpuNotification(threshold, AgentEventCpuHigh);
                high = false;
            }
        }
        // Serves as both the sampling interval and the stop check; a set stop event, or a failed
        // wait, ends the loop.
        if (WaitForSingleObject(threshold->m_hStopEvent, kCpuSampleMs) != WAIT_TIMEOUT) break;
    }
    // Emptied first so that the guard does not close the query a second time.
    open.handle = nullptr;
    PdhCloseQuery(query);
    kes::Log::Dig(u"CPU monitoring for {}@{} done", threshold->m_user, threshold->m_domain);

    const CKSString key = MonitorKey(threshold->m_user, threshold->m_domain);
    CKSAutoLock lock(&m_cpuMonitorLock);
    void* value = nullptr;
    // The key alone is not enough: a newer monitor may already stand under the same user.
    // Comparing the pointer makes sure that the thread removes only its own record, and releases
    // the map's reference only if nobody else has taken it.
    if (m_cpuMonitors.Lookup(key, value) && value == threshold) {
        m_cpuMonitors.RemoveKey(key);
        threshold->Release();  // the map's; the thread still holds its own
    }
}

// Finds the user's session in the cache to attach to the event. Without one it only logs a
// warning, and the caller clears the threshold all the same, so the notification is not tried
// again.
void CKSAgent::SendCpuNotification(CKSThreshold* threshold, AgentEventType event) {
    const bool lowEvent = event == AgentEventCpuLow;
    const int session = CKSTSManager::FindCachedSession(threshold->m_user, threshold->m_domain);
    SessionInfo record;
    if (session < 0 || !CKSTSManager::LookupCachedSession(static_cast<DWORD>(session), record)) {
        if (lowEvent)
            kes::Log::Wrn(u"Unable to send low CPU notification, user not found");
        else
            kes::Log::Wrn(u"Unable to send high CPU notification, user not found");
        return;
    }
    ProcessEvent(event, &record, nullptr);
}
