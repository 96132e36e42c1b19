// The viewer of every protocol whose own viewer class is not built yet: it runs the program the
// user configured for the protocol ("Path" + protocol name) with the connection file as its one
// argument. Without such a setting no viewer serves the type.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

class CKSStandInViewer : public CKSRemoteViewer {
public:
    explicit CKSStandInViewer(const KSViewerType& type) : CKSRemoteViewer(type, nullptr) {}

    // True when the user configured a program for the type.
    static bool IsConfigured(const KSViewerType& type);

    bool Initialize() override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;
    bool KeepsConfigFile() override { return true; }
};
