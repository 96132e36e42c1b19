// The parent's item messages for an owner-drawn list or combo box, handed to the control's own
// DrawItem, MeasureItem, CompareItem and DeleteItem.
#pragma once
#include "platform/mfc/app/AfxMsg.h"

namespace mfc {

// FALSE for any other message.
template <class Control>
BOOL DispatchOwnerDrawItem(Control& control, UINT message, LPARAM lParam, LRESULT* pResult) {
    switch (message) {
    case WM_DRAWITEM:
        control.DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        *pResult = TRUE;
        return TRUE;
    case WM_MEASUREITEM:
        control.MeasureItem(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam));
        *pResult = TRUE;
        return TRUE;
    case WM_COMPAREITEM:
        *pResult = control.CompareItem(reinterpret_cast<LPCOMPAREITEMSTRUCT>(lParam));
        return TRUE;
    case WM_DELETEITEM:
        control.DeleteItem(reinterpret_cast<LPDELETEITEMSTRUCT>(lParam));
        *pResult = TRUE;
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace mfc
