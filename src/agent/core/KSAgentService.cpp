#include "agent/core/KSAgentService.h"

bool CKSAgentService::ServiceExists(const win::WCHAR*) { return false; }

bool CKSAgentService::IsServiceInState(const win::WCHAR*, win::DWORD) { return false; }
