// The base of the agent's commands: they reach the process's service module through the wrapper.
#pragma once
#include "agent/core/cmdline/ServiceCmd.h"

class CKSAgentServiceWrapper;

class ServiceCmdWindows : public ServiceCmd {
public:
    ServiceCmdWindows(const ServiceCmdParams& params, std::shared_ptr<CKSAgentServiceWrapper> wrapper)
        : ServiceCmd(params), m_wrapper(std::move(wrapper)) {}
    // Also initialises the service module.
    bool Initialize() override;

protected:
    std::shared_ptr<CKSAgentServiceWrapper> m_wrapper;
};
