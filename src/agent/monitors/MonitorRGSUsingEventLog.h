// The RGS monitor: the RGS sender writes a record to its "HPRemote" log when a receiver connects
// (event 4) or disconnects (event 5); each record read at a poll is one event, for the user the
// record names.
#pragma once
#include "agent/monitors/EventLogReader.h"
#include "agent/monitors/Monitor.h"

class MonitorRGSUsingEventLog : public Monitor {
public:
    ~MonitorRGSUsingEventLog() override;
    bool Start() override { return StartRGSMonitoring(); }
    bool Check() override;
    // Installed when the agent found an RGS sender and its log opens; records already in the log
    // are never reported.
    bool StartRGSMonitoring();

protected:
    EventLogReader m_reader;
};
