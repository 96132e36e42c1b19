#include "platform/mfc/controls/ComboBox.h"

#include "platform/mfc/controls/OwnerDrawItems.h"

namespace mfc {

// An owner-drawn combo box is a derived class that sizes, draws and orders its items.
void CComboBox::DrawItem(LPDRAWITEMSTRUCT) {}
void CComboBox::MeasureItem(LPMEASUREITEMSTRUCT) {}
int CComboBox::CompareItem(LPCOMPAREITEMSTRUCT) { return 0; }
void CComboBox::DeleteItem(LPDELETEITEMSTRUCT) {}

BOOL CComboBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (DispatchOwnerDrawItem(*this, message, lParam, pResult)) return TRUE;
    return CWnd::OnChildNotify(message, wParam, lParam, pResult);
}

}  // namespace mfc
