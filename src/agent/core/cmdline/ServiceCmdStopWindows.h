// "stop": the stop of the agent service through the service control manager.
#pragma once
#include "agent/core/cmdline/ServiceCmdWindows.h"

class ServiceCmdStopWindows : public ServiceCmdWindows {
public:
    using ServiceCmdWindows::ServiceCmdWindows;
    int Execute() override;
};
