// The Manage window: the resources the broker offers a user name and domain of the user's choice
// at a chosen location, to pick one to connect to.
#pragma once
#include "connect/dialogs/resource_windows/IKSManageResourceDialog.h"
#include "connect/dialogs/KSResizeLayout.h"
#include "connect/dialogs/resource_windows/KSResourceCheckListBox.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/foundation/KSList.h"
#include "shared/gui/KSDialog.h"

class CKSManageResourceDlg : public CKSDialog,
                             public CKSResizeGrip,
                             public CKSResizeLayout,
                             public CKSResizeLimit,
                             public IKSManageResourceDialog {
public:
    static constexpr win::UINT IDD = 330;
    static constexpr win::UINT IDC_USER = 1000;
    static constexpr win::UINT IDC_DOMAIN_EDIT = 1006;
    static constexpr win::UINT IDC_DOMAIN_LIST = 1047;
    static constexpr win::UINT IDC_LOCATION = 1048;
    static constexpr win::UINT IDC_RESOURCES = 1134;
    static constexpr win::UINT IDC_REFRESH = 1037;
    static constexpr win::UINT IDC_HOTKEY = 1132;

    // The domains are copied.
    CKSManageResourceDlg(const CKSList<CKSString>& domains, mfc::CWnd* parent);
    ~CKSManageResourceDlg() override;

    KSMANAGERESOURCESTATE& State() override { return m_state; }
    win::INT_PTR DoModal() override { return CKSDialog::DoModal(); }
    const CKSResourceContext& GetChosenResource() const override { return m_chosen; }
    mfc::CWnd* GetResizableWnd() override { return this; }

    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    // Asks the broker for the locations (when forced or none are kept) and the resources (when
    // forced or on the first opening) and shows them.
    void RefreshLists(bool force);

    CKSResourceCheckListBox m_list;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnRefresh();
    afx_msg void OnResourceChange();
    afx_msg void OnResourceDoubleClick();
    afx_msg void OnLocationChange();
    afx_msg void OnDestroy();
    afx_msg void OnSize(win::UINT type, int cx, int cy);
    afx_msg void OnGetMinMaxInfo(win::MINMAXINFO* info);
    DECLARE_MESSAGE_MAP()

private:
    void FillResources();
    void UpdateConnect();

    KSMANAGERESOURCESTATE m_state;   // session, user, domain, location and both lists
    CKSList<CKSString> m_domains;
    win::UINT m_domainControl = IDC_DOMAIN_EDIT;
    bool m_bInitialized = false;
    bool m_bEnded = false;           // a refresh ended the dialog
    CKSResourceContext m_chosen;
    mfc::CString m_userText;
    mfc::CString m_domainText;
};
