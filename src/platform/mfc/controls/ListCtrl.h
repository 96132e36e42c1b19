// The framework's list-view control: columns, items and their states, sorting through the
// caller's comparison, check boxes and groups, as messages to the list view.
#pragma once
#include "platform/mfc/controls/HeaderCtrl.h"
#include "platform/mfc/controls/ImageList.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/ListViewDefs.h"

namespace mfc {

class CListCtrl : public CWnd {
    DECLARE_DYNAMIC(CListCtrl)
public:
    CListCtrl() = default;
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);

    // The list's own header: the object that holds it when it is one of the framework's header
    // objects, else one this list keeps over the handle (valid while the list object lives).
    CHeaderCtrl* GetHeaderCtrl() const;

    DWORD GetExtendedStyle() const { return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
    // Sets every extended style bit; answers the previous ones.
    DWORD SetExtendedStyle(DWORD dwNewStyle) {
        return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(dwNewStyle)));
    }

    // Image lists (LVSIL_NORMAL, LVSIL_SMALL, LVSIL_STATE, LVSIL_GROUPHEADER): the list does not own
    // them. Both answer the object holding the list before (or now), a temporary one when no
    // framework object holds it, null for none.
    CImageList* SetImageList(CImageList* pImageList, int nImageListType);
    CImageList* GetImageList(int nImageListType) const;

    // Columns.
    int InsertColumn(int nCol, const LVCOLUMNW* pColumn) {
        return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(nCol), reinterpret_cast<LPARAM>(pColumn)));
    }
    // nWidth -1 and nSubItem -1 leave the width and the sub-item out of the column record.
    int InsertColumn(int nCol, LPCWSTR lpszColumnHeading, int nFormat = LVCFMT_LEFT, int nWidth = -1, int nSubItem = -1);
    BOOL DeleteColumn(int nCol) { return SendMessage(LVM_DELETECOLUMN, static_cast<WPARAM>(nCol)) != 0; }
    BOOL GetColumn(int nCol, LVCOLUMNW* pColumn) const {
        return SendMessage(LVM_GETCOLUMNW, static_cast<WPARAM>(nCol), reinterpret_cast<LPARAM>(pColumn)) != 0;
    }
    BOOL SetColumn(int nCol, const LVCOLUMNW* pColumn) {
        return SendMessage(LVM_SETCOLUMNW, static_cast<WPARAM>(nCol), reinterpret_cast<LPARAM>(pColumn)) != 0;
    }
    int GetColumnWidth(int nCol) const { return static_cast<int>(SendMessage(LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(nCol))); }
    BOOL SetColumnWidth(int nCol, int cx) {
        return SendMessage(LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(nCol), static_cast<LPARAM>(MAKELONG(static_cast<WORD>(cx), 0))) != 0;
    }

    // Items.
    int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
    int InsertItem(const LVITEMW* pItem) {
        return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(pItem)));
    }
    int InsertItem(int nItem, LPCWSTR lpszItem) { return InsertItem(LVIF_TEXT, nItem, lpszItem, 0, 0, 0, 0); }
    int InsertItem(int nItem, LPCWSTR lpszItem, int nImage) {
        return InsertItem(LVIF_TEXT | LVIF_IMAGE, nItem, lpszItem, 0, 0, nImage, 0);
    }
    int InsertItem(UINT nMask, int nItem, LPCWSTR lpszItem, UINT nState, UINT nStateMask, int nImage, LPARAM lParam);
    BOOL DeleteItem(int nItem) { return SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(nItem)) != 0; }
    BOOL DeleteAllItems() { return SendMessage(LVM_DELETEALLITEMS) != 0; }
    BOOL GetItem(LVITEMW* pItem) const { return SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(pItem)) != 0; }
    BOOL SetItem(const LVITEMW* pItem) { return SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(pItem)) != 0; }
    BOOL SetItem(int nItem, int nSubItem, UINT nMask, LPCWSTR lpszItem, int nImage, UINT nState, UINT nStateMask,
                 LPARAM lParam);
    // The text's length; at most nLen - 1 characters and a terminator are written.
    int GetItemText(int nItem, int nSubItem, LPWSTR lpszText, int nLen) const;
    CString GetItemText(int nItem, int nSubItem) const;
    BOOL SetItemText(int nItem, int nSubItem, LPCWSTR lpszText);
    DWORD_PTR GetItemData(int nItem) const;
    BOOL SetItemData(int nItem, DWORD_PTR dwData);
    UINT GetItemState(int nItem, UINT nMask) const {
        return static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(nItem), static_cast<LPARAM>(nMask)));
    }
    // nItem -1 sets the state of every item.
    BOOL SetItemState(int nItem, UINT nState, UINT nMask);
    BOOL SetItemState(int nItem, LVITEMW* pItem) {
        return SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(pItem)) != 0;
    }
    int GetNextItem(int nItem, int nFlags) const {
        return static_cast<int>(SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(nItem), static_cast<LPARAM>(MAKELONG(static_cast<WORD>(nFlags), 0))));
    }
    UINT GetSelectedCount() const { return static_cast<UINT>(SendMessage(LVM_GETSELECTEDCOUNT)); }
    int GetSelectionMark() const { return static_cast<int>(SendMessage(LVM_GETSELECTIONMARK)); }
    int SetSelectionMark(int iIndex) {
        return static_cast<int>(SendMessage(LVM_SETSELECTIONMARK, 0, static_cast<LPARAM>(iIndex)));
    }
    BOOL EnsureVisible(int nItem, BOOL bPartialOK) {
        return SendMessage(LVM_ENSUREVISIBLE, static_cast<WPARAM>(nItem), bPartialOK ? 1 : 0) != 0;
    }
    // nCode: LVIR_BOUNDS, LVIR_ICON, LVIR_LABEL or LVIR_SELECTBOUNDS.
    BOOL GetItemRect(int nItem, LPRECT lpRect, UINT nCode) const;
    BOOL GetSubItemRect(int iItem, int iSubItem, int nArea, RECT& ref) const;
    int HitTest(LVHITTESTINFO* pHitTestInfo) const {
        return static_cast<int>(SendMessage(LVM_HITTEST, 0, reinterpret_cast<LPARAM>(pHitTestInfo)));
    }
    int HitTest(POINT pt, UINT* pFlags = nullptr) const;
    int SubItemHitTest(LVHITTESTINFO* pInfo) {
        return static_cast<int>(SendMessage(LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(pInfo)));
    }
    int FindItem(LVFINDINFOW* pFindInfo, int nStart = -1) const {
        return static_cast<int>(SendMessage(LVM_FINDITEMW, static_cast<WPARAM>(nStart), reinterpret_cast<LPARAM>(pFindInfo)));
    }

    // Sorting: SortItems hands the comparison the items' data, SortItemsEx their indexes.
    BOOL SortItems(PFNLVCOMPARE pfnCompare, DWORD_PTR dwData) {
        return SendMessage(LVM_SORTITEMS, static_cast<WPARAM>(dwData), reinterpret_cast<LPARAM>(pfnCompare)) != 0;
    }
    BOOL SortItemsEx(PFNLVCOMPARE pfnCompare, DWORD_PTR dwData) {
        return SendMessage(LVM_SORTITEMSEX, static_cast<WPARAM>(dwData), reinterpret_cast<LPARAM>(pfnCompare)) != 0;
    }

    // Check boxes (LVS_EX_CHECKBOXES): state image 2 is checked, 1 unchecked. GetCheck answers
    // 1, 0, or -1 for an item without a state image.
    BOOL SetCheck(int nItem, BOOL fCheck = TRUE);
    BOOL GetCheck(int nItem) const {
        return static_cast<BOOL>((GetItemState(nItem, LVIS_STATEIMAGEMASK) >> 12)) - 1;
    }

    // Groups.
    LRESULT EnableGroupView(BOOL fEnable) { return SendMessage(LVM_ENABLEGROUPVIEW, static_cast<WPARAM>(fEnable)); }
    BOOL IsGroupViewEnabled() const { return SendMessage(LVM_ISGROUPVIEWENABLED) != 0; }
    // The index of the new group, or -1.
    LRESULT InsertGroup(int index, LVGROUP* pgrp) {
        return SendMessage(LVM_INSERTGROUP, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(pgrp));
    }
    // The group's id, or -1.
    int SetGroupInfo(int iGroupId, LVGROUP* pGroup) {
        return static_cast<int>(SendMessage(LVM_SETGROUPINFO, static_cast<WPARAM>(iGroupId), reinterpret_cast<LPARAM>(pGroup)));
    }
    int GetGroupInfo(int iGroupId, LVGROUP* pgrp) const {
        return static_cast<int>(SendMessage(LVM_GETGROUPINFO, static_cast<WPARAM>(iGroupId), reinterpret_cast<LPARAM>(pgrp)));
    }
    BOOL GetGroupInfoByIndex(int iIndex, LVGROUP* pGroup) const {
        return SendMessage(LVM_GETGROUPINFOBYINDEX, static_cast<WPARAM>(iIndex), reinterpret_cast<LPARAM>(pGroup)) != 0;
    }
    int GetGroupCount() const { return static_cast<int>(SendMessage(LVM_GETGROUPCOUNT)); }
    UINT GetGroupState(int iGroupId, DWORD dwMask) const {
        return static_cast<UINT>(SendMessage(LVM_GETGROUPSTATE, static_cast<WPARAM>(iGroupId), static_cast<LPARAM>(dwMask)));
    }
    BOOL HasGroup(int iGroupId) const { return SendMessage(LVM_HASGROUP, static_cast<WPARAM>(iGroupId)) != 0; }
    LRESULT RemoveGroup(int iGroupId) { return SendMessage(LVM_REMOVEGROUP, static_cast<WPARAM>(iGroupId)); }
    void RemoveAllGroups() { SendMessage(LVM_REMOVEALLGROUPS); }
    LRESULT SortGroups(PFNLVGROUPCOMPARE pfnGroupCompare, LPVOID plv) {
        return SendMessage(LVM_SORTGROUPS, reinterpret_cast<WPARAM>(pfnGroupCompare), reinterpret_cast<LPARAM>(plv));
    }
    // iType: LVGGR_GROUP (the whole group), LVGGR_HEADER, LVGGR_LABEL or LVGGR_SUBSETLINK.
    BOOL GetGroupRect(int iGroupId, LPRECT lpRect, int iType = LVGGR_GROUP) const;

private:
    mutable CHeaderCtrl m_headerView;   // GetHeaderCtrl's object over a header no framework object holds
};

}  // namespace mfc
