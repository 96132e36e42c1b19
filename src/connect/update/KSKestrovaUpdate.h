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
    // Fetches, checks and starts the client's installer; returns only when that failed.
    void Upgrade(const win::WCHAR* address, win::USHORT port, const win::WCHAR* clientPath);

    static constexpr const char* kClientKind = "KSC";
    static constexpr const char* kOwnVersion = "2024.1.3.0";
    static constexpr win::DWORD kNetworkWaitMs = 3600000;
    static constexpr win::DWORD kFirstWaitMs = 5000;
    static constexpr win::DWORD kWindowWaitMs = 10000;
    static constexpr win::ULONGLONG kWindowFromMs = 60001;
    static constexpr win::ULONGLONG kWindowToMs = 179999;
    static constexpr win::DWORD kWaitGrowthMs = 20000;
    static constexpr win::ULONGLONG kGiveUpMs = 300000;

protected:
    bool m_bWinsockStarted = false;
};
