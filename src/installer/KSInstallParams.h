// The installer parameters that one action reads from the setup's parameter text and from the
// setup file's own name.
#pragma once
#include "shared/foundation/KSString.h"

#include <cstdint>

class CKSInstallParams {
public:
    virtual ~CKSInstallParams() = default;

    CKSString m_brokerAddress;
    std::uint16_t m_agentPort = 0;        // ConfigureKestrovaAgent starts it at the agent's RpcPort
    std::int32_t m_connectLoginDefault = -1;  // -1 not given, else 0 or 1
};
