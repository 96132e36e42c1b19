#include "connect/launch/IKSVPNHandler.h"

// No VPN client is supported on this machine yet: a resource that needs a tunnel cannot start.
std::shared_ptr<IKSVPNHandler> KSCreateVPNHandler(std::int32_t /*vpnType*/) { return nullptr; }
