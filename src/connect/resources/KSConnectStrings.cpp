// The client's strings, in the string table of the program (and of the tests that link them).
#include "platform/resources/DialogResource.h"
#include "platform/resources/MenuTemplate.h"
#include "platform/resources/Resources.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/window/WinUser.h"

namespace {

using namespace win;

// The text takes two strings: the first lands in the parentheses after the broker's name, the
// second on the line below. Whoever formats it must pass both, in this order, since a translation
// under the same id is filled from the same arguments.
const StringResource kLoginFailed(4, u"Unable to login to Connection Broker (%s).\r\n%s");
// The adjacent literals join into one string. The synopsis comes first, then a blank line, then
// one line for each option, with a tab between the option and its explanation so that the
// explanations line up.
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
// The arguments are a string, a 32-bit number and a string. %08X pads the number with zeros to
// eight upper-case digits, so error 12007 reads 0x00002EE7.
const StringResource kCommunicationFailed(46,
                                          u"Unable to communicate with the Connection Broker (%s). Error 0x%08X, %s");
const StringResource kBrokerRebooting(
    99, u"Your Connection Broker may be rebooting. Please wait 3-5 minutes and restart Kestrova Connect.");
const StringResource kNoServer(100, u"No Server running");
const StringResource kNotABroker(101, u"A Webserver is running (%s) but it's not a broker.");
// Unlike id 46 this text has no placeholder, so it can be shown as it stands.
const StringResource kNoValidAddress(103, u"Unable to communicate with the Connection Broker. Please ensure that a "
                                          u"valid Kestrova address is entered in the Kestrova Connect Options dialog.");
const StringResource kBadArgument(141, u"Incorrectly specified command line argument: %s");
// The id ties the translations together: the test language library defines its own title under the
// same 57344, so a new number here has to be changed there too.
const StringResource kAppTitle(57344, u"Kestrova Connect");

const StringResource kOldWindows(191, u"Kestrova Connect requires Windows 7 or higher to run.");
const StringResource kUsbOverIp(79, u"USB over IP");
const StringResource kShellMode(80, u"Run as Shell mode");
const StringResource kPassthrough(81, u"Client-side credential passthrough");
const StringResource kAutoUpdate(98, u"Automatic update on reboot");

// The broker address texts of the Broker page, the broker-address prompt and the start-up.
const StringResource kAddressInvalidAdmin(2, u"The Connection Broker address is not valid. You may enter an IP or a "
                                             u"DNS name. Please enter a valid address.");
// The counterpart of id 2 for someone who cannot change the address: it sends the reader to the
// administrator and does not ask for another entry.
const StringResource kAddressInvalidUser(36, u"The Connection Broker address is not valid. Please contact the "
                                             u"administrator for help.");
const StringResource kBrokerResponds(48, u"Connection Broker responds.");
// The error is printed here as a signed decimal, 10061 as "error 10061", while id 46 prints its
// number in hexadecimal.
const StringResource kBrokerUnreachable(49, u"The specified Connection Broker address is unreachable, error %d. Check "
                                            u"that you can ping the Connection Broker.");
const StringResource kAddressRefused(58, u"The configured Connection Broker address is not set or is refusing "
                                         u"connections.\nA valid Connection Broker address must be set before you "
                                         u"can continue.");
// Worded as a question in which yes keeps the address although the broker did not answer. A
// translation must keep that sense, or the answers swap meaning.
const StringResource kUseAnyway(63, u"The Connection Broker cannot be contacted at this address, do you want to use "
                                    u"it anyway?");
// Both placeholders are strings, the client's version first and the lowest broker version second.
// Swapped arguments would still format without an error and give a wrong sentence.
const StringResource kBrokerTooOld(97, u"Kestrova Connect %s requires Connection Broker %s, or higher. Please, "
                                       u"contact your System Administrator.");
const StringResource kDiscoveryFailedAdmin(151, u"Unable to obtain Connection Broker address automatically. Make sure "
                                                u"the DNS service record is properly configured.");
// The same failure as id 151, without the advice about the DNS record.
const StringResource kDiscoveryFailedUser(152, u"Unable to obtain Connection Broker address automatically.");
// Yes means quit here, so a caller must not read it as consent to go on.
const StringResource kQuitShell(157, u"You must enter a valid Connection Broker address when running in Shell "
                                     u"mode.\r\nCancelling without a valid address will quit the application. Are "
                                     u"you sure you want to quit?");
const StringResource kCheckingBroker(322, u"Checking connection with Connection Broker...");
// The word "default" is part of the label, so the text has to change with the default if that ever
// moves to the machine's registry.
const StringResource kStoreForUser(353, u"In current user registry (default)");
const StringResource kStoreForMachine(354, u"In local machine registry");

// The options sheet.
const StringResource kOptionsCaption(44, u"Options");
// Yes stands for applying the changes, not for throwing them away.
const StringResource kUnsavedChanges(47, u"There are unsaved changes.\r\nWould you like to apply the changes?");
const StringResource kAboutCaption(51, u"About");

// The hidden main window: it carries the tray, the hot keys and the program's messages.
const DialogResource kMainWindow(313, DialogDecl{
                                          .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_MODALFRAME,
                                          .cx = 60,
                                          .cy = 29,
                                          .caption = u"Kestrova Connect",
                                          .pointSize = 8,
                                          .face = u"MS Sans Serif",
                                          .items = {},
                                      });

// The commands sit inside one popup entry because a shortcut menu is shown from a submenu, not
// from the top level of a menu resource. The ids are what the command handling receives and must
// match it. The %s after the tab is the place for a shortcut text and has to be filled in before
// the menu is shown, or it appears literally.
const MenuResource kTrayMenu(135, {{u"Tray",
                                    0,
                                    MF_POPUP,
                                    {{u"&Switch User...", 1122},
                                     {u"&New Login...", 32790},
                                     {u"&Options...\t%s", 1124},
                                     {u"&Exit", 1123}}}});

}  // namespace
