// The client side's start and control calls.
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"
#include "platform/service/SessionNotification.h"

#include "platform/process/Environment.h"
#include "platform/process/Process.h"
#include "platform/process/Spawn.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Starts a service's program and sends controls to a running one, with test helpers that play the
// system's part. A start and its program meet through files in the service's folder: the start
// writes a token there, spawns the program with the same token in its environment, then waits for
// a status record carrying the new process id. Controls go the other way as request records sent
// by SendControl. What a service's state is comes from EffectiveStatus, read afresh before each
// decision, so nothing here caches it between calls.
extern char** environ;

namespace win {
namespace service_detail {
// Null means there is no usable definition: callers here then return FALSE and leave the last
// error as it stands. Otherwise `access` holds the rights they test themselves. `keep` sits in the
// caller's own scope so that it lives as long as the pointer is used.
const Definition* DefinitionOf(SC_HANDLE service, DWORD& access, std::shared_ptr<void>& keep);
}  // namespace service_detail

namespace {

// The handle right a control code needs; 0 for a code clients cannot send.
DWORD RightFor(DWORD control) {
    // Decides by code alone; whether the service runs or accepts the code is settled later. For
    // example 200 falls in the service's own range and needs SERVICE_USER_DEFINED_CONTROL, while 6
    // (SERVICE_CONTROL_PARAMCHANGE) gives 0, which ControlService turns into
    // ERROR_INVALID_PARAMETER.
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SESSIONCHANGE:
        return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
        return SERVICE_INTERROGATE;
    default:
        return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// How long a started program has to connect its dispatcher, in platform time.
constexpr DWORD kStartTimeoutMs = 30000;

// The account a definition's ObjectName names. The built-in service accounts run as the manager's
// own account; `other` tells when a Linux account of another uid was found.
bool AccountFor(const std::u16string& objectName, process_detail::RunAs& as, bool& other) {
    // True with `other` false means no change of account, and `as` is then left untouched. False
    // means the name has no Linux account.
    other = false;
    std::u16string account = objectName;
    // Splits at the first backslash: "NT AUTHORITY\LocalService" gives that domain and
    // "LocalService", and ".\name" gives "." and "name". The domain matters only for the built-in
    // accounts below; the user lookup takes the account part alone.
    const std::size_t slash = account.find(u'\\');
    std::u16string domain;
    if (slash != std::u16string::npos) {
        domain = account.substr(0, slash);
        account = account.substr(slash + 1);
    }
    if (account.empty() || _wcsicmp(account.c_str(), u"LocalSystem") == 0 ||
        (_wcsicmp(domain.c_str(), u"NT AUTHORITY") == 0 &&
         (_wcsicmp(account.c_str(), u"SYSTEM") == 0 || _wcsicmp(account.c_str(), u"LocalService") == 0 ||
          _wcsicmp(account.c_str(), u"NetworkService") == 0)))
        return true;
    // The strings in `pw` point into this buffer, so it has to outlive the last use of `found`,
    // which is the group lookup further down.
    std::vector<char> buffer(16384);
    passwd pw;
    passwd* found = nullptr;
    const std::string user = Utf16ToUtf8(account);
    // An account that is not found gives a return of 0 with `found` null, so both have to be
    // tested.
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    if (found->pw_uid == ::geteuid()) return true;
    as.uid = found->pw_uid;
    as.gid = found->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When 64 entries are too few the call fails and puts the number needed in `count`, so the
    // second try has room. If that fails too, the account runs with no supplementary groups rather
    // than with a partly filled list.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
    }
    as.groups.assign(groups.begin(), groups.begin() + count);
    other = true;
    return true;
}

// 16 random bytes become 32 lower-case hex digits, high half first (0xA3 gives "a3"), so the token
// holds no null and fits both the token file and an environment entry. Empty when the system gives
// fewer bytes than asked, which stops the start.
std::string NewToken() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Expands the variables from the starter's environment. The sizes count the ending null: a result
// of 8 characters needs 9, and the resize drops the null again. If either call fails, or the text
// has grown between the two, the path is used unexpanded.
std::u16string ExpandedImagePath(const std::u16string& imagePath) {
    const DWORD needed = ExpandEnvironmentStringsW(imagePath.c_str(), nullptr, 0);
    if (needed == 0) return imagePath;
    std::u16string out(needed, u'\0');
    const DWORD written = ExpandEnvironmentStringsW(imagePath.c_str(), out.data(), needed);
    if (written == 0 || written > needed) return imagePath;
    out.resize(written - 1);
    return out;
}

}  // namespace

// The checks that need only the handle and the definition come first, so a refused call touches no
// files. From the lock on, each step relies on the one before: the state is read under the lock,
// the token file exists before the program runs, and the lock is held until the program has
// connected or been given up.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    DWORD access = 0;
    std::shared_ptr<void> keep;
    const service_detail::Definition* definition = service_detail::DefinitionOf(service, access, keep);
    if (!definition) return FALSE;
    if ((access & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
    if (argc > 0 && argv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (definition->start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
    const std::u16string& name = definition->name;

    // One start at a time, in every process.
    const int lock = ::open((service_detail::ServiceFolder(name) + "/start.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return Fail(ERROR_ACCESS_DENIED);
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Closing the descriptor releases the lock on every return path. O_CLOEXEC matters for the
    // same reason: a flock belongs to the open file, so a program that inherited the descriptor
    // would keep the lock after this call ended.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    // Has to be read under the lock: a second starter that waited for the first then sees its
    // result. Any state but stopped counts as running, the pending ones included.
    if (service_detail::EffectiveStatus(name, definition->type).dwCurrentState != SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);

    process_detail::RunAs as;
    bool other = false;
    if (!AccountFor(definition->objectName, as, other)) return Fail(ERROR_SERVICE_LOGON_FAILED);
    // Only root can switch to another uid, so this fails before the folder changes hands or a
    // token is written.
    if (other && ::geteuid() != 0) return Fail(ERROR_SERVICE_LOGON_FAILED);

    // The token shows the started program's dispatcher that this start is waiting for it.
    const std::string token = NewToken();
    if (token.empty()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // The file is the token followed by the arguments, each ended by a null. With a 32-digit token
    // and the arguments "a" and "bc" that is 33 + 2 + 3 = 38 bytes. A null argument is written as
    // an empty one, so the later ones keep their positions.
    std::string startText = token + '\0';
    for (DWORD i = 0; i < argc; ++i) startText += Utf16ToUtf8(argv[i] ? argv[i] : u"") + '\0';
    // A service of another account keeps its status and socket in a folder of its own.
    if (other && ::chown(service_detail::ServiceFolder(name).c_str(), as.uid, as.gid) != 0)
        return Fail(ERROR_ACCESS_DENIED);
    // A token left by an earlier start is removed first, since O_EXCL below refuses a file that
    // exists.
    const std::string tokenPath = service_detail::StartTokenPath(name);
    ::unlink(tokenPath.c_str());
    const int tokenFile = ::open(tokenPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tokenFile < 0) return Fail(ERROR_ACCESS_DENIED);
    // The file is readable by its owner only, so a service of another account could not read its
    // token unless it is given the file.
    const bool written = service_detail::WriteAll(tokenFile, startText.data(), startText.size()) &&
                         (!other || ::fchown(tokenFile, as.uid, as.gid) == 0);
    ::close(tokenFile);
    if (!written) {
        ::unlink(tokenPath.c_str());
        return Fail(ERROR_ACCESS_DENIED);
    }

    // The program gets the starter's environment without these three variables, which are then
    // added with this start's values. Without the filter, a service that starts another would pass
    // on its own name and token as duplicates.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string var = entry.substr(0, entry.find('='));
        if (var == "KESTROVA_SESSION_ID" || var == "KESTROVA_SERVICE_NAME" || var == "KESTROVA_SERVICE_START")
            continue;
        env.push_back(entry);
    }
    env.push_back("KESTROVA_SERVICE_NAME=" + Utf16ToUtf8(name));
    env.push_back("KESTROVA_SERVICE_START=" + token);
    env.push_back("KESTROVA_SESSION_ID=0");

    service_detail::ArmStartHold(name);
    std::u16string commandLine = ExpandedImagePath(definition->imagePath);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // No standard handles: a service keeps nothing of its starter's terminal or pipe (its log is
    // its own), so a starter's reader sees the end when the starter ends.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION started{};
    if (commandLine.empty() || !process_detail::Spawn(nullptr, commandLine.data(), FALSE, CREATE_NO_WINDOW, &env,
                                                      nullptr, &startup, &started, other ? &as : nullptr)) {
        // Taken before the token file is removed, so the clean-up cannot alter the error reported.
        const DWORD error = commandLine.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
        ::unlink(tokenPath.c_str());
        return Fail(error);
    }
    CloseHandle(started.hThread);

    // Connected: the program's dispatcher has written the first status of its own process.
    const std::uint32_t pid = started.dwProcessId;
    bool exited = false;
    // The record is tested before the process, so a program that connected and ended quickly still
    // counts as started. The pid comparison keeps a record left by an earlier run from passing as
    // this one's. An early exit also ends the wait with true, which is why `exited` is tested
    // beside `connected` below.
    const bool connected = service_detail::WaitForStatus(
        name, definition->type, rt::ScaledDuration(kStartTimeoutMs),
        [&](const SERVICE_STATUS&, const std::optional<service_detail::StatusRecord>& record) {
            if (record && record->pid == pid) return true;
            exited = WaitForSingleObject(started.hProcess, 0) == WAIT_OBJECT_0;
            return exited;
        },
        pid);
    DWORD error = ERROR_SUCCESS;
    if (!connected || exited) {
        ::unlink(tokenPath.c_str());
        if (exited) {
            // Ended before its dispatcher connected: it reads as a service that died.
            error = ERROR_PROCESS_ABORTED;
            service_detail::StatusRecord record;
            record.name = name;
            record.status.dwServiceType = definition->type;
            record.status.dwCurrentState = SERVICE_STOPPED;
            record.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
            service_detail::WriteStatus(name, record);
        } else {
            // Never connected: it is no service, and is not left running as one.
            error = ERROR_SERVICE_REQUEST_TIMEOUT;
            TerminateProcess(started.hProcess, ERROR_SERVICE_REQUEST_TIMEOUT);
        }
    }
    // The process handle stays open until here because the wait and TerminateProcess both use it;
    // the thread handle was not needed and went at once.
    CloseHandle(started.hProcess);
    if (error != ERROR_SUCCESS) return Fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The right is checked before the state, so a handle without it gets ERROR_ACCESS_DENIED even for
// a stopped service. Once past the checks, `status` is filled on failure as well as on success;
// the early returns leave it unwritten.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    DWORD access = 0;
    std::shared_ptr<void> keep;
    const service_detail::Definition* definition = service_detail::DefinitionOf(service, access, keep);
    if (!definition) return FALSE;
    const DWORD right = RightFor(control);
    if (right == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((access & right) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SERVICE_STATUS current = service_detail::EffectiveStatus(definition->name, definition->type);
    // Stands as the answer when the service is already stopped, in which case nothing is sent.
    DWORD result = ERROR_SERVICE_NOT_ACTIVE;
    if (current.dwCurrentState != SERVICE_STOPPED) {
        service_detail::ControlRequest request{};
        request.magic = service_detail::kRequestMagic;
        request.control = control;
        result = service_detail::SendControl(definition->name, request, current);
        // It may have ended meanwhile: what a reader sees now is the answer.
        if (result == ERROR_SERVICE_NOT_ACTIVE)
            current = service_detail::EffectiveStatus(definition->name, definition->type);
    }
    if (status) *status = current;
    SetLastError(result);
    return result == ERROR_SUCCESS ? TRUE : FALSE;
}

namespace test {
namespace {

// The state is tested as well as the bit, because a stopped status may still carry accepted
// controls.
bool Accepts(const SERVICE_STATUS& status, DWORD bit) {
    return status.dwCurrentState != SERVICE_STOPPED && (status.dwControlsAccepted & bit) != 0;
}

// The outcome is dropped, so one service that fails to answer does not end the delivery to the
// rest. `data`, when given, must point to at least two values.
void Send(const std::u16string& name, DWORD control, DWORD eventType = 0, const DWORD* data = nullptr) {
    service_detail::ControlRequest request{};
    request.magic = service_detail::kRequestMagic;
    request.control = control;
    request.eventType = eventType;
    if (data) {
        request.hasEventData = 1;
        request.eventData[0] = data[0];
        request.eventData[1] = data[1];
    }
    SERVICE_STATUS ignored{};
    service_detail::SendControl(name, request, ignored);
}

}  // namespace

// The names are taken once, but each pass reads the states again, so a service that stopped after
// its pre-shutdown control gets no second one. If A accepts both controls and keeps running, and B
// accepts only shutdown, the answer is "A:15", "A:5", "B:5" for names listed in the order A, B.
std::vector<std::u16string> DeliverSystemShutdown(DWORD preshutdownTimeoutMs) {
    std::vector<std::u16string> order;
    const std::vector<std::u16string> names = service_detail::RecordedServices();
    std::vector<std::u16string> preshutdown;
    for (const auto& name : names) {
        if (!Accepts(service_detail::EffectiveStatus(name, SERVICE_WIN32_OWN_PROCESS), SERVICE_ACCEPT_PRESHUTDOWN))
            continue;
        Send(name, SERVICE_CONTROL_PRESHUTDOWN);
        order.push_back(name + u":15");
        preshutdown.push_back(name);
    }
    // The pre-shutdown time-out is one for all of them, as the manager gives it.
    const auto deadline = std::chrono::steady_clock::now() + rt::ScaledDuration(preshutdownTimeoutMs);
    // Each wait gets only what is left of the shared time: with 180 s, a first service that takes
    // 100 s leaves the second 80 s. Past the deadline the remainder is cut to zero, never
    // negative.
    for (const auto& name : preshutdown) {
        const auto now = std::chrono::steady_clock::now();
        service_detail::WaitForStatus(
            name, SERVICE_WIN32_OWN_PROCESS, now < deadline ? deadline - now : std::chrono::nanoseconds(0),
            [](const SERVICE_STATUS& status, const auto&) { return status.dwCurrentState == SERVICE_STOPPED; });
    }
    for (const auto& name : names) {
        if (!Accepts(service_detail::EffectiveStatus(name, SERVICE_WIN32_OWN_PROCESS), SERVICE_ACCEPT_SHUTDOWN))
            continue;
        Send(name, SERVICE_CONTROL_SHUTDOWN);
        order.push_back(name + u":5");
    }
    return order;
}

// The history file is a run of raw pairs of 32-bit values, 8 bytes each, state before checkpoint.
// A file that cannot be opened gives an empty history, the same as a service that reported
// nothing.
std::vector<std::pair<DWORD, DWORD>> StatusHistory(const std::u16string& serviceName) {
    std::vector<std::pair<DWORD, DWORD>> history;
    const int fd = ::open(service_detail::HistoryPath(serviceName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return history;
    std::uint32_t entry[2];
    while (service_detail::ReadAll(fd, entry, sizeof entry)) history.emplace_back(entry[0], entry[1]);
    ::close(fd);
    return history;
}

void DeliverSessionChange(DWORD eventType, DWORD sessionId) {
    service_detail::NotifySessionChange(eventType, sessionId, true);
}

}  // namespace test

namespace test {

// The hold is a file with the milliseconds as decimal text, so it reaches other processes too. The
// folder is created first, because the hold may be set before anything else has made it. Ending
// the hold removes the companion ".until" file as well, and files that are not there are no error.
void HoldServiceStartPending(const std::u16string& serviceName, std::optional<DWORD> milliseconds) {
    const std::string path = service_detail::StartHoldPath(serviceName);
    std::error_code ignored;
    std::filesystem::create_directories(service_detail::ServiceFolder(serviceName), ignored);
    if (!milliseconds) {
        std::filesystem::remove(path, ignored);
        std::filesystem::remove(path + ".until", ignored);
        return;
    }
    std::ofstream(path, std::ios::trunc) << *milliseconds;
}

}  // namespace test

}  // namespace win
