// The connections being processed, shared with their threads. Users take the list's lock
// (GetLock) around every walk and change; it may be held while the user-context list's lock,
// then a user context's own lock, is taken, never the other way round.
#pragma once
#include "connect/app/KSResourceList.h"
#include "connect/app/KSThreadContext.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSList.h"

#include <cstdint>
#include <memory>

class CKSUserContextList;

class CKSThreadContextList : public CKSList<std::shared_ptr<CKSThreadContext>> {
public:
    CKSThreadContextList();
    ~CKSThreadContextList() override;
    CKSThreadContextList(const CKSThreadContextList&) = delete;
    CKSThreadContextList& operator=(const CKSThreadContextList&) = delete;

    win::CRITICAL_SECTION* GetLock() { return &m_lock; }

    // Under the lock: the first connection of that session and resource, or empty.
    std::shared_ptr<CKSThreadContext> Find(const win::WCHAR* sessionId, const win::WCHAR* resourceId);
    // Under the lock: whether the first connection of that resource (and session, when one is
    // given) is running or processing. A null resource id is a programming error (throws).
    bool IsConnectionActive(const win::WCHAR* sessionId, const win::WCHAR* resourceId);

    // The target is emptied, then gets a copy of every source resource without a running or
    // processing connection. The source is the caller's own list, not one a lock guards.
    void GetNotRunningResources(const CKSResourceList& source, CKSResourceList& target);
    // Copies of every user's resources of that type whose connection is running.
    void GetRunningResources(CKSUserContextList& users, std::int32_t type, CKSResourceList& target);

private:
    // The caller holds the lock.
    std::shared_ptr<CKSThreadContext> FindLocked(const CKSString& sessionId, const CKSString& resourceId) const;

    win::CRITICAL_SECTION m_lock;
};
