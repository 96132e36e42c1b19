// A modal dialog with a check list: the items of a table, those in the initial mask checked;
// OK gives the OR of the checked items' flags.
#pragma once
#include "platform/mfc/CheckListBox.h"
#include "shared/gui/KSDialog.h"

// One row of the table; the table ends with a row without text.
struct KSCheckListItem {
    const win::WCHAR* text;
    win::DWORD flag;
};

class CKSCheckListDlg : public CKSDialog {
public:
    static constexpr int kList = 1701, kSelectAll = 1115, kUnselectAll = 1118;

    CKSCheckListDlg(win::UINT nIDTemplate, win::UINT nIDCaption, const KSCheckListItem* items, win::DWORD initialMask,
                    mfc::CWnd* pParentWnd = nullptr);
    ~CKSCheckListDlg() override;

    win::BOOL OnInitDialog() override;

    // The checked flags after OK; the initial mask before.
    win::DWORD m_dwMask;
    mfc::CCheckListBox m_list;

protected:
    void OnOK() override;
    afx_msg void OnSelectAll();
    afx_msg void OnUnselectAll();
    afx_msg void OnCheckChange();
    DECLARE_MESSAGE_MAP()

private:
    void CheckAll(int check);
    // OK only while something is checked.
    void UpdateOk();

    win::UINT m_nIDCaption;
    const KSCheckListItem* m_pItems;
};
