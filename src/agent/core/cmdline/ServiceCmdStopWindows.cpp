/*
 * Stops the service and shows the stopped text only on success; a failed stop returns 1 with no
 * message.
 */
#include "agent/core/cmdline/ServiceCmdStopWindows.h"

#include "agent/core/KSAgentService.h"
#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "agent/core/cmdline/KSAgentServiceWrapper.h"
#include "agent/core/cmdline/ServiceViewer.h"

int ServiceCmdStopWindows::Execute() {
    if (!StopAgentServiceCommand(m_wrapper->GetModule())) return 1;
    m_viewer->Show(kAgentServiceName, kStoppedText);
    return m_wrapper->GetExitCode();
}
