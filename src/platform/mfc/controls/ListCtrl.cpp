/*
 * Turns calls on a list view into its window messages, packing arguments into the item, column and
 * hit-test structures the control expects. The longer overloads fill a structure and pass it to
 * the short one that takes a pointer. Some messages read a request from the same rectangle they
 * answer in, so those fields are set just before sending. Header and image list handles come back
 * as framework objects that the caller does not own.
 */
#include "platform/mfc/controls/ListCtrl.h"

#include <vector>

namespace mfc {

IMPLEMENT_DYNAMIC(CListCtrl, CWnd)

BOOL CListCtrl::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
    return CWnd::Create(WC_LISTVIEWW, nullptr, dwStyle, rect, pParentWnd, nID);
}

// Returns null when the list has no header. Otherwise the result is either the program's own
// header object or a view held in this list, which the next call reuses; the caller must not
// delete it.
CHeaderCtrl* CListCtrl::GetHeaderCtrl() const {
    HWND header = reinterpret_cast<HWND>(SendMessage(LVM_GETHEADER));
    if (header == nullptr) return nullptr;
    // A header subclassed by a derived header object answers as that object.
    if (auto* own = dynamic_cast<CHeaderCtrl*>(CWnd::FromHandlePermanent(header))) return own;
    m_headerView.m_hWnd = header;
    return &m_headerView;
}

// Returns the list that was set before, or null if there was none. Passing null takes the current
// list away.
CImageList* CListCtrl::SetImageList(CImageList* pImageList, int nImageListType) {
    const HIMAGELIST list = pImageList != nullptr ? pImageList->GetSafeHandle() : nullptr;
    auto before = reinterpret_cast<HIMAGELIST>(
        SendMessage(LVM_SETIMAGELIST, static_cast<WPARAM>(nImageListType), reinterpret_cast<LPARAM>(list)));
    return before != nullptr ? CImageList::FromHandle(before) : nullptr;
}

CImageList* CListCtrl::GetImageList(int nImageListType) const {
    auto list = reinterpret_cast<HIMAGELIST>(SendMessage(LVM_GETIMAGELIST, static_cast<WPARAM>(nImageListType)));
    return list != nullptr ? CImageList::FromHandle(list) : nullptr;
}

int CListCtrl::InsertColumn(int nCol, LPCWSTR lpszColumnHeading, int nFormat, int nWidth, int nSubItem) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_FMT;
    column.pszText = const_cast<LPWSTR>(lpszColumnHeading);
    column.fmt = nFormat;
    // A width of -1 means not given: its mask bit stays off, so the control ignores the field. The
    // subitem below works the same way.
    if (nWidth != -1) {
        column.mask |= LVCF_WIDTH;
        column.cx = nWidth;
    }
    if (nSubItem != -1) {
        column.mask |= LVCF_SUBITEM;
        column.iSubItem = nSubItem;
    }
    return InsertColumn(nCol, &column);
}

// The mask decides which of the other arguments count. The structure starts zeroed, so the subitem
// is 0, as an inserted item requires.
int CListCtrl::InsertItem(UINT nMask, int nItem, LPCWSTR lpszItem, UINT nState, UINT nStateMask, int nImage,
                          LPARAM lParam) {
    LVITEMW item{};
    item.mask = nMask;
    item.iItem = nItem;
    item.pszText = const_cast<LPWSTR>(lpszItem);
    item.state = nState;
    item.stateMask = nStateMask;
    item.iImage = nImage;
    item.lParam = lParam;
    return InsertItem(&item);
}

BOOL CListCtrl::SetItem(int nItem, int nSubItem, UINT nMask, LPCWSTR lpszItem, int nImage, UINT nState,
                        UINT nStateMask, LPARAM lParam) {
    LVITEMW item{};
    item.mask = nMask;
    item.iItem = nItem;
    item.iSubItem = nSubItem;
    item.pszText = const_cast<LPWSTR>(lpszItem);
    item.iImage = nImage;
    item.state = nState;
    item.stateMask = nStateMask;
    item.lParam = lParam;
    return SetItem(&item);
}

