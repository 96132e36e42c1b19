// The VPN client interface of a connection thread: brings a tunnel up for a connection and down
// when the last connection using it ends.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/broker/records/KSResourceContext.h"

#include <cstdint>
#include <memory>

class IKSVPNHandler {
public:
    virtual ~IKSVPNHandler() {}
    virtual bool Initialize() = 0;
    // Holds the launch lock for the whole connect.
    virtual bool Connect(const KSVPNINFO& vpn, win::CRITICAL_SECTION* launchLock) = 0;
    // Under the lock: one connection fewer uses the tunnel; the last one disconnects it.
    virtual void Disconnect(win::CRITICAL_SECTION* launchLock) = 0;
    // Stops watching the VPN client without disconnecting.
    virtual void SignalStop() = 0;
};

// The handler of a VPN type (1 is the Cisco client), or none.
std::shared_ptr<IKSVPNHandler> KSCreateVPNHandler(std::int32_t vpnType);
