// The header control of the category list: it can keep the divider cursor away, so that the
// columns do not look resizable when the list refuses to resize them.
#pragma once
#include "platform/mfc/controls/HeaderCtrl.h"
#include "platform/mfc/app/MessageMap.h"

class CKSListCtrlHeader : public mfc::CHeaderCtrl {
public:
    CKSListCtrlHeader() = default;

    // False: the header never shows the divider cursor.
    bool m_bResizable = true;

protected:
    afx_msg win::BOOL OnSetCursor(mfc::CWnd* pWnd, win::UINT nHitTest, win::UINT message);

    DECLARE_MESSAGE_MAP()
};
