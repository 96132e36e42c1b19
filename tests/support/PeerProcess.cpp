/*
 * Spawns a program with one pipe to its input and one that collects its output and error output.
 * Reading goes through a single non-blocking drain that appends to a growing buffer; the waits for
 * a text or for the exit call it, so the peer does not stall on a full pipe while they wait. The
 * exit status is taken from the system once and remembered. Destruction closes the input, then
 * asks the peer to end, then kills it.
 */
#include "support/PeerProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kes::test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as no limit.
int Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A peer that exits with 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of other children, where a stray copy of the write end
    // would hold back the end of input. The dup2 actions below give the peer copies without that
    // flag.
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The peer's ends are closed here too; with out[1] still open in this process, reading would
    // never reach the end of the output.
    close(in[0]);
    close(out[1]);
    m_input = in[1];
    m_output = out[0];
    fcntl(m_output, F_SETFL, O_NONBLOCK);
    if (m_pid > 0) m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
}

PeerProcess::~PeerProcess() {
    CloseInput();
    // A zero timeout checks just once. A peer already reaped answers with its stored status, so
    // its old pid gets no signal.
    if (m_pid > 0 && WaitForExit(std::chrono::milliseconds(0)) < 0) {
        kill(m_pid, SIGTERM);
        if (WaitForExit(std::chrono::seconds(5)) < 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    if (m_output >= 0) close(m_output);
    if (m_pidfd >= 0) close(m_pidfd);
}

void PeerProcess::Write(const std::string& data) {
    std::size_t done = 0;
    while (m_input >= 0 && done < data.size()) {
        // A pipe may take only part of the data, so the next write goes on from what was taken.
        const ssize_t n = write(m_input, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void PeerProcess::CloseInput() {
    if (m_input >= 0) close(m_input);
    m_input = -1;
}

bool PeerProcess::Pump(std::chrono::milliseconds timeout) {
    if (m_output < 0) return false;
    pollfd p{m_output, POLLIN, 0};
    // A timeout also gives true: it means the pipe is still open, not that something was read.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_output, buffer, sizeof buffer);
        if (n > 0) {
            m_collected.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        close(m_output);  // every writer is gone
        m_output = -1;
        return false;
    }
}

bool PeerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (m_collected.find(text) != std::string::npos) return true;
        const int left = Remaining(deadline);
        // The last read can bring the text and the end of the output together, so the text is
        // looked for once more before giving up.
        if (left == 0 || !Pump(std::chrono::milliseconds(left)))
            return m_collected.find(text) != std::string::npos;
    }
}

int PeerProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return -1;
    if (m_status >= 0) return m_status;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = DecodeStatus(status);
            Pump(std::chrono::milliseconds(0));
            return m_status;
        }
        const int left = Remaining(deadline);
        if (r < 0 || left == 0) return -1;
        // Wake on the exit itself, or on output, which must be drained so the peer can go on.
        pollfd p[2] = {{m_pidfd, POLLIN, 0}, {m_output, POLLIN, 0}};
        // An output that has ended is -1, which poll skips, so a closed pipe does not wake this
        // loop again and again.
        poll(p, 2, left);
        if (p[1].revents) Pump(std::chrono::milliseconds(0));
    }
}

const std::string& PeerProcess::Output() {
    // Pump does not tell whether it read anything, so a buffer that stopped growing ends the loop.
    while (m_output >= 0) {
        const std::size_t before = m_collected.size();
        if (!Pump(std::chrono::milliseconds(0)) || m_collected.size() == before) break;
    }
    return m_collected;
}

// The input is closed at once, so a program that reads it sees its end. After a timeout the output
// so far is still handed over, and the destructor then stops the program.
int RunProgram(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
    PeerProcess process(argv);
    process.CloseInput();
    const int status = process.WaitForExit(timeout);
    if (output) *output = process.Output();
    return status;
}

}  // namespace kes::test
