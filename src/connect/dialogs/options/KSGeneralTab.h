// The General page of the options sheet: start-up choices and, when the broker allows it, the
// idle time-out and what happens when it runs out.
#pragma once
#include "platform/mfc/controls/ComboBox.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/gui/KSPropertyPage.h"

class CKSGeneralPolicy;
class IKSOptionsHost;

class CKSGeneralTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD_SMARTCARD = 327;   // with the smart-card check box
    static constexpr win::UINT IDD_PLAIN = 310;

    CKSGeneralTab(CKSGeneralPolicy* policy, IKSOptionsHost* host);

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;

    // "Never", "45 seconds", "2 hours"...
    static mfc::CString TimeoutText(win::DWORD seconds);

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnStartupLogin();
    afx_msg void OnSmartCardLogin();
    afx_msg void OnConnectAfterLogin();
    afx_msg void OnIdleChanged();

    DECLARE_MESSAGE_MAP()

private:
    bool IdleShown() const;
    void EnableIdleActions(bool enable);

    CKSGeneralPolicy* m_policy;
    IKSOptionsHost* m_host;
    int m_closeAllOnIdle = 0;
    int m_lockOnIdle = 0;
    int m_startupLogin = 0;
    bool m_startupLoginChanged = false;
    int m_smartCardLogin = 0;
    bool m_smartCardLoginChanged = false;
    int m_connectAfterLogin = 0;
    bool m_connectAfterLoginChanged = false;
};
