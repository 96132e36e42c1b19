// The printer connections the session program makes for its user from the agent's printer
// settings; only those it made (or took over) are ever disconnected.
#pragma once
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <list>

class CKSPrinterManager {
public:
    CKSPrinterManager(const win::WCHAR* user, const win::WCHAR* domain);
    ~CKSPrinterManager();
    CKSPrinterManager(const CKSPrinterManager&) = delete;
    CKSPrinterManager& operator=(const CKSPrinterManager&) = delete;

    const CKSString& GetUser() const { return m_user; }
    const CKSString& GetDomain() const { return m_domain; }

private:
    std::list<CKSString> m_connected;  // canonical names, newest first
    win::CRITICAL_SECTION m_lock{};
    CKSString m_user;
    CKSString m_domain;
};
