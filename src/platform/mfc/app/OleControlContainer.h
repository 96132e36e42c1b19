// The framework's container of the controls embedded in one window: it owns their sites and
// ends the controls with itself.
#pragma once
#include "platform/mfc/app/OleControlSite.h"

#include <vector>

namespace mfc {

class CWnd;

class COleControlContainer : public CCmdTarget {
public:
    explicit COleControlContainer(CWnd* pWnd);
    ~COleControlContainer() override;
    COleControlContainer(const COleControlContainer&) = delete;
    COleControlContainer& operator=(const COleControlContainer&) = delete;

    // Makes a control in the container's window. *ppNewSite: the site to use, or null for one
    // made by the control-container manager; it receives the site in use, which the container
    // owns from then on (also when the control could not be made: it goes with the container).
    // FALSE, with the last error set, when no site could be had or the control not made.
    BOOL CreateControl(CWnd* pWndCtrl, REFCLSID clsid, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                       UINT nID, COleControlSite** ppNewSite = nullptr);
    COleControlSite* FindItem(UINT nID) const;

    CWnd* m_pWnd;
    std::vector<COleControlSite*> m_sites;
};

}  // namespace mfc
