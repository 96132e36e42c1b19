// The base of every option sheet: context help for the sheet's own buttons and tab control, and
// placement on the monitor under the cursor.
#pragma once
#include "platform/mfc/gdi/Point.h"
#include "platform/mfc/dialogs/PropertySheet.h"
#include "platform/ui/window/WindowPlacement.h"

class CKSPropertySheet : public mfc::CPropertySheet {
public:
    explicit CKSPropertySheet(win::UINT nIDCaption, mfc::CWnd* pParentWnd = nullptr, win::UINT iSelectPage = 0,
                              win::BOOL bContextHelp = win::FALSE);
    explicit CKSPropertySheet(win::LPCWSTR pszCaption, mfc::CWnd* pParentWnd = nullptr, win::UINT iSelectPage = 0,
                              win::BOOL bContextHelp = win::FALSE);
    ~CKSPropertySheet() override;

    win::BOOL OnInitDialog() override;
    void CenterOnCursorMonitor();
    // The dialog base's rule: applied only where it still meets the work area under the cursor.
    bool RestoreWindowPlacement(win::WINDOWPLACEMENT* placement, bool keepSize);

protected:
    afx_msg win::BOOL OnHelpInfo(win::HELPINFO* pHelpInfo);
    afx_msg void OnContextMenu(mfc::CWnd* pWnd, mfc::CPoint point);

    win::BOOL m_bContextHelp = win::FALSE;

    DECLARE_MESSAGE_MAP()
};
