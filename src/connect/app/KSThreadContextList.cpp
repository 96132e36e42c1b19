/*
 * Answers which connections exist and which are active, by walking the list from its head under
 * its lock. Find and the two resource queries go through FindLocked, which matches session and
 * resource id together and stops at the first hit. A result is a shared pointer, so the record
 * outlives its removal from the list, but its fields are not protected once the lock is released.
 */
#include "connect/app/KSThreadContextList.h"

#include "connect/app/KSUserContextList.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"

#include <stdexcept>

using namespace win;

CKSThreadContextList::CKSThreadContextList() { KSInitializeCriticalSection(&m_lock); }

CKSThreadContextList::~CKSThreadContextList() {
    {
        // The inner scope releases the lock before the critical section is deleted, as one that is
        // still held must not be deleted.
        CKSAutoLock lock(&m_lock);
        RemoveAll();
    }
    KSDeleteCriticalSection(&m_lock);
}

std::shared_ptr<CKSThreadContext> CKSThreadContextList::FindLocked(const CKSString& sessionId,
                                                                   const CKSString& resourceId) const {
    for (POSITION at = GetHeadPosition(); at;) {
        const std::shared_ptr<CKSThreadContext>& context = GetNext(at);
        if (context && context->m_sessionId == sessionId && context->m_resourceId == resourceId) return context;
    }
    return nullptr;
}

std::shared_ptr<CKSThreadContext> CKSThreadContextList::Find(const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSAutoLock lock(&m_lock);
    // A null id is searched as an empty one, so here it is no wildcard, unlike the null session in
    // IsConnectionActive.
    return FindLocked(CKSString(sessionId ? sessionId : u""), CKSString(resourceId ? resourceId : u""));
}

bool CKSThreadContextList::IsConnectionActive(const WCHAR* sessionId, const WCHAR* resourceId) {
    if (!resourceId) throw std::invalid_argument("IsConnectionActive without a resource id");
    CKSAutoLock lock(&m_lock);
    for (POSITION at = GetHeadPosition(); at;) {
        const std::shared_ptr<CKSThreadContext>& context = GetNext(at);
        if (!context || context->m_resourceId != resourceId) continue;
        if (sessionId && context->m_sessionId != sessionId) continue;
        // The first match decides, even if a later one differs: with a null session, a finished
        // connection in S1 ahead of a running one in S2 gives false.
        return context->IsActive();
    }
    return false;
}

void CKSThreadContextList::GetNotRunningResources(const CKSResourceList& source, CKSResourceList& target) {
    // Emptied before the source is read, so the two must be different lists.
    target.RemoveAll();
    CKSAutoLock lock(&m_lock);
    for (POSITION at = source.GetHeadPosition(); at;) {
        const CKSResourceContext& resource = source.GetNext(at);
        const auto context = FindLocked(resource.m_sessionId, resource.m_resourceInfo.m_resourceId);
        if (!context || !context->IsActive()) target.AddTail(resource);
    }
}

// Appends to the target without emptying it, unlike GetNotRunningResources.
void CKSThreadContextList::GetRunningResources(CKSUserContextList& users, std::int32_t type, CKSResourceList& target) {
    // Lock order: this list, then the user-context list, then each context (in GetAllResources).
    CKSAutoLock lock(&m_lock);
    CKSResourceList all;
    users.GetAllResources(all);
    for (POSITION at = all.GetHeadPosition(); at;) {
        const CKSResourceContext& resource = all.GetNext(at);
        if (resource.m_type != type) continue;
        const auto context = FindLocked(resource.m_sessionId, resource.m_resourceInfo.m_resourceId);
        // Narrower than IsActive: a connection that is still processing does not count as running.
        if (context && context->m_state == CKSThreadContext::STATE_RUNNING) target.AddTail(resource);
    }
}
