// The event codes the agent and the client hand to the broker calls, and their wire texts.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdint>

enum AgentEventType : std::int32_t {
    AgentEventUnknown = 0,
    AgentEventConsoleConnect = 1,
    AgentEventConsoleDisconnect = 2,
    AgentEventRemoteConnect = 3,
    AgentEventRemoteDisconnect = 4,
    AgentEventSessionLogon = 5,
    AgentEventSessionLogoff = 6,
    AgentEventSessionLock = 7,
    AgentEventSessionUnlock = 8,
    AgentEventRemoteControl = 9,
    AgentEventAgentStart = 109,
    AgentEventAgentStop = 110,
    AgentEventSystemShutdown = 111,
    AgentEventAddressChange = 112,
    AgentEventHeartbeatSkipped = 113,
    AgentEventSmartCardRemoved = 114,
    AgentEventIdleTime = 115,
    AgentEventIdleTimeCancelled = 116,
    AgentEventConnectionClosed = 117,
    AgentEventCpuLow = 118,
    AgentEventCpuHigh = 119,
    AgentEventAgentRegister = 120,
};

// "CONSOLE_CONNECT" ... "AGENT_REGISTER"; "UNKNOWN" for any other code. The agent's broker
// calls send these names and the agent's own method and the session program parse them back.
const win::WCHAR* AgentEventName(std::int32_t code);
