/*
 * Lists the running processes from /proc as Toolhelp records. CreateToolhelp32Snapshot reads the
 * ids, skips processes that have gone, ended or belong to another root, and copies the rest into a
 * Snapshot behind a handle. Process32FirstW and Process32NextW then hand out those copies through
 * Deliver, so a walk shows the moment of the snapshot and not later changes. The walk's place
 * lives in the Snapshot, so callers using the same handle share it.
 */
#include "platform/process/Toolhelp.h"

#include "platform/process/ProcFile.h"

#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace win {
namespace {

// The processes as they were when the snapshot was taken, and the walk's place.
class Snapshot final : public KernelObject {
public:
    const char* TypeName() const override { return "Snapshot"; }
    std::vector<PROCESSENTRY32W> entries;
    std::size_t next = 0;
};

// The result of ReadProcFile is dropped, so callers go by the text alone and take empty to mean
// that nothing was read.
std::string ReadSmallFile(const std::string& path) {
    std::string contents;
    detail::ReadProcFile(path, contents);
    return contents;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program file's name; the 15-character comm is the last resort (kernel threads).
std::string ImageFileName(const std::string& proc) {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
    if (!ec && !exe.empty()) {
        // The kernel adds this suffix to the link once the program file has been unlinked:
        // "/opt/app/server (deleted)" becomes "server".
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        return BaseName(exe);
    }
    const std::string cmdline = ReadSmallFile(proc + "/cmdline");
    if (!cmdline.empty()) {
        // Arguments are separated by NUL, so the program is what stands before the first one.
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (!argv0.empty()) return BaseName(argv0);
    }
    std::string comm = ReadSmallFile(proc + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Whether the process has ended and only waits to be reaped (its environment, and with it its
// root, can no longer be read), or went while we looked: an ended program is in no snapshot.
bool Ended(const std::vector<std::string>& stat) {
    return stat.empty() || stat[0].empty() || stat[0][0] == 'Z' || stat[0][0] == 'X';
}

// Parent and thread count: fields [1] ppid and [17] num_threads.
void FromStat(const std::vector<std::string>& fields, PROCESSENTRY32W& e) {
    // The list starts at the state letter, which proc counts as field 3, so index 1 is field 4 and
    // index 17 is field 20. A field that is absent leaves the 0 set by the caller.
    if (fields.size() > 1) e.th32ParentProcessID = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    if (fields.size() > 17) e.cntThreads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
}

BOOL Deliver(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
    const std::shared_ptr<Snapshot> s = ReferenceHandleAs<Snapshot>(snapshot);
    if (!s) return FALSE;
    // Checked before the position moves, so a short record costs no entry.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (first) s->next = 0;
    if (s->next >= s->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // The copy overwrites dwSize, so the caller's own value, which may be larger than this struct,
    // is kept and put back.
    const DWORD size = entry->dwSize;
    *entry = s->entries[s->next++];
    entry->dwSize = size;
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
    // TH32CS_SNAPPROCESS must be there, and the heap, thread and module bits must not, even beside
    // it. Other bits are ignored.
    if ((flags & TH32CS_SNAPPROCESS) == 0 || (flags & (TH32CS_SNAPHEAPLIST | TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<DWORD> ids;
    if (!detail::ProcessIds(ids)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto snap = std::make_shared<Snapshot>();
    for (const DWORD pid : ids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string file = ImageFileName(proc);
        if (file.empty()) continue;  // gone while we looked
        const std::vector<std::string> stat = detail::StatFields(proc);
        if (Ended(stat)) continue;
        // Each root is a machine of its own: another root's programs are not listed here.
        if (pid != static_cast<DWORD>(::getpid()) && detail::OfAnotherRoot(proc)) continue;
        PROCESSENTRY32W e{};
        e.dwSize = sizeof(e);
        e.th32ProcessID = pid;
        e.pcPriClassBase = 8;  // NORMAL_PRIORITY_CLASS base
        FromStat(stat, e);
        const std::u16string name = ImageNameOf(Utf8ToUtf16(file));
        // Longer names are cut, which leaves room for the closing 0.
        const std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
        std::copy_n(name.data(), n, e.szExeFile);
        e.szExeFile[n] = 0;
        snap->entries.push_back(e);
    }
    HANDLE handle = InsertHandle(std::move(snap));
    if (!handle) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

namespace detail {
bool ProcessIds(std::vector<DWORD>& ids) {
    ids.clear();
    DIR* dir = ::opendir("/proc");
    if (!dir) return false;
    while (dirent* d = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(d->d_name, &end, 10);
        // Takes names that parse as a number to their very end: "1234" passes, while "self" stops
        // at its first character.
        if (end != d->d_name && *end == 0) ids.push_back(static_cast<DWORD>(pid));
    }
    ::closedir(dir);
    // readdir promises no order, and the ids are handed out ascending.
    std::sort(ids.begin(), ids.end());
    return true;
}

std::u16string ProcessImageName(DWORD processId) {
    const std::string file = ImageFileName("/proc/" + std::to_string(processId));
    return file.empty() ? std::u16string() : ImageNameOf(Utf8ToUtf16(file));
}
}  // namespace detail

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return Deliver(snapshot, entry, true); }

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return Deliver(snapshot, entry, false); }

}  // namespace win
