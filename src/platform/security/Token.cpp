/*
 * Implements access tokens as kernel objects: a shared, read-only identity snapshot plus the
 * access mask of one handle. The opening and duplicating calls build a TokenState and wrap it with
 * NewHandle; calls that take a token handle go through TokenWithAccess, which checks the mask
 * before the state is read. Impersonation is a per-thread pointer to such a state, so it does not
 * depend on the handle it came from. Enabled and removed privileges are kept outside the tokens,
 * in process-wide sets guarded by g_lock, so an adjustment through one token shows through the
 * others.
 */
#include "platform/process/Process.h"
#include "platform/process/Psapi.h"
#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/security/UserToken.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace win {
namespace {

struct Privilege {
    const char16_t* name;
    DWORD luid;
    bool users;  // held by ordinary users too
};
// The documented privilege LUIDs.
constexpr Privilege kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2, false},       {u"SeAssignPrimaryTokenPrivilege", 3, false},
    {u"SeLockMemoryPrivilege", 4, false},        {u"SeIncreaseQuotaPrivilege", 5, false},
    {u"SeMachineAccountPrivilege", 6, false},    {u"SeTcbPrivilege", 7, false},
    {u"SeSecurityPrivilege", 8, false},          {u"SeTakeOwnershipPrivilege", 9, false},
    {u"SeLoadDriverPrivilege", 10, false},       {u"SeSystemProfilePrivilege", 11, false},
    {u"SeSystemtimePrivilege", 12, false},       {u"SeProfileSingleProcessPrivilege", 13, false},
    {u"SeIncreaseBasePriorityPrivilege", 14, false}, {u"SeCreatePagefilePrivilege", 15, false},
    {u"SeCreatePermanentPrivilege", 16, false},  {u"SeBackupPrivilege", 17, false},
    {u"SeRestorePrivilege", 18, false},          {u"SeShutdownPrivilege", 19, true},
    {u"SeDebugPrivilege", 20, false},            {u"SeAuditPrivilege", 21, false},
    {u"SeSystemEnvironmentPrivilege", 22, false}, {u"SeChangeNotifyPrivilege", 23, true},
    {u"SeRemoteShutdownPrivilege", 24, false},   {u"SeUndockPrivilege", 25, true},
    {u"SeImpersonatePrivilege", 29, false},      {u"SeCreateGlobalPrivilege", 30, false},
    {u"SeIncreaseWorkingSetPrivilege", 33, true}, {u"SeTimeZonePrivilege", 34, true},
};
// Must equal the LUID of SeChangeNotifyPrivilege in the table above, because both the initial
// state and ResetPrivileges enable it by this number.
constexpr DWORD kChangeNotify = 23;

// What a token stands for; handles opened on the same token share it.
struct TokenState {
    detail::Identity who;
    TOKEN_TYPE type = TokenPrimary;
    // Has a meaning for impersonation tokens alone; primary tokens keep SecurityAnonymous here and
    // GetTokenInformation refuses to report a level for them.
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD session = 0;
};

// A token of the caller's own identity, in the caller's session.
std::shared_ptr<TokenState> OwnState() {
    // Returned non-const so that ImpersonateSelf can still set type and level; once the state is
    // in a Token or in t_impersonation it is reachable only as const.
    auto state = std::make_shared<TokenState>();
    state->who = detail::CurrentIdentity();
    ProcessIdToSessionId(GetCurrentProcessId(), &state->session);
    return state;
}

// The effective uid of a running process, from the "Uid:" line of /proc/PID/status.
bool ProcessUid(DWORD processId, unsigned& uid) {
    // If the process is gone the stream fails to open, the loop reads no line and the function
    // returns false.
    std::ifstream in("/proc/" + std::to_string(processId) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line lists the real uid first and the effective one second: "Uid: 1000 0 0 0" yields
        // 0, the account whose rights the process uses.
        std::istringstream fields(line.substr(4));
        unsigned real = 0, effective = 0;
        if (!(fields >> real >> effective)) return false;
        uid = effective;
        return true;
    }
    return false;
}

