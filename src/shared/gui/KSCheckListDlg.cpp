#include "shared/gui/KSCheckListDlg.h"

#include "platform/mfc/AfxState.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Window.h"

using namespace win;

BEGIN_MESSAGE_MAP(CKSCheckListDlg, CKSDialog)
ON_BN_CLICKED(1115, OnSelectAll)
ON_BN_CLICKED(1118, OnUnselectAll)
ON_CONTROL(mfc::CLBN_CHKCHANGE, 1701, OnCheckChange)
END_MESSAGE_MAP()

CKSCheckListDlg::CKSCheckListDlg(UINT nIDTemplate, UINT nIDCaption, const KSCheckListItem* items, DWORD initialMask,
                                 mfc::CWnd* pParentWnd)
    : CKSDialog(nIDTemplate, pParentWnd), m_dwMask(initialMask), m_nIDCaption(nIDCaption), m_pItems(items) {}

CKSCheckListDlg::~CKSCheckListDlg() = default;

BOOL CKSCheckListDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    m_list.SubclassDlgItem(kList, this);
    for (const KSCheckListItem* item = m_pItems; item != nullptr && item->text != nullptr; ++item) {
        const int row = m_list.AddString(item->text);
        if (row < 0) continue;
        m_list.SetItemData(row, item->flag);
        m_list.SetCheck(row, (m_dwMask & item->flag) != 0 ? 1 : 0);
    }
    WCHAR caption[256] = {};
    if (LoadStringW(mfc::AfxGetResourceHandle(), m_nIDCaption, caption, 256) > 0) SetWindowText(caption);
    UpdateOk();
    return TRUE;
}

void CKSCheckListDlg::CheckAll(int check) {
    for (int i = 0; i < m_list.GetCount(); ++i) m_list.SetCheck(i, check);
    UpdateOk();
}

void CKSCheckListDlg::OnSelectAll() { CheckAll(1); }
void CKSCheckListDlg::OnUnselectAll() { CheckAll(0); }
void CKSCheckListDlg::OnCheckChange() { UpdateOk(); }

void CKSCheckListDlg::UpdateOk() {
    bool any = false;
    for (int i = 0; i < m_list.GetCount() && !any; ++i) any = m_list.GetCheck(i) == 1;
    if (HWND ok = ::win::GetDlgItem(m_hWnd, IDOK)) ::win::EnableWindow(ok, any ? TRUE : FALSE);
}

void CKSCheckListDlg::OnOK() {
    DWORD mask = 0;
    for (int i = 0; i < m_list.GetCount(); ++i)
        if (m_list.GetCheck(i) == 1) mask |= static_cast<DWORD>(m_list.GetItemData(i));
    m_dwMask = mask;
    CKSDialog::OnOK();
}
