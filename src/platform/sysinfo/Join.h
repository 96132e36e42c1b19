// Joining the machine to a domain (netapi32). Nothing is joined: each call is appended to
// <root>/sysinfo/netjoin.log with its server, domain, organisational unit, account and options
// (never the password), where tests read it, and answers what the test scripted, 0 otherwise.
#pragma once
#include "platform/sysinfo/Domain.h"  // NET_API_STATUS and the NERR codes
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace win {

constexpr DWORD NETSETUP_JOIN_DOMAIN = 0x00000001;
constexpr DWORD NETSETUP_ACCT_CREATE = 0x00000002;
constexpr DWORD NETSETUP_WIN9X_UPGRADE = 0x00000010;
constexpr DWORD NETSETUP_DOMAIN_JOIN_IF_JOINED = 0x00000020;
constexpr DWORD NETSETUP_JOIN_UNSECURE = 0x00000040;
constexpr DWORD NETSETUP_MACHINE_PWD_PASSED = 0x00000080;
constexpr DWORD NETSETUP_DEFER_SPN_SET = 0x00000100;
constexpr DWORD NETSETUP_JOIN_DC_ACCOUNT = 0x00000200;
constexpr DWORD NETSETUP_JOIN_WITH_NEW_NAME = 0x00000400;
constexpr DWORD NETSETUP_IGNORE_UNSUPPORTED_FLAGS = 0x10000000;

// The local machine only (server null, empty or its own name; ERROR_BAD_NETPATH otherwise), by
// an administrator (ERROR_ACCESS_DENIED); the domain must be given (ERROR_INVALID_PARAMETER).
NET_API_STATUS NetJoinDomain(LPCWSTR server, LPCWSTR domain, LPCWSTR accountOU, LPCWSTR account, LPCWSTR password,
                             DWORD options);

namespace detail {
struct JoinRecord {
    std::optional<std::u16string> server;  // nullopt: the argument was null
    std::u16string domain;
    std::optional<std::u16string> accountOU;
    std::optional<std::u16string> account;
    DWORD options = 0;
    NET_API_STATUS result = 0;
};
}  // namespace detail

namespace test {
// The next NetJoinDomain calls answer these results, one per call, in order (0 lets a call
// through); the calls are recorded with them.
void ScriptJoinResults(std::vector<NET_API_STATUS> results);
// With a password set, a call whose password differs answers ERROR_LOGON_FAILURE, as the
// domain would; nullopt takes the check away. Kept in this process only.
void SetDomainAccountPassword(std::optional<std::u16string> password);
// Every call of the current root, oldest first.
std::vector<detail::JoinRecord> JoinRecords();
}  // namespace test

}  // namespace win
