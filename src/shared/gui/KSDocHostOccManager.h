// The control-container manager of an HTML host: the sites it makes are CKSDocHostSite objects
// that pass the browser's host-interface calls to the host.
#pragma once
#include "platform/mfc/app/OccManager.h"
#include "shared/gui/KSDocHostSite.h"

class CKSDocHostOccManager : public mfc::COccManager {
public:
    explicit CKSDocHostOccManager(CKSHtmlHostHandlers* pHost) : m_pHost(pHost) {}

    // The container owns the site it gets.
    mfc::COleControlSite* CreateSite(mfc::COleControlContainer* pCtrlCont) override;

    CKSHtmlHostHandlers* m_pHost;        // not owned
    CKSDocHostSite* m_pSite = nullptr;   // the last site made (the container's)
};
