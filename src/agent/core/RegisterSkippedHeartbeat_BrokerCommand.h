// HEARTBEAT_SKIPPED: a registration with the identity kept from the last full one, retried for
// an hour.
#pragma once
#include "agent/core/BrokerCommand.h"

class RegisterSkippedHeartbeat_BrokerCommand : public BrokerCommand {
public:
    RegisterSkippedHeartbeat_BrokerCommand() : BrokerCommand(kRegisterRetryWindowMs) {}
    bool Execute(CKSBrokerCommunicator& communicator, std::int32_t& error, CKSString& errorText) override;
};
