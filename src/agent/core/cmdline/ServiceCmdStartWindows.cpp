#include "agent/core/cmdline/ServiceCmdStartWindows.h"

#include "agent/core/KSAgentService.h"
#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "agent/core/cmdline/KSAgentServiceWrapper.h"
#include "agent/core/cmdline/ServiceViewer.h"

int ServiceCmdStartWindows::Execute() {
    m_wrapper->SetDebug(m_bDebug);
    if (m_bStart) {
        // A failed start must not read as success to the script that ran us.
        if (!StartAgentServiceCommand(m_wrapper->GetModule())) return 1;
        m_viewer->Show(kAgentServiceName, kStartedText);
    } else {
        RunAgentService(m_wrapper->GetModule());
    }
    return m_wrapper->GetExitCode();
}
