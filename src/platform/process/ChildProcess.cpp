// CreateProcessW and the process handles of children, over posix_spawn and pidfds.
#include "platform/file/Path.h"
#include "platform/process/CommandLine.h"
#include "platform/process/FdWatcher.h"
#include "platform/process/Process.h"
#include "platform/sync/SyncInternal.h"
#include "platform/ui/window/WindowTable.h"
#include "platform/process/Spawn.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Stream.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The C library's environment table, handed to the child when the caller of Spawn gives no
// environment.
extern char** environ;

namespace win {
namespace {

constexpr idtype_t kPidfd = static_cast<idtype_t>(3);  // P_PIDFD

// Sets the last error and answers FALSE, so a failing path can be a single return statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A child we started. The state is guarded by m_lock, which is never held while taking the
// sync lock (waits take the sync lock first, then this one through IsSignaled).
class ProcessObject : public WaitableObject {
public:
    // Takes over the pidfd: from here the object closes it, or hands it to the watcher in the
    // destructor.
    ProcessObject(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
    ~ProcessObject() override {
        // The watch goes first, so the watcher is done with the descriptor before it is closed or
        // watched anew below.
        process_detail::RemoveDescriptor(m_watch);
        if (m_ended) {
            ::close(m_pidfd);
            return;
        }
        // A child still running keeps running, as on Windows; it is reaped when it ends so it
        // does not stay a zombie for the rest of our life.
        const int pidfd = m_pidfd;
        // The callback captures the bare descriptor and not this object, which no longer exists
        // when the child ends. It then owns the descriptor and closes it after reaping.
        if (!process_detail::WatchDescriptorOnce(pidfd, EPOLLIN, [pidfd] {
                siginfo_t info{};
                ::waitid(kPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
                ::close(pidfd);
            }))
            ::close(pidfd);
    }

    // Separate from the constructor because it needs the shared pointer. The callback holds a weak
    // one: a strong one would keep the object alive for as long as the watch exists, and the
    // destructor is what removes the watch.
    static void Watch(const std::shared_ptr<ProcessObject>& self) {
        std::weak_ptr<ProcessObject> weak = self;
        self->m_watch = process_detail::WatchDescriptor(self->m_pidfd, EPOLLIN, [weak] {
            if (auto p = weak.lock()) {
                // Reap takes and releases m_lock before the sync lock is taken, which keeps the
                // lock order described above. It also has the exit code ready before waiters wake.
                p->Reap();
                std::lock_guard<std::mutex> g(SyncLock());
                p->WakeWaiters();
            }
        });
    }

    const char* TypeName() const override { return "Process"; }
    // Collects the status itself, so a wait sees the end of the child even if the watcher's
    // callback has not run yet.
    bool IsSignaled(DWORD) override { return Reap(); }

    pid_t Pid() const { return m_pid; }

    // Collects the exit status once the child has ended; true when it has.
    bool Reap() {
        // waitid consumes the status, so it can be had only once. The lock and the m_ended test
        // keep two threads from both asking, where the second would find no child and lose the
        // code.
        std::lock_guard<std::mutex> g(m_lock);
        if (m_ended) return true;
        // Zeroed because waitid with WNOHANG also answers 0 when nothing has ended; si_pid still
        // being 0 is what tells that case apart.
        siginfo_t info{};
        if (::waitid(kPidfd, static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG) != 0) {
            // Someone else reaped it (ECHILD): the status is lost, the child is gone.
            if (errno == EINTR) return false;
            m_exitCode = m_terminateRequested ? m_terminateCode : 0;
            m_ended = true;
            return true;
        }
        if (info.si_pid == 0) return false;
        // A normal exit gives its own code, so exit(3) reads as 3. For a death by signal si_status
        // is the signal number: SIGSEGV (11) reads as 128 + 11 = 139. SIGKILL reads as the code
        // given to Terminate if there was a request, else as 137.
        if (info.si_code == CLD_EXITED)
            m_exitCode = static_cast<DWORD>(info.si_status);
        else if (m_terminateRequested && info.si_status == SIGKILL)
            m_exitCode = m_terminateCode;
        else
            m_exitCode = 128u + static_cast<DWORD>(info.si_status);
        m_ended = true;
        return true;
    }

    // Reap locks m_lock itself and the mutex is not recursive, so the lock here is taken only
    // after it returns.
    DWORD ExitCode() {
        Reap();
        std::lock_guard<std::mutex> g(m_lock);
        return m_ended ? m_exitCode : STILL_ACTIVE;
    }

    BOOL Terminate(UINT code) {
        // A child that has already ended keeps its own exit code; the request is refused.
        if (Reap()) return Fail(ERROR_ACCESS_DENIED);
        std::lock_guard<std::mutex> g(m_lock);
        // The first request decides the code: after Terminate(5) and then Terminate(7) the child
        // reports 5.
        if (!m_terminateRequested) {
            m_terminateRequested = true;
            m_terminateCode = code;
        }
        // The pidfd names this very process, so the signal cannot reach another one that got the
        // same pid. ESRCH means the child ended in the meantime, which is the result wanted, so it
        // counts as success.
        if (::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
            return Fail(ERROR_ACCESS_DENIED);
        return TRUE;
    }

private:
    pid_t m_pid;
    int m_pidfd;
    // The watcher's number for this object's watch, needed to remove it; 0 until Watch has run.
    std::uint64_t m_watch = 0;
    std::mutex m_lock;
    // Once true it stays true, and m_exitCode no longer changes.
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
    bool m_terminateRequested = false;
    DWORD m_terminateCode = 0;
};

// A process that is not our child, opened to be waited for or ended: its pidfd becomes
// readable when the process ends. Its exit status belongs to its parent, so the code read
// afterwards is the one given to TerminateProcess, else 0.
class OpenedProcess : public WaitableObject {
public:
    OpenedProcess(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
    // The watch is removed before the close, since the descriptor's number may be given to another
    // file straight afterwards.
    ~OpenedProcess() override {
        process_detail::RemoveDescriptor(m_watch);
        ::close(m_pidfd);
    }

    static void Watch(const std::shared_ptr<OpenedProcess>& self) {
        std::weak_ptr<OpenedProcess> weak = self;
        // One call is enough: there is no status to collect here, and a process that has ended
        // stays ended. The weak pointer again leaves the object free to go first.
        self->m_watch = process_detail::WatchDescriptorOnce(self->m_pidfd, EPOLLIN, [weak] {
            if (auto p = weak.lock()) {
                std::lock_guard<std::mutex> g(SyncLock());
                p->WakeWaiters();
            }
        });
    }

    const char* TypeName() const override { return "Process"; }
    bool IsSignaled(DWORD) override { return Ended(); }
    pid_t Pid() const { return m_pid; }

    // Asks the kernel each time instead of keeping a flag. The time-out of 0 makes it a look that
    // never blocks, so it can be used from IsSignaled.
    bool Ended() const {
        pollfd fd{m_pidfd, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLHUP)) != 0;
    }

    DWORD ExitCode() {
        if (!Ended()) return STILL_ACTIVE;
        std::lock_guard<std::mutex> g(m_lock);
        return m_terminateRequested ? m_terminateCode : 0;
    }

    BOOL Terminate(UINT code) {
        if (Ended()) return Fail(ERROR_ACCESS_DENIED);
        {
            // The code is stored before the signal is sent, so a thread that sees the process gone
            // already finds it. The lock covers the two fields only and is released before the
            // system call.
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_terminateRequested) {
                m_terminateRequested = true;
                m_terminateCode = code;
            }
        }
        if (::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0) {
            if (errno == ESRCH) return Fail(ERROR_ACCESS_DENIED);
            std::lock_guard<std::mutex> g(m_lock);
            // The signal was refused, so the request is withdrawn and a later end of the process
            // reads as 0.
            m_terminateRequested = false;
            return Fail(ERROR_ACCESS_DENIED);
        }
        return TRUE;
    }

private:
    pid_t m_pid;
    int m_pidfd;
    std::uint64_t m_watch = 0;
    std::mutex m_lock;
    bool m_terminateRequested = false;
    DWORD m_terminateCode = 0;
};

// Compares the last four characters without regard to case, so "TOOL.EXE" matches too.
bool EndsWithExe(std::u16string_view name) {
    return name.size() >= 4 && _wcsicmp(std::u16string(name.substr(name.size() - 4)).c_str(), u".exe") == 0;
}

// A colon counts as well, so a name with a drive letter is taken as a path and not searched for.
bool HasFolder(std::u16string_view name) {
    return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

bool HasExtension(std::u16string_view name) {
    // Only the part after the last separator is looked at: "v1.2\tool" has no extension,
    // "v1.2\tool.sh" has one.
    const std::size_t sep = name.find_last_of(u"\\/:");
    const std::u16string_view last = sep == std::u16string_view::npos ? name : name.substr(sep + 1);
    return last.find(u'.') != std::u16string_view::npos;
}

// The names to try, in order: Windows adds ".exe" to a name without an extension, and a
// Linux program is the same name without it.
std::vector<std::u16string> Candidates(std::u16string_view name) {
    // "tool.exe" gives "tool.exe", then "tool"; "run.sh" gives only itself; "tool" gives
    // "tool.exe", then "tool".
    if (EndsWithExe(name)) return {std::u16string(name), std::u16string(name.substr(0, name.size() - 4))};
    if (HasExtension(name)) return {std::u16string(name)};
    return {std::u16string(name) + u".exe", std::u16string(name)};
}

bool IsRegularFile(const std::string& path) {
    // stat follows links, so a link to a regular file is accepted, while folders and devices are
    // not.
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. A failure
    // gives an empty folder, which the search skips.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // "/opt/app/main" gives "/opt/app"; for "/main" the slash itself is kept, giving "/" and not
    // an empty string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The Linux file to run, or empty with the last error set.
std::string FindProgram(std::u16string_view name, bool search) {
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return {};
    }
    std::string found;
    const auto candidates = Candidates(name);
    // A name with a folder part, or one given as the application name, is tried only where it
    // points; PATH is not used.
    if (!search || HasFolder(name)) {
        for (const auto& c : candidates) {
            std::string path = ToLinuxPath(c);
            if (IsRegularFile(path)) {
                found = std::move(path);
                break;
            }
        }
    } else {
        std::vector<std::string> folders;
        // The order of this list is the order of precedence: the folder of the running program,
        // the current folder, then PATH from left to right.
        folders.push_back(ProgramFolder());
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) folders.emplace_back(cwd);
        if (const char* path = std::getenv("PATH")) {
            std::string all(path);
            std::size_t start = 0;
            // For "a:b" the pieces start at 0 and 2, and the next start, 4, is past the size of 3
            // and ends the loop. Empty entries, as in "a::b", are dropped.
            while (start <= all.size()) {
                std::size_t end = all.find(':', start);
                if (end == std::string::npos) end = all.size();
                if (end > start) folders.push_back(all.substr(start, end - start));
                start = end + 1;
            }
        }
        // Folders are the outer loop, so both spellings of the name are tried in one folder before
        // the next folder gets its turn.
        for (const auto& folder : folders) {
            if (folder.empty()) continue;
            for (const auto& c : candidates) {
                std::string path = folder + "/" + Utf16ToUtf8(c);
                if (IsRegularFile(path)) {
                    found = std::move(path);
                    break;
                }
            }
            if (!found.empty()) break;
        }
    }
    if (found.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return {};
    }
    // Checked after the search is settled: a file without execute permission gives an access
    // error, and later folders are not tried in its place.
    if (::access(found.c_str(), X_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return found;
}

// Descriptors kept open until the spawn is done.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (int fd : fds) ::close(fd);
    }
    // Answers the descriptor unchanged, so it can wrap the call that opens it; a failed open
    // passes through as a negative number and is not stored.
    int Keep(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
};

// The descriptor a standard handle gives the child: a duplicate (above the standard numbers,
// so the dup2 of one slot cannot clobber the source of another), or /dev/null.
int StandardDescriptor(HANDLE handle, bool inherit, Descriptors& keep) {
    // A handle reaches the child only if the caller asked for inheritance, the handle itself is
    // marked inheritable and it is a stream. In the other cases the slot gets /dev/null.
    if (inherit && handle && handle != INVALID_HANDLE_VALUE) {
        DWORD flags = 0;
        if (GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT)) {
            auto stream = std::dynamic_pointer_cast<StreamObject>(ReferenceHandle(handle));
            if (stream) {
                // The duplicate closes on exec, so the child keeps only the dup2 copy in its
                // standard slot, which does not inherit that flag.
                const int fd = keep.Keep(::fcntl(stream->Descriptor(), F_DUPFD_CLOEXEC, 3));
                if (fd >= 0) return fd;
            }
        }
    }
    // Opened for reading and writing, so the same call serves input and output slots.
    return keep.Keep(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

DWORD SpawnError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        default: return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// The standard descriptors a child started by hand gets; -1 keeps this process's own.
struct StandardSlots {
    int fd[3] = {-1, -1, -1};
};

// fork and exec for a child that runs as another account, which posix_spawn cannot do. Between
// fork and exec the child makes raw system calls only (the credentials of its one thread, its
// descriptors, its signal state): it is a copy of a process with many threads. 0 or an errno.
int SpawnAs(const process_detail::RunAs& as, const std::string& program, char* const* argv, char* const* env,
            const StandardSlots& slots, const std::string& folder, bool newSession, pid_t& pid) {
    // Copied before the fork, because the child must not allocate: another thread may have held
    // the allocator's lock at that moment.
    std::vector<gid_t> groups(as.groups.begin(), as.groups.end());
    int report[2];
    // The pipe tells the parent whether exec worked. A successful exec closes the write end and
    // the parent reads end of file; a failure sends the errno through it.
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals would stay ignored across exec, so each is set back to its default. The
        // calls for SIGKILL and SIGSTOP fail, which does no harm.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        if (newSession) ::setsid();
        for (int slot = 0; slot < 3; ++slot)
            if (slots.fd[slot] >= 0) ::dup2(slots.fd[slot], slot);
        int error = 0;
        // The order matters: groups first, then the group id, and the user id last, because giving
        // up the user id also gives up the right to change the others. The raw calls act on this
        // one thread, where the C library's versions involve all threads.
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
            ::syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0 ||
            ::syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0)
            error = errno;
        // The folder is entered as the account, with its rights.
        if (!error && !folder.empty() && ::chdir(folder.c_str()) != 0) error = errno;
        if (!error) {
            ::execve(program.c_str(), argv, env);
            error = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    // Blocks until the child has either started the program or failed. The parent's own write end
    // is closed first, or end of file would never come.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // A whole errno arrived, so the program never ran. The child is on its way out and is reaped
    // here, leaving no zombie behind.
    if (n == static_cast<ssize_t>(sizeof error) && error != 0) {
        ::waitpid(child, nullptr, 0);
        return error;
    }
    pid = child;
    return 0;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES /*processAttributes*/,
                    LPSECURITY_ATTRIBUTES /*threadAttributes*/, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    if (!startupInfo || !processInformation || (!applicationName && !commandLine))
        return Fail(ERROR_INVALID_PARAMETER);
    // Suspended starts, debugging and a caller's environment block are refused outright and not
    // silently ignored.
    if (creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS) || environment)
        return Fail(ERROR_NOT_SUPPORTED);
    return process_detail::Spawn(applicationName, commandLine, inheritHandles, creationFlags, nullptr,
                                 currentDirectory, startupInfo, processInformation, nullptr);
}

// Does the work behind CreateProcessW. It settles program, folder and arguments first, so that
// most mistakes are reported before a process exists. It then starts the child through
// posix_spawn, or through SpawnAs when an account is given, and wraps it in a ProcessObject.
BOOL process_detail::Spawn(LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles, DWORD creationFlags,
                           const std::vector<std::string>* environment, LPCWSTR currentDirectory,
                           LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation, const RunAs* as) {
    std::vector<std::u16string> args =
        SplitCommandLine(commandLine ? std::u16string_view(commandLine) : std::u16string_view(applicationName));
    if (args.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    // An application name is taken as it stands; without one the first word of the command line is
    // searched for. The child's argv[0] stays as written in either case.
    const std::string program = applicationName ? FindProgram(applicationName, false) : FindProgram(args[0], true);
    if (program.empty()) return FALSE;

    std::string folder;
    if (currentDirectory) {
        folder = ToLinuxPath(currentDirectory);
        struct stat st;
        // Checked up front because a folder missing at spawn time would come back as ENOENT, which
        // SpawnError reports as a missing file.
        if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Fail(ERROR_PATH_NOT_FOUND);
    }

    std::vector<std::string> argStrings;
    argStrings.reserve(args.size());
    for (const auto& a : args) argStrings.push_back(Utf16ToUtf8(a));
    // These pointers lead into argStrings, which must not be changed or moved until the child has
    // been started.
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Lives until the function returns, so the duplicates are still open when the child copies
    // them.
    Descriptors keep;
    StandardSlots slots;
    // Without this flag the slots stay at -1 and the child shares this process's own standard
    // descriptors.
    if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
        const HANDLE handles[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
        for (int slot = 0; slot < 3; ++slot) {
            const int fd = StandardDescriptor(handles[slot], inheritHandles != FALSE, keep);
            // Each slot is recorded twice, since SpawnAs reads the slots and posix_spawn reads the
            // file actions.
            slots.fd[slot] = fd;
            if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, slot);
            else posix_spawn_file_actions_addclose(&actions, slot);
        }
    }
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    // The child starts with a clean signal state whatever our threads block or ignore.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A session of its own cuts the child off from our controlling terminal.
    if (creationFlags & (DETACHED_PROCESS | CREATE_NO_WINDOW)) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<char*> envp;
    // A given list replaces the whole environment and is not merged with ours. The pointers lead
    // into the caller's strings, which exec only reads.
    if (environment) {
        for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** env = environment ? envp.data() : environ;

    pid_t pid = 0;
    int rc = 0;
    if (as) {
        rc = SpawnAs(*as, program, argv.data(), env, slots, folder,
                     (creationFlags & (DETACHED_PROCESS | CREATE_NO_WINDOW)) != 0, pid);
    } else {
        rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Both ways of starting return the error number as their result, so errno is not consulted.
    if (rc != 0) return Fail(SpawnError(rc));

    // Our child stays a zombie until we reap it, so the pid cannot be reused before this.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd the child could be neither waited for nor ended through a handle, so it is
    // killed and reaped and the call fails.
    if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto object = std::make_shared<ProcessObject>(pid, pidfd);
    ProcessObject::Watch(object);
    HANDLE process = InsertHandle(object);
    // Both handles lead to the same object, so waiting on the thread handle waits for the process.
    // The caller closes each of them.
    HANDLE thread = process ? InsertHandle(object) : nullptr;
    if (!thread) {
        if (process) CloseHandle(process);
        return FALSE;
    }
    processInformation->hProcess = process;
    processInformation->hThread = thread;
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    // The pid serves as thread id too; on Linux a process's first thread has that same number.
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE process_detail::OpenWaitableProcess(DWORD processId, BOOL inheritHandle) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
    if (pidfd < 0) {
        // An unknown process id is an invalid parameter, as OpenProcess reports it on Windows;
        // other failures count as denied access.
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto object = std::make_shared<OpenedProcess>(static_cast<pid_t>(processId), pidfd);
    OpenedProcess::Watch(object);
    HANDLE handle = InsertHandle(object, inheritHandle ? HANDLE_FLAG_INHERIT : 0);
    if (handle) SetLastError(ERROR_SUCCESS);
    return handle;
}

// Answers false for a handle of another kind, leaving the id untouched and setting no error for
// that; WaitForInputIdle sets it itself.
bool process_detail::WaitableProcessId(HANDLE process, DWORD& processId) {
    auto object = ReferenceHandle(process);
    if (auto child = std::dynamic_pointer_cast<ProcessObject>(object)) {
        processId = static_cast<DWORD>(child->Pid());
        return true;
    }
    if (auto opened = std::dynamic_pointer_cast<OpenedProcess>(object)) {
        processId = static_cast<DWORD>(opened->Pid());
        return true;
    }
    return false;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    // This reference keeps the object alive during the call, even if another thread closes the
    // handle meanwhile.
    auto object = ReferenceHandle(process);
    if (!object) return FALSE;
    if (auto child = std::dynamic_pointer_cast<ProcessObject>(object)) return child->Terminate(exitCode);
    if (auto opened = std::dynamic_pointer_cast<OpenedProcess>(object)) return opened->Terminate(exitCode);
    SetInvalidHandleError();
    return FALSE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (!exitCode) return Fail(ERROR_INVALID_PARAMETER);
    auto object = ReferenceHandle(process);
    if (!object) return FALSE;
    if (auto child = std::dynamic_pointer_cast<ProcessObject>(object)) {
        *exitCode = child->ExitCode();
        // Success also while the child is running; the code is then STILL_ACTIVE.
        return TRUE;
    }
    if (auto opened = std::dynamic_pointer_cast<OpenedProcess>(object)) {
        *exitCode = opened->ExitCode();
        return TRUE;
    }
    SetInvalidHandleError();
    return FALSE;
}

DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds) {
    DWORD processId = 0;
    if (!process_detail::WaitableProcessId(process, processId)) {
        SetInvalidHandleError();
        return WAIT_FAILED;
    }
    // A process of ours answers once its first window thread waits for input; other programs at once.
    auto pid = processId;
    auto deadline = milliseconds == INFINITE ? std::nullopt : sync_detail::DeadlineAfter(milliseconds);
    for (;;) {
        auto idle = ui_detail::WindowTable::InputIdle(pid);
        // Three answers are possible: no value means there is no mark to wait for and true means
        // idle, and both end the wait with success; false goes on waiting.
        if (!idle || *idle) return 0;
        // Tested after the mark, so a process that is already idle gives success even with a
        // time-out of 0.
        if (deadline && sync_detail::Clock::now() >= *deadline) return WAIT_TIMEOUT;
        // Across processes the mark is looked for every 5 ms; a process that ended stops the wait.
        if (WaitForSingleObject(process, 5) == WAIT_OBJECT_0) return WAIT_FAILED;
    }
}

}  // namespace win
