// The HP RGS viewer: it drives the HP RGS receiver through its COM objects instead of a
// command line. The broker's configuration text becomes receiver properties; the session is
// opened with the user's credentials and waited for through the receiver's events.
//
// Only one RGS session of the process redirects USB devices: the active RGS viewer, the first
// one made until the resource command that turns USB on moves the role to another.
#pragma once
#include "connect/launch/KSRGSApplication.h"
#include "connect/launch/KSRemoteViewer.h"

class CKSHPRgsViewer : public CKSRemoteViewer {
public:
    static constexpr win::USHORT kReceiverPort = 42966;

    CKSHPRgsViewer();
    ~CKSHPRgsViewer() override;

    bool Initialize() override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;
    void Stop() override;
    // Writes no file: the configuration's lines become receiver properties.
    bool WriteConfigFile(KSCONNECTIONINFO& info, const win::WCHAR* displayName) override;
    int WaitForExit(win::DWORD milliseconds) override;

    // Hands the receiver's USB redirection to this viewer's session.
    void SetActiveUsbSession();
    static bool IsActiveViewer(const IKSRemoteViewer* viewer);

private:
    // Connects again to the host IP address after a lost DNS look-up; false ends the start.
    bool RetryByIp(const KSCONNECTIONINFO& info);

    // The application with a reference for the caller, or null: asked from other threads.
    CKSRGSApplication* Application();

    // One reference held; replaced by Initialize on the connection thread, under the lock.
    CKSRGSApplication* m_application = nullptr;
    std::mutex m_applicationLock;
};
