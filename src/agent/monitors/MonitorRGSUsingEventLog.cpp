/*
 * Turns new records of the RGS sender's event log into connect and disconnect events for the
 * console session. Starting needs a found sender and a log that opens, and moves the reader past
 * the old records; each poll then handles what has been added since. No connection state is kept,
 * so two connect records in a row give two events.
 */
#include "agent/monitors/MonitorRGSUsingEventLog.h"

#include "agent/monitors/MonitorAgent.h"
#include "platform/eventlog/EventLog.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/logging/Log.h"

namespace {
constexpr const char16_t* kLog = u"HPRemote";
constexpr const char16_t* kSource = u"rgsender";
constexpr win::DWORD kConnected = 4;
constexpr win::DWORD kDisconnected = 5;

// Both strings are taken by value, so lowering them leaves the caller's names as they were.
bool SameIgnoringCase(CKSString a, CKSString b) {
    a.MakeLower();
    b.MakeLower();
    return a == b;
}
}  // namespace

MonitorRGSUsingEventLog::~MonitorRGSUsingEventLog() = default;

bool MonitorRGSUsingEventLog::StartRGSMonitoring() {
    if (m_installed) return true;
    kes::Log::Trc(u"StartRGSMonitoring(*): enter");
    const MonitorAgent* agent = MonitorAgent::Instance();
    KSSENDERINFO found;
    if (agent && agent->GetInstalledSenders().Find(SENDER_HPRGS, found)) {
        m_reader.SetNames(kLog, kSource);
        win::HANDLE log = win::OpenEventLogW(nullptr, kLog);
        if (!log) {
            kes::Log::Dig(u"Can't open event log '{}'", kLog);
        } else {
            m_reader.SetHandle(log);
            // Zero means the seek succeeded. Only then is the monitor installed, because the first
            // poll would otherwise have no known place to read from.
            if (m_reader.SeekToNewest() == 0) {
                kes::Log::Dig(u"MonitorRGS: installed");
                m_installed = true;
            }
        }
    }
    kes::Log::Trc(u"StartRGSMonitoring(*): exit");
    return m_installed;
}

bool MonitorRGSUsingEventLog::Check() {
    for (const EventLogEntry& entry : m_reader.ReadNew()) {
        // Other event ids are dropped before the session is marked, so an unrelated record cannot
        // label it HPRGS.
        if (entry.eventId != kConnected && entry.eventId != kDisconnected) continue;
        const win::DWORD session = ConsoleSession();
        if (MonitorAgent* agent = MonitorAgent::Instance()) agent->SetProtocolSession(session, u"HPRGS");
        SessionInfo record = CachedSession(session);
        // The record names the user as DOMAIN\user.
        CKSString domain, user;
        // For CORP\alice the slash is at 4, giving domain CORP and user alice. Without a backslash
        // the user stays empty and the cached identity is kept.
        const int slash = entry.data.Find(u'\\');
        if (slash >= 0) {
            domain = entry.data.Left(slash);
            user = entry.data.Mid(slash + 1);
        }
        // A name differing only in case, such as ALICE for alice, keeps the cached user and domain
        // and spares the domain look-up. The change is made to the local record that goes out with
        // the event.
        if (!user.IsEmpty() && (record.userName.IsEmpty() || !SameIgnoringCase(record.userName, user))) {
            record.userName = user;
            CKSString dns;
            KSGetDnsDomainName(dns, domain, nullptr);
            record.domain = dns;
        }
        if (entry.eventId == kConnected) {
            kes::Log::Dig(u"RGS sesson({}) connection detected", session);
            Queue(AgentEventRemoteConnect, record);
        } else {
            kes::Log::Dig(u"RGS session({}) disconnect detected", session);
            Queue(AgentEventRemoteDisconnect, record);
        }
    }
    return true;
}
