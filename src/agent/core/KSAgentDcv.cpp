#include "agent/core/KSAgent.h"

#include "shared/foundation/SystemCommandWindows.h"
#include "shared/logging/Log.h"

namespace {
constexpr const win::WCHAR* kDcvProgram = u"c:\\Program Files\\NICE\\DCV\\Server\\bin\\dcv.exe";
}  // namespace

void CKSAgent::SetDcvSessionName(const CKSString& name) {
    std::lock_guard<std::mutex> guard(m_dcvSessionNameLock);
    m_dcvSessionName = name;
}

CKSString CKSAgent::GetDcvSessionName() {
    std::lock_guard<std::mutex> guard(m_dcvSessionNameLock);
    return m_dcvSessionName;
}

// The session "Sender.Start" made ends with the next logoff of a user session; the name is taken
// under the lock, so a session made meanwhile is closed at the logoff after.
void CKSAgent::CloseDcvSessionAtLogoff() {
    CKSString name;
    {
        std::lock_guard<std::mutex> guard(m_dcvSessionNameLock);
        if (m_dcvSessionName.IsEmpty()) return;
        name = m_dcvSessionName;
        m_dcvSessionName.Empty();
    }
    SystemCommand::Options options;
    options.returnCommandLine = 1;
    options.terminateOnTimeout = 1;
    options.noWindow = 1;
    SystemCommand::Command command(options);
    command.SetProgram(kDcvProgram);
    command.AddArgument(u"close-session").AddArgument(name);
    const SystemCommand::Result result = SystemCommandWindows::GetInstance()->Execute(command);
    kes::Log::Dig(u"Executed '{}', exit_code '{}'", result.commandLine, result.exitCode);
}
