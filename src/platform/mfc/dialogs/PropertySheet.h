// The framework's property sheet over the platform's PropertySheetW: its pages are CPropertyPage
// objects, the sheet window is attached to this object when it is made.
#pragma once
#include "platform/mfc/dialogs/PropertyPage.h"

#include <vector>

namespace mfc {

class CPropertySheet : public CWnd {
    DECLARE_DYNAMIC(CPropertySheet)
public:
    CPropertySheet();
    explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    explicit CPropertySheet(LPCWSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    void Construct(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    void Construct(LPCWSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);

    PROPSHEETHEADERW m_psh{};

    void AddPage(CPropertyPage* pPage);
    void RemovePage(CPropertyPage* pPage);
    void RemovePage(int nPage);
    int GetPageCount() const;
    CPropertyPage* GetPage(int nPage) const;
    int GetPageIndex(CPropertyPage* pPage) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const;
    BOOL SetActivePage(int nPage);
    BOOL SetActivePage(CPropertyPage* pPage);
    CWnd* GetTabControl() const;
    // PSBTN_OK, PSBTN_APPLYNOW, PSBTN_CANCEL or PSBTN_HELP.
    BOOL PressButton(int nButton);
    void SetTitle(LPCWSTR lpszText, UINT nStyle = 0);

    // PropertySheetW's answer: 1 when changes were applied, 0 when not, -1 when it failed.
    virtual INT_PTR DoModal();
    // Modeless; the owner destroys the window (DestroyWindow) once OK or Cancel ended it.
    virtual BOOL Create(CWnd* pParentWnd = nullptr, DWORD dwStyle = static_cast<DWORD>(-1), DWORD dwExStyle = 0);
    virtual BOOL OnInitDialog();

    BOOL PreTranslateMessage(MSG* pMsg) override;

protected:
    afx_msg LRESULT HandleInitDialog(WPARAM, LPARAM);
    DECLARE_MESSAGE_MAP()

private:
    void CommonConstruct(CWnd* pParentWnd, UINT iSelectPage);
    void BuildPages();
    std::vector<CPropertyPage*> m_pages;
    std::vector<PROPSHEETPAGEW> m_records;
    CString m_strCaption;
    CWnd* m_pParentWnd = nullptr;
};

}  // namespace mfc
