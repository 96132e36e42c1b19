/*
 * Polls one TCP port and reports a remote user when its state enters or leaves ESTABLISHED.
 * Derived monitors supply the protocol, the port and, if needed, their log texts; the installation
 * check and the comparison with the last state are shared. There is no grace time: one poll
 * outside ESTABLISHED is already a disconnect.
 */
#include "agent/monitors/MonitorTcpPort.h"

#include "agent/monitors/MonitorAgent.h"
#include "agent/monitors/PortState.h"
#include "shared/logging/Log.h"

MonitorTcpPort::MonitorTcpPort(SenderProtocol protocol, const CKSString& name, win::USHORT port) : m_port(port) {
    m_sender.protocol = protocol;
    m_sender.name = name;
}

MonitorTcpPort::~MonitorTcpPort() = default;

bool MonitorTcpPort::Start() {
    if (m_installed) return true;
    const CKSString name = TextName();
    kes::Log::Trc(u"Start{}Monitoring: enter", name);
    const MonitorAgent* agent = MonitorAgent::Instance();
    KSSENDERINFO found;
    const bool installed = agent && agent->GetInstalledSenders().Find(m_sender.protocol, found);
    if (installed) {
        kes::Log::Dig(u"Monitor{}: installed", name);
        m_installed = true;
    }
    kes::Log::Trc(u"Start{}Monitoring: exit", name);
    return installed;
}

bool MonitorTcpPort::Check() {
    const PortState now = GetTcpPortState(m_port);
    if (now.state == m_lastState) return true;
    // A move such as LISTEN to TIME-WAIT is stored silently, which keeps the "from" state of the
    // next logged change current.
    if (now.state != kTcpEstablished && m_lastState != kTcpEstablished) {
        m_lastState = now.state;
        m_lastStateName = now.name;
        return true;
    }
    const CKSString name = TextName();
    kes::Log::Dig(u"{} TCP port({}) state changed from({}) to({})", name, m_port, m_lastStateName, now.name);
    // From here exactly one of the old and new states is ESTABLISHED, so the new one alone tells
    // connect from disconnect.
    m_lastState = now.state;
    m_lastStateName = now.name;
    const win::DWORD session = ConsoleSession();
    if (now.state == kTcpEstablished) {
        // The format comes from a member, so a monitor that replaces it must keep the order: name
        // first, then session.
        kes::Log::Dig(m_connectLine, name, session);
        Report(session, m_sender.GetProtocolName(), AgentEventRemoteConnect);
    } else {
        kes::Log::Dig(u"{} session({}) disconnect detected", name, session);
        Report(session, m_sender.GetProtocolName(), AgentEventRemoteDisconnect);
    }
    return true;
}
