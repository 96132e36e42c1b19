// Group policy refresh (userenv). Nothing is applied: each request is appended to
// <root>/sysinfo/policy.log, where tests read it, and a test can make the next ones fail.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <vector>

namespace win {

constexpr DWORD RP_FORCE = 1;
constexpr DWORD RP_SYNC = 2;

// The computer policy (machine TRUE) needs an administrator (ERROR_ACCESS_DENIED otherwise).
BOOL RefreshPolicyEx(BOOL machine, DWORD options);

namespace detail {
struct PolicyRefreshRecord {
    bool machine = false;
    DWORD options = 0;
    DWORD result = 0;  // 0 when the refresh was accepted, else the error it answered
};
}  // namespace detail

namespace test {
// The next RefreshPolicyEx calls fail with these errors, one per call, in order (0 lets a call
// through); failures are recorded too.
void InjectPolicyRefreshErrors(std::vector<DWORD> errors);
std::vector<detail::PolicyRefreshRecord> PolicyRefreshRecords();
}  // namespace test

}  // namespace win
