#include "platform/mfc/controls/ListBox.h"

#include "platform/mfc/controls/OwnerDrawItems.h"

namespace mfc {

// An owner-drawn list is a derived class that sizes, draws and orders its items.
void CListBox::DrawItem(LPDRAWITEMSTRUCT) {}
void CListBox::MeasureItem(LPMEASUREITEMSTRUCT) {}
int CListBox::CompareItem(LPCOMPAREITEMSTRUCT) { return 0; }
void CListBox::DeleteItem(LPDELETEITEMSTRUCT) {}

BOOL CListBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (DispatchOwnerDrawItem(*this, message, lParam, pResult)) return TRUE;
    return CWnd::OnChildNotify(message, wParam, lParam, pResult);
}

}  // namespace mfc
