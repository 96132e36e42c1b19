/*
 * Holds the process-wide manager in an atomic pointer and makes plain containers and sites for
 * whoever asks it.
 */
#include "platform/mfc/app/OccManager.h"

#include <atomic>

namespace mfc {

namespace {
std::atomic<COccManager*> g_manager{nullptr};
}

COleControlContainer* COccManager::CreateContainer(CWnd* pWnd) { return new COleControlContainer(pWnd); }

COleControlSite* COccManager::CreateSite(COleControlContainer* pCtrlCont) { return new COleControlSite(pCtrlCont); }

void AfxEnableControlContainer(COccManager* pOccManager) {
    // Static, so the stored pointer stays good after this call returns.
    static COccManager framework;
    g_manager.store(pOccManager != nullptr ? pOccManager : &framework);
}

COccManager* AfxGetOccManager() { return g_manager.load(); }

}  // namespace mfc
