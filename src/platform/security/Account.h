// Account look-ups (advapi32): names and SIDs of the well-known groups, of the local users
// (the Linux accounts, SIDs made from their uid, then the accounts of the machine's account
// database, sysinfo/Accounts.h) and of the identity a test installed.
#pragma once
#include "platform/security/Security.h"

namespace win {

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
};
using PSID_NAME_USE = SID_NAME_USE*;

// Local users are in the domain named by the computer's NetBIOS name; SYSTEM and Authenticated
// Users in "NT AUTHORITY", Administrators and Users in "BUILTIN", Everyone in "". Only the local
// system (null or empty system name). Short buffers: FALSE, ERROR_INSUFFICIENT_BUFFER and both
// sizes needed (terminators included). A SID nobody has: ERROR_NONE_MAPPED.
BOOL LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD nameChars, LPWSTR domain,
                       LPDWORD domainChars, PSID_NAME_USE use);
// "name", "DOMAIN\name" or "name@domain", without regard to case. Short buffers: FALSE,
// ERROR_INSUFFICIENT_BUFFER, *sidBytes and *domainChars set to what is needed.
BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR accountName, PSID sid, LPDWORD sidBytes, LPWSTR domain,
                        LPDWORD domainChars, PSID_NAME_USE use);

// Text forms; the results are freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

}  // namespace win
