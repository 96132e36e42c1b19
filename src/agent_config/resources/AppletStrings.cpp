// The applet's string table.
#include "platform/resources/Resources.h"

namespace {

const win::StringResource kName(57344, u"Kestrova Agent");
const win::StringResource kInfo(10001, u"Configures Kestrova Agent");
const win::StringResource kNotAdmin(57374, u"You must have administrative rights to configure Kestrova Agent.");
const win::StringResource kNoRights(10011,
                                    u"You do not have the required permissions to run Kestrova Agent Configuration.");
const win::StringResource kNoManager(10010, u"Could not open service manager, error %d");
const win::StringResource kNoControl(10008, u"Could not communicate with service, error %d");
const win::StringResource kRestarting(57362, u"Restarting the Kestrova Agent service on %s.\n");
const win::StringResource kRestartFailed(57363, u"Failed to restart the server");
const win::StringResource kBadBroker(
    57376, u"Connection Broker address '%s' is not valid. Please re-enter the Connection Broker address.");
const win::StringResource kPromptHelp(
    57378,
    u"The Kestrova Agent communicates information to the Kestrova Connection Broker. Please provide the Connection "
    u"Broker IP address or DNS name. If you intend do use this agent with P > V only, no need to specify an address, "
    u"but the agent and its associated virtual machines will not appear in the Connection Broker. You may set the "
    u"Connection Broker address later by running the Kestrova Agent configuration utility.");

}  // namespace
