// Process and thread identity, and the terminal session a process belongs to.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();  // the kernel thread id, unique machine-wide as on Windows

// The session of a process: KESTROVA_SESSION_ID of its environment (the current environment
// for the calling process). Without it a service is in session 0 and anything else in 1; a
// service is a process whose environment has KESTROVA_SERVICE_NAME, which the service
// stand-in gives every service it starts. FALSE with ERROR_INVALID_PARAMETER for a process that
// does not exist or a null output, ERROR_ACCESS_DENIED when its environment cannot be read.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

}  // namespace win
