// Every event but the agent's own registration and stop: a session notification, retried for
// five minutes.
#pragma once
#include "agent/core/BrokerCommand.h"

class SessionNotification_BrokerCommand : public BrokerCommand {
public:
    // The session record is borrowed; null sends an empty one.
    SessionNotification_BrokerCommand(std::int32_t code, const SessionInfo* session)
        : BrokerCommand(kNotificationRetryWindowMs), m_code(code), m_pSession(session) {}
    bool Execute(CKSBrokerCommunicator& communicator, std::int32_t& error, CKSString& errorText) override;

private:
    std::int32_t m_code;
    const SessionInfo* m_pSession;
};
