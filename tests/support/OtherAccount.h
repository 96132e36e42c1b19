// Acting as another account of this machine from a test that runs as root.
#pragma once
#include "platform/rt/Root.h"
#include "platform/security/Security.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kes::test {

// Runs `body` in a forked child as the account `uid`; the answer is its exit code (its result
// masked to 0-127), 99 when the child could not become that account, -1 when it did not exit.
// A child that has not ended within 60 s (a fork of a busy multithreaded process can inherit a
// lock another thread held) is killed and counts as no answer.
inline int RunAsAccount(unsigned uid, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        ::_exit(body() & 0x7F);
    }
    if (child < 0) return -1;
    int status = 0;
    for (int waited = 0;; ++waited) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0) return -1;
        if (waited >= 6000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        ::usleep(10000);
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs `body` in a forked child as the account `uid` and keeps that child, and the objects it
// made, alive until the object goes. Result() waits a bounded time for the body's answer: its
// result masked to 0-127, 99 when the child could not become that account, -1 when none came.
class HeldAsAccount {
public:
    HeldAsAccount(unsigned uid, const std::function<int()>& body) {
        int answer[2], release[2];
        if (::pipe(answer) != 0) return;
        if (::pipe(release) != 0) {
            ::close(answer[0]);
            ::close(answer[1]);
            return;
        }
        m_child = ::fork();
        if (m_child == 0) {
            ::close(answer[0]);
            ::close(release[1]);
            unsigned char result = 99;
            if (::setgid(uid) == 0 && ::setuid(uid) == 0) result = static_cast<unsigned char>(body() & 0x7F);
            (void)!::write(answer[1], &result, 1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(answer[1]);
        ::close(release[0]);
        m_answer = answer[0];
        m_release = release[1];
    }
    ~HeldAsAccount() {
        if (m_answer >= 0) ::close(m_answer);
        if (m_release >= 0) ::close(m_release);  // the child's read ends, and so does the child
        int status = 0;
        if (m_child > 0) ::waitpid(m_child, &status, 0);
    }
    HeldAsAccount(const HeldAsAccount&) = delete;
    HeldAsAccount& operator=(const HeldAsAccount&) = delete;

    int Result(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (m_result >= 0 || m_answer < 0) return m_result;
        pollfd p{m_answer, POLLIN, 0};
        unsigned char result = 0;
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(m_answer, &result, 1) == 1)
            m_result = result;
        return m_result;
    }

private:
    pid_t m_child = -1;
    int m_answer = -1;
    int m_release = -1;
    int m_result = -1;
};

// Lets other accounts reach the root's named-object namespace lock: the folders from it up to the
// test's root become searchable and the lock readable. The lock is made when no named object
// was made yet, so that another account can be the first to make one.
inline void OpenNamedObjectsToOtherAccounts() {
    namespace fs = std::filesystem;
    const std::string lock = win::PlatformPath("sync/objects.lock");
    std::error_code ec;
    fs::create_directories(fs::path(lock).parent_path(), ec);
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    for (fs::path p = lock; p.has_parent_path() && p != "/"; p = p.parent_path())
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

// Named objects another account made first, open to every account: the root's named-object
// namespace is opened to the account `uid`, and `plant` runs in a child as that account with
// security attributes whose null DACL lets every account open what it makes. Result() is 0 when
// `plant` answered true; the child keeps the objects until this goes.
class PlantedAsAccount : public HeldAsAccount {
public:
    PlantedAsAccount(unsigned uid, const std::function<bool(win::SECURITY_ATTRIBUTES* openToAll)>& plant)
        : HeldAsAccount(Opened(uid), [&plant] {
              win::SECURITY_DESCRIPTOR open{};
              win::InitializeSecurityDescriptor(&open, win::SECURITY_DESCRIPTOR_REVISION);
              win::SetSecurityDescriptorDacl(&open, win::TRUE, nullptr, win::FALSE);
              win::SECURITY_ATTRIBUTES all{sizeof all, &open, win::FALSE};
              return plant(&all) ? 0 : 1;
          }) {}

private:
    static unsigned Opened(unsigned uid) {
        OpenNamedObjectsToOtherAccounts();
        return uid;
    }
};

}  // namespace kes::test
