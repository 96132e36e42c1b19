// The client's event for the broker, and the wire names of agent and client events.
#pragma once
#include "shared/broker/records/AgentEventType.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/rpc/KSRpcArgs.h"

struct KSBrokerEvent {
    AgentEventType eventType = AgentEventUnknown;
    CKSRpcArgs* members = nullptr;  // made, filled and owned by the caller
};

// The same names as AgentEventName (one table), under the client's older name.
const win::WCHAR* KSEventTypeName(std::int32_t code);
