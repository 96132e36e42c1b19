// The framework's dialog: made from a template (by id, by name, or from memory), modeless or
// modal on the framework's modal loop, with data exchange at start and at OK.
#pragma once
#include "platform/mfc/app/Wnd.h"

namespace mfc {

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    CDialog();   // a dialog from a memory template (InitModalIndirect or CreateIndirect)
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    explicit CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd = nullptr);

    // Modeless.
    BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    BOOL Create(LPCWSTR lpszTemplateName, CWnd* pParentWnd = nullptr);
    BOOL CreateIndirect(const void* lpDialogTemplate, CWnd* pParentWnd = nullptr, void* lpDialogInit = nullptr);
    BOOL InitModalIndirect(const void* lpDialogTemplate, CWnd* pParentWnd = nullptr, void* lpDialogInit = nullptr);

    // Runs the dialog with its owner disabled; EndDialog's result, -1 when it could not be made.
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);
    void NextDlgCtrl() const;
    void PrevDlgCtrl() const;
    void GotoDlgCtrl(CWnd* pWndCtrl);
    void SetDefID(UINT nID);
    DWORD GetDefID() const;

    BOOL PreTranslateMessage(MSG* pMsg) override;
    BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo) override;

    UINT m_nIDHelp = 0;   // the template id of a numeric template
    LPCWSTR m_lpszTemplateName = nullptr;
    const void* m_lpDialogTemplate = nullptr;
    CWnd* m_pParentWnd = nullptr;

protected:
    virtual void OnOK();
    virtual void OnCancel();
    afx_msg LRESULT OnKickIdle(WPARAM, LPARAM);

    int m_nModalResult = -1;
    bool m_bModal = false;

    DECLARE_MESSAGE_MAP()

private:
    friend INT_PTR AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    HWND CreateFromTemplate(HWND hWndParent);
};

// The dialog procedure of framework dialogs: WM_INITDIALOG goes to OnInitDialog.
INT_PTR AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace mfc
