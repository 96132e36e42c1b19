// The update service's one job: wait for the network, ask the broker for the client's general
// policy, and start the installer of a newer client when the policy names one.
#pragma once
#include "platform/rt/WinTypes.h"

class CKSKestrovaUpdate {
public:
    CKSKestrovaUpdate() = default;
    virtual ~CKSKestrovaUpdate();  // releases Winsock when StartWinsock started it
    CKSKestrovaUpdate(const CKSKestrovaUpdate&) = delete;
    CKSKestrovaUpdate& operator=(const CKSKestrovaUpdate&) = delete;

    // True when Winsock runs; a failure marks the service's exit codes (1066 and 1).
    bool StartWinsock();
    // One update check. It does not return after a started upgrade: the process ends.
    void Run();

protected:
    bool m_bWinsockStarted = false;
};
