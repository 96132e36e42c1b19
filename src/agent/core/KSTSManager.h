// The Terminal Services queries and actions on one server, and the process-wide session cache.
#pragma once
#include "agent/core/SessionInfo.h"
#include "platform/session/Wts.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSAutoCriticalSectionInit.h"
#include "shared/foundation/KSString.h"

#include <map>

// Frees what the Terminal Services calls hand out; a null pointer is left alone.
void KSFreeWTSMemory(void* memory);

class CKSTSManager {
public:
    // A server name opens that server; none (null) is the local server.
    explicit CKSTSManager(const win::WCHAR* serverName = nullptr);
    virtual ~CKSTSManager();
    CKSTSManager(const CKSTSManager&) = delete;
    CKSTSManager& operator=(const CKSTSManager&) = delete;

    // The caller frees the array with KSFreeWTSMemory.
    bool EnumerateSessions(win::PWTS_SESSION_INFOW* sessions, win::DWORD* count);
    // The caller frees the buffer with KSFreeWTSMemory.
    bool QuerySessionInformation(win::DWORD session, win::WTS_INFO_CLASS infoClass, win::LPWSTR* buffer);
    bool GetSessionState(win::DWORD session, int& state);
    // False only when Terminal Services cannot say; the flat name stays when no controller answers.
    bool GetSessionDomain(win::DWORD session, CKSString& domain);
    CKSString GetSessionType(win::DWORD session);
    bool GetClientAddress(win::DWORD session, CKSString& address);
    bool SendMessage(win::DWORD session, const win::WCHAR* title, const win::WCHAR* message, win::DWORD style,
                     win::DWORD timeout, bool wait, win::DWORD* response);
    bool DisconnectSession(win::DWORD session, bool wait);
    bool LogoffSession(win::DWORD session, bool wait);
    bool ShutdownSystem(win::DWORD flags);
    // Class WTSUserConfigfAllowLogonTerminalServer takes its value as decimal text.
    bool SetUserConfig(const win::WCHAR* user, win::WTS_CONFIG_CLASS configClass, const win::WCHAR* value,
                       win::DWORD size);
    // Fills user name (when the record has none), domain and session type.
    bool GetSessionInfo(win::DWORD session, SessionInfo& record);

    // All under the cache lock.
    static bool CreateProcessInSession(win::DWORD session, const win::WCHAR* programPath);
    static bool LoadSessionCache();
    static bool RefreshCachedSession(win::DWORD session, SessionInfo& record);
    static bool LookupCachedSession(win::DWORD session, SessionInfo& record);
    static bool UpdateCachedSession(win::DWORD session, const SessionInfo& record);
    static void RemoveCachedSession(win::DWORD session);
    // A pending logout's abort event, set or taken out of the session's record under the cache
    // lock, so that no one sets an event its owner has already closed. Taking it out succeeds only
    // while the record still holds that very event.
    static bool SetCachedAbortEvent(win::DWORD session);
    static bool TakeCachedAbortEvent(win::DWORD session, win::HANDLE abortEvent);
    static void ClearSessionCache();
    // Marks the session as the one carrying a display protocol, replacing the previous mark:
    // GetSessionType answers the protocol name for it from now on, and every cached record of it
    // takes the name as its type. Records of a previously marked session keep theirs.
    static void SetProtocolSession(win::DWORD session, const CKSString& protocolName);
    // The lowest cached session id of that user (any case) in that domain (KSCompareHostNames); -1
    // when none or without a user.
    static int FindCachedSession(const win::WCHAR* user, const win::WCHAR* domain);

private:
    win::HANDLE m_hServer = nullptr;  // null: the local server
    CKSString m_serverName;

    static std::map<win::DWORD, SessionInfo> SessionCache;
    static win::CRITICAL_SECTION s_cacheLock;
    static CKSAutoCriticalSectionInit s_cacheLockInit;
    // The marked protocol session: its id and protocol name.
    static win::DWORD s_protocolSession;
    static CKSString s_protocolName;
};
