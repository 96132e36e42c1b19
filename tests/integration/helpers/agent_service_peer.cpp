// The agent's service module as a service program: what the agent program's service command
// does with it.
#include "agent/core/KSAgentService.h"

int main() {
    _Module.Init(nullptr, nullptr);
    _Module.Start();
    return _Module.GetStatus().dwWin32ExitCode != 0 ? 1 : 0;
}
