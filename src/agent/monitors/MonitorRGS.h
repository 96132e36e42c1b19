// The RGS monitor that watches the sender's TCP port 42966 instead of its event log. The agent
// monitors RGS through the event log; this one is offered beside it.
#pragma once
#include "agent/monitors/MonitorTcpPort.h"

class MonitorRGS : public MonitorTcpPort {
public:
    MonitorRGS();
    bool Start() override { return StartRGSMonitoring(); }
    bool StartRGSMonitoring() { return MonitorTcpPort::Start(); }
};
