/*
 * Shows a flag table as tickable rows and turns the ticks back into a mask. The table is walked
 * once at start-up, and each row then carries its flag as item data, so later steps need only the
 * list. Start-up and the two bulk buttons end in the same check-change notification, which decides
 * whether OK is enabled. The caller's mask changes only on OK.
 */
#include "shared/gui/KSCheckListDlg.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"

using namespace win;

namespace {
constexpr int kList = 1701;
}

BEGIN_MESSAGE_MAP(CKSCheckListDlg, CKSDialog)
ON_BN_CLICKED(1120, OnSelectAll)
ON_BN_CLICKED(1121, OnUnselectAll)
END_MESSAGE_MAP()

CKSCheckListDlg::CKSCheckListDlg(UINT nIDTemplate, const KSCHECKLISTITEM* items, std::int32_t selectedMask)
    : CKSDialog(nIDTemplate, nullptr), m_selectedMask(selectedMask), m_items(items) {
    m_list.SetCheckStyle(1);
}

CKSCheckListDlg::~CKSCheckListDlg() {
    if (m_list.m_hWnd != nullptr) m_list.DestroyWindow();
}

void CKSCheckListDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSDialog::DoDataExchange(pDX);
    mfc::DDX_Control(pDX, kList, m_list);
}

void CKSCheckListDlg::SendCheckChange() {
    SendMessage(WM_COMMAND, MAKELONG(kList, mfc::CLBN_CHKCHANGE), reinterpret_cast<LPARAM>(m_list.m_hWnd));
}

BOOL CKSCheckListDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    for (const KSCHECKLISTITEM* item = m_items; item != nullptr && item->text != nullptr; ++item) {
        const int row = m_list.AddString(item->text);
        if (row < 0) continue;
        // The step through uint32 stops sign extension: flag 0x80000000 is stored as that value,
        // not as 0xFFFFFFFF80000000 in a 64-bit item.
        m_list.SetItemData(row, static_cast<DWORD_PTR>(static_cast<std::uint32_t>(item->flag)));
        if ((m_selectedMask & item->flag) != 0) m_list.SetCheck(row, 1);
    }
    SendCheckChange();   // OK follows the ticks from the start
    return FALSE;
}

BOOL CKSCheckListDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    // Recounts all rows, so one notification is enough after a bulk change. The base call below
    // must stay, since it routes the button commands to their handlers.
    if (HIWORD(wParam) == mfc::CLBN_CHKCHANGE) {
        bool any = false;
        for (int row = 0; row < m_list.GetCount(); ++row)
            if (m_list.GetCheck(row) == 1) any = true;
        if (mfc::CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(any);
    }
    return CKSDialog::OnCommand(wParam, lParam);
}

void CKSCheckListDlg::CheckAll(int check) {
    for (int row = 0; row < m_list.GetCount(); ++row) m_list.SetCheck(row, check);
    SendCheckChange();
}

void CKSCheckListDlg::OnSelectAll() { CheckAll(1); }
void CKSCheckListDlg::OnUnselectAll() { CheckAll(0); }

void CKSCheckListDlg::OnOK() {
    // Built from zero, so start bits without a row drop out: 0x1006 with rows for 0x02 and 0x04
    // gives 0x06.
    std::int32_t mask = 0;
    for (int row = 0; row < m_list.GetCount(); ++row)
        if (m_list.GetCheck(row) == 1) mask |= static_cast<std::int32_t>(m_list.GetItemData(row));
    m_selectedMask = mask;
    EndDialog(IDOK);
}
