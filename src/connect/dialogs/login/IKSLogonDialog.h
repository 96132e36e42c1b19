// A logon dialog as the client's login step uses it: preset, log in without a window or run
// modally on the calling thread, then read what the login gave.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/devices/KSCertificate.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

// What a logon dialog holds after a login (and the flags it was given).
struct KSLOGONRESULT {
    KSLOGONRESULT() = default;
    KSLOGONRESULT(const KSLOGONRESULT&) = delete;
    KSLOGONRESULT& operator=(const KSLOGONRESULT&) = delete;
    ~KSLOGONRESULT() { m_password.SecureEmpty(); }

    CKSString m_userName;
    CKSString m_domain;
    CKSString m_password;              // clear; the reader stores it protected and wipes its copies
    CKSString m_sessionId;
    CKSString m_userId;
    std::int32_t m_certificateId = 0;
    bool m_certificateLogin = false;   // logged in with smart-card certificates
    std::int32_t m_invitationCount = 0;
    CKSUserPolicy m_userPolicy;        // the received flag and the flags of the login reply
    bool m_switchToPassword = false;   // the card dialog's user asked for the password logon
    bool m_cameFromCard = false;
    std::int32_t m_errorCode = 0;      // of the last broker call
    CKSString m_errorText;
};

class IKSLogonDialog {
public:
    // Dialog modes.
    static constexpr std::int32_t MODE_NEW_LOGIN = 0;
    static constexpr std::int32_t MODE_SWITCH_USER = 1;
    static constexpr std::int32_t MODE_UNLOCK = 3;

    virtual ~IKSLogonDialog() = default;

    // 102, 319, 320 or 332, by the login type it was made for.
    virtual win::UINT GetTemplateId() const = 0;
    // "DOMAIN\user" and "user@domain" also set the domain.
    virtual void SetUserName(const win::WCHAR* userName) = 0;
    // The dialog keeps its own copy; the caller wipes its one.
    virtual void SetPassword(const win::WCHAR* password) = 0;
    virtual void SetDomain(const win::WCHAR* domain) = 0;
    // Set when this dialog replaces another after a switch of login type.
    virtual void SetOverride(bool on) = 0;
    virtual void SetCameFromCard(bool on) = 0;

    // Logs in at the broker without showing the dialog; quiet shows no message box.
    virtual bool Login(const CKSList<_KSCertificate>* certificates, bool quiet) = 0;
    virtual bool SmartCardLogin() = 0;
    // IDOK after a login.
    virtual win::INT_PTR DoModal() = 0;

    virtual const KSLOGONRESULT& GetResult() const = 0;
};
