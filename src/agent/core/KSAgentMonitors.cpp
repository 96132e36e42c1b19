// The agent's display-protocol monitors. The monitor classes and their list are not part of
// the agent yet: until they are, Start makes no monitors and Stop has none to clear.
#include "agent/core/KSAgent.h"

void CKSAgent::StartMonitors() {}

void CKSAgent::ClearMonitors() { m_pMonitors.reset(); }
