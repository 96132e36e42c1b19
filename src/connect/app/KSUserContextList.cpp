/*
 * Keeps an ordered array of contexts, at most one slot per user name and domain when they are
 * added, and owns one reference for each stored pointer. Add, Remove, Find and IndexOf share one
 * search, which expects the list's lock to be held already. Lookups take their extra reference
 * before that lock is released, so a removal on another thread cannot destroy the context on its
 * way to the caller. Where a context's lock is needed as well, it is taken after the list's lock;
 * keep that order.
 */
#include "connect/app/KSUserContextList.h"

#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"

using namespace win;

namespace {

// Callers reject a null text first, so this only compares characters.
bool SameText(const CKSString& field, const WCHAR* text) { return field == text; }

}  // namespace

CKSUserContextList::CKSUserContextList() { KSInitializeCriticalSection(&m_lock); }

// RemoveAll takes the lock, so it has to run before the lock is deleted.
CKSUserContextList::~CKSUserContextList() {
    RemoveAll();
    KSDeleteCriticalSection(&m_lock);
}

// The caller holds m_lock. Names are read afresh from each context under its own lock, one at a
// time, and the first match wins.
std::int32_t CKSUserContextList::IndexOfLocked(const WCHAR* userName, const WCHAR* domain) {
    if (!userName || !domain) return -1;
    for (std::int32_t i = 0; i < m_contexts.GetSize(); ++i) {
        CKSUserContext* context = m_contexts[i];
        CKSAutoLock contextLock(context->GetLock());
        if (SameText(context->m_userName, userName) && SameText(context->m_domain, domain)) return i;
    }
    return -1;
}

std::int32_t CKSUserContextList::Add(CKSUserContext* context) {
    if (!context) return -1;
    CKSAutoLock lock(&m_lock);
    CKSString userName;
    CKSString domain;
    {
        // The names are copied in a short scope so that this lock is released before the search
        // locks the stored contexts in turn; otherwise two context locks would be held at once.
        CKSAutoLock contextLock(context->GetLock());
        userName = context->m_userName;
        domain = context->m_domain;
    }
    const std::int32_t index = IndexOfLocked(userName, domain);
    if (index < 0) {
        context->AddRef();
        return m_contexts.Add(context);
    }
    CKSUserContext* old = m_contexts[index];
    // Adding the stored pointer again changes no count. For another object the new reference is
    // taken before the slot is overwritten.
    if (old != context) {
        context->AddRef();
        m_contexts[index] = context;
        // Another holder may still use the old context; this only gives back the list's reference.
        old->Release();
    }
    return index;
}

void CKSUserContextList::Remove(CKSUserContext* context) {
    if (!context) return;
    CKSUserContext* removed = nullptr;
    {
        CKSAutoLock lock(&m_lock);
        CKSString userName;
        CKSString domain;
        {
            CKSAutoLock contextLock(context->GetLock());
            userName = context->m_userName;
            domain = context->m_domain;
        }
        const std::int32_t index = IndexOfLocked(userName, domain);
        if (index < 0) return;
        // The slot is found by name, so this may be a different object from the argument; the
        // reference given back belongs to the stored one. Later slots move down by one, so indexes
        // obtained earlier no longer hold.
        removed = m_contexts[index];
        m_contexts.RemoveAt(index);
    }
    // The last reference may go here: the destructor runs outside the list's lock.
    removed->Release();
}

CKSUserContext* CKSUserContextList::Find(const WCHAR* userName, const WCHAR* domain) {
    CKSAutoLock lock(&m_lock);
    const std::int32_t index = IndexOfLocked(userName, domain);
    if (index < 0) return nullptr;
    m_contexts[index]->AddRef();
    return m_contexts[index];
}

std::int32_t CKSUserContextList::IndexOf(const WCHAR* userName, const WCHAR* domain) {
    CKSAutoLock lock(&m_lock);
    return IndexOfLocked(userName, domain);
}

