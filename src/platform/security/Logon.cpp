/*
 * Answers a logon request from the machine's own account database. The arguments and the caller's
 * identity are checked first, then the name is split into user and domain, and only then are the
 * account and its password looked up. A match becomes a detail::Identity, from which NewUserToken
 * makes the token. Failures found here go through Fail, which sets the last error and returns
 * FALSE.
 */
#include "platform/security/Logon.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/security/Identity.h"
#include "platform/security/UserToken.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"

#include <string>

namespace win {
namespace {

// The uid a token of a database account stands for where a Linux uid is asked: nobody's.
constexpr unsigned kNobodyUid = 65534;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool ThisComputer(const std::u16string& domain) {
    return domain.empty() || domain == u"." || _wcsicmp(domain.c_str(), detail::NetBiosName().c_str()) == 0;
}

}  // namespace

BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token) {
    // Cleared before any check, so a caller that ignores the result finds null and no stale
    // handle.
    if (token) *token = nullptr;
    if (!userName || !password || !token || logonProvider != LOGON32_PROVIDER_DEFAULT) return Fail(ERROR_INVALID_PARAMETER);
    switch (logonType) {
    case LOGON32_LOGON_INTERACTIVE:
    case LOGON32_LOGON_NETWORK:
    case LOGON32_LOGON_BATCH:
    case LOGON32_LOGON_SERVICE:
    case LOGON32_LOGON_UNLOCK:
    case LOGON32_LOGON_NETWORK_CLEARTEXT: break;
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!detail::CurrentIdentity().localSystem) return Fail(ERROR_PRIVILEGE_NOT_HELD);
    std::u16string user(userName);
    std::u16string where = domain ? std::u16string(domain) : std::u16string();
    // Only a null domain splits the name: "kim.lee@." gives user "kim.lee" and domain ".". With an
    // empty domain the "@" stays part of the user name.
    if (!domain) {
        const std::size_t at = user.find(u'@');
        if (at != std::u16string::npos) {
            where = user.substr(at + 1);
            user.resize(at);
        }
    }
    if (user.empty() || !ThisComputer(where)) return Fail(ERROR_LOGON_FAILURE);
    const std::optional<detail::LocalAccount> account = detail::FindLocalAccount(user);
    if (!account || !detail::LocalPasswordMatches(user, password)) return Fail(ERROR_LOGON_FAILURE);
    // Tested after the password, so a wrong password for a disabled account still gives
    // ERROR_LOGON_FAILURE.
    if (account->flags & UF_ACCOUNTDISABLE) return Fail(ERROR_ACCOUNT_DISABLED);
    detail::Identity who;
    // The database's spelling, not the typed one, which may differ in case.
    who.userName = account->name;
    who.userSid = account->sid;
    who.uid = kNobodyUid;
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    const HANDLE made = detail::NewUserToken(who, session);
    if (!made) return FALSE;
    *token = made;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win
