// The login dialog that waits for a card and also takes typed credentials: a smart card with
// user name, password and domain (template 319), or a proximity card with its password or PIN
// (template 332), where an unknown card leads through the enrollment dialog.
#pragma once
#include "connect/dialogs/login/KSPromptLoginDlg.h"
#include "shared/gui/KSStaticHyperlink.h"

class CKSCombinedLoginDlg : public CKSPromptLoginDlg {
public:
    static constexpr win::UINT IDD = 319;
    static constexpr win::UINT IDD_PROXIMITY = 332;
    static constexpr int IDC_LINK = 1157;
    // Posted by the link: the user asks for the prompt dialog.
    static constexpr win::UINT WM_SWITCH_TO_PROMPT = win::WM_USER + 1000;

    CKSCombinedLoginDlg(std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy, win::HANDLE cardEvent,
                        mfc::CWnd* parent, IKSLoginHost& host);
    CKSCombinedLoginDlg(win::UINT templateId, std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy,
                        win::HANDLE cardEvent, mfc::CWnd* parent, IKSLoginHost& host);

    bool OnCardInserted() override;
    bool Enroll() override;
    // Between waiting for a card (show false) and typing its password or PIN.
    void ShowPasswordEntry(bool show);
    bool IsSwitchRequested() const { return m_switchRequested; }

protected:
    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    afx_msg void OnPasswordChange();
    afx_msg win::LRESULT OnSwitchToPrompt(win::WPARAM, win::LPARAM);

    bool IsProximityMode();
    bool IsPinMode();
    bool ControlBottom(int id, int& bottom) const;

    CKSStaticHyperlink m_link;

    DECLARE_MESSAGE_MAP()
};
