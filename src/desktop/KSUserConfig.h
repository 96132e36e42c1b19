// The session program's settings for its user: HKEY_CURRENT_USER "Software\Kestrova\Kestrova
// Desktop" (made when missing), read once at construction.
#pragma once
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSString.h"

namespace kes::desktop {

class CKSUserConfig : public CKSRegistry {
public:
    explicit CKSUserConfig(bool create = true);
    ~CKSUserConfig() override;

    // Each reads its value again, its default when missing.
    CKSString GetLanguage();
    bool GetEnableTray();
    bool GetEnableExitMenu();
    bool SetLanguage(const win::WCHAR* language);

    CKSString m_language;
    bool m_enableTray = false;
    bool m_enableExitMenu = false;
};

}  // namespace kes::desktop
