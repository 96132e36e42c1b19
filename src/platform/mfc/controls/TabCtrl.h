// The framework's tab control.
#pragma once
#include "platform/mfc/controls/ImageList.h"
#include "platform/mfc/app/Wnd.h"

namespace mfc {

// Turns typed calls into TCM_ messages to a tab control. The text overloads of InsertItem build a
// TCITEMW and pass it to the overload that sends it, so there is a single insertion path. Items,
// selection and image list live in the control, which must have been created first.
class CTabCtrl : public CWnd {
public:
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(WC_TABCONTROLW, nullptr, dwStyle, rect, pParentWnd, nID);
    }
    int GetItemCount() const { return static_cast<int>(SendMessage(TCM_GETITEMCOUNT)); }
    LONG InsertItem(int nItem, TCITEMW* pTabCtrlItem) {
        return static_cast<LONG>(SendMessage(TCM_INSERTITEMW, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(pTabCtrlItem)));
    }
    // The const_cast only satisfies the structure's non-const field; an insertion reads the text
    // and does not write to it.
    LONG InsertItem(int nItem, LPCWSTR lpszItem) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<LPWSTR>(lpszItem);
        return InsertItem(nItem, &item);
    }
    // nImage is an index into the list given to SetImageList. The mask must name both fields, or
    // the control ignores the one left out.
    LONG InsertItem(int nItem, LPCWSTR lpszItem, int nImage) {
        TCITEMW item{};
        item.mask = TCIF_TEXT | TCIF_IMAGE;
        item.pszText = const_cast<LPWSTR>(lpszItem);
        item.iImage = nImage;
        return InsertItem(nItem, &item);
    }
    // The caller chooses the fields through the mask; to read text it must also supply pszText and
    // its capacity in cchTextMax.
    BOOL GetItem(int nItem, TCITEMW* pTabCtrlItem) const {
        return SendMessage(TCM_GETITEMW, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(pTabCtrlItem)) != 0;
    }
    BOOL SetItem(int nItem, TCITEMW* pTabCtrlItem) {
        return SendMessage(TCM_SETITEMW, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(pTabCtrlItem)) != 0;
    }
    BOOL DeleteItem(int nItem) { return SendMessage(TCM_DELETEITEM, static_cast<WPARAM>(nItem)) != 0; }
    BOOL DeleteAllItems() { return SendMessage(TCM_DELETEALLITEMS) != 0; }
    BOOL GetItemRect(int nItem, LPRECT lpRect) const {
        return SendMessage(TCM_GETITEMRECT, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(lpRect)) != 0;
    }
    int GetCurSel() const { return static_cast<int>(SendMessage(TCM_GETCURSEL)); }
    int SetCurSel(int nItem) { return static_cast<int>(SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(nItem))); }
    int HitTest(TCHITTESTINFO* pHitTestInfo) const {
        return static_cast<int>(SendMessage(TCM_HITTEST, 0, reinterpret_cast<LPARAM>(pHitTestInfo)));
    }
    // Changes lpRect in place: TRUE turns a display area into the window rectangle around it,
    // FALSE turns a window rectangle into the display area.
    void AdjustRect(BOOL bLarger, LPRECT lpRect) {
        SendMessage(TCM_ADJUSTRECT, static_cast<WPARAM>(bLarger), reinterpret_cast<LPARAM>(lpRect));
    }
    CImageList* GetImageList() const {
        return CImageList::FromHandle(reinterpret_cast<HIMAGELIST>(SendMessage(TCM_GETIMAGELIST)));
    }
    // A null pImageList takes the list off the control. The result stands for the previous list,
    // or is null if there was none. The control does not destroy its list, so the caller keeps
    // that duty.
    CImageList* SetImageList(CImageList* pImageList) {
        return CImageList::FromHandle(reinterpret_cast<HIMAGELIST>(SendMessage(
            TCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(pImageList != nullptr ? pImageList->m_hImageList : nullptr))));
    }
};

}  // namespace mfc
