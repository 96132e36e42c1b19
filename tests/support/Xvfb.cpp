/*
 * Starts an Xvfb process, learns its display number through a pipe and runs tools against that
 * display. The constructor forks, hands the pipe's write end to the server and reads until a
 * newline comes, the server closes the pipe or 30 seconds pass. A failure leaves a skip text
 * instead of a display. The destructor ends the process and reaps it, also when no display was
 * reported.
 */
#include "support/Xvfb.h"

#include "support/PeerProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kes::test {
namespace {

const char* const kXvfb = "/usr/bin/Xvfb";

}  // namespace

bool Xvfb::HasTool(const std::string& name) { return ::access(("/usr/bin/" + name).c_str(), X_OK) == 0; }

Xvfb::Xvfb(const std::string& screen, bool keysRepeat) {
    if (::access(kXvfb, X_OK) != 0) {
        m_skip = "Xvfb is not installed (package xvfb)";
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_skip = std::string("pipe failed: ") + std::strerror(errno);
        return;
    }
    // The write end goes to the server as descriptor 3, where it writes its display number.
    std::vector<std::string> args{kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    if (!keysRepeat) args.push_back("-r");  // auto-repeat off
    // The pointer array is built before the fork, since allocating in the child could hang on a
    // lock another thread held. It points into the strings of args, which must not change from
    // here on.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Between fork and exec: system calls only.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::dup2(fds[1], 3) != 3) ::_exit(126);
        ::setpgid(0, 0);
        ::execv(kXvfb, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        m_skip = std::string("fork failed: ") + std::strerror(errno);
        return;
    }
    m_pid = pid;
    // The number arrives once the server listens; it ends with a newline.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop, where the remaining time is
        // worked out again.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[32];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // Zero bytes mean that the write end is closed, as when the server exits before it
        // reports.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    std::size_t end = number.find('\n');
    if (end == std::string::npos || end == 0) {
        m_skip = "Xvfb did not report a display";
        return;
    }
    // The text "7" and a newline give ":7".
    m_display = ":" + number.substr(0, end);
}

Xvfb::~Xvfb() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    // Up to 100 looks 50 ms apart give the server about 5 seconds after SIGTERM before it is
    // killed.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
        ::usleep(50 * 1000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

int Xvfb::Run(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) const {
    std::vector<std::string> full{"/usr/bin/env", "DISPLAY=" + m_display};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunProgram(full, output, timeout);
}

}  // namespace kes::test
