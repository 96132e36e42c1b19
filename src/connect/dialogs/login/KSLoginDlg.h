// The base of the client's login dialogs and the one login procedure they share: the login
// record, the broker call with its redirect, the second factor and the account choice, every
// failure message, and what the client reads afterwards. On its own (template 102) it is the
// smart-card-only window that logs in when a card is inserted.
#pragma once
#include "connect/dialogs/login/IKSLoginHost.h"
#include "connect/dialogs/login/IKSLogonDialog.h"
#include "platform/gdi/WinGdi.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/devices/KSCertificate.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSDialog.h"

#include <cstdint>

struct KSLOGININFO;
class CKSGeneralPolicy;

class CKSLoginDlg : public CKSDialog, public IKSLogonDialog {
public:
    static constexpr win::UINT IDD = 102;
    static constexpr int IDC_USERNAME = 1000;
    static constexpr int IDC_PASSWORD = 1001;
    static constexpr int IDC_BANNER = 1016;
    static constexpr int IDC_CARD_ICON = 1057;
    static constexpr int IDC_MESSAGE = 1127;
    // WM_COMMAND id of a card event, posted by the card-wait thread.
    static constexpr int IDC_CARD_EVENT = 10000;
    static constexpr win::DWORD kCardWaitStop = 5000;
    static constexpr const win::WCHAR* kPlacementName = u"LoginWP";

    // For subclasses. The policy and the card event are borrowed.
    CKSLoginDlg(win::UINT templateId, std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy,
                win::HANDLE cardEvent, mfc::CWnd* parent, IKSLoginHost& host);
    // The smart-card window, template 102.
    CKSLoginDlg(std::int32_t loginType, std::int32_t mode, CKSGeneralPolicy* policy, win::HANDLE cardEvent,
                mfc::CWnd* parent, IKSLoginHost& host);
    ~CKSLoginDlg() override;
    CKSLoginDlg(const CKSLoginDlg&) = delete;
    CKSLoginDlg& operator=(const CKSLoginDlg&) = delete;

    // The five operations the login dialogs add, in this order.
    virtual void UpdateAppearance();
    virtual void LoadLogo();
    virtual void UpdateTitle();
    // True when the card logged the user in.
    virtual bool OnCardInserted();
    // True when the card was enrolled and the user logged in.
    virtual bool Enroll();

    // The login procedure; quiet shows no message box. Works with and without a window.
    bool Login(const CKSList<_KSCertificate>* certificates, bool quiet) override;
    // The broker's login, with the second factor when the broker asks for one.
    bool BrokerLogin(KSLOGININFO& info);
    bool SmartCardLogin() override;
    // "DOMAIN\user" and "user@domain" also set the domain and are kept as typed.
    void SetUserName(const win::WCHAR* userName) override;
    // Ends the card-wait thread through its stop event and waits for it.
    void StopCardWait();

    // IKSLogonDialog.
    win::UINT GetTemplateId() const override { return m_templateId; }
    void SetPassword(const win::WCHAR* password) override;
    void SetDomain(const win::WCHAR* domain) override { m_domain = domain; }
    void SetOverride(bool on) override { m_override = on; }
    void SetCameFromCard(bool on) override { m_cameFromCard = on; }
    // A refusal that a quiet login kept to itself (a connection file's password, stored
    // credentials) is shown first, as a typed login shows its own, so the user knows why the
    // dialog asks.
    win::INT_PTR DoModal() override;
    const KSLOGONRESULT& GetResult() const override;

    // Read by the caller after a login.
    const mfc::CString& GetUserName() const { return m_userName; }
    const mfc::CString& GetDomain() const { return m_domain; }
    const CKSString& GetSessionId() const { return m_sessionId; }
    const CKSString& GetUserId() const { return m_userId; }
    const CKSString& GetPassword() const { return m_password; }
    void SetUserId(const win::WCHAR* userId) { m_userId = userId; }
    std::int32_t GetErrorCode() const { return m_errorCode; }
    const CKSString& GetErrorText() const { return m_errorText; }
    bool IsRedirected() const { return m_redirected; }
    std::int32_t GetMode() const { return m_mode; }

    // The user and domain of the login that a broker redirected, shared by every login dialog
    // of the process.
    static CKSString GetRedirectUser();
    static CKSString GetRedirectDomain();
    static void SetRedirectUser(const win::WCHAR* user, const win::WCHAR* domain);

protected:
    win::BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    afx_msg void OnCardEvent();
    afx_msg void OnDestroy();

    static unsigned _MonitorSmartCardEvents(void* self);
    void MonitorSmartCardEvents();

    // Helpers of the dialogs built on this one.
    bool HasPolicy(std::uint32_t bit) const;
    bool IsProximityMonitorRunning();
    bool HasControl(int id) const;
    // A warning box over the dialog (the main window while there is none).
    void ShowMessage(win::UINT stringId) const;
    void ShowMessageText(const win::WCHAR* text) const;
    // The control's top in client coordinates; false when it is not there.
    bool ControlTop(int id, int& top) const;

    bool m_override = false;
    win::HANDLE m_stopEvent = nullptr;
    win::HANDLE m_cardThread = nullptr;
    std::int32_t m_loginType;
    mfc::CString m_userName;
    mfc::CString m_typedUser;   // the user as typed with its domain part
    CKSString m_userId;
    std::int32_t m_certificateId = 0;
    CKSString m_password;
    CKSString m_pin;
    mfc::CString m_domain;
    mfc::CString m_token;
    CKSString m_sessionId;
    std::int32_t m_invitationCount = 0;
    CKSGeneralPolicy* m_generalPolicy;
    CKSUserPolicy m_userPolicy;
    CKSString m_errorText;
    std::int32_t m_errorCode = 0;
    bool m_redirected = false;
    bool m_certificateLogin = false;
    win::HBITMAP m_logo = nullptr;
    std::int32_t m_mode;
    win::HANDLE m_cardEvent;
    bool m_busy = false;

    win::UINT m_templateId;
    IKSLoginHost& m_host;
    bool m_cameFromCard = false;
    bool m_switchRequested = false;   // set by the card dialog's link
    win::HWND m_cardWaitWindow = nullptr;   // where the card-wait thread posts
    bool m_registered = false;
    bool m_radiusClosed = false;   // the last login ended in a closed second-factor dialog
    mfc::CString m_quietFailure;   // the message a quiet login's failure did not show

    DECLARE_MESSAGE_MAP()

private:
    bool LoginFailed(KSLOGININFO& info, bool quiet);
    bool LoginSucceeded(KSLOGININFO& info, const CKSList<_KSCertificate>* certificates);
    void WipeSecrets();

    mutable KSLOGONRESULT m_result;
};
