#include "shared/gui/KSListCtrlHeader.h"

BEGIN_MESSAGE_MAP(CKSListCtrlHeader, mfc::CHeaderCtrl)
ON_WM_SETCURSOR()
END_MESSAGE_MAP()

win::BOOL CKSListCtrlHeader::OnSetCursor(mfc::CWnd* /*pWnd*/, win::UINT /*nHitTest*/, win::UINT /*message*/) {
    if (m_bResizable) return static_cast<win::BOOL>(Default());
    return win::TRUE;   // answered, and the cursor left as it is
}
