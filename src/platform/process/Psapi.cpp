/*
 * Answers the Windows process queries (ids, module name, memory, times) from Linux's /proc.
 * OpenProcess turns an id into one of two kinds of handle, depending on the rights asked for. The
 * query functions turn a handle back into an id with ProcessIdOf and then read the process's
 * current figures, so nothing about a process is stored between calls. EnumProcesses needs no
 * handle and takes its list from detail::ProcessIds.
 */
#include "platform/process/Psapi.h"

#include "platform/process/ProcFile.h"
#include "platform/process/Process.h"
#include "platform/process/Spawn.h"
#include "platform/process/Toolhelp.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace win {
namespace {

// A process opened for queries: only its id is kept; every query reads /proc afresh, so a
// process that ended answers as gone.
class QueriedProcess final : public KernelObject {
public:
    explicit QueriedProcess(DWORD id) : processId(id) {}
    const char* TypeName() const override { return "QueriedProcess"; }
    DWORD processId;
};

// Reads to the end of the stream instead of asking for a size, since /proc files report a size of
// 0. An unreadable file gives an empty string, which callers notice when they find no numbers or
// labels in it.
std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id behind a handle: GetCurrentProcess() or an OpenProcess handle.
bool ProcessIdOf(HANDLE process, DWORD& processId) {
    // Compared by value first; the other handles are then tried as a waitable process and as a
    // QueriedProcess. When neither fits, false is returned without setting an error here.
    if (process == GetCurrentProcess()) {
        processId = GetCurrentProcessId();
        return true;
    }
    if (process_detail::WaitableProcessId(process, processId)) return true;
    auto queried = ReferenceHandleAs<QueriedProcess>(process);
    if (!queried) return false;
    processId = queried->processId;
    return true;
}

// Splits the value into two 32-bit halves: 0x100000005 gives low 5 and high 1. A null output is
// skipped, so callers of GetProcessTimes may leave out times they do not need.
void SetFileTime100ns(FILETIME* time, std::uint64_t value) {
    if (!time) return;
    time->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

}  // namespace

// Narrower than ProcessIdOf: it accepts neither GetCurrentProcess() nor a waitable handle.
bool detail::QueriedProcessId(HANDLE process, DWORD& processId) {
    auto queried = ReferenceHandleAs<QueriedProcess>(process);
    if (!queried) return false;
    processId = queried->processId;
    return true;
}

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
    if (!bytesReturned || (!processIds && bytes)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<DWORD> ids;
    if (!detail::ProcessIds(ids)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Only whole ids are copied: 10 bytes have room for 2, and 8 is reported. A list that does not
    // fit is cut without an error, so a caller whose buffer comes back full must try again with a
    // larger one.
    const std::size_t n = std::min<std::size_t>(ids.size(), bytes / sizeof(DWORD));
    std::copy_n(ids.begin(), n, processIds);
    *bytesReturned = static_cast<DWORD>(n * sizeof(DWORD));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    struct stat st;
    const std::string proc = "/proc/" + std::to_string(processId);
    // Id 0 is refused outright; for others the folder in /proc shows whether the process exists.
    if (processId == 0 || ::stat(proc.c_str(), &st) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Waiting and terminating need the object from process_detail. For other rights the id alone
    // is enough.
    if (desiredAccess & (SYNCHRONIZE | PROCESS_TERMINATE)) return process_detail::OpenWaitableProcess(processId, inheritHandle);
    HANDLE handle = InsertHandle(std::make_shared<QueriedProcess>(processId), inheritHandle ? HANDLE_FLAG_INHERIT : 0);
    // Set only on success, so that an error from InsertHandle is not overwritten.
    if (handle) SetLastError(ERROR_SUCCESS);
    return handle;
}

// Reports exactly one module, the program itself. The needed size is written even when the buffer
// is null or too small, and the call still succeeds, so callers must compare the sizes before
// using modules[0].
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded) {
    DWORD id = 0;
    if (!ProcessIdOf(process, id)) return FALSE;
    if (!bytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (detail::ProcessImageName(id).empty()) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    *bytesNeeded = sizeof(HMODULE);
    // The image's module handle stands for the program itself; it is only handed back here.
    if (modules && bytes >= sizeof(HMODULE)) modules[0] = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(1));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The module argument is ignored: whatever is passed, the answer is the program's image name.
DWORD GetModuleBaseNameW(HANDLE process, HMODULE /*module*/, LPWSTR baseName, DWORD size) {
    DWORD id = 0;
    if (!ProcessIdOf(process, id)) return 0;
    if (!baseName || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string name = detail::ProcessImageName(id);
    if (name.empty()) {
        SetLastError(ERROR_PARTIAL_COPY);
        return 0;
    }
    // One place is kept for the terminator. With size 5, "sleep.exe" becomes "slee" and 4 is
    // returned.
    const std::size_t n = std::min<std::size_t>(name.size(), size - 1);
    std::copy_n(name.data(), n, baseName);
    baseName[n] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(n);
}

BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
    DWORD id = 0;
    if (!ProcessIdOf(process, id)) return FALSE;
    if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    const std::string statm = ReadFileText("/proc/" + std::to_string(id) + "/statm");
    unsigned long long totalPages = 0, residentPages = 0;
    // statm begins with the total and the resident size in pages. Both must be read, so a process
    // that has ended fails here.
    if (std::sscanf(statm.c_str(), "%llu %llu", &totalPages, &residentPages) != 2) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const SIZE_T page = static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE));
    std::memset(counters, 0, sizeof(PROCESS_MEMORY_COUNTERS));
    counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
    // Pages become bytes: 500 resident pages of 4096 bytes are 2048000.
    counters->WorkingSetSize = static_cast<SIZE_T>(residentPages) * page;
    counters->PagefileUsage = static_cast<SIZE_T>(totalPages) * page;
    counters->PeakWorkingSetSize = counters->WorkingSetSize;
    const std::string status = ReadFileText("/proc/" + std::to_string(id) + "/status");
    // The peak resident size is given in kB after a label of 6 characters: 2048 there becomes
    // 2097152 bytes. The two files are read at different moments, so the larger value is taken to
    // keep the peak from falling below the current size. Without the label the current size stands
    // as the peak.
    const std::size_t hwm = status.find("VmHWM:");
    if (hwm != std::string::npos)
        counters->PeakWorkingSetSize =
            std::max<SIZE_T>(counters->WorkingSetSize, std::strtoull(status.c_str() + hwm + 6, nullptr, 10) * 1024);
    counters->PeakPagefileUsage = counters->PagefileUsage;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
    DWORD id = 0;
    if (!ProcessIdOf(process, id)) return FALSE;
    const std::vector<std::string> fields = detail::StatFields("/proc/" + std::to_string(id));
    // Index 19 is the highest one used below, so at least 20 fields are needed.
    if (fields.size() <= 19) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // fields[11] utime, [12] stime, [19] starttime, in clock ticks
    const std::uint64_t hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // Length of a tick in units of 100 ns: at 100 ticks a second, 10000000 / 100 = 100000.
    const std::uint64_t per = hz ? 10000000ull / hz : 100000ull;
    SetFileTime100ns(userTime, std::strtoull(fields[11].c_str(), nullptr, 10) * per);
    SetFileTime100ns(kernelTime, std::strtoull(fields[12].c_str(), nullptr, 10) * per);
    // The start is counted in ticks after boot; the boot moment is in /proc/stat.
    const std::string stat = ReadFileText("/proc/stat");
    const std::size_t btime = stat.find("btime ");
    const std::uint64_t boot = btime == std::string::npos ? 0 : std::strtoull(stat.c_str() + btime + 6, nullptr, 10);
    // btime is in seconds since 1970 while FILETIME counts 100 ns units from 1601; the constant is
    // the distance between the two. With btime 1000 and a start 250 ticks after boot at 100 ticks
    // a second, 10000000000 + 25000000 is added to it. Without btime the result is only the time
    // since boot.
    SetFileTime100ns(creationTime, (boot ? boot * 10000000ull + 116444736000000000ull : 0) +
                                       std::strtoull(fields[19].c_str(), nullptr, 10) * per);
    // None of the values read here is an end time, so 0 is reported.
    SetFileTime100ns(exitTime, 0);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win
