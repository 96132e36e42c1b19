/*
 * Creates an image file of a given size and, when there is a script, runs sfdisk on it as a child
 * process with the script as standard input. Failures are reported to the running test as well as
 * returned.
 */
#include "support/DiskImage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace kes::test {

bool MakeDiskImage(const std::string& path, std::uint64_t bytes, const std::string& script) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        // resize_file needs an existing file. Truncating first also drops old contents, so the
        // grown file reads as zeros.
        std::ofstream create(path, std::ios::trunc | std::ios::binary);
    }
    std::error_code error;
    std::filesystem::resize_file(path, bytes, error);
    if (error) {
        ADD_FAILURE() << "cannot size " << path << ": " << error.message();
        return false;
    }
    if (script.empty()) return true;
    const std::string scriptFile = path + ".sfdisk";
    // The temporary stream closes at the end of this statement, so sfdisk sees the full script.
    std::ofstream(scriptFile, std::ios::trunc) << script;
    // The sbin folder is often not on a user's PATH; a name with a slash skips the PATH search.
    const char* program = ::access("/usr/sbin/sfdisk", X_OK) == 0 ? "/usr/sbin/sfdisk" : "sfdisk";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, scriptFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string quiet = "--quiet", noReread = "--no-reread", noTell = "--no-tell-kernel", wipe = "--wipe=always";
    std::string target = path;
    char* argv[] = {const_cast<char*>(program), quiet.data(), noReread.data(), noTell.data(), wipe.data(),
                    target.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // waitpid runs only if the spawn worked, since pid is otherwise not a child's.
    const bool ran = spawned == 0 && ::waitpid(pid, &status, 0) == pid;
    std::filesystem::remove(scriptFile, error);
    if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "sfdisk failed on " << path << " (is util-linux's fdisk installed?)";
        return false;
    }
    return true;
}

}  // namespace kes::test
