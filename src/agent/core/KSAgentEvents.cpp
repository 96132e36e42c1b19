// The agent's entry point for events. Delivering them to the brokers (one notification task
// per event and broker) is not part of the agent yet: until it is, an event is logged and
// goes nowhere.
#include "agent/core/KSAgent.h"

#include "shared/broker/calls/KSBrokerEvent.h"
#include "shared/logging/Log.h"

bool CKSAgent::ProcessEvent(AgentEventType event, const SessionInfo* session, const win::WCHAR* /*broker*/) {
    kes::Log::Dig(u"Process event({}) for session {}", KSEventTypeName(event), session ? session->sessionId : 0u);
    return true;
}
