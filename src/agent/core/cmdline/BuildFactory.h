// Turns the switches of a command line into the one command to run. The map from switch name
// to builder is ordered by code units, which is also the preference among several switches.
#pragma once
#include "agent/core/cmdline/CmdLineParser.h"
#include "agent/core/cmdline/ServiceCmd.h"
#include "agent/core/cmdline/ServiceCmdBuilders.h"
#include "platform/rt/WinTypes.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class ServiceViewer;

class BuildFactory {
public:
    virtual ~BuildFactory() = default;
    virtual std::shared_ptr<ServiceViewer> CreateViewer(bool silent) = 0;
    virtual const win::WCHAR* GetInvalidCommandMessage() = 0;

    std::shared_ptr<kes::CmdLineParser> CreateParser();
    // Null, after showing the invalid-command message, when no switch names a command.
    std::shared_ptr<ServiceCmd> Build(const std::vector<std::u16string>& switches);

protected:
    std::map<std::u16string, std::shared_ptr<ServiceCmdBuilders::CmdBuilder>> m_builders;
};
