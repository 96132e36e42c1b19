// The client's strings, in the string table of the program (and of the tests that link them).
#include "platform/resources/Resources.h"

namespace {

using win::StringResource;

const StringResource kLoginFailed(4, u"Unable to login to Connection Broker (%s).\r\n%s");
const StringResource kUsage(
    14,
    u"Usage: KestrovaConnect.exe [-address <broker>[:port]] [-domain <domain>] [-user <user>] [-pwd <password>] "
    u"[-machine <name>]\n\n"
    u"address\tThe Connection Broker's name or IP address, optionally followed by a colon and a port.\n"
    u"domain\tThe domain of the user.\n"
    u"user\tThe user name, also written as domain\\user.\n"
    u"pwd\tThe user's password.\n"
    u"machine\tThe desktop to connect to; * connects to any desktop.\n"
    u"login\tLogs the user in with the credentials given.\n"
    u"logout\tLogs the user out of the running Kestrova Connect.\n"
    u"help or ?\tShows this text.");
const StringResource kCommunicationFailed(46,
                                          u"Unable to communicate with the Connection Broker (%s). Error 0x%08X, %s");
const StringResource kBrokerRebooting(
    99, u"Your Connection Broker may be rebooting. Please wait 3-5 minutes and restart Kestrova Connect.");
const StringResource kNoServer(100, u"No Server running");
const StringResource kNotABroker(101, u"A Webserver is running (%s) but it's not a broker.");
const StringResource kNoValidAddress(103, u"Unable to communicate with the Connection Broker. Please ensure that a "
                                          u"valid Kestrova address is entered in the Kestrova Connect Options dialog.");
const StringResource kBadArgument(141, u"Incorrectly specified command line argument: %s");
const StringResource kAppTitle(57344, u"Kestrova Connect");

}  // namespace
