/*
 * Opens a file, folder or URL the way the Windows shell call does, on a Linux host. ShellExecuteW
 * first serves the test hooks: it records the call if asked, and a scripted answer ends it there.
 * Otherwise Execute decides by the target: URLs, folders and plain documents go to an opener
 * program such as xdg-open, while executables go to CreateProcessW. Both ways end in one number,
 * kDone or an SE_ERR_* code, which is returned cast to HINSTANCE.
 */
#include "platform/shell/ShellExecute.h"

#include "platform/file/Path.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace win {

namespace {

// Callers of ShellExecuteW take a value above 32 as success; the SE_ERR_* codes lie below that.
constexpr INT_PTR kDone = 42;
// How long an opener may take before it counts as having opened (a browser may stay in front).
constexpr int kOpenerWaitMs = 10000;

struct Hooks {
    std::mutex lock;
    bool record = false;
    std::vector<test::ShellExecuteCall> calls;
    std::optional<INT_PTR> answer;
    std::string opener;
};

Hooks& TheHooks() {
    static Hooks* h = new Hooks;
    return *h;
}

std::u16string Str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

HINSTANCE Answer(INT_PTR v) { return reinterpret_cast<HINSTANCE>(v); }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only. Other characters must match exactly, and std::tolower is not
        // given values outside its range.
        char16_t x = a[i] < 0x80 ? static_cast<char16_t>(std::tolower(a[i])) : a[i];
        char16_t y = b[i] < 0x80 ? static_cast<char16_t>(std::tolower(b[i])) : b[i];
        if (x != y) return false;
    }
    return true;
}

// "scheme:..." with a scheme of two or more characters ("C:\x" is a path).
bool IsUrl(std::u16string_view s) {
    size_t colon = s.find(u':');
    if (colon == std::u16string_view::npos || colon < 2) return false;
    for (size_t i = 0; i < colon; ++i) {
        char16_t c = s[i];
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' ||
                                                                                    c == u'-' || c == u'.'));
        if (!ok) return false;
    }
    return true;
}

std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The last entry has no colon, so its end is the string's size and start then passes it. For
    // "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop stops.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // An empty entry is skipped and does not stand for the current folder.
        if (!dir.empty()) {
            std::string full = dir + "/" + name;
            if (access(full.c_str(), X_OK) == 0) return full;
        }
        start = end + 1;
    }
    return {};
}

// Runs the opener with the target as its one argument; its exit status tells the answer.
INT_PTR RunOpener(const std::string& target) {
    std::string opener;
    {
        Hooks& h = TheHooks();
        std::lock_guard<std::mutex> g(h.lock);
        // Copied, so that the lock is not held during the wait for the opener.
        opener = h.opener;
    }
    std::string program = FindOnPath(opener.empty() ? "xdg-open" : opener);
    if (program.empty()) return SE_ERR_NOASSOC;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string arg0 = program;
    std::string arg1 = target;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return SE_ERR_NOASSOC;
    // The descriptor becomes readable when the process ends, which gives a wait with a time limit
    // that waitpid lacks. Where the call fails, ended stays true and the waitpid further down
    // waits for as long as the opener runs.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int n;
        do n = poll(&p, 1, kOpenerWaitMs);
        while (n < 0 && errno == EINTR);
        close(fd);
        ended = n > 0;
    }
    if (!ended) {
        // Still opening: it counts as done, and is reaped when it ends.
        std::thread([pid] {
            int st = 0;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        }).detach();
        return kDone;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status)) return SE_ERR_NOASSOC;
    switch (WEXITSTATUS(status)) {
    case 0: return kDone;
    case 2: return SE_ERR_FNF;   // xdg-open: the file does not exist
    default: return SE_ERR_NOASSOC;
    }
}

bool EndsWithExe(std::u16string_view s) { return s.size() >= 4 && EqualsNoCase(s.substr(s.size() - 4), u".exe"); }

