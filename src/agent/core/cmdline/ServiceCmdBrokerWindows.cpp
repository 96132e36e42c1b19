/*
 * Hands the module to AskBrokerAddress, so the exit code is 0 even when the applet is missing.
 */
#include "agent/core/cmdline/ServiceCmdBrokerWindows.h"

#include "agent/core/KSAgentService.h"
#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "agent/core/cmdline/KSAgentServiceWrapper.h"

int ServiceCmdBrokerWindows::Execute() { return AskBrokerAddress(m_wrapper->GetModule()); }
