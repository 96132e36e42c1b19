/*
 * Turns the parsed switches into one command. The silent, debug and start flags go into the
 * parameters, the map's keys are matched against the switches, and the builder found makes the
 * command from those parameters. The viewer is created before the lookup, because a failed lookup
 * reports through it.
 */
#include "agent/core/cmdline/BuildFactory.h"

#include "agent/core/cmdline/AgentCmdLineParser.h"
#include "agent/core/cmdline/KSAgentCommandLine.h"
#include "agent/core/cmdline/ServiceViewer.h"

std::shared_ptr<kes::CmdLineParser> BuildFactory::CreateParser() { return std::make_shared<AgentCmdLineParser>(); }

std::shared_ptr<ServiceCmd> BuildFactory::Build(const std::vector<std::u16string>& switches) {
    using kes::CmdLineParser;
    const bool silent = CmdLineParser::HasSwitch(switches, kSwitchSilent);
    ServiceCmdParams params;
    params.serviceName = kAgentServiceName;
    params.viewer = CreateViewer(silent);
    params.debug = CmdLineParser::HasSwitch(switches, kSwitchDebug);
    params.start = CmdLineParser::HasSwitch(switches, kSwitchStart);

    std::vector<std::u16string> names;
    // The keys come out sorted, so /stop /start offers start before stop and start wins.
    for (const auto& entry : m_builders) names.push_back(entry.first);
    const std::u16string command = CmdLineParser::FindFirstSwitch(switches, names);
    const auto found = command.empty() ? m_builders.end() : m_builders.find(command);
    // A key whose builder is null counts as no command.
    if (found == m_builders.end() || !found->second) {
        params.viewer->Show(kAgentServiceName, GetInvalidCommandMessage());
        return nullptr;
    }
    return found->second->Build(params);
}
