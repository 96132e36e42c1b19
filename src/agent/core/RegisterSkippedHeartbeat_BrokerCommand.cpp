/*
 * Reports a skipped heartbeat by handing RegisterAgain the event code and log texts, and returns
 * that call's result unchanged.
 */
#include "agent/core/RegisterSkippedHeartbeat_BrokerCommand.h"

bool RegisterSkippedHeartbeat_BrokerCommand::Execute(CKSBrokerCommunicator& communicator, std::int32_t& error, CKSString& errorText) {
    return RegisterAgain(communicator, AgentEventHeartbeatSkipped, u"Notified broker({}) of skipped heartbeat",
                         u"Unable to send 'HEARTBEAT_SKIPPED' command to ({}), error {}, {}", error, errorText);
}
