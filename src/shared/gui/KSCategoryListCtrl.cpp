/*
 * Runs a report list view that sorts by clicked columns and can gather its rows into groups by one
 * column's text. A column click first settles the sort column and direction, then sorts, and draws
 * the arrow last, because regrouping clears it. Sorting in group view rebuilds the groups, copies
 * their ids and titles into a KSLISTSORTINFO and hands that to the compare callbacks, which work
 * from it without the list object. Functions of UxTheme and the common controls are looked up at
 * run time, so where they are absent the code falls back to bitmap arrows and plain row sorting.
 */
#include "shared/gui/KSCategoryListCtrl.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Menu.h"
#include "platform/mfc/gdi/Rect.h"
#include "platform/mfc/app/WaitCursor.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/UxTheme.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSLibraryScope.h"

#include <algorithm>

using namespace win;
using mfc::CString;

namespace {

constexpr int kCompareLength = 256;   // a compared text: 255 characters and the terminator
constexpr WORD kArrowAscending = 218;
constexpr WORD kArrowDescending = 219;

// The first 255 characters of a text that may be null.
void CopyCompared(LPCWSTR text, WCHAR (&out)[kCompareLength]) {
    // The count is bounded before the copy, so a text of 300 characters gives n = 255 and the
    // terminator lands in the last element, out[255]. A null text gives n = 0 and an empty string.
    const std::size_t n = text ? wcsnlen(text, kCompareLength - 1) : 0;
    std::copy_n(text ? text : u"", n, out);
    out[n] = 0;
}

// Fetches the text a row is compared by. Column -1 takes the row's item data as a pointer to a
// string, so in that mode the data of each row must be null or point to a terminated string that
// lives until the sort ends.
void RowText(const KSLISTSORTINFO& info, int row, WCHAR (&out)[kCompareLength]) {
    // Emptied first, so a row whose item cannot be read compares as an empty text and not as
    // leftover stack contents.
    out[0] = 0;
    LVITEMW item{};
    item.iItem = row;
    if (info.nColumn == -1) {
        item.mask = LVIF_PARAM;
        if (!SendMessageW(info.hWnd, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return;
        CopyCompared(reinterpret_cast<LPCWSTR>(item.lParam), out);
        return;
    }
    item.iSubItem = info.nColumn;
    item.pszText = out;
    // The control cuts the text to this size, terminator included, which gives column texts the
    // same 255-character limit that CopyCompared sets for item data.
    item.cchTextMax = kCompareLength;
    SendMessageW(info.hWnd, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// Descending order swaps the operands and does not negate a result, so equal texts still give 0.
// For "build" and "Finance" the answer is negative when ascending and positive when descending.
int Ordered(const KSLISTSORTINFO& info, LPCWSTR first, LPCWSTR second) {
    return info.bAscending ? _wcsicmp(first, second) : _wcsicmp(second, first);
}

}  // namespace

int KSCompareRows(LPARAM row1, LPARAM row2, LPARAM sortInfo) {
    // The two row parameters are current row indexes, as SortItemsEx passes them, and not item
    // data. That is why the texts can be asked from the window by index. Without sort info all
    // rows count as equal.
    const auto* info = reinterpret_cast<const KSLISTSORTINFO*>(sortInfo);
    if (!info) return 0;
    WCHAR first[kCompareLength], second[kCompareLength];
    RowText(*info, static_cast<int>(row1), first);
    RowText(*info, static_cast<int>(row2), second);
    return Ordered(*info, first, second);
}

int KSCompareGroups(int group1, int group2, void* sortInfo) {
    const auto* info = static_cast<const KSLISTSORTINFO*>(sortInfo);
    if (!info) return 0;
    // The smallest of the stated count and the two vector sizes bounds the search, so a mismatch
    // cannot index past either vector. With nGroups 3, three ids and two headers only two entries
    // are searched; a negative nGroups searches none.
    const std::size_t known = std::min({static_cast<std::size_t>(std::max(info->nGroups, 0)), info->groupIds.size(),
                                        info->groupHeaders.size()});
    // Looks the title up by group id. An id that was not collected leaves the text empty, which
    // puts such a group before titled ones when ascending and after them when descending.
    auto header = [&](int id, WCHAR (&out)[kCompareLength]) {
        out[0] = 0;
        for (std::size_t i = 0; i < known; ++i)
            if (info->groupIds[i] == id) {
                CopyCompared(info->groupHeaders[i], out);
                return;
            }
    };
    WCHAR first[kCompareLength], second[kCompareLength];
    header(group1, first);
    header(group2, second);
    return Ordered(*info, first, second);
}

BOOL KSSetWindowTheme(HWND window, LPCWSTR classList, LPCWSTR appName, LPCWSTR idList) {
    // The scope object stands before the function pointers taken from it and lives to the end of
    // the function, so the pointers are not used after it has gone.
    CKSLibraryScope ux(u"UxTheme.dll");
    auto open = ux.Get<HTHEME (*)(HWND, LPCWSTR)>("OpenThemeData");
    auto close = ux.Get<HRESULT (*)(HTHEME)>("CloseThemeData");
    auto set = ux.Get<HRESULT (*)(HWND, LPCWSTR, LPCWSTR)>("SetWindowTheme");
    if (!open || !close || !set) return TRUE;   // an unthemed system: the classic look is right
    // The theme is opened as a probe, to learn whether one exists for the class list, and closed
    // at once. Setting the window's theme below does not need the handle.
    HTHEME theme = open(window, classList);
    if (!theme) return FALSE;
    close(theme);
    return SUCCEEDED(set(window, appName, idList)) ? TRUE : FALSE;
}

// The two notification handlers are of the reflecting EX kind: the list handles its own
// notification first, and the FALSE they return lets it travel on to the parent. Returning TRUE
// would keep it from the parent.
BEGIN_MESSAGE_MAP(CKSCategoryListCtrl, mfc::CListCtrl)
ON_WM_CONTEXTMENU()
ON_WM_LBUTTONDBLCLK()
ON_NOTIFY_REFLECT_EX(win::LVN_COLUMNCLICK, OnColumnClick)
ON_NOTIFY_REFLECT_EX(win::LVN_LINKCLICK, OnLinkClick)
END_MESSAGE_MAP()

CKSCategoryListCtrl::CKSCategoryListCtrl(bool checkBoxes, bool showGroupCounts)
    : m_bCheckBoxes(checkBoxes), m_bShowGroupCounts(showGroupCounts) {}

// The body of a destructor runs before the members are destroyed, so m_header still exists while
// the window goes down. The IsWindow test covers a list whose window has already been destroyed,
// for example along with its parent.
CKSCategoryListCtrl::~CKSCategoryListCtrl() {
    // The list goes first, so that its header leaves the header object on its own.
    if (m_hWnd && IsWindow(m_hWnd)) DestroyWindow();
}

// Prepares the window as it is attached to the object. The new extended styles are added to those
// already there, and the theme result is ignored because the list also works in its classic look.
void CKSCategoryListCtrl::PreSubclassWindow() {
    CListCtrl::PreSubclassWindow();
    DWORD added = LVS_EX_DOUBLEBUFFER | LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES;
    if (m_bCheckBoxes) added |= LVS_EX_CHECKBOXES;
    SetExtendedStyle(GetExtendedStyle() | added);
    KSSetWindowTheme(m_hWnd, u"ListView", u"Explorer", nullptr);
    // The header of a list view is its child with id 0. It is attached once only; a list that has
    // no header child at this moment leaves m_header without a window.
    if (HWND header = win::GetDlgItem(m_hWnd, 0); header && !m_header.m_hWnd) m_header.SubclassWindow(header);
}

bool CKSCategoryListCtrl::IsCommonControlsV6() {
    CKSLibraryScope comctl(u"comctl32.dll");
    auto get = comctl.Get<HRESULT (*)(DLLVERSIONINFO*)>("DllGetVersion");
    if (!get) return false;
    DLLVERSIONINFO version{};
    // DllGetVersion reads the structure's size to tell which form it was given, so the size must
    // be set before the call. Version 5.82 then answers false here and 6.0 true.
    version.cbSize = sizeof version;
    return SUCCEEDED(get(&version)) && version.dwMajorVersion > 5;
}

// Three conditions must hold: the application is themed, a theme is active and the common controls
// are version 6. The pointers are tested before they are called, so a missing function means no
// theme. SetSortArrow chooses between its two kinds of arrow by this answer.
bool CKSCategoryListCtrl::IsThemeEnabled() {
    bool themed = false;
    {
        CKSLibraryScope ux(u"UxTheme.dll");
        auto appThemed = ux.Get<BOOL (*)()>("IsAppThemed");
        auto active = ux.Get<BOOL (*)()>("IsThemeActive");
        themed = appThemed && active && appThemed() && active();
    }
    return themed && IsCommonControlsV6();
}

// Replaces the base class's question inside this class, so that the group calls below see group
// view as off under older common controls, whatever the control itself would say.
bool CKSCategoryListCtrl::IsGroupViewEnabled() const {
    return IsCommonControlsV6() && CListCtrl::IsGroupViewEnabled();
}

BOOL CKSCategoryListCtrl::GroupByColumn(int column) {
    if (!IsCommonControlsV6()) return FALSE;
    mfc::CWaitCursor wait;
    // The old arrow goes because the rows are about to be arranged by group. A caller that wants
    // an arrow must set it after this call, as OnColumnClick does.
    SetSortArrow(-1, m_bSortAscending);
    SetRedraw(FALSE);
    RemoveAllGroups();
    // An empty list switches group view off, so the check below then ends the call with FALSE.
    // Redrawing is off by now, which is why that exit must turn it on again.
    EnableGroupView(GetItemCount() > 0 ? TRUE : FALSE);
    if (column == -1) column = m_nGroupColumn;
    if (!IsGroupViewEnabled()) {
        SetRedraw(TRUE);
        Invalidate();
        return FALSE;
    }

    // Groups by exact text, numbered in the order of their first rows.
    std::vector<std::pair<CString, std::vector<int>>> groups;
    const int rows = GetItemCount();
    // With the categories Desktops, Applications, desktops, Desktops in rows 0 to 3, the groups
    // become Desktops {0, 3}, Applications {1} and desktops {2}, numbered 0, 1 and 2. The
    // comparison is exact, so a difference in case makes a group of its own.
    for (int row = 0; row < rows; ++row) {
        const CString text = GetItemText(row, column);
        auto at = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == text; });
        if (at == groups.end()) {
            groups.emplace_back(text, std::vector<int>{});
            // Adding to the vector may move its storage, so the iterator is taken anew and the old
            // one is not reused.
            at = groups.end() - 1;
        }
        at->second.push_back(row);
    }

    for (std::size_t i = 0; i < groups.size(); ++i) {
        const int id = static_cast<int>(i);
        const auto& [text, members] = groups[i];
        CString title = text;
        // Only the title gets the count; the grouping key stays as it was. Since sorting compares
        // titles, the count takes part in it: "Desktops (2)" comes after "desktops (1)".
        if (m_bShowGroupCounts) title.Format(u"%s (%d)", static_cast<LPCWSTR>(text), static_cast<int>(members.size()));
        InsertGroupHeader(id, id, title, LVGS_COLLAPSIBLE, LVGA_HEADER_LEFT);
        if (!m_strGroupTask.IsEmpty()) SetGroupTask(id, m_strGroupTask);
        if (!m_strGroupSubtitle.IsEmpty()) SetGroupSubtitle(id, m_strGroupSubtitle);
        if (!m_strGroupFooter.IsEmpty()) SetGroupFooter(id, m_strGroupFooter, LVGA_FOOTER_CENTER);
        // The rows are assigned after their group has been inserted, so the id they are given
        // already names a group in the control.
        for (int row : members) SetRowGroupId(row, id);
    }
    SetRedraw(TRUE);
    Invalidate(FALSE);
    return TRUE;
}

// Appends to the given info, so callers hand in a fresh one. Groups are found through their rows:
// a group without rows is not collected, and a negative id, of a row that is ungrouped or
// unreadable, is skipped.
void CKSCategoryListCtrl::CollectGroups(KSLISTSORTINFO& info) const {
    const int rows = GetItemCount();
    for (int row = 0; row < rows; ++row) {
        const int id = GetRowGroupId(row);
        if (id < 0 || std::find(info.groupIds.begin(), info.groupIds.end(), id) != info.groupIds.end()) continue;
        info.groupIds.push_back(id);
        info.groupHeaders.push_back(GetGroupHeader(id));
    }
    info.nGroups = static_cast<int>(info.groupIds.size());
}

// Without group view this sorts rows by the column. In group view it rebuilds the groups by
// m_nGroupColumn, or by the given column when that is -1, and orders them by title. With a fixed
// group column a click on another column therefore changes just the direction of the group order.
BOOL CKSCategoryListCtrl::SortByColumn(int column, bool ascending) {
    mfc::CWaitCursor wait;
    KSLISTSORTINFO info;
    info.hWnd = m_hWnd;
    info.nColumn = column;
    info.bAscending = ascending;
    if (!IsGroupViewEnabled()) {
        SortItemsEx(&KSCompareRows, reinterpret_cast<DWORD_PTR>(&info));
        return TRUE;
    }
    SetRedraw(FALSE);
    GroupByColumn(m_nGroupColumn != -1 ? m_nGroupColumn : column);
    // Collected after the regrouping, since GroupByColumn removes the old groups and hands out new
    // ids; titles read earlier could belong to other groups.
    CollectGroups(info);
    SetRedraw(TRUE);
    Invalidate(FALSE);
    // This orders rows by index over the whole list. Each row keeps its group id as it moves, so
    // inside a group the rows appear in sorted order.
    if (m_nSortOnlyColumn != -1) SortItemsEx(&KSCompareRows, reinterpret_cast<DWORD_PTR>(&info));
    return CListCtrl::SortGroups(&KSCompareGroups, &info) ? TRUE : FALSE;
}

// Unlike SortByColumn, this keeps the present groups and only reorders them by title. Column -1
// matters without group view, where the rows are sorted by the strings their item data points to.
BOOL CKSCategoryListCtrl::SortGroups(bool ascending) {
    mfc::CWaitCursor wait;
    KSLISTSORTINFO info;
    info.hWnd = m_hWnd;
    info.nColumn = -1;
    info.bAscending = ascending;
    if (!IsGroupViewEnabled()) {
        SortItemsEx(&KSCompareRows, reinterpret_cast<DWORD_PTR>(&info));
        return TRUE;
    }
    CollectGroups(info);
    return CListCtrl::SortGroups(&KSCompareGroups, &info) ? TRUE : FALSE;
}

void CKSCategoryListCtrl::SetSortArrow(int column, bool ascending) {
    mfc::CHeaderCtrl* header = GetHeaderCtrl();
    if (!header) return;
    const int count = header->GetItemCount();
    if (IsThemeEnabled()) {
        for (int i = 0; i < count; ++i) {
            HDITEMW item{};
            item.mask = HDI_FORMAT;
            if (!header->GetItem(i, &item)) continue;
            // Both flags are cleared on each column before one is set, so an arrow moves and does
            // not multiply. Column -1 matches no index and leaves the header without arrows.
            item.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
            if (i == column) item.fmt |= ascending ? HDF_SORTDOWN : HDF_SORTUP;
            header->SetItem(i, &item);
        }
        return;
    }
    // The classic look: an arrow bitmap on the right of the column's text.
    for (int i = 0; i < count; ++i) {
        HDITEMW item{};
        item.mask = HDI_FORMAT | HDI_BITMAP;
        // Having both bitmap flags marks a column as carrying an arrow from an earlier call. A
        // bitmap put there by other code with the same two flags would be removed and deleted too.
        if (!header->GetItem(i, &item) || (item.fmt & (HDF_BITMAP | HDF_BITMAP_ON_RIGHT)) != (HDF_BITMAP | HDF_BITMAP_ON_RIGHT))
            continue;
        HBITMAP old = item.hbm;
        item.fmt &= ~(HDF_BITMAP | HDF_BITMAP_ON_RIGHT);
        item.hbm = nullptr;
        // The header lets go of the bitmap before it is deleted; deleting it first would leave the
        // header drawing with a dead handle. The header does not free it, so this loop has to.
        header->SetItem(i, &item);
        if (old) DeleteObject(ToGdiObj(old));
    }
    if (column < 0 || column >= count) return;
    HDITEMW item{};
    item.mask = HDI_FORMAT;
    // The present format is read first, so that adding the bitmap flags keeps the column's
    // alignment and its text flag.
    if (!header->GetItem(column, &item)) return;
    item.mask = HDI_FORMAT | HDI_BITMAP;
    item.fmt |= HDF_BITMAP | HDF_BITMAP_ON_RIGHT;
    item.hbm = static_cast<HBITMAP>(LoadImageW(mfc::AfxGetInstanceHandle(),
                                               MAKEINTRESOURCEW(ascending ? kArrowAscending : kArrowDescending),
                                               IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS));
    header->SetItem(column, &item);
}

// The common end of the group setters: they fill in the mask and the fields, and this adds the
// size the control requires. Outside group view nothing is sent and the answer is FALSE, as it is
// when the control refuses the id.
BOOL CKSCategoryListCtrl::SetGroupFields(int groupId, LVGROUP& group) {
    if (!IsGroupViewEnabled()) return FALSE;
    group.cbSize = sizeof group;
    return SetGroupInfo(groupId, &group) != -1 ? TRUE : FALSE;
}

BOOL CKSCategoryListCtrl::SetGroupTask(int groupId, LPCWSTR text) {
    LVGROUP group{};
    group.mask = LVGF_TASK;
    group.pszTask = const_cast<LPWSTR>(text);
    return SetGroupFields(groupId, group);
}

BOOL CKSCategoryListCtrl::SetGroupSubtitle(int groupId, LPCWSTR text) {
    LVGROUP group{};
    group.mask = LVGF_SUBTITLE;
    group.pszSubtitle = const_cast<LPWSTR>(text);
    return SetGroupFields(groupId, group);
}

BOOL CKSCategoryListCtrl::SetGroupFooter(int groupId, LPCWSTR text, UINT alignment) {
    // One field holds both alignments: the header keeps its own unless the caller gives one.
    constexpr UINT kHeaderAlignment = LVGA_HEADER_LEFT | LVGA_HEADER_CENTER | LVGA_HEADER_RIGHT;
    LVGROUP now{};
    now.cbSize = sizeof now;
    now.mask = LVGF_ALIGN;
    // For a left-aligned header and a caller passing only LVGA_FOOTER_RIGHT, the result is
    // LVGA_HEADER_LEFT | LVGA_FOOTER_RIGHT. Writing the footer's bits alone would drop the
    // header's alignment, because the whole field is replaced.
    if (!(alignment & kHeaderAlignment) && GetGroupInfo(groupId, &now) != -1) alignment |= now.uAlign & kHeaderAlignment;
    LVGROUP group{};
    group.mask = LVGF_FOOTER | LVGF_ALIGN;
    group.pszFooter = const_cast<LPWSTR>(text);
    group.uAlign = alignment;
    return SetGroupFields(groupId, group);
}

BOOL CKSCategoryListCtrl::SetGroupTitleImage(int groupId, int image, LPCWSTR topDescription,
                                            LPCWSTR bottomDescription) {
    LVGROUP group{};
    group.mask = LVGF_TITLEIMAGE;
    group.iTitleImage = image;
    // A null or empty description stays out of the mask, so the control is not asked to change
    // that text. It also means this call cannot clear a description set earlier.
    if (topDescription && *topDescription) {
        group.mask |= LVGF_DESCRIPTIONTOP;
        group.pszDescriptionTop = const_cast<LPWSTR>(topDescription);
    }
    if (bottomDescription && *bottomDescription) {
        group.mask |= LVGF_DESCRIPTIONBOTTOM;
        group.pszDescriptionBottom = const_cast<LPWSTR>(bottomDescription);
    }
    return SetGroupFields(groupId, group);
}

BOOL CKSCategoryListCtrl::SetGroupState(int groupId, UINT state) {
    LVGROUP group{};
    group.mask = LVGF_STATE;
    group.stateMask = state;
    group.state = state | (HasGroupState(groupId, LVGS_COLLAPSIBLE) ? LVGS_COLLAPSIBLE : 0u);
    return SetGroupFields(groupId, group);
}

// The index is the position among the groups and the id is what rows refer to; GroupByColumn uses
// the same number for both. This call does not ask for group view, so a group can be inserted
// while it is off.
int CKSCategoryListCtrl::InsertGroupHeader(int index, int groupId, LPCWSTR header, UINT state, UINT alignment) {
    LVGROUP group{};
    group.cbSize = sizeof group;
    group.mask = LVGF_HEADER | LVGF_STATE | LVGF_ALIGN | LVGF_GROUPID;
    group.pszHeader = const_cast<LPWSTR>(header);
    group.iGroupId = groupId;
    group.state = state;
    group.uAlign = alignment;
    return static_cast<int>(InsertGroup(index, &group));
}

bool CKSCategoryListCtrl::HasGroupState(int groupId, UINT state) const {
    // All the bits asked for must be set: a group that is collapsible but open answers false for
    // LVGS_COLLAPSED | LVGS_COLLAPSIBLE.
    return (GetGroupState(groupId, state) & state) == state;
}

// Reads the title into a buffer that doubles until the text leaves room to spare. A title of 629
// characters is read with 256, then 512, then 1024. An unknown group gives an empty string.
CString CKSCategoryListCtrl::GetGroupHeader(int groupId) const {
    std::vector<WCHAR> buffer(kCompareLength);
    for (;;) {
        LVGROUP group{};
        group.cbSize = sizeof group;
        group.mask = LVGF_HEADER | LVGF_GROUPID;
        group.iGroupId = groupId;
        group.pszHeader = buffer.data();
        group.cchHeader = static_cast<int>(buffer.size());
        if (GetGroupInfo(groupId, &group) == -1) return CString();
        if (group.pszHeader != buffer.data()) {
            // The control answered with a text of its own, or a string-table id.
            if (!IS_INTRESOURCE(group.pszHeader)) return CString(group.pszHeader);
            CString text;
            text.LoadString(mfc::AfxGetResourceHandle(), static_cast<UINT>(reinterpret_cast<UINT_PTR>(group.pszHeader)));
            return text;
        }
        const std::size_t length = wcsnlen(buffer.data(), buffer.size());
        // A text that exactly fills the buffer cannot be told from one cut short, so it is read
        // again: 254 characters pass at size 256, 255 do not. At 65536 the growth stops and what
        // was read is returned.
        if (length + 1 < buffer.size() || buffer.size() >= 0x10000) return CString(buffer.data(), static_cast<int>(length));
        buffer.assign(buffer.size() * 2, 0);   // it filled the buffer: it may have been cut short
    }
}

BOOL CKSCategoryListCtrl::SetRowGroupId(int row, int groupId) {
    LVITEMW item{};
    item.mask = LVIF_GROUPID;
    item.iItem = row;
    item.iGroupId = groupId;
    return SetItem(&item);
}

int CKSCategoryListCtrl::GetRowGroupId(int row) const {
    LVITEMW item{};
    item.mask = LVIF_GROUPID;
    item.iItem = row;
    return GetItem(&item) ? item.iGroupId : -1;
}

void CKSCategoryListCtrl::CheckGroup(int groupId, bool check) {
    // Without the check box style there is nothing to show, so the call does nothing. Otherwise it
    // walks all rows, since a group's rows need not lie next to each other.
    if (!m_bCheckBoxes) return;
    const int rows = GetItemCount();
    for (int row = 0; row < rows; ++row)
        if (GetRowGroupId(row) == groupId) SetCheck(row, check ? TRUE : FALSE);
}

void CKSCategoryListCtrl::CollapseAllGroups() {
    KSLISTSORTINFO groups;
    CollectGroups(groups);
    for (int id : groups.groupIds)
        if (!HasGroupState(id, LVGS_COLLAPSED)) SetGroupState(id, LVGS_COLLAPSED);
}

void CKSCategoryListCtrl::ExpandAllGroups() {
    KSLISTSORTINFO groups;
    CollectGroups(groups);
    for (int id : groups.groupIds) {
        if (!HasGroupState(id, LVGS_COLLAPSED)) continue;
        // The bit cleared under its own mask: SetGroupState can only set bits.
        LVGROUP group{};
        group.mask = LVGF_STATE;
        group.stateMask = LVGS_COLLAPSED;
        group.state = 0;
        SetGroupFields(id, group);
    }
}

void CKSCategoryListCtrl::RemoveGroup(int groupId) {
    // From the last row up, because deleting a row moves the later ones down an index. Walking
    // forward would skip the row that slides into the deleted place.
    for (int row = GetItemCount() - 1; row >= 0; --row)
        if (GetRowGroupId(row) == groupId) DeleteItem(row);
    CListCtrl::RemoveGroup(groupId);
}

int CKSCategoryListCtrl::GroupFromPoint(mfc::CPoint point) const {
    // Takes client coordinates. A point on a row is ruled out first, so only the space outside the
    // rows is compared with the header rectangles.
    if (!IsGroupViewEnabled() || HitTest(point) >= 0) return -1;
    const int count = GetGroupCount();
    for (int i = 0; i < count; ++i) {
        LVGROUP group{};
        group.cbSize = sizeof group;
        group.mask = LVGF_GROUPID;
        // Sorting changes the order of the groups but not their ids, so the position is turned
        // into an id before the rectangle is asked for.
        if (!GetGroupInfoByIndex(i, &group)) continue;
        mfc::CRect header;
        if (GetGroupRect(group.iGroupId, &header, LVGGR_HEADER) && header.PtInRect(point)) return group.iGroupId;
    }
    return -1;
}

BOOL CKSCategoryListCtrl::PreTranslateMessage(MSG* pMsg) {
    // A negative key state means the key is down. Item -1 addresses all rows at once, and the
    // message is still passed to the base class, so the shortcut does not swallow the key.
    if (pMsg->message == WM_KEYDOWN && GetKeyState(VK_CONTROL) < 0) {
        if (pMsg->wParam == 'A') SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
        else if (pMsg->wParam == 'I') SetItemState(-1, 0, LVIS_SELECTED);
    }
    return CListCtrl::PreTranslateMessage(pMsg);
}

BOOL CKSCategoryListCtrl::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // The header is a child of the list, so its notifications arrive here. The nonzero result
    // tells it not to begin the drag, and returning TRUE before the base call ends the handling.
    if (!m_bColumnsResizable && (header->code == HDN_BEGINTRACKW || header->code == HDN_DIVIDERDBLCLICKW)) {
        *pResult = 1;   // refused
        return TRUE;
    }
    return CListCtrl::OnNotify(wParam, lParam, pResult);
}

BOOL CKSCategoryListCtrl::OnColumnClick(NMHDR* pNMHDR, LRESULT* pResult) {
    *pResult = 0;
    const int column = reinterpret_cast<const NMLISTVIEW*>(pNMHDR)->iSubItem;
    // A refused click changes neither the sort state nor the arrow, and still reaches the parent
    // through the FALSE returned.
    if (!m_bSortable || (m_nSortOnlyColumn != -1 && column != m_nSortOnlyColumn)) return FALSE;
    // A second click on the same column reverses the direction; any other column starts ascending.
    // The first click takes the other branch because m_nSortColumn starts at -1, so the initial
    // false of m_bSortAscending is never reversed.
    if (column == m_nSortColumn) {
        m_bSortAscending = !m_bSortAscending;
    } else {
        m_nSortColumn = column;
        m_bSortAscending = true;
    }
    SortByColumn(m_nSortColumn, m_bSortAscending);
    // Must follow the sort, because in group view SortByColumn goes through GroupByColumn, which
    // removes the arrow.
    SetSortArrow(m_nSortColumn, m_bSortAscending);
    return FALSE;
}

BOOL CKSCategoryListCtrl::OnLinkClick(NMHDR* pNMHDR, LRESULT* pResult) {
    *pResult = 0;
    // The link notification's iSubItem is used as the group id. The link only checks rows; a
    // second click does not uncheck them.
    CheckGroup(reinterpret_cast<const NMLVLINK*>(pNMHDR)->iSubItem, true);
    return FALSE;
}

void CKSCategoryListCtrl::OnContextMenu(mfc::CWnd* /*pWnd*/, mfc::CPoint point) {
    // (-1, -1) comes from the keyboard, which has no group to point at.
    if (!IsGroupViewEnabled() || point.x == -1 || point.y == -1) return;
    // The message gives screen coordinates. The group is looked up with a client copy, while the
    // menu below needs the screen point.
    mfc::CPoint client = point;
    ScreenToClient(&client);
    const int group = GroupFromPoint(client);
    if (!m_pContextMenuSink || m_contextMenu.empty() || group == -1) return;
    mfc::CMenu menu;
    if (!menu.CreatePopupMenu()) return;
    // Each entry is inserted at position 0 and pushes the earlier ones down, so the last entry of
    // m_contextMenu is on top: First, Second, Third shows as Third, Second, First.
    for (const auto& entry : m_contextMenu) menu.InsertMenu(0, MF_BYPOSITION | MF_STRING, entry.second, entry.first);
    // TPM_RETURNCMD makes the call wait and return the chosen id, or 0 when the menu is dismissed.
    // The 0 is passed on as well, so a sink must expect it and no entry should use it as its id.
    const UINT chosen = static_cast<UINT>(menu.TrackPopupMenu(TPM_RETURNCMD, point.x, point.y, this));
    m_pContextMenuSink->OnCategoryListMenuCommand(chosen);
}

// Default hands the current message, with its original parameters, to the control's own window
// procedure.
void CKSCategoryListCtrl::OnLButtonDblClk(UINT /*nFlags*/, mfc::CPoint /*point*/) { Default(); }
