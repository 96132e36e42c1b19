/*
 * Turns an event name into its code by a linear search of a fixed table. Null and names without a
 * row give AgentEventUnknown, so a further event is accepted only once it has a row here.
 */
#include "agent/rpc/NotificationEvent.h"

#include <string_view>

namespace {

struct NamedEvent {
    std::u16string_view name;
    AgentEventType event;
};

// In the order of their codes; the first exact match wins.
constexpr NamedEvent kEvents[] = {
    {u"CONSOLE_CONNECT", AgentEventConsoleConnect},
    {u"CONSOLE_DISCONNECT", AgentEventConsoleDisconnect},
    {u"REMOTE_CONNECT", AgentEventRemoteConnect},
    {u"REMOTE_DISCONNECT", AgentEventRemoteDisconnect},
    {u"SESSION_LOGON", AgentEventSessionLogon},
    {u"SESSION_LOGOFF", AgentEventSessionLogoff},
    {u"SESSION_LOCK", AgentEventSessionLock},
    {u"SESSION_UNLOCK", AgentEventSessionUnlock},
    {u"SESSION_REMOTE_CONTROL", AgentEventRemoteControl},
    {u"ADDRESS_CHANGE", AgentEventAddressChange},
    {u"IDLE_TIME", AgentEventIdleTime},
    {u"IDLE_TIME_CANCEL", AgentEventIdleTimeCancelled},
    {u"CPU_LOW", AgentEventCpuLow},
    {u"CPU_HIGH", AgentEventCpuHigh},
    {u"AGENT_REGISTER", AgentEventAgentRegister},
};

}  // namespace

AgentEventType ParseNotificationEvent(const win::WCHAR* name) {
    if (!name) return AgentEventUnknown;
    // The view's length is found by scanning to the terminating NUL, so null has to be turned away
    // before this.
    const std::u16string_view text(name);
    // Views compare by length as well as content, so "IDLE_TIME_CANCEL" does not match the
    // "IDLE_TIME" row.
    for (const NamedEvent& each : kEvents)
        if (each.name == text) return each.event;
    return AgentEventUnknown;
}
