// The invitations list: a category list whose rows group by which column holds a user's name,
// and whose notes column shows a row's whole notes in a tool tip.
#pragma once
#include "platform/mfc/controls/ToolTipCtrl.h"
#include "shared/gui/KSCategoryListCtrl.h"

#include <vector>

class CKSInvitesListCtrl : public CKSCategoryListCtrl {
public:
    CKSInvitesListCtrl() : CKSCategoryListCtrl(false, false) {}

    // Rows go into the group of the first of the columns whose text equals the text exactly (one
    // group name per column, groups made only for columns that took rows); a row matching none
    // stays outside every group. False without common controls 6, columns or a match.
    bool GroupByText(const win::WCHAR* text, const std::vector<int>& columns,
                     const std::vector<mfc::CString>& groupNames);
    // Made with the list as parent, one tool over the whole list.
    bool CreateToolTip();
    win::BOOL PreTranslateMessage(win::MSG* pMsg) override;

    mfc::CToolTipCtrl m_toolTip;
    int m_tipRow = -1;
    int m_tipColumn = -1;

protected:
    afx_msg void OnMouseMove(win::UINT flags, mfc::CPoint point);
    DECLARE_MESSAGE_MAP()
};
