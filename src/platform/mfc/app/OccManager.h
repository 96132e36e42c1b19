// The framework's control-container manager: what makes the container of a window's controls
// and the site of each control. AfxEnableControlContainer puts a manager in force for the
// process; controls cannot be made before.
#pragma once
#include "platform/mfc/app/OleControlContainer.h"

namespace mfc {

class COccManager {
public:
    COccManager() = default;
    virtual ~COccManager() = default;
    COccManager(const COccManager&) = delete;
    COccManager& operator=(const COccManager&) = delete;

    virtual COleControlContainer* CreateContainer(CWnd* pWnd);
    virtual COleControlSite* CreateSite(COleControlContainer* pCtrlCont);
};

// pOccManager: the manager to use (not owned; it must outlive the controls it makes), or null for
// the framework's own.
void AfxEnableControlContainer(COccManager* pOccManager = nullptr);
// The manager in force, null before AfxEnableControlContainer.
COccManager* AfxGetOccManager();

}  // namespace mfc
