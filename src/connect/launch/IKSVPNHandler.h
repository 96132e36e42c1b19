// The VPN client interface of a connection thread: brings a tunnel up for a connection and down
// when the last connection using it ends.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/broker/records/KSResourceContext.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>
#include <memory>

class IKSVPNHandler {
public:
    virtual ~IKSVPNHandler() {}
    // True when the VPN client was found.
    virtual bool Initialize() = 0;
    // Holds the launch lock for the whole connect; true when the tunnel is up.
    virtual bool Connect(const KSVPNINFO& vpn, win::CRITICAL_SECTION* launchLock) = 0;
    // Under the lock: one connection fewer uses the tunnel; the last one disconnects it.
    virtual void Disconnect(win::CRITICAL_SECTION* launchLock) = 0;
    // Wakes a WaitForExit that waits, without disconnecting.
    virtual void SignalStop() = 0;
    // True when a client process was waited for (until it ended, the stop or the time-out).
    virtual bool WaitForExit(win::DWORD milliseconds) = 0;
    virtual CKSVersion* GetVersion() = 0;
    // 0, or 1 when the tunnel was not seen in time or the state query failed.
    virtual std::int32_t GetLastError() = 0;
};

// The handler of a VPN type (1 is the Cisco client), or none.
std::shared_ptr<IKSVPNHandler> KSCreateVPNHandler(std::int32_t vpnType);
