// The PCoIP monitor: the PCoIP agent maps UDP port 4172 while a remote user is connected. TCP
// port 4172 (the session set-up) is only logged.
#pragma once
#include "agent/monitors/Monitor.h"

class MonitorPCoIP : public Monitor {
public:
    ~MonitorPCoIP() override;
    // Installed when the PCoIP agent's registry key exists; once the agent knows its public
    // address, it is written there with the host's own one for the PCoIP agent to announce.
    bool Start() override { return StartPCoIPMonitoring(); }
    bool Check() override;
    bool StartPCoIPMonitoring();

protected:
    int m_lastTcpState = -1;
    CKSString m_lastTcpStateName;
    win::LONG m_lastUdpAddress = -1;  // the table's address value; -1 unmapped
};
