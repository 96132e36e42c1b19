/*
 * Wraps the Terminal Services calls for one server and keeps a process-wide cache of session
 * records. The instance methods work on the server handle, and GetSessionInfo combines several of
 * them into one record. The static methods fill and change the cache under one lock, querying
 * through a temporary manager for the local server. GetSessionType takes that same lock while
 * LoadSessionCache or RefreshCachedSession already holds it, so the lock must let its owner enter
 * again. A record may carry the abort event of a pending logout, which is set when the session
 * leaves the cache.
 */
#include "agent/core/KSTSManager.h"

#include "platform/net/NetBios.h"
#include "platform/process/ProcessAsUser.h"
#include "platform/security/EnvironmentBlock.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSHelpers.h"
#include "shared/logging/Log.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace win;

// Ordered by session id, which FindCachedSession relies on to return the lowest match.
std::map<DWORD, SessionInfo> CKSTSManager::SessionCache;
CRITICAL_SECTION CKSTSManager::s_cacheLock;
// Statics of one source file are constructed from top to bottom, so the lock is set up during this
// file's static initialisation. Static constructors in other files cannot count on it being ready.
CKSAutoCriticalSectionInit CKSTSManager::s_cacheLockInit(&CKSTSManager::s_cacheLock);
// Until SetProtocolSession runs, the mark is session 0 with an empty name, so GetSessionType
// answers empty for session 0 without a query.
DWORD CKSTSManager::s_protocolSession = 0;
CKSString CKSTSManager::s_protocolName;

namespace {

// A writable copy of a text for the calls that take LPWSTR.
std::u16string Copy(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

// Reads a decimal integer as the C runtime's atoi does: leading white space and a sign, digits up to
// the first other character, 0 without digits; out-of-range values stop at the int limits.
std::int32_t ReadDecimal(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // The sign is consumed at most once, so "+-5" stops at the second character and gives 0.
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // One more than INT_MAX is let through because "-2147483648" needs that magnitude.
        // Stopping here also keeps a long run of digits from overflowing the long long.
        // "4294967296" leaves the loop at its last digit and is then clamped to 2147483647.
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<std::int32_t>(value);
}

// The text in the thread's code page.
std::string ThreadCodePage(const WCHAR* value) {
    // Null and empty texts give an empty string, which ReadDecimal turns into 0.
    if (!value || !*value) return {};
    // The length -1 makes the call count the closing NUL too: "42" needs 3 bytes, and the resize
    // below cuts the result back to 2.
    const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, value, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, value, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes - 1));
    return out;
}

}  // namespace

void KSFreeWTSMemory(void* memory) {
    if (memory) WTSFreeMemory(memory);
}

// Without a name the handle stays null, which the Terminal Services calls take as the local
// server. SetUserConfig also tells local from remote by it.
CKSTSManager::CKSTSManager(const WCHAR* serverName) {
    if (serverName) {
        m_serverName = serverName;
        std::u16string name = Copy(serverName);
        m_hServer = WTSOpenServerW(name.data());
    }
}

CKSTSManager::~CKSTSManager() {
    if (m_hServer) WTSCloseServer(m_hServer);
}

bool CKSTSManager::EnumerateSessions(PWTS_SESSION_INFOW* sessions, DWORD* count) {
    if (!sessions || !count) return false;
    // The call requires 0 for its reserved argument and 1 for the version.
    return WTSEnumerateSessionsW(m_hServer, 0, 1, sessions, count) != FALSE;
}

// The buffer is typed as text whatever the class. For names it is a string; for the state,
// protocol and address classes it holds binary data, which the callers copy out by its known size.
// The byte count is not passed on.
bool CKSTSManager::QuerySessionInformation(DWORD session, WTS_INFO_CLASS infoClass, LPWSTR* buffer) {
    if (!buffer) return false;
    DWORD bytes = 0;
    return WTSQuerySessionInformationW(m_hServer, session, infoClass, buffer, &bytes) != FALSE;
}

bool CKSTSManager::GetSessionState(DWORD session, int& state) {
    LPWSTR buffer = nullptr;
    if (!QuerySessionInformation(session, WTSConnectState, &buffer)) return false;
    // The buffer holds an enumeration value, not text, so its bytes are copied instead of being
    // read through the string pointer.
    std::memcpy(&state, buffer, sizeof state);
    KSFreeWTSMemory(buffer);
    return true;
}

