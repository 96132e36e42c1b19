// The viewer of PCoIP resources: the PCoIP client, started with the broker's command parameters.
// The first path found is remembered for the whole process.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

class CKSPCoIPViewer : public CKSRemoteViewer {
public:
    CKSPCoIPViewer();

    bool Initialize() override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;

    // Tests only: forgets the remembered path.
    static void ForgetClientPath();
};
