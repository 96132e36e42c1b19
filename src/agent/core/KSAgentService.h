// The agent program's service module: the Windows service contract, the service loop and the
// control codes, and the questions it answers about other services.
#pragma once
#include "platform/rt/WinTypes.h"

class CKSAgentService {
public:
    // True when the named service opens with SERVICE_QUERY_CONFIG.
    static bool ServiceExists(const win::WCHAR* serviceName);
    // True when the named service's current state is `state`; false when the service control
    // manager, the service or the status query fails.
    static bool IsServiceInState(const win::WCHAR* serviceName, win::DWORD state);
};