// The token of another process: the account it runs as and its session. As on Windows, only
// administrators open the tokens of other accounts' processes.
std::shared_ptr<TokenState> OtherProcessState(DWORD processId) {
    unsigned uid = 0;
    if (!ProcessUid(processId, uid)) {
        SetLastError(ERROR_INVALID_PARAMETER);  // it ended
        return nullptr;
    }
    // Compares the caller's uid with the effective uid just read, so a process that runs under
    // another account is refused to a non-administrator even if that caller started it.
    const detail::Identity caller = detail::CurrentIdentity();
    if (!caller.administrator && caller.uid != uid) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto state = std::make_shared<TokenState>();
    state->who = detail::IdentityOfUid(uid);
    // The process can also end between the two lookups; the last error is then the one left by
    // this call.
    if (!ProcessIdToSessionId(processId, &state->session)) return nullptr;
    return state;
}

// The mask belongs to the handle and the state to the token: two handles can share one state with
// different rights. The state is const because other handles and impersonating threads may be
// reading it without a lock.
class Token : public KernelObject {
public:
    Token(std::shared_ptr<const TokenState> state, DWORD access) : m_state(std::move(state)), m_access(access) {}
    const char* TypeName() const override { return "Token"; }
    DWORD Access() const { return m_access; }
    // The reference lives as long as the state does, so callers hold on to the shared_ptr from
    // TokenWithAccess while they use it.
    const TokenState& State() const { return *m_state; }
    std::shared_ptr<const TokenState> Shared() const { return m_state; }

private:
    std::shared_ptr<const TokenState> m_state;
    DWORD m_access;
};

// Guards g_enabled and g_removed. A LUID in g_removed must not be in g_enabled: PrivilegeEnabled
// looks at the enabled set alone.
std::mutex g_lock;
std::set<DWORD> g_enabled = {kChangeNotify};  // change-notify is on from the start, as on Windows
std::set<DWORD> g_removed;                    // taken out of the token with SE_PRIVILEGE_REMOVED
// Null means the thread does not impersonate. Being thread-local, it needs no lock.
thread_local std::shared_ptr<const TokenState> t_impersonation;

