// A small modal dialog that shows a table of named flag bits as a check list and gives back
// the ticked bits.
#pragma once
#include "platform/mfc/controls/CheckListBox.h"
#include "shared/gui/KSDialog.h"

#include <cstdint>

// One entry of a check-list table; a table ends with an entry whose text is null.
struct KSCHECKLISTITEM {
    const win::WCHAR* text;
    std::int32_t flag;
};

class CKSCheckListDlg : public CKSDialog {
public:
    CKSCheckListDlg(win::UINT nIDTemplate, const KSCHECKLISTITEM* items, std::int32_t selectedMask);
    ~CKSCheckListDlg() override;

    win::BOOL OnInitDialog() override;
    void OnOK() override;

    mfc::CCheckListBox m_list;
    std::int32_t m_selectedMask;   // in: the ticks shown; out on IDOK: the OR of the ticked flags

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
    afx_msg void OnSelectAll();
    afx_msg void OnUnselectAll();

    DECLARE_MESSAGE_MAP()

private:
    void CheckAll(int check);
    void SendCheckChange();

    const KSCHECKLISTITEM* m_items;
};
