/*
 * Supplies the default monitor steps and an event queue: Report marks a session and queues its
 * record, and TakeEvents hands the collected events over and leaves the queue empty.
 */
#include "agent/monitors/Monitor.h"

#include "agent/monitors/MonitorAgent.h"
#include "platform/session/Wts.h"
#include "shared/logging/Log.h"

using win::DWORD;

Monitor::~Monitor() { m_installed = false; }

bool Monitor::Start() {
    m_installed = true;
    return true;
}

bool Monitor::Stop() {
    m_installed = false;
    return true;
}

bool Monitor::Check() { return true; }

bool Monitor::IsInstalled() { return m_installed; }

std::vector<Monitor::Event> Monitor::TakeEvents() {
    std::vector<Event> events;
    events.swap(m_events);
    return events;
}

DWORD Monitor::ConsoleSession(const char16_t* detachedWarning) {
    DWORD session = win::WTSGetActiveConsoleSessionId();
    // Windows returns this value when no session is attached to the console.
    if (session == 0xFFFFFFFFu) {
        kes::Log::Wrn(detachedWarning);
        session = 0;
    }
    return session;
}

SessionInfo Monitor::CachedSession(DWORD session) {
    SessionInfo record;
    // Without an agent the record stays as constructed.
    if (MonitorAgent* agent = MonitorAgent::Instance()) agent->LookupCachedSession(session, record);
    return record;
}

void Monitor::Report(DWORD session, const CKSString& protocolName, AgentEventType event) {
    // The mark comes first, so the record copied next can carry the protocol name.
    if (MonitorAgent* agent = MonitorAgent::Instance()) agent->SetProtocolSession(session, protocolName);
    Queue(event, CachedSession(session));
}

void Monitor::Queue(AgentEventType event, const SessionInfo& session) { m_events.push_back({event, session}); }
