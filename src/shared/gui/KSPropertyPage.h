// The base of every option page: context help ids for all of its controls, the touch keyboard
// for its edit fields and combo boxes, and its own record of unsaved changes.
#pragma once
#include "platform/mfc/gdi/Point.h"
#include "platform/mfc/dialogs/PropertyPage.h"

// Gives a page's child the context help id ((0x8000 | help base) << 16) | control id; lParam is
// the page's help base. Always goes on with the next child.
win::BOOL KSSetContextHelpIdProc(win::HWND hWnd, win::LPARAM lParam);

class CKSPropertyPage : public mfc::CPropertyPage {
    DECLARE_DYNCREATE(CKSPropertyPage)
public:
    CKSPropertyPage();   // help base 0, for dynamic creation
    explicit CKSPropertyPage(win::UINT nIDTemplate, win::UINT nIDCaption = 0);
    ~CKSPropertyPage() override;

    win::BOOL OnInitDialog() override;
    void OnOK() override;
    // Records the flag and tells the sheet, which enables or disables Apply.
    void SetModified(win::BOOL bChanged = win::TRUE);
    // The controls' values into the page's members; UpdateData's answer.
    virtual win::BOOL SaveData();

    win::UINT m_nHelpBase = 0;   // the page's template id
    win::BOOL m_bModified = win::FALSE;

protected:
    afx_msg win::BOOL OnHelpInfo(win::HELPINFO* pHelpInfo);
    afx_msg void OnContextMenu(mfc::CWnd* pWnd, mfc::CPoint point);
    afx_msg win::LRESULT OnHelpHitTest(win::WPARAM wParam, win::LPARAM lParam);
    afx_msg void OnEditSetFocus(win::UINT nID);

    DECLARE_MESSAGE_MAP()

private:
    win::DWORD HelpIdOf(win::DWORD controlId) const;
};
