// advapi32's LogonUserW: a logon of an account of the machine's own account database
// (sysinfo/Accounts.h), checked against its stored password hash.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_LOGON_UNLOCK = 7;
constexpr DWORD LOGON32_LOGON_NETWORK_CLEARTEXT = 8;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

constexpr DWORD ERROR_ACCOUNT_DISABLED = 1331;

// The user may be "user@domain" with a null domain. The domain must be this computer (empty,
// "." or its name, any case): no other domain has accounts here. A wrong password, an unknown
// account or another domain gives ERROR_LOGON_FAILURE, a disabled account
// ERROR_ACCOUNT_DISABLED, missing texts, another logon type or provider ERROR_INVALID_PARAMETER.
// Only LocalSystem may log users on (ERROR_PRIVILEGE_NOT_HELD). The token is a primary token of
// the account in the caller's session; the account owns no Linux user, so nothing started with
// the token gets more rights than the nobody account.
BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token);

}  // namespace win