// Null for a LUID that is not in the table, which has gaps such as 26 to 28. A result points into
// the constant table and stays valid.
const Privilege* Find(DWORD luid) {
    for (const auto& p : kPrivileges)
        if (p.luid == luid) return &p;
    return nullptr;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Callers test the result for null and store it in their out-parameter only after that, so a
// failed call leaves the caller's variable untouched.
HANDLE NewHandle(std::shared_ptr<const TokenState> state, DWORD access) {
    return InsertHandle(std::make_shared<Token>(std::move(state), access));
}

// Resolves a handle and demands all the bits in `access`, not just one of them: a handle opened
// with TOKEN_QUERY (0x8) fails a request for 0x8 | 0x2, as 0x8 & 0xA is 0x8. On null the last
// error is already set for a lack of access, so callers simply return. The shared_ptr keeps the
// token alive even if the handle is closed during the call.
std::shared_ptr<Token> TokenWithAccess(HANDLE token, DWORD access) {
    auto t = ReferenceHandleAs<Token>(token);
    if (!t) return nullptr;
    if ((t->Access() & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return t;
}

// Writes a variable-size answer: `need` bytes, laid out by `fill` into the caller's buffer.
template <typename Fill>
BOOL Answer(LPVOID info, DWORD length, PDWORD returnLength, DWORD need, bool fixedSize, Fill fill) {
    // Reported before the buffer is checked, so a caller can pass a null buffer first and allocate
    // from the answer.
    if (returnLength) *returnLength = need;
    if (!info || length < need) return Fail(fixedSize ? ERROR_BAD_LENGTH : ERROR_INSUFFICIENT_BUFFER);
    // `fill` may write `need` bytes without further checks, so each caller has to count exactly
    // what its lambda writes.
    fill(static_cast<BYTE*>(info));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<TokenState> state;
    DWORD processId = 0;
    // The pseudo handle is compared first; a real handle is resolved to a process id. A real
    // handle to the own process also ends in OwnState and so skips the account check.
    if (process == GetCurrentProcess())
        state = OwnState();
    else if (detail::QueriedProcessId(process, processId))
        state = processId == GetCurrentProcessId() ? OwnState() : OtherProcessState(processId);
    else
        return Fail(ERROR_NOT_SUPPORTED);
    // OtherProcessState has already set the last error.
    if (!state) return FALSE;
    HANDLE h = NewHandle(std::move(state), access);
    if (!h) return FALSE;
    *token = h;
    return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token) {
    (void)openAsSelf;
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    if (thread != GetCurrentThread()) return Fail(ERROR_NOT_SUPPORTED);
    if (!t_impersonation) return Fail(ERROR_NO_TOKEN);
    // The new handle shares the thread's state, so closing it does not end the impersonation.
    HANDLE h = NewHandle(t_impersonation, access);
    if (!h) return FALSE;
    *token = h;
    return TRUE;
}

BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
    // A null pointer stands for the calling thread. The checks come before any change, so a
    // refused token leaves the current impersonation in place.
    if (thread && *thread != GetCurrentThread()) return Fail(ERROR_NOT_SUPPORTED);
    if (!token) {
        t_impersonation.reset();
        return TRUE;
    }
    auto t = TokenWithAccess(token, TOKEN_IMPERSONATE);
    if (!t) return FALSE;
    if (t->State().type != TokenImpersonation) return Fail(ERROR_BAD_TOKEN_TYPE);
    // Shares the state rather than keeping the handle: the caller may close the token and the
    // thread goes on impersonating.
    t_impersonation = t->Shared();
    return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
    auto state = OwnState();
    // Type and level are set before the state is published, since t_impersonation holds it as
    // const.
    state->type = TokenImpersonation;
    state->level = level;
    t_impersonation = state;
    return TRUE;
}

BOOL RevertToSelf() {
    // Does nothing on a thread that is not impersonating, and still reports success.
    t_impersonation.reset();
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returnLength) {
    // `t` stays in scope for the whole function because `s`, `who` and the lambdas below refer
    // into its state.
    auto t = TokenWithAccess(token, TOKEN_QUERY);
    if (!t) return FALSE;
    const TokenState& s = t->State();
    const detail::Identity& who = s.who;
    switch (infoClass) {
        case TokenUser:
        case TokenOwner:
        case TokenPrimaryGroup: {
            // The owner of new objects is the user (Administrators for an administrator, as
            // Windows does); the primary group is the user's own.
            detail::SidBytes sid = who.userSid;
            // The local system account is left out of the Administrators rule and stays its own
            // owner.
            if (infoClass == TokenOwner && who.administrator && !who.localSystem) sid = detail::AdministratorsSid();
            // The SID follows directly behind the fixed part. With 8-byte pointers, TokenOwner for
            // an administrator needs 8 + 16 = 24 bytes.
            const DWORD head = infoClass == TokenUser ? sizeof(TOKEN_USER) : sizeof(PSID);
            return Answer(info, length, returnLength, head + static_cast<DWORD>(sid.size()), false, [&](BYTE* out) {
                // Clears Attributes and padding in TOKEN_USER, which the two copies below do not
                // reach.
                std::memset(out, 0, head);
                std::memcpy(out + head, sid.data(), sid.size());
                // The stored pointer leads into the caller's own buffer, so a byte copy of the
                // answer still refers to the first buffer.
                PSID p = out + head;
                std::memcpy(out, &p, sizeof p);
            });
        }
        case TokenGroups: {
            std::vector<detail::SidBytes> sids = detail::TokenSids(who);
            // Relies on TokenSids listing the user first; another order there would drop a group
            // and report the user as one.
            sids.erase(sids.begin());  // the user itself is no group
            // Counts from the offset of Groups because the struct already declares one element.
            // With 8-byte pointers, three groups take 8 + 3 * 16 = 56 bytes, and the SIDs follow.
            DWORD need = static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + sids.size() * sizeof(SID_AND_ATTRIBUTES));
            for (const auto& sid : sids) need += static_cast<DWORD>(sid.size());
            return Answer(info, length, returnLength, need, false, [&](BYTE* out) {
                auto* groups = reinterpret_cast<TOKEN_GROUPS*>(out);
                groups->GroupCount = static_cast<DWORD>(sids.size());
                BYTE* next = out + offsetof(TOKEN_GROUPS, Groups) + sids.size() * sizeof(SID_AND_ATTRIBUTES);
                for (std::size_t i = 0; i < sids.size(); ++i) {
                    std::memcpy(next, sids[i].data(), sids[i].size());
                    groups->Groups[i].Sid = next;
                    groups->Groups[i].Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED |
                                                   (sids[i] == detail::AdministratorsSid() ? SE_GROUP_OWNER : 0);
                    // SIDs are packed without gaps. Their length is 8 plus 4 for each
                    // sub-authority, so the next one stays aligned for its DWORDs.
                    next += sids[i].size();
                }
            });
        }
        case TokenPrivileges: {
            std::vector<LUID_AND_ATTRIBUTES> held;
            {
                // The list is copied under the lock and written out after it is released. Size and
                // content agree within one call, but another thread may change the privileges
                // between a size query and the call that follows.
                std::lock_guard<std::mutex> g(g_lock);
                for (const auto& p : kPrivileges)
                    if ((who.administrator || p.users) && !g_removed.count(p.luid))
                        held.push_back({{p.luid, 0}, g_enabled.count(p.luid) ? SE_PRIVILEGE_ENABLED : 0u});
            }
            // Entries are 12 bytes behind a 4-byte count: an ordinary user holds five privileges
            // at the start, which makes 4 + 5 * 12 = 64 bytes.
            DWORD need = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + held.size() * sizeof(LUID_AND_ATTRIBUTES));
            return Answer(info, length, returnLength, need, false, [&](BYTE* out) {
                auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(out);
                privileges->PrivilegeCount = static_cast<DWORD>(held.size());
                std::memcpy(privileges->Privileges, held.data(), held.size() * sizeof(LUID_AND_ATTRIBUTES));
            });
        }
        case TokenType:
            return Answer(info, length, returnLength, sizeof(TOKEN_TYPE), true,
                          [&](BYTE* out) { std::memcpy(out, &s.type, sizeof s.type); });
        case TokenImpersonationLevel:
            // A primary token has no level to report, so this fails whatever the buffer size.
            if (s.type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
            return Answer(info, length, returnLength, sizeof(SECURITY_IMPERSONATION_LEVEL), true,
                          [&](BYTE* out) { std::memcpy(out, &s.level, sizeof s.level); });
        case TokenSessionId:
            return Answer(info, length, returnLength, sizeof(DWORD), true,
                          [&](BYTE* out) { std::memcpy(out, &s.session, sizeof s.session); });
        case TokenElevationType: {
            // Follows from the administrator flag alone; TokenElevationTypeLimited is not produced
            // here.
            TOKEN_ELEVATION_TYPE e = who.administrator ? TokenElevationTypeFull : TokenElevationTypeDefault;
            return Answer(info, length, returnLength, sizeof e, true, [&](BYTE* out) { std::memcpy(out, &e, sizeof e); });
        }
        case TokenElevation: {
            TOKEN_ELEVATION e{who.administrator ? 1u : 0u};
            return Answer(info, length, returnLength, sizeof e, true, [&](BYTE* out) { std::memcpy(out, &e, sizeof e); });
        }
    }
    // Reached by classes without a case above; *returnLength is left as it was.
    return Fail(ERROR_INVALID_PARAMETER);
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken) {
    (void)attributes;
    if (!newToken) return Fail(ERROR_INVALID_PARAMETER);
    auto t = TokenWithAccess(existing, TOKEN_DUPLICATE);
    if (!t) return FALSE;
    // For an impersonation source the next check compares levels by enum order: a source at
    // SecurityIdentification (1) cannot yield SecurityImpersonation (2). A primary source sets no
    // such limit.
    if (type != TokenPrimary && type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
    // An impersonation token cannot be raised above its own level.
    if (t->State().type == TokenImpersonation && level > t->State().level) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    // A deep copy, because the source's state is shared and must keep its own type and level.
    auto state = std::make_shared<TokenState>(t->State());
    state->type = type;
    state->level = type == TokenImpersonation ? level : SecurityAnonymous;
    // A token's own account may do everything with it; 0 keeps the source handle's access. The
    // session goes with the copy.
    if (access & MAXIMUM_ALLOWED) access = TOKEN_ALL_ACCESS;
    else if (access == 0) access = t->Access();
    HANDLE h = NewHandle(state, access);
    if (!h) return FALSE;
    *newToken = h;
    return TRUE;
}

BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE newToken) {
    // These rights are enough for SetThreadToken, CheckTokenMembership and AccessCheck.
    // TOKEN_DUPLICATE is not among them, so the new handle cannot itself be duplicated.
    return DuplicateTokenEx(existing, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation, newToken);
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember) {
    if (!isMember || !IsValidSid(sid)) return Fail(ERROR_INVALID_PARAMETER);
    detail::Identity who;
    if (token) {
        auto t = TokenWithAccess(token, TOKEN_QUERY);
        if (!t) return FALSE;
        if (t->State().type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
        // Copied because `t` ends with this block.
        who = t->State().who;
    } else {
        // The thread's own impersonation is read directly, with no handle and thus no access
        // check.
        who = t_impersonation ? t_impersonation->who : detail::CurrentIdentity();
    }
    *isMember = detail::TokenHasSid(who, sid) ? TRUE : FALSE;
    return TRUE;
}

void MapGenericMask(PDWORD mask, PGENERIC_MAPPING mapping) {
    // The qualified name selects the helper that does the mapping. A null argument leaves the mask
    // unchanged.
    if (mask && mapping) *mask = detail::MapGenericMask(*mask, *mapping);
}

BOOL AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired, PGENERIC_MAPPING mapping,
                 PPRIVILEGE_SET privileges, LPDWORD privilegesLength, LPDWORD granted, LPBOOL status) {
    if (!mapping || !granted || !status || !privilegesLength) return Fail(ERROR_INVALID_PARAMETER);
    auto t = TokenWithAccess(token, TOKEN_QUERY);
    if (!t) return FALSE;
    if (t->State().type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
    if (t->State().level < SecurityIdentification) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    detail::SecurityParts parts;
    // An owner and a group are both required, although the decision below passes on only the
    // owner, who has rights of its own over the DACL.
    if (!detail::ReadSecurityDescriptor(sd, parts) || !parts.owner || !parts.group)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    // Callers run MapGenericMask first. MAXIMUM_ALLOWED is not a generic right and passes.
    if (desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) return Fail(ERROR_GENERIC_NOT_MAPPED);
    if (*privilegesLength < sizeof(PRIVILEGE_SET)) {
        *privilegesLength = sizeof(PRIVILEGE_SET);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The set comes back with a count of 0, as no privilege contributes to the decision made here.
    if (privileges) std::memset(privileges, 0, sizeof(PRIVILEGE_SET));
    // An absent DACL and a present but null one both become nullptr, which GrantedAccess treats as
    // no protection. A DACL without entries stays non-null and grants nothing by itself.
    const ACL* dacl = parts.daclPresent ? parts.dacl : nullptr;
    // The result is all or nothing for explicit rights: asking for 0x3 when 0x2 is denied gives 0,
    // not 0x1. That is why the status can be taken from whether it is zero.
    ACCESS_MASK got = detail::GrantedAccess(t->State().who, parts.owner, dacl, desired, *mapping);
    *granted = got;
    *status = got != 0 ? TRUE : FALSE;
    SetLastError(got != 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
    // Null or an empty string means the local system; other names are refused.
    if (system && *system) return Fail(ERROR_NOT_SUPPORTED);
    if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
    for (const auto& p : kPrivileges) {
        // Case does not matter: "sedebugprivilege" finds LUID 20.
        if (_wcsicmp(p.name, name) == 0) {
            luid->LowPart = p.luid;
            luid->HighPart = 0;
            return TRUE;
        }
    }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL LookupPrivilegeNameW(LPCWSTR system, PLUID luid, LPWSTR name, LPDWORD chars) {
    if (system && *system) return Fail(ERROR_NOT_SUPPORTED);
    if (!luid || !chars) return Fail(ERROR_INVALID_PARAMETER);
    // Table LUIDs fit in the low half, so a non-zero high half cannot match and must not be
    // ignored.
    const Privilege* p = luid->HighPart == 0 ? Find(luid->LowPart) : nullptr;
    if (!p) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    const DWORD len = static_cast<DWORD>(wcslen(p->name));
    // The count includes the terminator on failure and excludes it on success. SeTcbPrivilege has
    // 14 characters: *chars = 14 fails and returns 15, while 15 succeeds and returns 14.
    if (!name || *chars <= len) {
        *chars = len + 1;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(name, p->name, (len + 1) * sizeof(WCHAR));
    *chars = len;
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES state, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previous, LPDWORD returnLength) {
    (void)bufferLength;
    (void)previous;
    (void)returnLength;
    auto t = TokenWithAccess(token, TOKEN_ADJUST_PRIVILEGES);
    if (!t) return FALSE;
    const detail::Identity& who = t->State().who;
    // Held across the whole list, so PrivilegeEnabled and TokenPrivileges queries see either none
    // or all of one adjustment.
    std::lock_guard<std::mutex> g(g_lock);
    if (disableAll) {
        // This takes precedence over `state`, which may be null here. Change-notify is switched
        // off too; removed privileges stay removed.
        g_enabled.clear();
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!state) return Fail(ERROR_INVALID_PARAMETER);
    bool all = true;
    for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = state->Privileges[i];
        const Privilege* known = p.Luid.HighPart == 0 ? Find(p.Luid.LowPart) : nullptr;
        // Three cases count as not held: an unknown LUID, one reserved for administrators, and one
        // removed earlier. The entry is skipped and the rest of the list is still applied.
        if (!known || !(who.administrator || known->users) || g_removed.count(known->luid)) {
            all = false;
            continue;
        }
        // Tested before the enable bit, so an entry with both bits (0x4 | 0x2) removes the
        // privilege.
        if (p.Attributes & SE_PRIVILEGE_REMOVED) {
            g_removed.insert(known->luid);
            // Keeps a removed privilege out of the enabled set; later requests for it end in the
            // skip above.
            g_enabled.erase(known->luid);
        } else if (p.Attributes & SE_PRIVILEGE_ENABLED)
            g_enabled.insert(known->luid);
        else
            g_enabled.erase(known->luid);
    }
    // The return value is TRUE either way, so callers must read the last error to learn whether an
    // entry was skipped.
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

namespace detail {
// Makes a primary token, the default type, for an identity and session chosen by the caller. No
// permission is checked here, and the handle gets full access.
HANDLE NewUserToken(const Identity& who, DWORD session) {
    auto state = std::make_shared<TokenState>();
    state->who = who;
    state->session = session;
    return NewHandle(state, TOKEN_ALL_ACCESS);
}

// Copies a token's facts out, so the caller need not keep the token alive. The caller names the
// access its operation requires; on false the three outputs are untouched and the last error comes
// from TokenWithAccess.
bool TokenFacts(HANDLE token, DWORD access, Identity& who, DWORD& session, TOKEN_TYPE& type) {
    auto t = TokenWithAccess(token, access);
    if (!t) return false;
    who = t->State().who;
    session = t->State().session;
    type = t->State().type;
    return true;
}

bool PrivilegeEnabled(DWORD luid) {
    std::lock_guard<std::mutex> g(g_lock);
    // The enabled set is enough, because removal also erases the LUID from it.
    return g_enabled.count(luid) != 0;
}
}  // namespace detail

namespace test {
void ResetPrivileges() {
    std::lock_guard<std::mutex> g(g_lock);
    // Both sets have to be reset: a LUID left in g_removed could not be enabled again by a later
    // test.
    g_enabled = {kChangeNotify};
    g_removed.clear();
}
}  // namespace test

}  // namespace win
