/*
 * Forwards an event code to AgentEventName and returns its text.
 */
#include "shared/broker/calls/KSBrokerEvent.h"

const win::WCHAR* KSEventTypeName(std::int32_t code) { return AgentEventName(code); }
