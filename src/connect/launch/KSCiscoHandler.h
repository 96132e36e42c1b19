// The handler of the Cisco VPN Client: writes the broker's profile as a temporary connection
// entry, connects it with the GUI client while a status thread asks the command client whether
// the entry is connected, and keeps one tunnel for the process, shared by the connections that
// ask for the same profile.
#pragma once
#include "connect/launch/KSVPNHandler.h"

#include <atomic>
#include <cstdint>

class CKSCiscoHandler : public CKSVPNHandler {
public:
    CKSCiscoHandler();
    // Stops the status thread; the tunnel stays.
    ~CKSCiscoHandler() override;

    // Finds the client's folder: the setting, the registry, Program Files, else the user's choice.
    bool Initialize() override;
    bool Connect(const KSVPNINFO& vpn, win::CRITICAL_SECTION* launchLock) override;
    void Disconnect(win::CRITICAL_SECTION* launchLock) override;

    void StartStatusMonitor();
    // Wakes the status thread and waits until it has ended.
    void StopStatusMonitor();
    // The status thread's body: asks "stat" until the entry is connected or the time is up.
    void MonitorVPNStatus();
    static unsigned _MonitorVPNStatus(void* handler);
    // Runs "disconnect" of the command client.
    void DisconnectTunnel();

private:
    struct Source;
    // Takes a candidate folder; true when its GUI client exists.
    bool UseFolder(CKSString folder, const Source& source);
    bool AskForFolder();
    // Whether the command client's "stat" names the entry as connected; false also when it failed.
    bool RunStat(bool& failed);
    // Waits for the stop request up to the time; true when it came.
    bool StopRequestedWithin(win::DWORD milliseconds);

    CKSString m_commandClientPath;
    std::int32_t m_vpnType = 0;
    CKSString m_userName;
    CKSString m_password;
    CKSString m_profile;
    CKSString m_profileFolder;
    CKSString m_entryName;
    win::HANDLE m_statusThread = nullptr;
    std::atomic<bool> m_stopRequested{false};

    // Wakes the status thread's sleeps when the stop is requested (manual reset).
    win::HANDLE m_stopWake = nullptr;
    // Set by the status thread when "stat" named the entry.
    std::atomic<bool> m_entrySeen{false};
    // The generation of the shared tunnel this handler joined; 0 when none.
    std::uint64_t m_tunnelGeneration = 0;
};
