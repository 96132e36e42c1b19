/*
 * Holds one user's login data for use from several threads. The atomic count decides when the
 * object is deleted, and the critical section guards the password and login state. The password is
 * stored as protected hex text; protecting and decoding it run outside the lock, which is held
 * just to store or copy that text.
 */
#include "connect/app/KSUserContext.h"

#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "platform/security/DataProtection.h"
#include "shared/foundation/KSDataProtector.h"

#include <string>

using namespace win;

CKSUserContext::CKSUserContext() { KSInitializeCriticalSection(&m_lock); }

// Delegates to the default constructor first, so that the lock exists when SetPassword enters it.
CKSUserContext::CKSUserContext(const WCHAR* userName, const WCHAR* domain, const WCHAR* password)
    : CKSUserContext() {
    m_userName = userName;
    m_domain = domain;
    SetPassword(password);
}

CKSUserContext::~CKSUserContext() { KSDeleteCriticalSection(&m_lock); }

long CKSUserContext::AddRef() { return ++m_refCount; }

long CKSUserContext::Release() {
    // The count is kept in a local because the member is gone after the delete.
    const long count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

bool CKSUserContext::SetPassword(const WCHAR* password) {
    CKSString protectedText;
    if (!CKSDataProtector::ProtectPassword(password, protectedText, CRYPTPROTECT_UI_FORBIDDEN)) return false;
    CKSAutoLock lock(&m_lock);
    m_protectedPassword = protectedText;
    return true;
}

void CKSUserContext::GetPassword(CKSString& password) {
    std::string hex;
    {
        CKSAutoLock lock(&m_lock);
        hex = m_protectedPassword.ToStdString();
    }
    // Wipes what the caller's string held, so an old password does not remain when none is stored.
    password.SecureEmpty();
    if (hex.empty()) return;
    if (!CKSDataProtector::UnprotectString(hex.c_str(), password, CRYPTPROTECT_UI_FORBIDDEN)) password.SecureEmpty();
}

bool CKSUserContext::HasPassword() {
    CKSAutoLock lock(&m_lock);
    return !m_protectedPassword.IsEmpty();
}

std::int32_t CKSUserContext::GetLoginState() {
    CKSAutoLock lock(&m_lock);
    return m_loginState;
}

void CKSUserContext::SetLoginState(std::int32_t state) {
    CKSAutoLock lock(&m_lock);
    m_loginState = state;
}
