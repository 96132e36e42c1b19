// AGENT_START: the agent's full registration with a broker, retried for an hour.
#pragma once
#include "agent/core/BrokerCommand.h"

class RegisterStart_BrokerCommand : public BrokerCommand {
public:
    RegisterStart_BrokerCommand() : BrokerCommand(kRegisterRetryWindowMs) {}
    bool Execute(CKSBrokerCommunicator& communicator, std::int32_t& error, CKSString& errorText) override;
};
