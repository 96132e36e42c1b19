/*
 * Shows the usage text through the viewer, so /help /silent opens no box.
 */
#include "agent/core/cmdline/ServiceCmdHelpWindows.h"

#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "agent/core/cmdline/ServiceViewer.h"

int ServiceCmdHelpWindows::Execute() {
    m_viewer->Show(kAgentServiceName, kUsageText);
    return 0;
}