bool CKSTSManager::GetSessionDomain(DWORD session, CKSString& domain) {
    LPWSTR buffer = nullptr;
    if (!QuerySessionInformation(session, WTSDomainName, &buffer)) return false;
    domain = buffer;
    KSFreeWTSMemory(buffer);
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    // Looks the flat name up and asks for the DNS form in return. If that fails the flat name
    // stays and the method still returns true; an empty name fails without a warning.
    const DWORD error = DsGetDcNameW(nullptr, domain, nullptr, nullptr, DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, &info);
    if (error == ERROR_SUCCESS && info) {
        domain = info->DomainName;
    } else if (!domain.IsEmpty()) {
        kes::Log::Wrn(u"Unable to get fully qualified domain name for '{}', error {}",
                      kes::Log::Obfuscate(static_cast<const WCHAR*>(domain)), error);
    }
    if (info) NetApiBufferFree(info);
    return true;
}

CKSString CKSTSManager::GetSessionType(DWORD session) {
    {
        // The block releases the lock before the query below, so a slow server does not hold up
        // other threads, unless the caller holds the lock itself.
        CKSAutoLock lock(&s_cacheLock);
        if (session == s_protocolSession) return s_protocolName;
    }
    LPWSTR buffer = nullptr;
    if (!QuerySessionInformation(session, WTSClientProtocolType, &buffer)) return CKSString();
    USHORT protocol = 0;
    std::memcpy(&protocol, buffer, sizeof protocol);
    KSFreeWTSMemory(buffer);
    if (protocol == WTS_PROTOCOL_TYPE_CONSOLE) return CKSString(u"CONSOLE");
    if (protocol == WTS_PROTOCOL_TYPE_RDP) return CKSString(u"RDP");
    // An unknown protocol and a failed query both give an empty type, which GetSessionInfo logs as
    // a warning.
    return CKSString();
}

bool CKSTSManager::GetClientAddress(DWORD session, CKSString& address) {
    LPWSTR buffer = nullptr;
    if (!QuerySessionInformation(session, WTSClientAddress, &buffer)) {
        kes::Log::Wrn(u"Unable to retrieve client address, error {}", GetLastError());
        return false;
    }
    WTS_CLIENT_ADDRESS client{};
    std::memcpy(&client, buffer, sizeof client);
    KSFreeWTSMemory(buffer);
    // 2 is AF_INET and 0 is AF_UNSPEC; both are formatted as IPv4, and any other family, IPv6
    // included, is refused.
    if (client.AddressFamily != 0 && client.AddressFamily != 2) {
        kes::Log::Wrn(u"Unable to retrieve client address, address family({}) not supported", client.AddressFamily);
        return false;
    }
    // For IPv4 the address starts at the third byte of the array, hence indexes 2 to 5.
    address.Format(u"%d.%d.%d.%d", client.Address[2], client.Address[3], client.Address[4], client.Address[5]);
    return true;
}

bool CKSTSManager::SendMessage(DWORD session, const WCHAR* title, const WCHAR* message, DWORD style, DWORD timeout,
                               bool wait, DWORD* response) {
    std::u16string t = Copy(title), m = Copy(message);
    DWORD answer = 0;
    // The lengths are in bytes without the terminator: a title of 5 UTF-16 units is passed as 10.
    // A null title or message is sent as an empty text.
    const BOOL ok = WTSSendMessageW(m_hServer, session, t.data(), static_cast<DWORD>(t.size() * 2), m.data(),
                                    static_cast<DWORD>(m.size() * 2), style, timeout, &answer, wait ? TRUE : FALSE);
    // Written even when the call fails, so the caller then reads 0 and not an old value.
    if (response) *response = answer;
    return ok != FALSE;
}

bool CKSTSManager::DisconnectSession(DWORD session, bool wait) {
    return WTSDisconnectSession(m_hServer, session, wait ? TRUE : FALSE) != FALSE;
}

bool CKSTSManager::LogoffSession(DWORD session, bool wait) {
    return WTSLogoffSession(m_hServer, session, wait ? TRUE : FALSE) != FALSE;
}

bool CKSTSManager::ShutdownSystem(DWORD flags) { return WTSShutdownSystem(m_hServer, flags) != FALSE; }

bool CKSTSManager::SetUserConfig(const WCHAR* user, WTS_CONFIG_CLASS configClass, const WCHAR* value, DWORD size) {
    PDOMAIN_CONTROLLER_INFOW dc = nullptr;
    std::u16string server;
    if (m_hServer) {
        // A named server's users live in its domain: the setting goes to the primary controller.
        const DWORD error = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_PDC_REQUIRED, &dc);
        if (error != ERROR_SUCCESS || !dc) {
            kes::Log::Err(u"Failed to get domain controller name, error {}", error);
            return false;
        }
        // The name is copied into a writable buffer for the call; the controller record itself is
        // freed only after the setting is made.
        server = Copy(dc->DomainControllerName);
    }
    std::u16string name = Copy(user);
    BOOL ok;
    // This class needs a number in memory, not text. The value "1" becomes a 4-byte integer whose
    // address is passed, and the caller's size is ignored.
    if (configClass == WTSUserConfigfAllowLogonTerminalServer) {
        std::int32_t number = ReadDecimal(ThreadCodePage(value));
        ok = WTSSetUserConfigW(m_hServer ? server.data() : nullptr, name.data(), configClass,
                               reinterpret_cast<LPWSTR>(&number), sizeof number);
    } else {
        ok = WTSSetUserConfigW(m_hServer ? server.data() : nullptr, name.data(), configClass,
                               const_cast<LPWSTR>(value), size);
    }
    if (dc) NetApiBufferFree(dc);
    return ok != FALSE;
}

