// "Two-Factor Authentication Required": the second factor a broker asks for with
// REQUIRE_RADIUS_CHECK. Login sends the typed "PIN + TOKEN", "Get Push" asks the broker for a
// push; either makes one more broker login with the same record and ends with IDOK.
#pragma once
#include "platform/gdi/WinGdi.h"
#include "platform/ui/window/WindowPlacement.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSDialog.h"

struct KSLOGININFO;
class CKSBrokerCommunicator;

class CKSRadiusLoginDlg : public CKSDialog {
public:
    static constexpr win::UINT IDD = 338;
    static constexpr int IDC_BANNER = 1016;
    static constexpr int IDC_PROMPT = 1171;
    static constexpr int IDC_TOKEN = 1172;
    static constexpr int IDC_GET_PUSH = 3;

    // The owner's placement is read at once (none when it has no window yet). The broker call
    // goes through the communicator the login runs on.
    CKSRadiusLoginDlg(win::HBITMAP logo, mfc::CWnd* owner, KSLOGININFO* info, CKSBrokerCommunicator& communicator);
    ~CKSRadiusLoginDlg() override;

    // The broker's answer to the dialog's call.
    bool GetResult() const { return m_result; }

protected:
    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnGetPush();

    DECLARE_MESSAGE_MAP()

private:
    void DisableButtons();

    CKSString m_token;
    bool m_result = false;
    KSLOGININFO* m_info;
    win::HBITMAP m_logo;
    win::WINDOWPLACEMENT m_ownerPlacement{};
    CKSBrokerCommunicator& m_communicator;
};
