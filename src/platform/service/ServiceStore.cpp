/*
 * Reads service definitions from the registry and keeps the live state of each service in files of
 * its own folder, which is how separate processes share it without a common lock. WriteStatus
 * replaces the status file whole, together with the writer's pid and start time. EffectiveStatus
 * reads it back and compares these with the running process to decide what a client is told.
 * WaitForStatus repeats that judgement whenever the folder changes or the process ends. Controls
 * go the other way, over the Unix socket in the same folder, as one request and one reply per
 * connection.
 */
#include "platform/service/ServiceStore.h"

#include "platform/registry/Registry.h"
#include "platform/process/ProcFile.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace win::service_detail {
namespace {

// ReadStatus takes a file without this number at its start for no status at all.
constexpr std::uint32_t kStatusMagic = 0x4B535354;  // "KSST"

// The bytes of the status file.
struct StatusFile {
    // The structure goes to disk as raw memory, so writer and reader must agree on its layout. A
    // longer structure makes older files fail as short reads, but reordered fields of the same
    // total size would be misread unnoticed unless the magic changes too.
    std::uint32_t magic;
    SERVICE_STATUS status;
    std::uint32_t pid;
    std::uint64_t startTime;
    std::uint32_t uid;
    char16_t name[257];  // as the service's table spells it, for listings
};

// A missing value and one that is not text both come back empty, which ReadDefinition uses to tell
// a service's key from one that only holds settings.
std::u16string ReadText(HKEY key, const WCHAR* value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) != ERROR_SUCCESS)
        return {};
    text.resize(size / sizeof(WCHAR));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

DWORD ReadNumber(HKEY key, const WCHAR* value, DWORD fallback) {
    DWORD type = 0, number = 0, size = sizeof number;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&number), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return number;
}

}  // namespace

