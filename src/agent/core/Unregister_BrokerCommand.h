// AGENT_STOP and SYSTEM_SHUTDOWN: the agent's unregistration, tried once.
#pragma once
#include "agent/core/BrokerCommand.h"

class Unregister_BrokerCommand : public BrokerCommand {
public:
    explicit Unregister_BrokerCommand(std::int32_t code) : BrokerCommand(0), m_code(code) {}
    bool Execute(CKSBrokerCommunicator& communicator, std::int32_t& error, CKSString& errorText) override;

private:
    std::int32_t m_code;
};
