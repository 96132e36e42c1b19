// What one notification task on the agent's worker pool owns: one event for one broker.
#pragma once
#include "agent/core/RegisteredBrokerList.h"
#include "agent/core/SessionInfo.h"

#include <cstdint>

class CKSAgent;

struct NotificationTask {
    SessionInfo session;   // a copy; empty texts and id 0 for an event without a session
    std::int32_t code = 0;  // the AgentEventType
    RegisteredBroker target;
    CKSAgent* agent = nullptr;
};
