#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <mutex>
#include <set>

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

class Token : public KernelObject {
public:
    explicit Token(DWORD access) : m_access(access) {}
    const char* TypeName() const override { return "Token"; }
    DWORD Access() const { return m_access; }

private:
    DWORD m_access;
};

std::mutex g_lock;
std::set<DWORD> g_enabled = {23};  // change-notify is on from the start, as on Windows
std::set<DWORD> g_removed;

const Privilege* Find(DWORD luid) {
    for (const auto& p : kPrivileges)
        if (p.luid == luid) return &p;
    return nullptr;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    if (process != GetCurrentProcess()) return Fail(ERROR_NOT_SUPPORTED);
    HANDLE h = InsertHandle(std::make_shared<Token>(access));
    if (!h) return FALSE;
    *token = h;
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
    if (system && *system) return Fail(ERROR_NOT_SUPPORTED);
    if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
    for (const auto& p : kPrivileges) {
        if (_wcsicmp(p.name, name) == 0) {
            luid->LowPart = p.luid;
            luid->HighPart = 0;
            return TRUE;
        }
    }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES state, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previous, LPDWORD returnLength) {
    (void)bufferLength;
    (void)previous;
    (void)returnLength;
    auto t = ReferenceHandleAs<Token>(token);
    if (!t) return FALSE;
    if (!(t->Access() & TOKEN_ADJUST_PRIVILEGES)) return Fail(ERROR_ACCESS_DENIED);
    detail::Identity who = detail::CurrentIdentity();
    std::lock_guard<std::mutex> g(g_lock);
    if (disableAll) {
        g_enabled.clear();
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!state) return Fail(ERROR_INVALID_PARAMETER);
    bool all = true;
    for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = state->Privileges[i];
        const Privilege* known = p.Luid.HighPart == 0 ? Find(p.Luid.LowPart) : nullptr;
        if (!known || !(who.administrator || known->users) || g_removed.count(known->luid)) {
            all = false;
            continue;
        }
        if (p.Attributes & SE_PRIVILEGE_REMOVED) {
            g_removed.insert(known->luid);
            g_enabled.erase(known->luid);
        } else if (p.Attributes & SE_PRIVILEGE_ENABLED)
            g_enabled.insert(known->luid);
        else
            g_enabled.erase(known->luid);
    }
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

namespace detail {
bool PrivilegeEnabled(const WCHAR* name) {
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
    const Privilege* known = Find(luid.LowPart);
    const Identity who = CurrentIdentity();
    std::lock_guard<std::mutex> g(g_lock);
    return known && (who.administrator || known->users) && !g_removed.count(luid.LowPart) &&
           g_enabled.count(luid.LowPart) != 0;
}
}  // namespace detail

namespace test {
void ResetPrivileges() {
    std::lock_guard<std::mutex> g(g_lock);
    g_removed.clear();
    g_enabled = {23};
}
}  // namespace test

}  // namespace win
