// The machine's own account database (netapi32): local accounts and the members of the
// built-in local groups, kept under the platform root (accounts/sam.db), never in the Linux
// user database. Accounts have SIDs of the machine domain that are never given out twice;
// passwords are kept only as salted PBKDF2 hashes. The Linux users stay visible through
// NetUserGetInfo and the SID look-ups, read-only. Changes are for administrators only.
#pragma once
#include "platform/net/NetBios.h"  // NET_API_STATUS, NetApiBufferFree
#include "platform/rt/WinTypes.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/Domain.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

constexpr DWORD ERROR_MEMBER_NOT_IN_ALIAS = 1377;
constexpr DWORD ERROR_MEMBER_IN_ALIAS = 1378;
constexpr DWORD ERROR_NO_SUCH_MEMBER = 1387;
constexpr DWORD ERROR_INVALID_MEMBER = 1388;

constexpr DWORD UF_ACCOUNTDISABLE = 0x0002;
constexpr DWORD UF_PASSWD_CANT_CHANGE = 0x0040;
constexpr DWORD UF_DONT_EXPIRE_PASSWD = 0x10000;
constexpr DWORD TIMEQ_FOREVER = 0xFFFFFFFF;
constexpr DWORD USER_MAXSTORAGE_UNLIMITED = 0xFFFFFFFF;
constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;

// The fields of the level-4 record a refusal names in *parmErr.
constexpr DWORD USER_NAME_PARMNUM = 1;
constexpr DWORD USER_PRIV_PARMNUM = 5;
constexpr DWORD USER_FLAGS_PARMNUM = 8;
constexpr DWORD USER_PRIMARY_GROUP_PARMNUM = 51;

struct USER_INFO_1003 {
    LPWSTR usri1003_password;
};

struct LOCALGROUP_MEMBERS_INFO_3 {
    LPWSTR lgrmi3_domainandname;  // "name" or "DOMAIN\name"
};

// Level 4. Creates an account of the machine: the name (at most 20 characters, none of
// " / \ [ ] : ; | = , + * ? < > and not only dots and blanks: NERR_BadUsername) must not be an
// account or group name already (NERR_UserExists, NERR_GroupExists); privilege USER_PRIV_USER,
// UF_NORMAL_ACCOUNT among the flags and primary group 513 are required (ERROR_INVALID_PARAMETER
// with the field's number in *parmErr). A null password is an empty one.
NET_API_STATUS NetUserAdd(LPCWSTR server, DWORD level, LPBYTE buffer, LPDWORD parmErr);
// Level 4 replaces every field but the name and the privilege (a null password keeps the
// password); level 1003 sets the password. NERR_UserNotFound for an unknown account;
// ERROR_ACCESS_DENIED for a Linux user or the identity the process acts as.
NET_API_STATUS NetUserSetInfo(LPCWSTR server, LPCWSTR userName, DWORD level, LPBYTE buffer, LPDWORD parmErr);
// Removes the account and its group memberships; the same refusals as NetUserSetInfo.
NET_API_STATUS NetUserDel(LPCWSTR server, LPCWSTR userName);
// Level 3. The built-in groups that Win32_Group lists (any case; else NERR_GroupNotFound).
// Members are any account LookupAccountNameW finds but groups (ERROR_INVALID_MEMBER); an
// unknown one gives ERROR_NO_SUCH_MEMBER. All or nothing: one member already in the group
// (ERROR_MEMBER_IN_ALIAS), or one not in it on removal (ERROR_MEMBER_NOT_IN_ALIAS), changes none.
NET_API_STATUS NetLocalGroupAddMembers(LPCWSTR server, LPCWSTR groupName, DWORD level, LPBYTE buffer,
                                       DWORD totalEntries);
NET_API_STATUS NetLocalGroupDelMembers(LPCWSTR server, LPCWSTR groupName, DWORD level, LPBYTE buffer,
                                       DWORD totalEntries);

namespace detail {

struct LocalAccount {
    DWORD rid = 0;
    SidBytes sid;
    std::u16string name, homeDir, comment, scriptPath, fullName, usrComment, parms, workstations, profile,
        homeDirDrive;
    DWORD priv = USER_PRIV_USER, flags = 0, authFlags = 0, acctExpires = 0, maxStorage = 0, countryCode = 0,
          codePage = 0, primaryGroupId = 0, passwordExpired = 0;
};

// An account of the database by name (any case) or by SID.
std::optional<LocalAccount> FindLocalAccount(std::u16string_view name);
std::optional<LocalAccount> FindLocalAccount(PSID sid);
// Whether the account (any case) exists and its stored hash matches the password; the logon's
// check.
bool LocalPasswordMatches(std::u16string_view userName, std::u16string_view password);

}  // namespace detail

namespace test {
// Whether the account's stored hash matches the password.
bool CheckLocalPassword(std::u16string_view userName, std::u16string_view password);
// The members of a built-in group as "DOMAIN\name" texts (the SID text when no name maps),
// sorted; empty for an unknown group.
std::vector<std::u16string> LocalGroupMembers(std::u16string_view groupName);
}  // namespace test

}  // namespace win
