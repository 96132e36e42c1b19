// The viewer of TGX resources: the TGX file association's launcher, which starts the receiver
// process that is then tracked. It keeps its connection file until the connection has ended.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

class CKSTgxViewer : public CKSRemoteViewer {
public:
    CKSTgxViewer();

    bool Initialize() override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;
    bool KeepsConfigFile() override { return true; }

private:
    CKSString m_extension = u"tgx";
    CKSString m_launcherName = u"TGXLauncher.exe";
    CKSString m_receiverName = u"TGXReceiver.exe";
    bool m_configured = false;  // the command is the path the user configured
};
