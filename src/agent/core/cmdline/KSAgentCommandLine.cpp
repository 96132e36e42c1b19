/*
 * Carries out what the agent's commands ask for. RunServiceCommand takes a line through parsing,
 * building, initialising and executing, and the commands call back into the other functions here.
 * Those work on the process's service module and call its Term when their work is done, except
 * when RunAgentService finds that this process may not run the service.
 */
#include "agent/core/cmdline/KSAgentCommandLine.h"

#include "agent/core/KSAgentService.h"
#include "agent/core/cmdline/BuildFactory.h"
#include "platform/file/KnownFolders.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/Sync.h"
#include "shared/foundation/KSServiceMutexSecurity.h"
#include "shared/logging/Log.h"

#include <string>

using namespace win;

namespace {

constexpr DWORD kEventServiceStarting = 0x60000004;
constexpr DWORD kEventServiceStopped = 0x60000005;


}  // namespace

int RunServiceCommand(BuildFactory& factory, const WCHAR* commandLine) {
    const std::shared_ptr<kes::CmdLineParser> parser = factory.CreateParser();
    // A null command line is parsed as an empty one, which names no command.
    const std::shared_ptr<ServiceCmd> command = factory.Build(parser->Parse(commandLine ? commandLine : u""));
    if (!command) return -1;
    return command->Initialize() ? command->Execute() : -1;
}

bool RunAgentService(CKSAgentService& service) {
    std::unique_ptr<KSInstanceMutex>& holder = service.GetInstanceMutex();
    // The mutex record stays with the service, so a repeated call reuses the first outcome instead
    // of creating the mutex again.
    if (!holder) {
        CKSServiceMutexSecurity security;
        auto made = std::make_unique<KSInstanceMutex>();
        made->mutex = CreateMutexW(security.Attributes(), FALSE, kAgentMutexName);
        // Read at once, since later calls may overwrite it: CreateMutexW also returns a valid
        // handle when the name exists, and only this error tells the two cases apart.
        const DWORD error = GetLastError();
        // A name that another account's object holds is refused, not shared: that too is
        // another agent, never a reason to run a second one.
        made->created = made->mutex && error != ERROR_ALREADY_EXISTS;
        if (!made->mutex) kes::Log::Err(u"Unable to create the agent mutex, error {}", error);
        holder = std::move(made);
    }
    if (!holder->created) {
        kes::Log::Inf(u"{} is already running, exiting", u"Kestrova Agent");
        return false;
    }
    const WCHAR* strings[] = {kAgentServiceName};
    service.GetLog().ReportInfoEvent(kEventServiceStarting, 0, 1, strings);
    service.Start();
    // Written once Start has returned, and before Term ends the module.
    service.GetLog().ReportInfoEvent(kEventServiceStopped, 0, 1, strings);
    service.Term();
    return true;
}

bool StartAgentServiceCommand(CKSModule& module) {
    const bool started = CKSAgentService::StartAgent();
    // Term runs whether or not the start succeeded, so the result is saved first.
    module.Term();
    return started;
}

bool StopAgentServiceCommand(CKSModule& module) {
    const bool stopped = CKSAgentService::StopAgent();
    module.Term();
    return stopped;
}

int AskBrokerAddress(CKSModule& module) {
    WCHAR folder[MAX_PATH] = {};
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small,
    // so only a length between the two means that the folder was filled in.
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // Only the applet of the system folder, by its full path, never one found elsewhere.
    if (length > 0 && length < MAX_PATH) {
        const std::u16string path = std::u16string(folder, length) + u"\\" + kAgentConfigApplet;
        if (const HMODULE applet = LoadLibraryW(path.c_str())) {
            // The applet is unloaded only after its export has returned.
            if (const FARPROC proc = GetProcAddress(applet, "SetBrokerAddress")) ProcCast<void (*)()>(proc)();
            FreeLibrary(applet);
        }
    }
    module.Term();
    return 0;
}
