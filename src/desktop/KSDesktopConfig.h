// The session program's settings: its user's own and the agent's service settings, whose log
// settings it writes the agent's log with.
#pragma once
#include "agent/core/settings/KSServiceConfig.h"
#include "desktop/KSUserConfig.h"

class CKSDesktopConfig : public kes::desktop::CKSUserConfig, public CKSServiceConfig {
public:
    CKSDesktopConfig();
    ~CKSDesktopConfig() override;
};
