// The builders of the agent's commands, one per switch of the factory's map.
#pragma once
#include "agent/core/cmdline/ServiceCmd.h"

#include <memory>

class CKSAgentServiceWrapper;

namespace ServiceCmdBuilders {

class CmdBuilder {
public:
    virtual ~CmdBuilder() = default;
    virtual std::shared_ptr<ServiceCmd> Build(const ServiceCmdParams& params) = 0;
};

}  // namespace ServiceCmdBuilders

// Builds a T from the parameters and the module wrapper.
template <class T>
class ServiceCmdBuilderWindows : public ServiceCmdBuilders::CmdBuilder {
public:
    explicit ServiceCmdBuilderWindows(std::shared_ptr<CKSAgentServiceWrapper> wrapper) : m_wrapper(std::move(wrapper)) {}
    std::shared_ptr<ServiceCmd> Build(const ServiceCmdParams& params) override {
        return std::make_shared<T>(params, m_wrapper);
    }

private:
    std::shared_ptr<CKSAgentServiceWrapper> m_wrapper;
};
