// CreateProcessAsUserW: a program started as a token's Linux account in the token's session.
#pragma once
#include "platform/process/Process.h"

#include <string>
#include <vector>

namespace win {

constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;

// LocalSystem only (ERROR_PRIVILEGE_NOT_HELD otherwise, as without SeAssignPrimaryTokenPrivilege).
// The token must be a primary token (ERROR_BAD_TOKEN_TYPE) with TOKEN_QUERY, TOKEN_DUPLICATE and
// TOKEN_ASSIGN_PRIMARY. The child runs as the token's account (its primary and supplementary
// groups) with the environment block given (UTF-16 with CREATE_UNICODE_ENVIRONMENT, else 8-bit),
// or this process's environment; either way it is in the token's session (KESTROVA_SESSION_ID) and
// is no service. Everything else as CreateProcessW.
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);

namespace detail {
struct ProcessAsUserRecord {
    DWORD processId = 0;
    std::u16string user;
    DWORD session = 0;
    std::u16string desktop;  // lpDesktop of the start-up record; empty when none
    std::u16string application;
};
}  // namespace detail

namespace test {
// Every program this process started with CreateProcessAsUserW, oldest first.
std::vector<detail::ProcessAsUserRecord> ProcessesStartedAsUser();
}  // namespace test

}  // namespace win
