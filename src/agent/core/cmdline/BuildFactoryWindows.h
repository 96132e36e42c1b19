// The agent program's factory: its switches and their commands, and message boxes for viewer.
#pragma once
#include "agent/core/cmdline/BuildFactory.h"

class CKSAgentServiceWrapper;

class BuildFactoryWindows : public BuildFactory {
public:
    explicit BuildFactoryWindows(const std::shared_ptr<CKSAgentServiceWrapper>& wrapper);
    std::shared_ptr<ServiceViewer> CreateViewer(bool silent) override;
    const win::WCHAR* GetInvalidCommandMessage() override;
};