// A read may deliver fewer bytes than asked, so the loop goes on from where it stopped. End of
// file before `size` bytes counts as failure: a cut-off status file or a peer that closes early
// gives false.
bool ReadAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sockets are written without SIGPIPE: a peer that went away is an error, not the end of us.
bool WriteAll(int fd, const void* data, std::size_t size, bool socket) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // Only send takes MSG_NOSIGNAL, and it works only on sockets; ordinary files need write.
        const ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Definition> ReadDefinition(const std::u16string& name) {
    const std::u16string path = u"System\\CurrentControlSet\\Services\\" + name;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    Definition d;
    d.name = name;
    d.imagePath = ReadText(key, u"ImagePath");
    if (d.imagePath.empty()) {
        // A key that only holds a program's settings ("Parameters", written before the
        // service was made) defines no service.
        RegCloseKey(key);
        // Set after the key is closed, so this is the error the caller sees whatever the close
        // does.
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    d.objectName = ReadText(key, u"ObjectName");
    d.start = ReadNumber(key, u"Start", SERVICE_DEMAND_START);
    d.type = ReadNumber(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
    RegCloseKey(key);
    return d;
}

// Registry key names ignore case but Linux file names do not, so lowering the name makes "Spooler"
// and "SPOOLER" share one folder. The path asked for is that of an entry "x" inside it, and the
// last two characters, "/x", are cut off again.
std::string ServiceFolder(const std::u16string& name) {
    std::u16string lower;
    for (WCHAR c : name) lower.push_back(towlower(c));
    const std::string folder = PlatformPath("services/" + Utf16ToUtf8(lower) + "/x");
    return folder.substr(0, folder.size() - 2);
}

std::string StatusPath(const std::u16string& name) { return ServiceFolder(name) + "/status"; }
std::string SocketPath(const std::u16string& name) { return ServiceFolder(name) + "/control.sock"; }
std::string StartTokenPath(const std::u16string& name) { return ServiceFolder(name) + "/start-token"; }

std::string HistoryPath(const std::u16string& name) { return ServiceFolder(name) + "/history"; }

// Creates the file as well as emptying it. AppendHistory does not create it, so reports are kept
// only after this has run once for the service.
void ClearHistory(const std::u16string& name) {
    const int fd = ::open(HistoryPath(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) ::close(fd);
}

// O_APPEND puts each 8-byte entry at the end of the file. Failures are dropped silently, since a
// lost entry must not stop the report itself.
void AppendHistory(const std::u16string& name, const SERVICE_STATUS& status) {
    const int fd = ::open(HistoryPath(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    const std::uint32_t entry[2] = {status.dwCurrentState, status.dwCheckPoint};
    WriteAll(fd, entry, sizeof entry);
    ::close(fd);
}

bool WriteStatus(const std::u16string& name, const StatusRecord& record) {
    const std::string path = StatusPath(name);
    // The pid keeps two processes from writing the same side file, as in "status.1234.new". It
    // lies in the same folder because rename replaces a file atomically only within one file
    // system.
    const std::string aside = path + "." + std::to_string(::getpid()) + ".new";
    // Made afresh, never through a name someone else left there.
    ::unlink(aside.c_str());
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    ::fchmod(fd, 0644);  // whatever the umask, every process reads a service's status
    // Zeroed first, because the name is copied in without a terminator.
    StatusFile file{};
    file.magic = kStatusMagic;
    file.status = record.status;
    file.pid = record.pid;
    file.startTime = record.startTime;
    file.uid = record.uid;
    const std::u16string spelled = record.name.empty() ? name : record.name;
    // At most 256 of the 257 characters are filled, so the last one stays null; a name of 300
    // characters keeps its first 256.
    spelled.copy(file.name, std::min<std::size_t>(spelled.size(), 256));
    const bool written = WriteAll(fd, &file, sizeof file);
    ::close(fd);
    // Readers see either the old file or the new one, never a part. If this fails, the previous
    // status stays in force.
    if (!written || ::rename(aside.c_str(), path.c_str()) != 0) {
        ::unlink(aside.c_str());
        return false;
    }
    return true;
}

// A file that is missing, too short or without the magic is treated alike, as no record.
std::optional<StatusRecord> ReadStatus(const std::u16string& name) {
    const int fd = ::open(StatusPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    StatusFile file{};
    const bool read = ReadAll(fd, &file, sizeof file);
    ::close(fd);
    if (!read || file.magic != kStatusMagic) return std::nullopt;
    StatusRecord record;
    record.status = file.status;
    record.pid = file.pid;
    record.startTime = file.startTime;
    record.uid = file.uid;
    // The bytes come from a file and need not hold a terminator, which the next line depends on.
    file.name[256] = 0;
    record.name = file.name;
    return record;
}

// Returns 0 for pid 0, for a process whose stat cannot be read and for one that has ended but is
// not yet reaped. Callers compare the result with a recorded value to learn whether a pid still
// means the same process.
std::uint64_t ProcessStartTime(std::uint32_t pid) {
    if (pid == 0) return 0;
    std::string stat;
    if (!detail::ReadProcFile("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // The text now begins at field 3, so the loop below reads 20 words and leaves the last, field
    // 22, in `field`.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // state is field 3; starttime is field 22
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return 0;
    }
    // A zombie has ended: it is not a running service any more.
    const std::size_t stateAt = stat.find_first_not_of(' ', close + 1);
    if (stateAt != std::string::npos && (stat[stateAt] == 'Z' || stat[stateAt] == 'X')) return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

std::string StartHoldPath(const std::u16string& name) { return ServiceFolder(name) + "/start.hold"; }

namespace {
// Tells a missing or non-numeric file from a stored 0 by returning nothing.
std::optional<ULONGLONG> ReadNumber(const std::string& path) {
    std::ifstream in(path);
    ULONGLONG value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}
}  // namespace

// Without a hold file, the end tick of an earlier start is removed, so that it cannot delay this
// one.
void ArmStartHold(const std::u16string& name) {
    const std::string until = StartHoldPath(name) + ".until";
    const auto hold = ReadNumber(StartHoldPath(name));
    if (!hold) {
        ::unlink(until.c_str());
        return;
    }
    // A hold of 500 armed at tick 10000 writes 10500, the tick EffectiveStatus compares against.
    std::ofstream(until, std::ios::trunc) << (GetTickCount64() + *hold);
}

// Works in three steps: the recorded status, then whether its process still lives, then the start
// hold. `out` receives the record as read, so for an aborted service it can still say running
// while the returned status says stopped.
SERVICE_STATUS EffectiveStatus(const std::u16string& name, DWORD type, std::optional<StatusRecord>* out) {
    std::optional<StatusRecord> record = ReadStatus(name);
    if (out) *out = record;
    SERVICE_STATUS status{};
    status.dwServiceType = type;
    status.dwCurrentState = SERVICE_STOPPED;
    if (!record) {
        status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
        return status;
    }
    status = record->status;
    // A pid alone proves nothing, since the kernel hands it out again: if pid 500 was recorded
    // with start time 9000 and now has 12000, it is another process and the service is gone.
    auto gone = [](const StatusRecord& r) {
        return r.pid == 0 || r.startTime == 0 || ProcessStartTime(r.pid) != r.startTime;
    };
    if (status.dwCurrentState != SERVICE_STOPPED && gone(*record)) {
        // The process may have reported its stop and ended between the read above and the look
        // at it: what it wrote last is read again before its end counts as an abort.
        std::optional<StatusRecord> again = ReadStatus(name);
        // Only a stop written by the very same process is accepted here; a record of another run
        // says nothing about how this one ended.
        if (again && again->pid == record->pid && again->startTime == record->startTime &&
            again->status.dwCurrentState == SERVICE_STOPPED) {
            record = again;
            if (out) *out = record;
            status = record->status;
        } else {
            // Starts from zero so that the accepted controls, checkpoint and wait hint of the dead
            // process do not linger; only the service type carries over.
            status = SERVICE_STATUS{};
            status.dwServiceType = record->status.dwServiceType;
            status.dwCurrentState = SERVICE_STOPPED;
            status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        }
    }
    // The hold changes just the answer, not the file or the record. With an end tick of 10500 and
    // the clock at 10200, a running service reads as start pending with a wait hint of 300.
    if (status.dwCurrentState == SERVICE_RUNNING) {
        const auto until = ReadNumber(StartHoldPath(name) + ".until");
        const ULONGLONG now = GetTickCount64();
        if (until && now < *until) {
            status.dwCurrentState = SERVICE_START_PENDING;
            status.dwCheckPoint = 1;
            status.dwWaitHint = static_cast<DWORD>(*until - now);
        }
    }
    return status;
}

namespace {

// Gives -1 for pid 0 and when the call fails; poll skips negative descriptors, so the waiting loop
// needs no special case.
int OpenPidfd(std::uint32_t pid) {
    if (pid == 0) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

}  // namespace

// Each turn judges the status anew, tests `done`, then sleeps until something happens or time runs
// out. Events only wake the loop and their content is not used. `done` is tested at least once,
// even with a zero timeout, and once more after the last sleep.
bool WaitForStatus(const std::u16string& name, DWORD type, std::chrono::nanoseconds timeout, const StatusTest& done,
                   std::uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Watched before the first look, so that no change between look and wait is missed.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The folder is watched rather than the file, because each WriteStatus puts a new file in
    // place of the old one; that rename arrives as IN_MOVED_TO.
    if (watch >= 0) ::inotify_add_watch(watch, ServiceFolder(name).c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
    int pidfd = OpenPidfd(pid);
    std::uint32_t watchedPid = pid;
    bool met = false;
    for (;;) {
        std::optional<StatusRecord> record;
        const SERVICE_STATUS status = EffectiveStatus(name, type, &record);
        if (done(status, record)) {
            met = true;
            break;
        }
        // With a pid from the caller the watch stays on that process. Otherwise it follows the
        // record, moving on when a new run writes a different pid.
        if (pid == 0 && record && record->pid != watchedPid) {
            if (pidfd >= 0) ::close(pidfd);
            watchedPid = record->pid;
            pidfd = OpenPidfd(watchedPid);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Rounded up, since 0.4 ms rounded down would give a wait of 0 and spin until the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without inotify (no watch could be made) a change is seen within 10 ms.
        const int wait = watch < 0 ? static_cast<int>(std::min<long long>(left, 10))
                                   : static_cast<int>(std::min<long long>(left, 60000));
        // One sleep is capped at 60 s, which also keeps the count within an int; a longer timeout
        // simply goes round again.
        const int n = ::poll(fds, 2, wait);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            // All queued events are drained, or poll would return at once on the next turn. The
            // descriptor is non-blocking, so the read fails when the queue is empty and ends the
            // loop.
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
        // An ended process is seen by EffectiveStatus; its descriptor stays readable, so drop it.
        if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            ::close(pidfd);
            // watchedPid keeps its value, so the ended process is not opened again while the
            // record still names it.
            pidfd = -1;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (watch >= 0) ::close(watch);
    return met;
}

// The strict comparison leaves room for the terminator. A path that cannot be made to fit leaves
// the object invalid, which callers must check before using the address.
SocketAddress::SocketAddress(const std::string& path) {
    m_address.sun_family = AF_UNIX;
    if (path.size() < sizeof m_address.sun_path) {
        std::memcpy(m_address.sun_path, path.c_str(), path.size() + 1);
        m_valid = true;
        return;
    }
    // Too long for sun_path: reach the file through a descriptor of its folder.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    m_folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_folder < 0) return;
    // With folder descriptor 7 the path becomes "/proc/self/fd/7/control.sock". It resolves only
    // while that descriptor is open, so the object must outlive the connect or bind that uses it.
    const std::string shortPath = "/proc/self/fd/" + std::to_string(m_folder) + path.substr(slash);
    if (shortPath.size() >= sizeof m_address.sun_path) return;
    std::memcpy(m_address.sun_path, shortPath.c_str(), shortPath.size() + 1);
    m_valid = true;
}

SocketAddress::~SocketAddress() {
    if (m_folder >= 0) ::close(m_folder);
}

DWORD SendControl(const std::u16string& name, const ControlRequest& request, SERVICE_STATUS& status) {
    return SendControlTo(SocketPath(name), request, status);
}

// Opens a connection for this one exchange. `status` is written only after a whole reply with the
// right magic, so the caller's value survives the failures before that.
DWORD SendControlTo(const std::string& socketPath, const ControlRequest& request, SERVICE_STATUS& status) {
    SocketAddress address(socketPath);
    if (!address.Valid()) return ERROR_SERVICE_NOT_ACTIVE;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    // Fails both when there is no socket file and when one was left behind with nobody listening;
    // either way the service is not active.
    if (::connect(fd, address.Data(), address.Size()) != 0) {
        ::close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    ControlReply reply{};
    const bool ok = WriteAll(fd, &request, sizeof request, true) && ReadAll(fd, &reply, sizeof reply) &&
                    reply.magic == kReplyMagic;
    ::close(fd);
    // A dispatcher that went away before it answered no longer runs the service.
    if (!ok) return ERROR_SERVICE_NOT_ACTIVE;
    // Copied even when the result is an error, so a refused control still reports the state the
    // dispatcher sent.
    status = reply.status;
    return reply.result;
}

// The services with a recorded status, in name order.
std::vector<std::u16string> RecordedServices() {
    std::vector<std::u16string> names;
    std::error_code ignored;
    // With the error code passed in, a missing "services" folder gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(PlatformRoot() + "/services", ignored)) {
        if (!entry.is_directory(ignored)) continue;
        const std::u16string folder = Utf8ToUtf16(entry.path().filename().string());
        // Folder names are in lower case already, so looking one up as a service name leads back
        // to the same folder. The record's own spelling is preferred for the list.
        auto record = ReadStatus(folder);
        if (record) names.push_back(record->name.empty() ? folder : record->name);
    }
    // A directory is listed in no fixed order; this sorts by character code, so capitals come
    // before small letters.
    std::sort(names.begin(), names.end());
    return names;
}


}  // namespace win::service_detail
