// The broker-address prompt: shown at start, in shell mode, to an administrator when no broker
// answers at the configured address. It offers the address history, discovery by DNS service
// record and a Test, and makes the chosen address the running communicator's (and, for an
// administrator, the machine's).
#pragma once
#include "connect/dialogs/login/IKSBrokerPromptDialog.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSDialog.h"

#include <memory>

class CKSMruComboBox;
class IKSOptionsHost;

class CKSConnectionBrokerPromptDlg : public CKSDialog, public IKSBrokerPromptDialog {
public:
    static constexpr win::UINT IDD = 156;
    static constexpr int kDiscoverCommand = 10000;

    // The host (borrowed) gives the communicator, the settings and the administrator flag.
    CKSConnectionBrokerPromptDlg(mfc::CWnd* parent, IKSOptionsHost* host);
    ~CKSConnectionBrokerPromptDlg() override;

    win::INT_PTR DoModal() override { return CKSDialog::DoModal(); }
    win::BOOL OnInitDialog() override;

    // The address tested, with its failures said or not; true when the broker answers.
    bool TestAddress(bool messages);
    bool CheckBroker(const win::WCHAR* host, bool messages);
    // Makes a changed address the one in use; false (said) when it does not resolve.
    bool ApplyAddress();

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    void OnOK() override;
    void OnCancel() override;
    afx_msg void OnAutoDiscover();
    afx_msg void OnTest();
    afx_msg void OnDiscover();
    afx_msg void OnAddressEdited();
    afx_msg void OnAddressChosen();

    DECLARE_MESSAGE_MAP()

private:
    void EnableControls();
    void AddressChanged(const win::WCHAR* text);
    void RefuseAddress();

    mfc::CString m_address;
    CKSString m_appliedAddress;
    bool m_changed = false;
    int m_autoDiscover = 0;
    bool m_autoDiscoverChanged = false;
    std::unique_ptr<CKSMruComboBox> m_brokerAddresses;
    IKSOptionsHost* m_host;
};
