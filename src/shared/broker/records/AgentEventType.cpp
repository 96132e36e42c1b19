/*
 * Turns an event code into its wire text through one switch. The texts are string literals, so
 * callers may keep the pointer and must not free it.
 */
#include "shared/broker/records/AgentEventType.h"

// Some texts differ from their enumerator, such as SC_REMOVED for 114 and IDLE_TIME_CANCEL for
// 116. Since they are parsed back elsewhere, a changed text has to change on the reading side too.
const win::WCHAR* AgentEventName(std::int32_t code) {
    switch (code) {
    case AgentEventConsoleConnect: return u"CONSOLE_CONNECT";
    case AgentEventConsoleDisconnect: return u"CONSOLE_DISCONNECT";
    case AgentEventRemoteConnect: return u"REMOTE_CONNECT";
    case AgentEventRemoteDisconnect: return u"REMOTE_DISCONNECT";
    case AgentEventSessionLogon: return u"SESSION_LOGON";
    case AgentEventSessionLogoff: return u"SESSION_LOGOFF";
    case AgentEventSessionLock: return u"SESSION_LOCK";
    case AgentEventSessionUnlock: return u"SESSION_UNLOCK";
    case AgentEventRemoteControl: return u"SESSION_REMOTE_CONTROL";
    case AgentEventAgentStart: return u"AGENT_START";
    case AgentEventAgentStop: return u"AGENT_STOP";
    case AgentEventSystemShutdown: return u"SYSTEM_SHUTDOWN";
    case AgentEventAddressChange: return u"ADDRESS_CHANGE";
    case AgentEventHeartbeatSkipped: return u"HEARTBEAT_SKIPPED";
    case AgentEventSmartCardRemoved: return u"SC_REMOVED";
    case AgentEventIdleTime: return u"IDLE_TIME";
    case AgentEventIdleTimeCancelled: return u"IDLE_TIME_CANCEL";
    case AgentEventConnectionClosed: return u"CONNECTION_CLOSED";
    case AgentEventCpuLow: return u"CPU_LOW";
    case AgentEventCpuHigh: return u"CPU_HIGH";
    case AgentEventAgentRegister: return u"AGENT_REGISTER";
    // Takes code 0 as well as numbers without an enumerator, such as 10 to 108, so the result is
    // never null.
    default: return u"UNKNOWN";
    }
}
