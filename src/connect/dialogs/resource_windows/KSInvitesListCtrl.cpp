/*
 * Sorts the invitations into collapsible groups and shows the notes of the row under the mouse in
 * a tool tip. Grouping first collects the matching rows for each column and only then makes the
 * groups, with redrawing off throughout. For the tool tip, PreTranslateMessage feeds it the list's
 * messages, while OnMouseMove sets its text and remembers the cell it was set for; CreateToolTip
 * has to run before either has an effect.
 */
#include "connect/dialogs/resource_windows/KSInvitesListCtrl.h"

#include "connect/dialogs/KSWaitCursor.h"
#include "platform/mfc/controls/HeaderCtrl.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"

using namespace win;

BEGIN_MESSAGE_MAP(CKSInvitesListCtrl, CKSCategoryListCtrl)
    ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

bool CKSInvitesListCtrl::GroupByText(const WCHAR* text, const std::vector<int>& columns,
                                     const std::vector<mfc::CString>& groupNames) {
    if (!IsCommonControlsV6() || columns.empty()) return false;
    CKSWaitCursor wait;
    SetSortArrow(-1, true);
    SetRedraw(FALSE);
    RemoveAllGroups();
    EnableGroupView(GetItemCount() > 0 ? TRUE : FALSE);
    // Every return from here on goes through this, because redrawing would otherwise stay off.
    const auto done = [this](bool grouped) {
        SetRedraw(TRUE);
        Invalidate();
        return grouped;
    };
    // An empty list also ends here, as the group view was just switched off for it.
    if (!IsGroupViewEnabled()) return done(false);

    const mfc::CString wanted(text ? text : u"");
    std::vector<std::vector<int>> rows(columns.size());
    bool matched = false;
    for (int row = 0; row < GetItemCount(); ++row)
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (GetItemText(row, columns[i]) == wanted) {
                rows[i].push_back(row);
                matched = true;
                // Without this a row with the name in two columns would be listed twice, and the
                // later group would take it.
                break;
            }
    if (!matched) {
        EnableGroupView(FALSE);
        return done(false);
    }
    // Ids count only the groups made: with 2, 0 and 3 rows in three columns, the first gets 0 and
    // the third gets 1.
    int group = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (rows[i].empty()) continue;
        const mfc::CString name = i < groupNames.size() ? groupNames[i] : mfc::CString();
        InsertGroupHeader(group, group, name, LVGS_COLLAPSIBLE, LVGA_HEADER_LEFT);
        if (!m_strGroupTask.IsEmpty()) SetGroupTask(group, m_strGroupTask);
        if (!m_strGroupSubtitle.IsEmpty()) SetGroupSubtitle(group, m_strGroupSubtitle);
        if (!m_strGroupFooter.IsEmpty()) SetGroupFooter(group, m_strGroupFooter, LVGA_FOOTER_CENTER);
        for (int row : rows[i]) SetRowGroupId(row, group);
        ++group;
    }
    return done(true);
}

bool CKSInvitesListCtrl::CreateToolTip() {
    if (!m_toolTip.Create(this)) return false;
    // The text is empty until OnMouseMove puts a row's notes in.
    return m_toolTip.AddTool(this, u"") != FALSE;
}

BOOL CKSInvitesListCtrl::PreTranslateMessage(MSG* pMsg) {
    if (m_toolTip.m_hWnd) m_toolTip.RelayEvent(pMsg);
    return CKSCategoryListCtrl::PreTranslateMessage(pMsg);
}

void CKSInvitesListCtrl::OnMouseMove(UINT flags, mfc::CPoint point) {
    LVHITTESTINFO hit{};
    hit.pt = {point.x, point.y};
    SubItemHitTest(&hit);
    const int row = (hit.flags & LVHT_ONITEMLABEL) ? hit.iItem : -1;
    const int column = hit.iSubItem;
    mfc::CHeaderCtrl* header = GetHeaderCtrl();
    const int columns = header ? header->GetItemCount() : 0;
    // Only the last column has a tip: with four columns that is index 3.
    if (m_toolTip.m_hWnd && row != -1 && column + 1 == columns) {
        // Setting the text again at every move within one cell would keep disturbing the tip.
        if (row != m_tipRow || column != m_tipColumn) {
            const mfc::CString notes = GetItemText(row, column);
            m_toolTip.UpdateTipText(notes, this);
            m_toolTip.Activate(TRUE);
            ::win::SetWindowPos(m_toolTip.m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
            m_tipRow = row;
            m_tipColumn = column;
        }
    } else if (m_toolTip.m_hWnd) {
        m_toolTip.Activate(FALSE);
        // Forgetting the cell lets the tip come back when the mouse returns to the same one.
        m_tipRow = m_tipColumn = -1;
    }
    (void)flags;
    Default();
}
