// The viewer of DCV resources: the NICE DCV viewer program, found at its fixed install places.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

class CKSNiceDcvViewer : public CKSRemoteViewer {
public:
    CKSNiceDcvViewer();

    bool Initialize() override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;
};
