// The applet's string table.
#include "platform/resources/Resources.h"

namespace {

// The unnamed namespace keeps these constants private to this source file, so a text is tied to
// the rest of the program by its numeric id and not by the constant's name. No id is used twice in
// the table; a new entry needs a free one, and a changed id must change wherever it is looked up.
const win::StringResource kName(57344, u"Kestrova Agent");
const win::StringResource kInfo(10001, u"Configures Kestrova Agent");
const win::StringResource kNotAdmin(57374, u"You must have administrative rights to configure Kestrova Agent.");
const win::StringResource kNoRights(10011,
                                    u"You do not have the required permissions to run Kestrova Agent Configuration.");
// The placeholder takes one integer and prints it in decimal, so an error value of 5 ends the text
// with "error 5".
const win::StringResource kNoManager(10010, u"Could not open service manager, error %d");
const win::StringResource kNoControl(10008, u"Could not communicate with service, error %d");
// Ends with a line feed, which the otherwise similar kStarting and kStopping do not have, so text
// appended after those two stays on the same line.
const win::StringResource kRestarting(57362, u"Restarting the Kestrova Agent service on %s.\n");
const win::StringResource kRestartFailed(57363, u"Failed to restart the server");
const win::StringResource kBadBroker(
    57376, u"Connection Broker address '%s' is not valid. Please re-enter the Connection Broker address.");
// The adjacent literals join into one string with nothing between them, so the space at the end of
// each piece is what separates the words.
const win::StringResource kPromptHelp(
    57378,
    u"The Kestrova Agent communicates information to the Kestrova Connection Broker. Please provide the Connection "
    u"Broker IP address or DNS name. If you intend do use this agent with P > V only, no need to specify an address, "
    u"but the agent and its associated virtual machines will not appear in the Connection Broker. You may set the "
    u"Connection Broker address later by running the Kestrova Agent configuration utility.");
const win::StringResource kLogSettings(10062, u"Log Settings");
const win::StringResource kLogFolderPrompt(10061, u"Select the folder for the log.");
const win::StringResource kLogEvents(10040, u"Log Events");
const win::StringResource kSystemTime(57379, u"System time");
const win::StringResource kUtcTime(57380, u"UTC time");
const win::StringResource kNoFolder(57368,
                                    u"The specified folder '%s' does not exist.\r\nWould you like to create a new folder?");
const win::StringResource kFolderFailed(57367, u"Unable to create folder '%s'.\r\nPlease enter a valid folder name.");
// The argument order is fixed: first the drive as a string, then the free megabytes as an integer.
// "D:" and 12 give "drive 'D:' is 12 MB"; swapped arguments would make %s treat the number as a
// pointer.
const win::StringResource kNoSpace(10004, u"Available disk space on drive '%s' is %d MB.\r\nFile size specified is "
                                          u"greater than available disk space.");
// The limit of 1MB is part of the text and not an argument, so a different minimum has to be
// edited here in both places.
const win::StringResource kMinimumSize(57375, u"The minimum file size for the log file is 1MB.\r\nPlease enter a "
                                              u"value greater than or equal to 1MB.");
// February has a 29th only in leap years, so a job fixed to that day has no date to run on in the
// other years.
const win::StringResource kDay29(57355, u"You have selected to do log backups on the 29th of each month.\r\nThis will "
                                        u"skip the month of February, except on leap years.\r\n\r\nWould you like to "
                                        u"configure the backups to occur on the last day of each month?");
const win::StringResource kDay30(57356, u"You have selected to do log backups on the 30th of each month.\r\nThis will "
                                        u"skip the month of February.\r\n\r\nWould you like to configure the backups to "
                                        u"occur on the last day of each month?");
// The five months named are those with fewer than 31 days, which leaves seven months a year with a
// backup on this day.
const win::StringResource kDay31(
    57357, u"You have selected to do log backups on the 31th of each month.\r\nThis will skip the months of February, "
           u"April, June, September, and November.\r\n\r\nWould you like to configure the backups to occur on the last "
           u"day of each month?");
const win::StringResource kSheetCaption(10042, u"Kestrova Agent");
const win::StringResource kRunning(10058, u"Kestrova Agent is Running");
const win::StringResource kNotRunning(10050, u"Kestrova Agent is Not Running");
// The argument says which port is meant: "RPC" gives "The RPC port number specified is invalid".
// Port 0 lies outside the stated range, and 65535 is the largest 16-bit value.
const win::StringResource kBadPort(10059,
                                   u"The %s port number specified is invalid. Please enter a port number in the range 1-65535.");
const win::StringResource kRpc(10067, u"RPC");
// Takes the address, the code and the error text, in that order. %08X pads the code to eight hex
// digits, so 10061 shows as 0x0000274D, while kUnreachable prints the same code in decimal.
const win::StringResource kBrokerError(10029, u"Unable to communicate with the Connection Broker '%s'. Error 0x%08X, %s");
const win::StringResource kUnreachable(10043, u"The specified Connection Broker '%s' is unreachable, error %d. Check "
                                              u"that you can ping the Connection Broker.");
// Only the address and the responding version are filled in, both as strings. The required version
// 8.1 is fixed text and must be edited along with any change to the requirement.
const win::StringResource kOldBroker(10069, u"Connection Broker '%s' version %s responded. However, this release of "
                                            u"Kestrova Agent requires Connection Broker version 8.1 or later.");
// Takes the same two strings in the same order as kOldBroker.
const win::StringResource kBrokerAnswered(10057, u"Connection Broker '%s' version %s responded.");
const win::StringResource kNoLogFile(10028, u"Log file has not been created.");
const win::StringResource kNoViewer(10016, u"Failed to view log file %s");
const win::StringResource kStopQuestion(
    10003, u"Stopping the agent may degrade your VDI experience.\r\nDo you want to stop the agent?");
const win::StringResource kNotStarted(10027, u"The service is not running.");
const win::StringResource kUnsaved(57345,
                                   u"There are unsaved changes.\r\nWould you like to apply the changes before starting the agent?");
const win::StringResource kNoService(10009, u"Could not open service");
const win::StringResource kDisabled(57349,
                                    u"The Kestrova Agent is currently disabled.\r\nWould you like to enable the agent?");
const win::StringResource kStarting(10064, u"Attempting to start the Kestrova Agent service on %s.");
const win::StringResource kStopping(10065, u"Attempting to stop the Kestrova Agent service on %s.");
const win::StringResource kStartFailed(10012, u"Could not start service, check event log");
const win::StringResource kStopFailed(10015, u"Could not stop the Service");

}  // namespace
