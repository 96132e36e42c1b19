// One user logged in to the broker: the session, the offer list and the policy of that user.
// Reference counted; the last Release destroys it, on whichever thread that happens.
#pragma once
#include "connect/app/KSResourceList.h"
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>

class CKSUserContext {
public:
    // m_loginState values.
    static constexpr std::int32_t LOGIN_IDLE = 0;
    static constexpr std::int32_t LOGIN_IN_PROGRESS = 1;
    static constexpr std::int32_t LOGIN_DONE = 2;

    // Both leave one reference, the maker's. The password is protected at once (null is empty).
    CKSUserContext();
    CKSUserContext(const win::WCHAR* userName, const win::WCHAR* domain, const win::WCHAR* password);
    CKSUserContext(const CKSUserContext&) = delete;
    CKSUserContext& operator=(const CKSUserContext&) = delete;

    long AddRef();
    // The count after the release; at 0 the context is gone.
    long Release();

    // Protects the text and stores it, under the lock; false (nothing changed) when it cannot
    // be protected.
    bool SetPassword(const win::WCHAR* password);
    // Under the lock: the clear password, empty when none is stored or it cannot be decoded.
    // The caller wipes it (SecureEmpty) after use.
    void GetPassword(CKSString& password);
    bool HasPassword();

    std::int32_t GetLoginState();
    void SetLoginState(std::int32_t state);

    // Guards the protected password, the login state, the resource list and the ids that change
    // once the context is shared (a session that expired loses its session id).
    win::CRITICAL_SECTION* GetLock() { return &m_lock; }

    CKSString m_sessionId;
    CKSResourceList m_resources;
    std::int32_t m_certificateId = 0;   // tells a later smart-card login of another card user
    CKSString m_cardUserId;             // the broker user id; for a proximity-card login the card id
    CKSString m_userName;
    CKSString m_domain;
    CKSString m_userId;
    CKSUserPolicy m_userPolicy;
    bool m_usedSmartCard = false;
    std::int32_t m_invitationCount = 0;

protected:
    virtual ~CKSUserContext();

private:
    std::int32_t m_loginState = LOGIN_IDLE;
    win::CRITICAL_SECTION m_lock;
    std::atomic<long> m_refCount{1};
    CKSString m_protectedPassword;      // upper-case hex text of the protected bytes
};
