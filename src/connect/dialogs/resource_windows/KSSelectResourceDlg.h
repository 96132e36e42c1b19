// The Connect window: every resource the broker offers the logged-in users, grouped by user, to
// pick one or more to connect to; also refreshes the offer lists and opens a resource's
// configuration page.
#pragma once
#include "connect/app/KSResourceList.h"
#include "connect/dialogs/resource_windows/IKSSelectResourceDialog.h"
#include "connect/dialogs/KSResizeLayout.h"
#include "shared/gui/KSCategoryListCtrl.h"
#include "shared/gui/KSDialog.h"

#include <cstdint>

class CKSUserContextList;

class CKSSelectResourceDlg : public CKSDialog,
                             public CKSResizeGrip,
                             public CKSResizeLayout,
                             public CKSResizeLimit,
                             public IKSSelectResourceDialog {
public:
    static constexpr win::UINT IDD = 134;
    static constexpr win::UINT IDC_LIST = 1167;
    static constexpr win::UINT IDC_HOTKEY = 1048;
    static constexpr win::UINT IDC_SELECT_ALL = 1120;
    static constexpr win::UINT IDC_UNSELECT_ALL = 1121;
    static constexpr win::UINT IDC_REFRESH = 1037;
    static constexpr win::UINT IDC_CONFIGURE = 3;

    // The users are borrowed. Without includeActive, resources whose connection runs or starts
    // are left out.
    CKSSelectResourceDlg(mfc::CWnd* parent, CKSUserContextList* users, bool showRefresh, bool includeActive);
    ~CKSSelectResourceDlg() override;

    virtual win::UINT GetTemplateId() const { return IDD; }
    // 1120 selects every row, 1121 none.
    virtual void OnSelectCommand(win::UINT id);

    win::BOOL OnInitDialog() override;
    void OnOK() override;
    win::INT_PTR DoModal() override { return CKSDialog::DoModal(); }
    const CKSResourceList& GetSelected() const override { return m_chosen; }
    mfc::CWnd* GetResizableWnd() override { return this; }

    void FillList();
    // row: the row that became selected, -1 for none.
    void UpdateButtons(int row);

    CKSCategoryListCtrl m_list;

protected:
    // For the windows made from another template.
    CKSSelectResourceDlg(win::UINT templateId, mfc::CWnd* parent, CKSUserContextList* users, bool showRefresh,
                         bool includeActive);

    void DoDataExchange(mfc::CDataExchange*) override {}
    afx_msg void OnSelectAll() { OnSelectCommand(IDC_SELECT_ALL); }
    afx_msg void OnUnselectAll() { OnSelectCommand(IDC_UNSELECT_ALL); }
    afx_msg void OnConfigure();
    afx_msg void OnRefresh();
    afx_msg void OnItemChanged(win::NMHDR* header, win::LRESULT* result);
    afx_msg void OnDoubleClick(win::NMHDR* header, win::LRESULT* result);
    afx_msg void OnClose();
    afx_msg void OnDestroy();
    afx_msg void OnSize(win::UINT type, int cx, int cy);
    afx_msg void OnGetMinMaxInfo(win::MINMAXINFO* info);
    DECLARE_MESSAGE_MAP()

private:
    // A row refers to its resource by user index and ids and finds it again under the user's
    // lock when used, since a refresh replaces the lists while the window is open.
    struct ROWDATA {
        std::int32_t user;
        CKSString sessionId;
        CKSString resourceId;
    };
    bool ResourceOfRow(int row, CKSResourceContext& resource);
    void FreeRows();
    void LayoutColumns();

    win::UINT m_templateId;
    CKSUserContextList* m_pUsers;
    CKSResourceList m_chosen;
    int m_lastClientWidth = 0;
    bool m_bInitialized = false;
    bool m_bShowRefresh;
    bool m_bIncludeActive;
};