// Returns false only when the session list cannot be read, is empty or lacks the session. After
// that, a failed user name, domain or type query only logs a warning, so a true result may come
// with empty fields.
bool CKSTSManager::GetSessionInfo(DWORD session, SessionInfo& record) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!EnumerateSessions(&sessions, &count)) {
        kes::Log::Wrn(u"Unable to retrieve terminal session list, error {}", GetLastError());
        return false;
    }
    if (count == 0) {
        KSFreeWTSMemory(sessions);
        kes::Log::Wrn(u"No terminal sessions associated with session({})", session);
        return false;
    }
    bool listed = false;
    for (DWORD i = 0; i < count && !listed; ++i) listed = sessions[i].SessionId == session;
    KSFreeWTSMemory(sessions);
    if (!listed) return false;

    // A name already in the record is kept, so a refresh starting from a cached record does not
    // query it again. Domain and type are queried every time.
    if (record.userName.IsEmpty()) {
        LPWSTR buffer = nullptr;
        if (QuerySessionInformation(session, WTSUserName, &buffer)) {
            record.userName = buffer;
            KSFreeWTSMemory(buffer);
        } else {
            kes::Log::Wrn(u"Unable to retrieve session username, error {}", GetLastError());
        }
    }
    if (!GetSessionDomain(session, record.domain))
        kes::Log::Wrn(u"Unable to retrieve session domain name, error {}", GetLastError());
    record.sessionType = GetSessionType(session);
    if (record.sessionType.IsEmpty()) kes::Log::Wrn(u"Unable to retrieve session type, error {}", GetLastError());
    return true;
}

bool CKSTSManager::CreateProcessInSession(DWORD session, const WCHAR* programPath) {
    // The cache lock is held until the process has been started, so cache users on other threads
    // wait that long.
    CKSAutoLock lock(&s_cacheLock);
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token)) {
        kes::Log::Wrn(u"Unable to get user token, reason {}", GetLastError());
        return false;
    }
    HANDLE primary = nullptr;
    // CreateProcessAsUserW needs a primary token with enough access; the duplicate asks for all
    // the access it may have.
    if (!DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary)) {
        kes::Log::Err(u"Unable to duplicate token, error {}", GetLastError());
        CloseHandle(token);
        return false;
    }
    LPVOID environment = nullptr;
    // Without a block the process is still started: a null environment makes it inherit the
    // agent's own, and the Unicode flag below is then left out.
    if (!CreateEnvironmentBlock(&environment, primary, TRUE)) environment = nullptr;

    // The interactive desktop of the session. The startup structure only points at this string, so
    // it must live until the process is created.
    std::u16string desktop = u"winsta0\\default";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    DWORD flags = NORMAL_PRIORITY_CLASS | DETACHED_PROCESS;
    if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
    // The program from its path alone, nothing a shell would read. The command line is that path
    // quoted: without it the program would take the words of a path with blanks ("Program Files")
    // for arguments.
    std::u16string commandLine = u"\"" + std::u16string(programPath) + u"\"";
    const BOOL started = CreateProcessAsUserW(primary, programPath, commandLine.data(), nullptr, nullptr, FALSE, flags,
                                              environment, nullptr, &startup, &process);
    // Logged before the handles are closed, as those calls may change the last error.
    if (!started) kes::Log::Err(u"Failed to create process in user session, error {}", GetLastError());

    CloseHandle(token);
    CloseHandle(primary);
    if (started) {
        // Closing these handles does not end the process; it runs on without being waited for.
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    if (environment) DestroyEnvironmentBlock(environment);
    return started != FALSE;
}

