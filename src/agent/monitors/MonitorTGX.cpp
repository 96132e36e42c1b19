/*
 * Reports a remote user joining or leaving by polling a range of ports as if it were one. Joining
 * is reported by the poll that sees it, while leaving must outlast a timer. Until then the stored
 * state stays ESTABLISHED, so a return in time looks like no change and just clears the timer.
 */
#include "agent/monitors/MonitorTGX.h"

#include "agent/monitors/MonitorAgent.h"
#include "agent/monitors/PortState.h"
#include "platform/rt/Clock.h"
#include "shared/logging/Log.h"

namespace {
constexpr win::USHORT kFirstPort = 40001;
constexpr int kPortCount = 17;
constexpr win::ULONGLONG kLeaveGrace = 8000;
}  // namespace

MonitorTGX::~MonitorTGX() = default;

bool MonitorTGX::StartTGXMonitoring() {
    if (m_installed) return true;
    kes::Log::Trc(u"StartTGXMonitoring: enter");
    const MonitorAgent* agent = MonitorAgent::Instance();
    KSSENDERINFO found;
    const bool installed = agent && agent->GetInstalledSenders().Find(SENDER_TGX, found);
    if (installed) {
        kes::Log::Dig(u"MonitorTGX: installed");
        m_installed = true;
    }
    kes::Log::Trc(u"StartTGXMonitoring: exit");
    return installed;
}

bool MonitorTGX::Check() {
    const PortState now = GetTcpPortRangeState(kFirstPort, kPortCount);
    if (now.state == m_lastState) {
        m_leaveTimer = 0;
        return true;
    }
    if (now.state != kTcpEstablished) {
        // Neither state is ESTABLISHED, so nobody joined or left; the new state is only
        // remembered.
        if (m_lastState != kTcpEstablished) {
            m_lastState = now.state;
            m_lastStateName = now.name;
            return true;
        }
        // Leaving: compared with the established state again until the grace has passed.
        const win::ULONGLONG ticks = win::GetTickCount64();
        if (m_leaveTimer == 0) m_leaveTimer = ticks;
        // With the timer at 50000, a poll at 57999 still waits and one at 58000 goes on to report.
        // Time is checked only at polls, so the report can come later than the grace.
        if (ticks - m_leaveTimer < kLeaveGrace) return true;
    }
    // The line names the first port of the range even when another one, such as 40005, is
    // established.
    kes::Log::Dig(u"TGX TCP port({}) state changed from({}) to({})", kFirstPort, m_lastStateName, now.name);
    m_lastState = now.state;
    m_lastStateName = now.name;
    const win::DWORD session = ConsoleSession();
    if (now.state == kTcpEstablished) {
        kes::Log::Dig(u"TGX sesson({}) connection detected", session);
        Report(session, u"TGX", AgentEventRemoteConnect);
    } else {
        kes::Log::Dig(u"TGX session({}) disconnect detected", session);
        Report(session, u"TGX", AgentEventRemoteDisconnect);
    }
    // Cleared so that the next leaving gets a full grace of its own.
    m_leaveTimer = 0;
    return true;
}
