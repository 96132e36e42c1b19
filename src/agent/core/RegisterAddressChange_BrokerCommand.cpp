/*
 * Sends the address-change event through RegisterAgain, giving it the success and failure log
 * texts and the caller's error outputs.
 */
#include "agent/core/RegisterAddressChange_BrokerCommand.h"

bool RegisterAddressChange_BrokerCommand::Execute(CKSBrokerCommunicator& communicator, std::int32_t& error, CKSString& errorText) {
    return RegisterAgain(communicator, AgentEventAddressChange, u"Notified broker({}) of address change",
                         u"Unable to send 'ADDRESS_CHANGE' command to ({}), error {}, {}", error, errorText);
}
