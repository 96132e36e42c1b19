// The viewer of the other clients the broker names as their protocol ("SCYLD", "WXREMOTE",
// "RAP_VDI", "TAZMERO"), each found through its own installation key.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

class CKSCCCraftViewer : public CKSRemoteViewer {
public:
    explicit CKSCCCraftViewer(const KSViewerType& type);

    bool Initialize() override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;

private:
    CKSString m_clientName;
};
