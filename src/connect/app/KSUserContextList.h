// The users logged in to the broker, as the main dialog keeps them. Every stored pointer holds
// one reference; every lookup hands out one more that its caller releases.
#pragma once
#include "connect/app/KSResourceList.h"
#include "connect/app/KSUserContext.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSArray.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

class CKSUserContextList {
public:
    CKSUserContextList();
    ~CKSUserContextList();  // releases every stored context
    CKSUserContextList(const CKSUserContextList&) = delete;
    CKSUserContextList& operator=(const CKSUserContextList&) = delete;

    // Stores the context under its user name and domain: appended when new, replacing (and
    // releasing) another context of the same user, unchanged when it is already there. The
    // list takes its own reference; the index of the slot is returned.
    std::int32_t Add(CKSUserContext* context);
    // Drops the slot of the context's user name and domain; nothing when there is none.
    void Remove(CKSUserContext* context);
    // Exact, case-sensitive match of user name and domain; null for either matches nothing,
    // an empty text matches an empty field.
    CKSUserContext* Find(const win::WCHAR* userName, const win::WCHAR* domain);
    std::int32_t IndexOf(const win::WCHAR* userName, const win::WCHAR* domain);
    // Null for a null id; an empty session id matches an empty field.
    CKSUserContext* FindBySession(const win::WCHAR* sessionId);
    // Null for a null or empty card id.
    CKSUserContext* FindByCard(const win::WCHAR* cardUserId);
    // The first resource of any context with that display name, copied out.
    bool FindResource(const win::WCHAR* displayName, CKSResourceContext& resource);
    // Copies of every resource, context by context in list order, appended to the list.
    void GetAllResources(CKSResourceList& resources);

    std::int32_t GetCount();
    // Whether any user's policy allows USB redirection.
    bool IsUSBEnabled();
    // The context at the index with a reference, or null outside the list.
    CKSUserContext* GetAt(std::int32_t index);
    // The session ids of every context, or with logoutOnly only of those whose user policy
    // has ON_DISCONNECT_LOGOUT; appended to the list, read under the list's lock.
    void GetSessionIds(CKSList<CKSString>& sessionIds, bool logoutOnly);
    // Releases every stored context and empties the list.
    void RemoveAll();

    win::CRITICAL_SECTION* GetLock() { return &m_lock; }

private:
    std::int32_t IndexOfLocked(const win::WCHAR* userName, const win::WCHAR* domain);

    CKSArray<CKSUserContext*> m_contexts;
    win::CRITICAL_SECTION m_lock;
};
