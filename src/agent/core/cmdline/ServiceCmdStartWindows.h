// "start", "service" and "debug": the start through the service control manager ("start"
// given), else the service run in this process.
#pragma once
#include "agent/core/cmdline/ServiceCmdWindows.h"

class ServiceCmdStartWindows : public ServiceCmdWindows {
public:
    using ServiceCmdWindows::ServiceCmdWindows;
    int Execute() override;
};
