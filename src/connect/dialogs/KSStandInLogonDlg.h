// The logon the client uses until its login dialogs exist: a password login at the broker, and
// a small prompt of user, password and domain for the modal run. No smart-card login.
#pragma once
#include "connect/dialogs/IKSLogonDialog.h"
#include "shared/gui/KSDialog.h"

#include <cstdint>

class CKSBrokerCommunicator;

class CKSStandInLogonDlg : public CKSDialog, public IKSLogonDialog {
public:
    // The prompt's template and controls.
    static constexpr win::UINT IDD = 9320;
    static constexpr int IDC_USERNAME = 1000;
    static constexpr int IDC_PASSWORD = 1001;
    static constexpr int IDC_DOMAIN = 1002;

    CKSStandInLogonDlg(CKSBrokerCommunicator& communicator, std::int32_t loginType, std::int32_t mode,
                       mfc::CWnd* mainDialog);
    ~CKSStandInLogonDlg() override;

    win::UINT GetTemplateId() const override;
    void SetUserName(const win::WCHAR* userName) override;
    void SetPassword(const win::WCHAR* password) override;
    void SetDomain(const win::WCHAR* domain) override;
    void SetOverride(bool on) override { m_override = on; }
    void SetCameFromCard(bool on) override { m_result.m_cameFromCard = on; }
    bool Login(const CKSList<_KSCertificate>* certificates, bool quiet) override;
    bool SmartCardLogin() override { return false; }
    win::INT_PTR DoModal() override;
    const KSLOGONRESULT& GetResult() const override { return m_result; }

protected:
    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    CKSBrokerCommunicator& m_communicator;
    std::int32_t m_loginType;
    std::int32_t m_mode;
    bool m_override = false;
    KSLOGONRESULT m_result;
};
