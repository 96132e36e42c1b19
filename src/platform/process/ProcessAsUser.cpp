/*
 * Starts a program under the Linux account and in the session of a token, and remembers each
 * successful start. CreateProcessAsUserW checks arguments, flags, the caller, the token and the
 * account in that order, builds the child's environment, then leaves the start itself to
 * process_detail::Spawn. The list of starts is shared state under g_lock; the test accessor
 * returns a copy of it.
 */
#include "platform/process/ProcessAsUser.h"

#include "platform/process/Spawn.h"
#include "platform/process/Thread.h"
#include "platform/security/UserToken.h"
#include "platform/text/Text.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

extern char** environ;

namespace win {
namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Held just to append to or copy g_started, not while a child is being started.
std::mutex g_lock;
std::vector<detail::ProcessAsUserRecord> g_started;

// The account's primary and supplementary groups, as a login gives them.
bool AccountOf(unsigned uid, process_detail::RunAs& as) {
    // The strings of the passwd record live in this buffer, so it must outlast the uses of
    // found->pw_name below.
    std::vector<char> buffer(16384);
    passwd pw;
    passwd* found = nullptr;
    // An unknown uid gives return value 0 with a null result, so both are tested.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    as.uid = found->pw_uid;
    as.gid = found->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small the call fails and writes the needed number to count. For an
    // account with 70 groups the first call fails with 64 places, count becomes 70 and the second
    // call fits. If that fails too, the list is left empty rather than partial.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
    }
    as.groups.assign(groups.begin(), groups.begin() + count);
    return true;
}

// The child's "NAME=value" entries: the block or this process's environment, in the token's session.
std::vector<std::string> ChildEnvironment(LPVOID block, bool unicode, DWORD session) {
    std::vector<std::string> out;
    // Drops the two variables that decide a session, so the child inherits neither this process's
    // session nor its mark as a service.
    auto add = [&](std::string entry) {
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "KESTROVA_SESSION_ID" || name == "KESTROVA_SERVICE_NAME") return;
        out.push_back(std::move(entry));
    };
    if (!block) {
        for (char** e = environ; e && *e; ++e) add(*e);
    } else if (unicode) {
        // A block is a run of null-terminated strings closed by an empty one. With "A=1", "B=2"
        // and the end, p moves 4 units twice and then stops.
        for (const WCHAR* p = static_cast<const WCHAR*>(block); *p; p += std::char_traits<WCHAR>::length(p) + 1)
            add(Utf16ToUtf8(p));
    } else {
        for (const char* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) add(p);
    }
    out.push_back("KESTROVA_SESSION_ID=" + std::to_string(session));
    return out;
}

}  // namespace

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES /*processAttributes*/, LPSECURITY_ATTRIBUTES /*threadAttributes*/,
                          BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
    if (!startupInfo || !processInformation || (!applicationName && !commandLine))
        return Fail(ERROR_INVALID_PARAMETER);
    if (creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) return Fail(ERROR_NOT_SUPPORTED);
    if (!detail::CurrentIdentity().localSystem) return Fail(ERROR_PRIVILEGE_NOT_HELD);
    detail::Identity who;
    DWORD session = 0;
    TOKEN_TYPE type = TokenPrimary;
    // No error is set here, so the one TokenFacts left reaches the caller.
    if (!detail::TokenFacts(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, who, session, type))
        return FALSE;
    if (type != TokenPrimary) return Fail(ERROR_BAD_TOKEN_TYPE);
    process_detail::RunAs as;
    if (!AccountOf(who.uid, as)) return Fail(ERROR_NO_SUCH_USER);
    // Only root can become another account.
    if (as.uid != ::geteuid() && ::geteuid() != 0) return Fail(ERROR_PRIVILEGE_NOT_HELD);

    const std::vector<std::string> env =
        ChildEnvironment(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0, session);
    if (!process_detail::Spawn(applicationName, commandLine, inheritHandles, creationFlags, &env, currentDirectory,
                               startupInfo, processInformation, &as))
        return FALSE;

    // Reached only after a successful start, so refused or failed calls leave no record.
    detail::ProcessAsUserRecord record;
    record.processId = processInformation->dwProcessId;
    record.user = who.userName;
    record.session = session;
    if (startupInfo->lpDesktop) record.desktop = startupInfo->lpDesktop;
    record.application = applicationName ? applicationName : u"";
    std::lock_guard<std::mutex> g(g_lock);
    g_started.push_back(std::move(record));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {
std::vector<detail::ProcessAsUserRecord> ProcessesStartedAsUser() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_started;
}
}  // namespace test

}  // namespace win
