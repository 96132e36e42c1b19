// What the agent's upgrade shares with the program's entry: the single-instance mutex of the
// service process, taken again when a setup could not be started.
#pragma once
#include "agent/core/KSAgentService.h"
#include "platform/rt/WinTypes.h"

inline constexpr const win::WCHAR* KS_AGENT_INSTANCE_MUTEX = u"KSHostAgentMutex_BF417A3DCDB54ca0BD9D60B0CBB9368C";

// Creates (or opens) the mutex without taking it, with full access for LocalSystem and the
// administrators and none for anyone else; `created` says whether this process made it.
// False, with the last error, when it could not be had.
bool KSCreateInstanceMutex(KSInstanceMutex& record);
