/*
 * Creates the header window from the WC_HEADERW class and defines CHeaderCtrl's run-time class
 * data.
 */
#include "platform/mfc/controls/HeaderCtrl.h"

namespace mfc {

IMPLEMENT_DYNAMIC(CHeaderCtrl, CWnd)

BOOL CHeaderCtrl::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
    return CWnd::Create(WC_HEADERW, nullptr, dwStyle, rect, pParentWnd, nID);
}

}  // namespace mfc
