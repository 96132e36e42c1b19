// Enrolls a proximity card the broker does not know: domain credentials and, in mode 5, a PIN
// set twice (template 334). The caller sets the card id as user id before DoModal.
#pragma once
#include "connect/dialogs/login/KSPromptLoginDlg.h"

class CKSEnrollmentLoginDlg : public CKSPromptLoginDlg {
public:
    static constexpr win::UINT IDD = 334;
    static constexpr int IDC_TEXT = 1135;
    static constexpr int IDC_PIN_LABEL = 1152;
    static constexpr int IDC_CONFIRM_LABEL = 1153;
    static constexpr int IDC_PIN = 1154;
    static constexpr int IDC_CONFIRM = 1155;
    static constexpr std::int32_t MODE_NO_PIN = 4;
    static constexpr std::int32_t MODE_PIN = 5;

    CKSEnrollmentLoginDlg(std::int32_t mode, CKSGeneralPolicy* policy, mfc::CWnd* parent, IKSLoginHost& host);
    ~CKSEnrollmentLoginDlg() override;

protected:
    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(mfc::CDataExchange* pDX) override;

    CKSString m_confirmPin;
    bool m_pinsTaken = false;
};
