/*
 * Fills the factory's map with the builders of the agent's commands and supplies the viewer and
 * the invalid-command text that Build asks for. Builders keep the shared wrapper and hand it to
 * each command they make.
 */
#include "agent/core/cmdline/BuildFactoryWindows.h"

#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "agent/core/cmdline/ServiceCmdBrokerWindows.h"
#include "agent/core/cmdline/ServiceCmdHelpWindows.h"
#include "agent/core/cmdline/ServiceCmdStartWindows.h"
#include "agent/core/cmdline/ServiceCmdStopWindows.h"
#include "agent/core/cmdline/ServiceViewerWindows.h"

BuildFactoryWindows::BuildFactoryWindows(const std::shared_ptr<CKSAgentServiceWrapper>& wrapper) {
    const auto help = std::make_shared<ServiceCmdBuilderWindows<ServiceCmdHelpWindows>>(wrapper);
    // One builder serves start, service and debug; the command tells them apart by its flags, so
    // /service, with start false, runs the service in this process.
    const auto start = std::make_shared<ServiceCmdBuilderWindows<ServiceCmdStartWindows>>(wrapper);
    m_builders[kSwitchQuestion] = help;
    m_builders[kSwitchBroker] = std::make_shared<ServiceCmdBuilderWindows<ServiceCmdBrokerWindows>>(wrapper);
    m_builders[kSwitchDebug] = start;
    m_builders[kSwitchHelp] = help;
    m_builders[kSwitchService] = start;
    m_builders[kSwitchStart] = start;
    // The silent switch has no entry, so /silent alone builds no command.
    m_builders[kSwitchStop] = std::make_shared<ServiceCmdBuilderWindows<ServiceCmdStopWindows>>(wrapper);
}

std::shared_ptr<ServiceViewer> BuildFactoryWindows::CreateViewer(bool silent) {
    return std::make_shared<ServiceViewerWindows>(silent);
}

const win::WCHAR* BuildFactoryWindows::GetInvalidCommandMessage() { return kInvalidCommandText; }
