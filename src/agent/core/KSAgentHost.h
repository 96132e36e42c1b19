// What the agent core takes from the service module that owns it: the agent's settings, the
// process-wide agent instance identifier, the module's stop flags, the service thread and the
// virtual-machine mark of the log set-up.
// The service module implements it; tests give the agent a small host of their own.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

class CKSServiceConfig;

class IKSAgentHost {
public:
    virtual CKSServiceConfig& GetSettings() = 0;
    // AGENT_INSTANCE_UUID; the broker communicator's maker fills it when it is still empty.
    virtual CKSString& GetInstanceId() = 0;
    // A service stop (or control code 136) was received.
    virtual bool IsStopRequested() = 0;
    // A system shutdown or pre-shutdown was received.
    virtual bool IsShuttingDown() = 0;
    // A pre-shutdown was received: the service loop then ends only when the unregistrations
    // have been delivered.
    virtual bool IsPreShutdownReceived() const { return false; }
    // The thread that runs the service loop: WM_QUIT posted there ends the service.
    virtual win::DWORD GetServiceThreadId() = 0;
    // The log set-up's mark: running inside a VMware virtual machine.
    virtual bool IsVirtualMachine() = 0;

protected:
    ~IKSAgentHost() = default;
};
