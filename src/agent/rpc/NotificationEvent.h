// The event names the desktop-session program sends to the agent.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/AgentEventType.h"

// The event of that exact name (case counts); 0 for any other text, other event names included.
AgentEventType ParseNotificationEvent(const win::WCHAR* name);
