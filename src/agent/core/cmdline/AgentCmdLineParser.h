// The switches of the agent program.
#pragma once
#include "agent/core/cmdline/CmdLineParser.h"

class AgentCmdLineParser : public kes::CmdLineParser {
public:
    AgentCmdLineParser();
};
