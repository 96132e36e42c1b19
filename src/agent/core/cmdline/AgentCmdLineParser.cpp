/*
 * Gives the parser the names it recognises; none begins with another, so one mark yields at most
 * one switch.
 */
#include "agent/core/cmdline/AgentCmdLineParser.h"

#include "agent/core/cmdline/KSAgentCommandLine.h"

AgentCmdLineParser::AgentCmdLineParser() {
    m_switches = {kSwitchStart, kSwitchStop, kSwitchService, kSwitchDebug,
                  kSwitchBroker, kSwitchHelp, kSwitchQuestion, kSwitchSilent};
}
