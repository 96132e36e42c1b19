// The viewer of RDP resources: the Remote Desktop client ("mstsc.exe"), started with the connection
// file the broker supplied. The file goes as soon as the client's connection to the server is up.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

#include <cstdint>

class CKSRdpViewer : public CKSRemoteViewer {
public:
    CKSRdpViewer();

    bool Initialize() override;
    bool WriteConfigFile(KSCONNECTIONINFO& info, const win::WCHAR* displayName) override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;

    // The client's per-user values for one server: its local devices and an empty certificate hash
    // when absent, and no user name hint.
    void PrepareServerSettings(const win::WCHAR* address);
    // True when an established TCP connection to host:port shows up within the time-out.
    bool WaitForPort(const win::WCHAR* host, std::uint16_t port, win::DWORD milliseconds);
    // One look at the TCP table; false only when the table cannot be read.
    bool IsConnectionEstablished(const win::WCHAR* host, std::uint16_t port, bool& found);

    // True when the program behind the path is FreeRDP's xfreerdp (a link named mstsc.exe, say).
    static bool IsXfreerdp(const win::WCHAR* path);
    // The Remote Desktop client's command line in xfreerdp's terms: the connection file (the first
    // argument, when there is one) as its Linux path, switches xfreerdp names otherwise renamed,
    // those it has no equivalent of dropped.
    static CKSString ToXfreerdpCommandLine(const win::WCHAR* commandLine, bool withFile);
};
