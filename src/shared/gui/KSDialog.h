// The base of every dialog of the system's programs: context help keyed to controls, placement
// on the monitor under the cursor, and the touch keyboard when an edit field gets the focus.
#pragma once
#include "platform/mfc/dialogs/Dialog.h"
#include "platform/mfc/gdi/Point.h"
#include "platform/ui/window/WindowPlacement.h"

class CKSDialog : public mfc::CDialog {
public:
    CKSDialog();   // for dialogs made from memory templates
    explicit CKSDialog(win::UINT nIDTemplate, mfc::CWnd* pParentWnd = nullptr);
    explicit CKSDialog(win::LPCWSTR lpszTemplateName, mfc::CWnd* pParentWnd = nullptr);
    ~CKSDialog() override;

    win::BOOL OnInitDialog() override;

    void CenterOnCursorMonitor();
    // A saved placement is applied only when it still meets the work area under the cursor;
    // the record's show command is changed. False when it was not applied.
    bool RestoreWindowPlacement(win::WINDOWPLACEMENT* placement, bool keepSize);
    // Makes nNewID the default push button; answers the previous DM_GETDEFID.
    win::DWORD SetDefaultButton(win::UINT nNewID);

protected:
    afx_msg win::BOOL OnHelpInfo(win::HELPINFO* pHelpInfo);
    afx_msg void OnContextMenu(mfc::CWnd* pWnd, mfc::CPoint point);
    afx_msg win::LRESULT OnHelpHitTest(win::WPARAM wParam, win::LPARAM lParam);
    afx_msg void OnEditSetFocus(win::UINT nID);

    // On: the caption's "?" button and F1 help for the controls. Set before the window is made.
    bool m_bContextHelp = false;

    DECLARE_MESSAGE_MAP()
};
