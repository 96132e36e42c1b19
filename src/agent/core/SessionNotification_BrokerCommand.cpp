/*
 * Reports one agent event with its session's details to the Connection Broker; on failure the
 * error number and text go to the caller and the log, and an idle event cancelled meanwhile counts
 * as done without a call.
 */
#include "agent/core/SessionNotification_BrokerCommand.h"

#include "agent/core/KSAgent.h"
#include "agent/core/SessionInfo.h"
#include "platform/sync/Wait.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/logging/Log.h"

bool SessionNotification_BrokerCommand::Execute(CKSBrokerCommunicator& communicator, std::int32_t& error,
                                                CKSString& errorText) {
    if (m_code == AgentEventIdleTime) {
        // An IDLE_TIME_CANCEL processed since makes a failed idle notification pointless.
        CKSAgent* agent = CKSAgent::GetInstance();
        // The zero timeout only polls the event, so this never blocks.
        if (agent && agent->m_hIdleCancelEvent &&
            win::WaitForSingleObject(agent->m_hIdleCancelEvent, 0) == win::WAIT_OBJECT_0) {
            kes::Log::Inf(u"Failed IDLE_TIME notification has been skipped because IDLE_TIME_CANCEL occurred");
            return true;
        }
    }
    // An event without a session is still sent, with id 0 and empty texts. The empty record must
    // outlive the call, because session may refer to it.
    const SessionInfo none{};
    const SessionInfo& session = m_pSession ? *m_pSession : none;
    if (communicator.SessionNotification(static_cast<std::int32_t>(session.sessionId),
                                         static_cast<AgentEventType>(m_code), session.userName, session.domain,
                                         session.sessionType, session.dcvSessionId, &error, &errorText))
        return true;
    kes::Log::Err(u"Unable to notify Connection Broker of event({}), error {}, {}", AgentEventName(m_code), error,
                  errorText);
    return false;
}
