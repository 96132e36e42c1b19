// The report list of the dialogs: rows gathered into collapsible groups by the text of one
// column, sorting by column clicks with the arrow in the header, Ctrl+A and Ctrl+I, check boxes
// whose group task link checks a whole group, and a context menu on group headers. Groups need
// version 6 of the common controls; with an older one the list is a plain sortable list.
#pragma once
#include "platform/mfc/controls/ListCtrl.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/gdi/Point.h"
#include "shared/gui/KSCategoryListMenuSink.h"
#include "shared/gui/KSListCtrlHeader.h"

#include <utility>
#include <vector>

// What a sort hands the compare callbacks.
struct KSLISTSORTINFO {
    win::HWND hWnd = nullptr;
    int nColumn = -1;   // -1: the string each row's item data points to
    bool bAscending = true;
    std::vector<int> groupIds;                   // the groups collected for the sort
    std::vector<mfc::CString> groupHeaders;      // their header texts, in the same order
    int nGroups = 0;
};

// LVM_SORTITEMSEX: rows by their text in the sort column (or their item data's string), at most
// 255 characters each, ignoring case; the direction from the sort info.
int KSCompareRows(win::LPARAM row1, win::LPARAM row2, win::LPARAM sortInfo);
// LVM_SORTGROUPS: groups by their collected header texts, as rows compare.
int KSCompareGroups(int group1, int group2, void* sortInfo);
// Gives a window a theme when "UxTheme.dll" has its theme functions and a theme opens for the
// class list; TRUE when the functions are not there, FALSE when no theme opens or the window
// refuses it.
win::BOOL KSSetWindowTheme(win::HWND window, win::LPCWSTR classList, win::LPCWSTR appName, win::LPCWSTR idList);

class CKSCategoryListCtrl : public mfc::CListCtrl {
public:
    CKSCategoryListCtrl(bool checkBoxes, bool showGroupCounts);
    ~CKSCategoryListCtrl() override;

    // Regroups the rows by their texts in the column (-1: the group column), in the order of
    // their first rows; FALSE without common controls 6 or rows.
    win::BOOL GroupByColumn(int column);
    win::BOOL SortByColumn(int column, bool ascending);
    win::BOOL SortGroups(bool ascending);
    // Column -1 removes every arrow.
    void SetSortArrow(int column, bool ascending);

    // Group calls that act only in group view (FALSE otherwise).
    win::BOOL SetGroupTask(int groupId, win::LPCWSTR text);
    win::BOOL SetGroupSubtitle(int groupId, win::LPCWSTR text);
    win::BOOL SetGroupFooter(int groupId, win::LPCWSTR text, win::UINT alignment);
    win::BOOL SetGroupTitleImage(int groupId, int image, win::LPCWSTR topDescription, win::LPCWSTR bottomDescription);
    // Sets exactly these bits (also the mask), keeping LVGS_COLLAPSIBLE when the group has it.
    win::BOOL SetGroupState(int groupId, win::UINT state);

    // The index of the new group, or -1.
    int InsertGroupHeader(int index, int groupId, win::LPCWSTR header, win::UINT state, win::UINT alignment);
    bool HasGroupState(int groupId, win::UINT state) const;
    mfc::CString GetGroupHeader(int groupId) const;
    win::BOOL SetRowGroupId(int row, int groupId);
    int GetRowGroupId(int row) const;   // -1 when the row cannot be read

    void CheckGroup(int groupId, bool check);
    void CollapseAllGroups();
    void ExpandAllGroups();
    // Deletes the group's rows, then the group.
    void RemoveGroup(int groupId);

    static bool IsCommonControlsV6();
    static bool IsThemeEnabled();
    bool IsGroupViewEnabled() const;

    // The group whose header holds the client point, -1 over a row or outside group view.
    int GroupFromPoint(mfc::CPoint point) const;

    win::BOOL PreTranslateMessage(win::MSG* pMsg) override;

    // Settings of the owner; the constructor gives the first two, the rest start as noted.
    int m_nSortColumn = -1;          // the column of the last sort
    bool m_bSortAscending = false;
    bool m_bCheckBoxes;
    bool m_bShowGroupCounts;         // group titles read "%s (%d)"
    bool m_bSortable = false;        // column clicks sort only when set
    int m_nSortOnlyColumn = -1;      // when set, only this column sorts, and rows inside groups too
    int m_nGroupColumn = -1;         // the column sorting regroups by; -1: the clicked one
    bool m_bColumnsResizable = true; // false refuses dragging and double-clicking the dividers
    mfc::CString m_strGroupTask;     // given to every group GroupByColumn makes, when set
    mfc::CString m_strGroupFooter;
    mfc::CString m_strGroupSubtitle;
    CKSListCtrlHeader m_header;      // the list's own header, attached when the list is
    std::vector<std::pair<mfc::CString, win::UINT>> m_contextMenu;   // (text, command id)
    IKSCategoryListMenuSink* m_pContextMenuSink = nullptr;         // not owned

protected:
    void PreSubclassWindow() override;
    win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* pResult) override;

    afx_msg void OnContextMenu(mfc::CWnd* pWnd, mfc::CPoint point);
    afx_msg void OnLButtonDblClk(win::UINT nFlags, mfc::CPoint point);
    afx_msg win::BOOL OnColumnClick(win::NMHDR* pNMHDR, win::LRESULT* pResult);
    afx_msg win::BOOL OnLinkClick(win::NMHDR* pNMHDR, win::LRESULT* pResult);

    DECLARE_MESSAGE_MAP()

private:
    // The distinct group ids of the rows in row order, with their header texts.
    void CollectGroups(KSLISTSORTINFO& info) const;
    win::BOOL SetGroupFields(int groupId, win::LVGROUP& group);
};
