// The TGX monitor: a remote user holds one of TCP ports 40001 to 40017 established. Leaving is
// reported only after the range has stayed out of ESTABLISHED for 8000 ms, so that a short drop
// of the connection is no disconnect.
#pragma once
#include "agent/monitors/Monitor.h"

class MonitorTGX : public Monitor {
public:
    ~MonitorTGX() override;
    // Installed when the agent found a TGX sender.
    bool Start() override { return StartTGXMonitoring(); }
    bool Check() override;
    bool StartTGXMonitoring();

protected:
    int m_lastState = -1;
    CKSString m_lastStateName;
    win::ULONGLONG m_leaveTimer = 0;  // GetTickCount64 of the first poll that saw the range out; 0 none
};
