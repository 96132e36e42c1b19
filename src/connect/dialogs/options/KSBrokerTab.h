// The Broker page of the options sheet: the connection broker's address from the main dialog's
// address history, discovery by DNS service record, a Test against the broker (reachable and
// new enough) and, in shell mode, where the address history is kept.
#pragma once
#include "platform/mfc/collections/MfcString.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSPropertyPage.h"

class CKSMruComboBox;
class IKSOptionsHost;

class CKSBrokerTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 333;
    // The oldest broker this client works with; the main dialog's policy step uses it too.
    static constexpr const win::WCHAR* kMinimumBrokerVersion = u"8.1.44";
    static constexpr const win::WCHAR* kDiscoveryService = u"_connection_broker._tcp";

    // The address history is the main dialog's (borrowed; may be null); so is the host.
    CKSBrokerTab(CKSMruComboBox* brokerAddresses, IKSOptionsHost* host);

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;

    // Whether the broker on the host answers, on port 443, and is new enough; says why not.
    bool CheckBroker(const win::WCHAR* host);

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnAutoDiscover();
    afx_msg void OnTest();
    afx_msg void OnAddressEdited();
    afx_msg void OnAddressChosen();
    afx_msg void OnStorageChosen();

    DECLARE_MESSAGE_MAP()

private:
    bool IsWritable() const;
    void EnableControls();
    void AddressChanged(const mfc::CString& text);
    // The combo box's text selected whole and the focus on it, after a refused address.
    void RefuseAddress();

    CKSString m_appliedAddress;
    mfc::CString m_address;
    bool m_addressChanged = false;
    int m_autoDiscover = 0;
    bool m_autoDiscoverChanged = false;
    CKSMruComboBox* m_brokerAddresses;
    int m_storage = 0;
    bool m_storageChanged = false;
    IKSOptionsHost* m_host;
};
