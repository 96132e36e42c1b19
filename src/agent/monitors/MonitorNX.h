// The NX monitor: NX's server holds TCP port 4000 while a remote user is connected.
#pragma once
#include "agent/monitors/MonitorTcpPort.h"

class MonitorNX : public MonitorTcpPort {
public:
    MonitorNX();
};
