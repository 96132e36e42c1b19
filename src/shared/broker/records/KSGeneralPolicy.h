// The broker's policy for the client program as a whole: login methods, updates, domains,
// idle-time rules and a message to show.
#pragma once
#include "shared/broker/records/KSMessage.h"
#include "shared/broker/records/KSPolicy.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <cstdint>

class CKSGeneralPolicy : public CKSPolicy {
public:
    // Flag bits, each from the reply member of the same name unless said otherwise.
    static constexpr std::uint32_t FORCE_UPDATE = 0x1;
    static constexpr std::uint32_t ALLOW_SC_LOGIN = 0x2;
    static constexpr std::uint32_t REQUIRE_SC_LOGIN = 0x4;
    static constexpr std::uint32_t ALLOW_PROMPT_LOGIN = 0x8;
    static constexpr std::uint32_t REQUIRE_PROMPT_LOGIN = 0x10;
    static constexpr std::uint32_t HIDE_PASSWORD_FIELD = 0x20;
    static constexpr std::uint32_t ALLOW_USERID_LOGIN = 0x40;
    static constexpr std::uint32_t ALLOW_LOCK_WORKSTATION = 0x80;
    static constexpr std::uint32_t ALLOW_IDLE_TIMEOUT = 0x100;
    static constexpr std::uint32_t USERID_ENROLLMENT_REQUIRED = 0x200;
    static constexpr std::uint32_t USERID_PIN_REQUIRED = 0x400;
    static constexpr std::uint32_t HIDE_DOMAIN_FIELD = 0x800;
    static constexpr std::uint32_t ALLOW_USERID_OVERRIDE = 0x1000;
    static constexpr std::uint32_t ALLOW_TOKEN_LOGIN = 0x2000;
    static constexpr std::uint32_t IDLE_ACTION_CLOSE_ALL = 0x4000;  // "CLOSE_ALL" in IDLE_TIMEOUT_ACTIONS
    static constexpr std::uint32_t IDLE_ACTION_LOCK = 0x8000;       // "LOCK" in IDLE_TIMEOUT_ACTIONS
    static constexpr std::uint32_t MULTI_USER_ENABLED = 0x10000;
    static constexpr std::uint32_t AUTO_REFRESH = 0x20000;

    CKSGeneralPolicy() = default;
    CKSGeneralPolicy(const CKSGeneralPolicy&) = default;
    CKSGeneralPolicy& operator=(const CKSGeneralPolicy&) = default;
    ~CKSGeneralPolicy() override = default;

    std::uint16_t m_usbPort = 20020;       // read by USB sharing; the policy call leaves it alone
    CKSVersion m_updateVersion;            // the client version offered for update
    CKSVersion m_brokerVersion;
    CKSString m_clientUrl;                 // where the offered client installer is
    CKSList<CKSString> m_domainNames;      // in the broker's order
    CKSString m_defaultDomain;             // one of m_domainNames when the broker set it
    CKSMessage m_message;
    CKSList<std::uint32_t> m_idleTimeouts; // in the broker's order
    std::int32_t m_defaultIdleTimeout = 0;
};
