// The agent program's command line: its switch names and texts, and the steps that its commands
// take (parse and run one command, run the service, start and stop it through the service
// control manager, ask for a broker address through the configuration applet).
#pragma once
#include "agent/rpc/SSLAbyssSocket.h"
#include "platform/rt/WinTypes.h"

class BuildFactory;
class CKSAgentService;
class CKSModule;

inline constexpr const win::WCHAR* kAgentServiceName = u"KestrovaAgent";
// The service names of earlier releases, which start and stop also consider.
inline constexpr const win::WCHAR* kOlderServiceNames[] = {u"KestrovaWindowsAgent", u"KestrovaHostAgent"};

inline constexpr const win::WCHAR* kSwitchBroker = u"broker";
inline constexpr const win::WCHAR* kSwitchDebug = u"debug";
inline constexpr const win::WCHAR* kSwitchHelp = u"help";
inline constexpr const win::WCHAR* kSwitchQuestion = u"?";
inline constexpr const win::WCHAR* kSwitchService = u"service";
inline constexpr const win::WCHAR* kSwitchStart = u"start";
inline constexpr const win::WCHAR* kSwitchStop = u"stop";
inline constexpr const win::WCHAR* kSwitchSilent = u"silent";

inline constexpr const win::WCHAR* kInvalidCommandText =
    u"Invalid command line, please use /help or /? to get a list of available commands.";
inline constexpr const win::WCHAR* kUsageText =
    u"/start - Run Kestrova Agent as a service.\n"
    u"/stop - Stop Kestrova Agent service.\n"
    u"/silent - Do not show any messages.\n"
    u"\n"
    u"/help or /? - Display this message box.";
inline constexpr const win::WCHAR* kStartedText = u"Kestrova Agent is started";
inline constexpr const win::WCHAR* kStoppedText = u"Kestrova Agent is stopped";
inline constexpr const win::WCHAR* kOldWindowsText = u"This service can only be run on Windows 7.0 or higher.";

// The listener's TLS cipher list.
inline constexpr const char* kAgentCipherList = SSLAbyssSocket::kCipherList;

// The service process's single-instance mutex.
inline constexpr const win::WCHAR* kAgentMutexName = u"KSHostAgentMutex_BF417A3DCDB54ca0BD9D60B0CBB9368C";
// The applet whose SetBrokerAddress asks for a broker address, in the system folder.
inline constexpr const win::WCHAR* kAgentConfigApplet = u"KestrovaAgentConfig.cpl";

// Parses the command line, builds its command and runs it: the command's result, or -1 when
// the line names no command or the command does not initialise.
int RunServiceCommand(BuildFactory& factory, const win::WCHAR* commandLine);

// The single-instance check, then the service run (or the debug loop). False, without touching
// the service control manager, when another process holds the mutex.
bool RunAgentService(CKSAgentService& service);

// The service control manager's start and stop of the agent service, then the module's
// termination; the result of the manager's calls.
bool StartAgentServiceCommand(CKSModule& module);
bool StopAgentServiceCommand(CKSModule& module);

// Loads the applet from the system folder and runs its SetBrokerAddress; nothing happens when
// the applet or its export is missing. Always 0.
int AskBrokerAddress(CKSModule& module);
