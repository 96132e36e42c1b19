// "broker": the configuration applet asks for the broker address.
#pragma once
#include "agent/core/cmdline/ServiceCmdWindows.h"

class ServiceCmdBrokerWindows : public ServiceCmdWindows {
public:
    using ServiceCmdWindows::ServiceCmdWindows;
    int Execute() override;
};
