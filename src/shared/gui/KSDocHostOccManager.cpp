/*
 * Makes control sites bound to the host and remembers the latest.
 */
#include "shared/gui/KSDocHostOccManager.h"

mfc::COleControlSite* CKSDocHostOccManager::CreateSite(mfc::COleControlContainer* pCtrlCont) {
    m_pSite = new CKSDocHostSite(pCtrlCont, m_pHost);
    return m_pSite;
}