bool CKSTSManager::LoadSessionCache() {
    CKSAutoLock lock(&s_cacheLock);
    CKSTSManager local;
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!local.EnumerateSessions(&sessions, &count)) {
        kes::Log::Wrn(u"Unable to retrieve terminal session list, error {}", GetLastError());
        return false;
    }
    // An empty list counts as success, unlike in GetSessionInfo, where it means the wanted session
    // is not there.
    if (count == 0) {
        KSFreeWTSMemory(sessions);
        kes::Log::Trc(u"No terminal sessions at initialization");
        return true;
    }
    // The ids are copied out first so that the session array can be freed before the queries for
    // each session begin.
    std::vector<DWORD> active;
    for (DWORD i = 0; i < count; ++i)
        if (sessions[i].State == WTSActive) active.push_back(sessions[i].SessionId);
    KSFreeWTSMemory(sessions);
    for (DWORD id : active) {
        SessionInfo record;
        // A session may have gone since it was listed; it is skipped and the others are still
        // loaded. Cached records of sessions that are not active are left as they are, as the
        // cache is not cleared first.
        if (!local.GetSessionInfo(id, record)) continue;
        record.sessionId = id;
        record.abortEvent = nullptr;
        SessionCache[id] = record;
    }
    return true;
}

bool CKSTSManager::RefreshCachedSession(DWORD session, SessionInfo& record) {
    CKSAutoLock lock(&s_cacheLock);
    auto it = SessionCache.find(session);
    // Starting from the cached record carries its user name and abort event over to the new one.
    // Without a cached record, whatever the caller passed in is the start. If the query then
    // fails, the cache is unchanged, but the caller's record may already hold the cached values.
    if (it != SessionCache.end()) record = it->second;
    CKSTSManager local;
    if (!local.GetSessionInfo(session, record)) return false;
    record.sessionId = session;
    SessionCache[session] = record;
    return true;
}

bool CKSTSManager::LookupCachedSession(DWORD session, SessionInfo& record) {
    CKSAutoLock lock(&s_cacheLock);
    auto it = SessionCache.find(session);
    if (it == SessionCache.end()) return false;
    // The caller gets a copy; changes to it reach the cache only through UpdateCachedSession.
    record = it->second;
    return true;
}

bool CKSTSManager::UpdateCachedSession(DWORD session, const SessionInfo& record) {
    CKSAutoLock lock(&s_cacheLock);
    auto it = SessionCache.find(session);
    // An unknown session is not added, so a late update cannot bring back a record that has been
    // removed meanwhile. For a known one the whole record is replaced, abort event included.
    if (it == SessionCache.end()) return false;
    it->second = record;
    return true;
}

// If the mark moves from session 3 to session 5, session 3's cached type stays until
// RefreshCachedSession asks again, since GetSessionType then queries the server for it.
void CKSTSManager::SetProtocolSession(DWORD session, const CKSString& protocolName) {
    CKSAutoLock lock(&s_cacheLock);
    s_protocolSession = session;
    s_protocolName = protocolName;
    for (auto& [id, record] : SessionCache)
        if (id == session) record.sessionType = protocolName;
}

void CKSTSManager::RemoveCachedSession(DWORD session) {
    CKSAutoLock lock(&s_cacheLock);
    auto it = SessionCache.find(session);
    if (it == SessionCache.end()) return;
    // Set before the record goes, because afterwards the event could no longer be reached through
    // the cache. The handle is not closed here.
    if (it->second.abortEvent) SetEvent(it->second.abortEvent);
    SessionCache.erase(it);
}

bool CKSTSManager::SetCachedAbortEvent(DWORD session) {
    CKSAutoLock lock(&s_cacheLock);
    auto it = SessionCache.find(session);
    if (it == SessionCache.end() || !it->second.abortEvent) return false;
    SetEvent(it->second.abortEvent);
    return true;
}

// Once this returns true, the cache no longer refers to the event and its owner can close it. The
// null check matters: without it a null argument would match a record that has no event and report
// success.
bool CKSTSManager::TakeCachedAbortEvent(DWORD session, HANDLE abortEvent) {
    CKSAutoLock lock(&s_cacheLock);
    auto it = SessionCache.find(session);
    if (it == SessionCache.end() || !abortEvent || it->second.abortEvent != abortEvent) return false;
    it->second.abortEvent = nullptr;
    return true;
}

void CKSTSManager::ClearSessionCache() {
    CKSAutoLock lock(&s_cacheLock);
    // Each pending logout is woken before the records vanish, just as RemoveCachedSession does for
    // one session.
    for (auto& [id, record] : SessionCache)
        if (record.abortEvent) SetEvent(record.abortEvent);
    SessionCache.clear();
}

int CKSTSManager::FindCachedSession(const WCHAR* user, const WCHAR* domain) {
    if (!user) return -1;
    CKSAutoLock lock(&s_cacheLock);
    // The map runs in ascending id order, so the first match is the lowest session id.
    for (const auto& [id, record] : SessionCache)
        if (_wcsicmp(record.userName, user) == 0 && KSCompareHostNames(record.domain, domain) == 0)
            return static_cast<int>(id);
    return -1;
}
