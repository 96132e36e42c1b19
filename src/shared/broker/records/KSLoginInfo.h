// One login request to the broker and its result; the login dialogs fill it, call
// CKSBrokerCommunicator::Login and read the result from the same record.
#pragma once
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/devices/KSCertificate.h"
#include "shared/broker/records/KSAcceptedCertificate.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <string>

struct KSLOGININFO {
    // In.
    CKSString m_userName;
    CKSString m_userId;
    CKSString m_domain;
    CKSString m_password;
    CKSString m_encryptedPassword;  // the password protected for this user, upper-case hex
    CKSString m_pin;
    CKSString m_clientName;
    std::string m_clientVersion;
    const CKSList<_KSCertificate>* m_certificates = nullptr;  // smart-card certificates, or none
    bool m_authenticateOnly = false;
    // Out.
    CKSUserPolicy m_userPolicy;
    CKSString m_sessionId;
    // In and out: set by a reply that asks for a second factor, sent back with the answer.
    CKSString m_radiusSessionId;
    bool m_radiusPush = false;       // in: answer by push instead of a token
    bool m_radiusAllowPush = false;  // out
    CKSString m_radiusLoginLabel;
    CKSString m_radiusPushLabel;
    CKSString m_radiusPrompt;
    CKSString m_radiusTitle;
    CKSString m_token;  // in: a one-time token or the RADIUS answer
    std::int32_t m_invitationCount = 0;
    CKSString m_brokerUserName;
    CKSString m_brokerUserId;
    CKSString m_sessionImageId;
    CKSString m_redirectAddress;
    CKSList<_KSAcceptedCertificate> m_acceptedCertificates;
    std::int32_t m_errorCode = 0;
    CKSString m_errorText;
};
