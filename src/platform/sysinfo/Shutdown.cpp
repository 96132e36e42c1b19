/*
 * Stands in for the shutdown calls: a request is turned into a record, checked, given a result and
 * appended to a log, and nothing else happens to the machine. Both request functions end in the
 * same helper, which logs refused requests as well as accepted ones and sets the last error.
 * Scripted test errors are taken only after the real checks pass, so a call refused by those
 * checks uses none up. One lock guards the scripted errors and the shutdown level and flags.
 */
#include "platform/sysinfo/Shutdown.h"

#include "platform/rt/Root.h"
#include "platform/security/Security.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

namespace win {
namespace {

std::mutex g_lock;
std::deque<DWORD> g_injected;
DWORD g_level = 0x280;
DWORD g_flags = 0;
constexpr DWORD kShutdownPrivilege = 19;

std::string LogPath() { return PlatformPath("sysinfo/shutdown.log"); }

// One line per request: call, flags, reason, timeout, result, message (hex-free UTF-8, tabs
// and line breaks replaced so a line stays one record).
void Record(const detail::ShutdownRecord& r) {
    std::string message = Utf16ToUtf8(r.message);
    for (char& c : message)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    std::ofstream out(LogPath(), std::ios::app);
    out << r.call << '\t' << r.flags << '\t' << r.reason << '\t' << r.timeout << '\t' << r.result << '\t' << message
        << '\n';
}

DWORD NextInjected() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_injected.empty()) return 0;
    DWORD e = g_injected.front();
    g_injected.pop_front();
    return e;
}

// Logs first and sets the last error afterwards, so nothing done while logging can replace it. An
// error of 0 gives TRUE.
BOOL Finish(detail::ShutdownRecord r, DWORD error) {
    r.result = error;
    Record(r);
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

}  // namespace

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    detail::ShutdownRecord r{"ExitWindowsEx", flags, reason, 0, {}, 0};
    // EWX_LOGOFF is 0 and cannot be tested as a bit, so logging off is the lack of these three;
    // EWX_FORCE alone counts as logging off too.
    const bool needsPrivilege = (flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) != 0;
    if (needsPrivilege && !detail::PrivilegeEnabled(kShutdownPrivilege)) return Finish(r, ERROR_PRIVILEGE_NOT_HELD);
    return Finish(r, NextInjected());
}

BOOL InitiateSystemShutdownExW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot, DWORD reason) {
    detail::ShutdownRecord r{"InitiateSystemShutdownExW",
                             (force ? EWX_FORCE : 0u) | (reboot ? EWX_REBOOT : 0u),
                             reason,
                             timeout,
                             message ? std::u16string(message) : std::u16string(),
                             0};
    // The machine is checked before the privilege, so a foreign name gives ERROR_BAD_NETPATH even
    // to a caller without the privilege.
    if (!detail::IsLocalServerName(machine)) return Finish(r, ERROR_BAD_NETPATH);
    if (!detail::PrivilegeEnabled(kShutdownPrivilege)) return Finish(r, ERROR_PRIVILEGE_NOT_HELD);
    return Finish(r, NextInjected());
}

BOOL SetProcessShutdownParameters(DWORD level, DWORD flags) {
    if (level < 0x100 || level > 0x3FF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_level = level;
    g_flags = flags;
    return TRUE;
}

BOOL GetProcessShutdownParameters(LPDWORD level, LPDWORD flags) {
    if (!level || !flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_lock);
    *level = g_level;
    *flags = g_flags;
    return TRUE;
}

namespace test {

void InjectShutdownErrors(std::vector<DWORD> errors) {
    std::lock_guard<std::mutex> g(g_lock);
    g_injected.assign(errors.begin(), errors.end());
}

// Reads the tab-separated fields in the order Record writes them; without a log file the result is
// empty.
std::vector<detail::ShutdownRecord> ShutdownRecords() {
    std::vector<detail::ShutdownRecord> out;
    std::ifstream in(LogPath());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        detail::ShutdownRecord r;
        std::string field;
        std::getline(ls, r.call, '\t');
        std::getline(ls, field, '\t');
        // stoul throws on empty text, so an empty field is read as 0.
        r.flags = static_cast<DWORD>(std::stoul(field.empty() ? "0" : field));
        std::getline(ls, field, '\t');
        r.reason = static_cast<DWORD>(std::stoul(field.empty() ? "0" : field));
        std::getline(ls, field, '\t');
        r.timeout = static_cast<DWORD>(std::stoul(field.empty() ? "0" : field));
        std::getline(ls, field, '\t');
        r.result = static_cast<DWORD>(std::stoul(field.empty() ? "0" : field));
        // The message is last and takes the rest of the line; Record has already replaced its tabs
        // and line breaks.
        std::getline(ls, field);
        r.message = Utf8ToUtf16(field);
        out.push_back(r);
    }
    return out;
}

}  // namespace test
}  // namespace win
