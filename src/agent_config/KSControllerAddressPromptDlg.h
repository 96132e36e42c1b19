// Asks an administrator for the connection broker's address; a changed address that resolves
// becomes the agent's only broker and the running service is told.
#pragma once
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/gui/KSDialog.h"

class CKSControllerAddressPromptDlg : public CKSDialog {
public:
    static constexpr win::UINT kTemplate = 102;
    static constexpr int kAddressEdit = 5054;

    CKSControllerAddressPromptDlg();
    ~CKSControllerAddressPromptDlg() override;

    win::BOOL OnInitDialog() override;
    bool IsAddressValid();

    mfc::CString m_strAddress;
    mfc::CString m_strInitialAddress;
    bool m_bChanged = false;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    void OnOK() override;
    afx_msg void OnAddressChanged();
    DECLARE_MESSAGE_MAP()
};
