// Watches one local TCP port of a display protocol: entering and leaving ESTABLISHED are a remote
// connect and disconnect.
#pragma once
#include "agent/monitors/Monitor.h"
#include "shared/broker/records/KSInstalledSenders.h"

class MonitorTcpPort : public Monitor {
public:
    // The protocol as the pair that heads a sender record (code and name text).
    MonitorTcpPort(SenderProtocol protocol, const CKSString& name, win::USHORT port);
    ~MonitorTcpPort() override;

    // Installed when the agent found a sender of the protocol.
    bool Start() override;
    bool Check() override;

protected:
    // The name in the log lines; the protocol's name unless a monitor gives its own.
    CKSString TextName() const { return m_textName.IsEmpty() ? m_sender.GetProtocolName() : m_textName; }

    CKSString m_textName;
    const char16_t* m_connectLine = u"{} sesson({}) connection detected";
    int m_lastState = -1;
    CKSString m_lastStateName;
    KSSENDERINFO m_sender;  // protocol and name only
    win::USHORT m_port;
};
