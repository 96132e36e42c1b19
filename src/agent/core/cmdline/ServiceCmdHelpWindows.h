// "help" and "?": the usage text.
#pragma once
#include "agent/core/cmdline/ServiceCmdWindows.h"

class ServiceCmdHelpWindows : public ServiceCmdWindows {
public:
    using ServiceCmdWindows::ServiceCmdWindows;
    int Execute() override;
};
