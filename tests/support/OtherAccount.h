// Acting as another account of this machine from a test that runs as root.
#pragma once
#include "platform/rt/Root.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kes::test {

// Runs `body` in a forked child as the account `uid`; the answer is its exit code (its result
// masked to 0-127), 99 when the child could not become that account, -1 when it did not exit.
inline int RunAsAccount(unsigned uid, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        ::_exit(body() & 0x7F);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Lets other accounts reach the root's named-object namespace lock: the folders from it up to the
// test's root become searchable and the lock readable.
inline void OpenNamedObjectsToOtherAccounts() {
    namespace fs = std::filesystem;
    for (fs::path p = win::PlatformPath("sync/objects.lock"); p.has_parent_path() && p != "/"; p = p.parent_path())
        if (p.string().size() >= win::PlatformRoot().size()) ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
}

// Lets other accounts reach a path below the root: the folders from it up to the root become
// searchable and the path itself readable (and runnable when it is a program).
inline void OpenPathToOtherAccounts(const std::string& path) {
    namespace fs = std::filesystem;
    for (fs::path p = path; p.has_parent_path() && p != "/"; p = p.parent_path()) {
        if (p.string().size() < win::PlatformRoot().size()) break;
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | (S_ISDIR(st.st_mode) || (st.st_mode & 0100) ? 0555 : 0444));
    }
}

}  // namespace kes::test