int CListCtrl::GetItemText(int nItem, int nSubItem, LPWSTR lpszText, int nLen) const {
    // The control writes into the buffer, so a missing or empty one is answered here with no text.
    if (lpszText == nullptr || nLen <= 0) return 0;
    LVITEMW item{};
    item.iSubItem = nSubItem;
    item.pszText = lpszText;
    item.cchTextMax = nLen;
    return static_cast<int>(SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&item)));
}

// Doubles the buffer until the text leaves room to spare. In 256 characters at most 255 fit beside
// the null, so 254 is accepted and 255 tries again. A text of 600 gives 255, then 511 in 512, and
// ends with 600 in 1024.
CString CListCtrl::GetItemText(int nItem, int nSubItem) const {
    // The list answers how much it wrote, so a text that fills the buffer may be longer.
    std::vector<WCHAR> buffer(256);
    for (;;) {
        const int length = GetItemText(nItem, nSubItem, buffer.data(), static_cast<int>(buffer.size()));
        if (length < static_cast<int>(buffer.size()) - 1) return CString(buffer.data());
        buffer.assign(buffer.size() * 2, 0);
    }
}

BOOL CListCtrl::SetItemText(int nItem, int nSubItem, LPCWSTR lpszText) {
    LVITEMW item{};
    item.iSubItem = nSubItem;
    item.pszText = const_cast<LPWSTR>(lpszText);
    return SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&item)) != 0;
}

DWORD_PTR CListCtrl::GetItemData(int nItem) const {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = nItem;
    // Zero stands both for a failed query and for an item whose data is zero.
    return GetItem(&item) ? static_cast<DWORD_PTR>(item.lParam) : 0;
}

BOOL CListCtrl::SetItemData(int nItem, DWORD_PTR dwData) {
    // With LVIF_PARAM alone in the mask, the empty text, image and state are ignored and keep
    // their values in the item.
    return SetItem(nItem, 0, LVIF_PARAM, nullptr, 0, 0, 0, static_cast<LPARAM>(dwData));
}

// Only the bits set in nMask change. An index of -1 applies the change to every item.
BOOL CListCtrl::SetItemState(int nItem, UINT nState, UINT nMask) {
    LVITEMW item{};
    item.state = nState;
    item.stateMask = nMask;
    return SetItemState(nItem, &item);
}

BOOL CListCtrl::GetItemRect(int nItem, LPRECT lpRect, UINT nCode) const {
    if (lpRect == nullptr) return FALSE;
    // The control reads from left which part of the item is wanted, then overwrites the rectangle
    // with the answer.
    lpRect->left = static_cast<LONG>(nCode);
    return SendMessage(LVM_GETITEMRECT, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(lpRect)) != 0;
}

BOOL CListCtrl::GetSubItemRect(int iItem, int iSubItem, int nArea, RECT& ref) const {
    // Here top carries the subitem and left the part wanted, so whatever the caller had in the
    // rectangle is lost.
    ref.top = iSubItem;
    ref.left = nArea;
    return SendMessage(LVM_GETSUBITEMRECT, static_cast<WPARAM>(iItem), reinterpret_cast<LPARAM>(&ref)) != 0;
}

int CListCtrl::HitTest(POINT pt, UINT* pFlags) const {
    LVHITTESTINFO info{};
    info.pt = pt;
    const int item = HitTest(&info);
    // Written on a miss as well, when the item is -1, since the flags then tell where the point
    // fell.
    if (pFlags != nullptr) *pFlags = info.flags;
    return item;
}

BOOL CListCtrl::SetCheck(int nItem, BOOL fCheck) {
    // A check box is a state image, numbered from 1: 1 is unchecked and 2 is checked. The macro
    // shifts the number into bits 12 to 15, so checked is 0x2000 and unchecked 0x1000.
    return SetItemState(nItem, INDEXTOSTATEIMAGEMASK(fCheck ? 2 : 1), LVIS_STATEIMAGEMASK);
}

BOOL CListCtrl::GetGroupRect(int iGroupId, LPRECT lpRect, int iType) const {
    if (lpRect == nullptr) return FALSE;
    // This message takes the kind of rectangle in top, where GetItemRect uses left.
    lpRect->top = iType;
    return SendMessage(LVM_GETGROUPRECT, static_cast<WPARAM>(iGroupId), reinterpret_cast<LPARAM>(lpRect)) != 0;
}

}  // namespace mfc
