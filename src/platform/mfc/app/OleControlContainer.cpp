/*
 * Makes controls in one window and finds them by id, keeping a site for each until the container
 * is destroyed.
 */
#include "platform/mfc/app/OleControlContainer.h"

#include "platform/mfc/app/OccManager.h"
#include "platform/mfc/app/Wnd.h"

namespace mfc {

COleControlContainer::COleControlContainer(CWnd* pWnd) : m_pWnd(pWnd) {}

COleControlContainer::~COleControlContainer() {
    for (COleControlSite* site : m_sites) delete site;
}

BOOL COleControlContainer::CreateControl(CWnd* pWndCtrl, REFCLSID clsid, LPCWSTR lpszWindowName, DWORD dwStyle,
                                         const RECT& rect, UINT nID, COleControlSite** ppNewSite) {
    COleControlSite* site = ppNewSite != nullptr ? *ppNewSite : nullptr;
    if (site == nullptr) {
        COccManager* manager = AfxGetOccManager();
        site = manager != nullptr ? manager->CreateSite(this) : nullptr;
    }
    // Written before the null check, so the caller's pointer is up to date on failure too.
    if (ppNewSite != nullptr) *ppNewSite = site;
    if (site == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    m_sites.push_back(site);
    const HRESULT hr = site->CreateControl(pWndCtrl, clsid, lpszWindowName, dwStyle, rect, nID);
    if (FAILED(hr)) {
        // Fills in the HRESULT only when no step left an error of its own.
        if (GetLastError() == ERROR_SUCCESS) SetLastError(static_cast<DWORD>(hr));
        return FALSE;
    }
    return TRUE;
}

// Sites without a live control stay in the list with a null window and are passed over. Of two
// with the same id, the first made is found.
COleControlSite* COleControlContainer::FindItem(UINT nID) const {
    for (COleControlSite* site : m_sites)
        if (site->m_hWnd != nullptr && site->m_nID == nID) return site;
    return nullptr;
}

}  // namespace mfc
