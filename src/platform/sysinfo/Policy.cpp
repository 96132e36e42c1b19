/*
 * Settles each refresh request by the caller's identity or by the next injected result, logs it
 * and answers with it. RefreshPolicyEx writes the fields that PolicyRefreshRecords parses back, so
 * both must keep the same order.
 */
#include "platform/sysinfo/Policy.h"

#include "platform/rt/Root.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/ScriptedResults.h"

#include <fstream>

namespace win {
namespace {

detail::ScriptedResults g_injected;

std::string LogPath() { return PlatformPath("sysinfo/policy.log"); }

}  // namespace

BOOL RefreshPolicyEx(BOOL machine, DWORD options) {
    detail::PolicyRefreshRecord r{machine != FALSE, options, 0};
    // A denied request does not call Next(), so an injected error waits for the next permitted
    // one.
    if (r.machine && !detail::CurrentIdentity().administrator)
        r.result = ERROR_ACCESS_DENIED;
    else
        r.result = g_injected.Next();
    std::ofstream(LogPath(), std::ios::app) << (r.machine ? 1 : 0) << '\t' << r.options << '\t' << r.result << '\n';
    // Set after the log is written, so that file work cannot change the error the caller sees.
    SetLastError(r.result);
    return r.result == 0 ? TRUE : FALSE;
}

namespace test {

void InjectPolicyRefreshErrors(std::vector<DWORD> errors) { g_injected.Assign(errors); }

std::vector<detail::PolicyRefreshRecord> PolicyRefreshRecords() {
    std::vector<detail::PolicyRefreshRecord> out;
    std::ifstream in(LogPath());
    int machine = 0;
    detail::PolicyRefreshRecord r;
    // >> skips tabs and line ends alike; a missing log gives an empty list.
    while (in >> machine >> r.options >> r.result) {
        r.machine = machine != 0;
        out.push_back(r);
    }
    return out;
}

}  // namespace test
}  // namespace win