INT_PTR StartProgram(const std::u16string& file, const std::u16string& parameters, const std::u16string& directory,
                     INT show) {
    // Only the program name is quoted. The parameters follow as given, so quoting inside them is
    // the caller's business.
    std::u16string line = QuoteCommandLineProgram(file);
    if (!parameters.empty()) line += u" " + parameters;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(show);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &si, &pi)) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
        case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
        case ERROR_ACCESS_DENIED: return SE_ERR_ACCESSDENIED;
        default: return SE_ERR_NOASSOC;
        }
    }
    // Closing the handles does not end the program; it only gives up this process's hold on it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return kDone;
}

INT_PTR Execute(const std::u16string& verb, const std::u16string& file, const std::u16string& parameters,
                const std::u16string& directory, INT show) {
    if (!verb.empty() && !EqualsNoCase(verb, u"open")) return SE_ERR_NOASSOC;
    if (file.empty()) return SE_ERR_FNF;
    if (IsUrl(file)) return RunOpener(Utf16ToUtf8(file));

    // A relative name is taken from the folder given.
    bool hasFolder = file.find_first_of(u"\\/") != std::u16string::npos || (file.size() > 1 && file[1] == u':');
    std::u16string full = file;
    // Folder "C:\Data" and file "a.txt" give "C:\Data\a.txt"; a backslash already at the folder's
    // end is not doubled.
    if (!hasFolder && !directory.empty()) full = directory + (directory.back() == u'\\' ? u"" : u"\\") + file;
    if (!hasFolder && directory.empty() && EndsWithExe(file)) {
        // A bare program name is found the way CreateProcessW finds programs.
        return StartProgram(file, parameters, directory, show);
    }
    std::string local = ToLinuxPath(full);
    if (local.empty()) return SE_ERR_FNF;
    struct stat st{};
    if (stat(local.c_str(), &st) != 0 && EndsWithExe(full)) {
        std::string bare = ToLinuxPath(full.substr(0, full.size() - 4));
        // "C:\App\tool.exe" may stand for a Linux program "tool" without the suffix. It must be a
        // regular file, and this second stat also refills st for the check below. StartProgram
        // still gets the name with ".exe".
        if (!bare.empty() && stat(bare.c_str(), &st) == 0 && S_ISREG(st.st_mode)) local = bare;
        else return SE_ERR_FNF;
    } else if (stat(local.c_str(), &st) != 0) {
        // ENOENT and ENOTDIR mean that nothing is there; other errors, such as a folder that may
        // not be searched, are reported as access denied.
        return errno == ENOENT || errno == ENOTDIR ? SE_ERR_FNF : SE_ERR_ACCESSDENIED;
    }
    // Folders often have the execute bit too, so the regular file test is what sends them to the
    // opener. An .exe counts as a program even without that bit.
    bool program = S_ISREG(st.st_mode) && (EndsWithExe(full) || access(local.c_str(), X_OK) == 0);
    if (program) return StartProgram(full, parameters, directory, show);
    return RunOpener(local);
}

}  // namespace

HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand) {
    std::optional<INT_PTR> answer;
    {
        Hooks& h = TheHooks();
        std::lock_guard<std::mutex> g(h.lock);
        // Recording and answering are independent: a call is recorded even when a scripted answer
        // keeps it from running.
        if (h.record)
            h.calls.push_back({window, Str(verb), Str(file), Str(parameters), Str(directory), showCommand});
        answer = h.answer;
    }
    if (answer) return Answer(*answer);
    return Answer(Execute(Str(verb), Str(file), Str(parameters), Str(directory), showCommand));
}

namespace test {

void RecordShellExecute(bool on) {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.record = on;
    // Cleared when switched off as well, so read ShellExecuteCalls before that.
    h.calls.clear();
}

std::vector<ShellExecuteCall> ShellExecuteCalls() {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> g(h.lock);
    return h.calls;
}

void SetShellExecuteAnswer(std::optional<INT_PTR> answer) {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.answer = answer;
}

void SetShellOpener(const std::string& path) {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> g(h.lock);
    // An empty string brings back xdg-open; a name without a slash is looked up on PATH.
    h.opener = path;
}

}  // namespace test

}  // namespace win