CKSUserContext* CKSUserContextList::FindBySession(const WCHAR* sessionId) {
    if (!sessionId) return nullptr;
    CKSAutoLock lock(&m_lock);
    for (std::int32_t i = 0; i < m_contexts.GetSize(); ++i) {
        CKSUserContext* context = m_contexts[i];
        CKSAutoLock contextLock(context->GetLock());
        if (SameText(context->m_sessionId, sessionId)) {
            context->AddRef();
            return context;
        }
    }
    return nullptr;
}

CKSUserContext* CKSUserContextList::FindByCard(const WCHAR* cardUserId) {
    // Contexts without a card have an empty card id, so an empty text would match the first of
    // them.
    if (!cardUserId || !*cardUserId) return nullptr;
    CKSAutoLock lock(&m_lock);
    for (std::int32_t i = 0; i < m_contexts.GetSize(); ++i) {
        CKSUserContext* context = m_contexts[i];
        CKSAutoLock contextLock(context->GetLock());
        if (SameText(context->m_cardUserId, cardUserId)) {
            context->AddRef();
            return context;
        }
    }
    return nullptr;
}

bool CKSUserContextList::FindResource(const WCHAR* displayName, CKSResourceContext& resource) {
    if (!displayName) return false;
    CKSAutoLock lock(&m_lock);
    for (std::int32_t i = 0; i < m_contexts.GetSize(); ++i) {
        CKSUserContext* context = m_contexts[i];
        CKSAutoLock contextLock(context->GetLock());
        for (POSITION at = context->m_resources.GetHeadPosition(); at;) {
            const CKSResourceContext& candidate = context->m_resources.GetNext(at);
            if (SameText(candidate.m_displayName, displayName)) {
                // Copied while both locks are held; when nothing matches, the caller's object
                // stays untouched.
                resource = candidate;
                return true;
            }
        }
    }
    return false;
}

void CKSUserContextList::GetAllResources(CKSResourceList& resources) {
    CKSAutoLock lock(&m_lock);
    for (std::int32_t i = 0; i < m_contexts.GetSize(); ++i) {
        CKSUserContext* context = m_contexts[i];
        CKSAutoLock contextLock(context->GetLock());
        for (POSITION at = context->m_resources.GetHeadPosition(); at;)
            resources.AddTail(context->m_resources.GetNext(at));
    }
}

std::int32_t CKSUserContextList::GetCount() {
    CKSAutoLock lock(&m_lock);
    return m_contexts.GetSize();
}

CKSUserContext* CKSUserContextList::GetAt(std::int32_t index) {
    CKSAutoLock lock(&m_lock);
    if (index < 0 || index >= m_contexts.GetSize()) return nullptr;
    m_contexts[index]->AddRef();
    return m_contexts[index];
}

void CKSUserContextList::RemoveAll() {
    CKSArray<CKSUserContext*> dropped;
    {
        CKSAutoLock lock(&m_lock);
        // The references move with the copied pointers, so no AddRef is needed, and the releases
        // below run outside the list's lock.
        dropped = m_contexts;
        m_contexts.RemoveAll();
    }
    for (std::int32_t i = 0; i < dropped.GetSize(); ++i) dropped[i]->Release();
}

bool CKSUserContextList::IsUSBEnabled() {
    CKSAutoLock hold(&m_lock);
    for (std::int32_t i = 0; i < m_contexts.GetSize(); ++i) {
        CKSUserContext* context = m_contexts[i];
        // One context with the flag is enough; an empty list gives false.
        if (context && context->m_userPolicy.IsSet(CKSUserPolicy::USB_ENABLED)) return true;
    }
    return false;
}

void CKSUserContextList::GetSessionIds(CKSList<CKSString>& sessionIds, bool logoutOnly) {
    CKSAutoLock lock(&m_lock);
    for (int i = 0; i < m_contexts.GetSize(); ++i) {
        CKSUserContext* context = m_contexts[i];
        if (!context) continue;
        CKSAutoLock contextLock(context->GetLock());
        // A context whose session id is still empty contributes an empty string.
        if (!logoutOnly || context->m_userPolicy.IsSet(CKSUserPolicy::ON_DISCONNECT_LOGOUT))
            sessionIds.AddTail(context->m_sessionId);
    }
}
