/*
 * Sends the agent's unregistration to the broker and, when the call fails, writes one error line
 * with the error number and text passed in for the call to fill.
 */
#include "agent/core/Unregister_BrokerCommand.h"

#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/logging/Log.h"

#include <string>

bool Unregister_BrokerCommand::Execute(CKSBrokerCommunicator& communicator, std::int32_t& error,
                                       CKSString& errorText) {
    if (communicator.Unregister(static_cast<AgentEventType>(m_code), &error, &errorText)) return true;
    const std::u16string address = kes::Log::Obfuscate(communicator.GetAddress());
    CKSString message;
    // Any code other than AgentEventAgentStop is worded as a system shutdown.
    message.Format(u"Unable notify Connection Broker(%s:%d) of %s, error %d, %s", address.c_str(),
                   static_cast<int>(communicator.GetPort()),
                   m_code == AgentEventAgentStop ? u"agent stop" : u"system shutdown", static_cast<int>(error),
                   static_cast<const win::WCHAR*>(errorText));
    kes::Log::Err(u"{}", message);
    return false;
}
