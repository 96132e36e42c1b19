/*
 * Fills one record with the system's memory figures and its process, thread and handle counts,
 * read afresh from /proc on each call. The page size is settled first, because the memory figures
 * are divided by it to turn kilobytes into pages. A source that cannot be read leaves zeros
 * behind, and past the size check only a process count of zero makes the call fail.
 */
#include "platform/sysinfo/Performance.h"

#include "platform/rt/WinError.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace win {
namespace {

// A name counts when the scan over its digits reaches the terminating zero: "1234" does, "self"
// stops at once.
DWORD CountProcesses() {
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    DWORD n = 0;
    while (dirent* e = ::readdir(d)) {
        const char* p = e->d_name;
        // An empty name would pass the test below as a number.
        if (!*p) continue;
        while (*p && std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (!*p) ++n;
    }
    ::closedir(d);
    return n;
}

// "0.00 0.01 0.05 2/345 6789": the total after the slash counts every thread of the system.
DWORD CountThreads() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c, entities;
    if (!(in >> a >> b >> c >> entities)) return 0;
    std::size_t slash = entities.find('/');
    // In "2/345" the slash is at index 1, so the text from index 2 gives 345.
    return slash == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(entities.substr(slash + 1)));
}

// Takes the first number of the file and ignores the rest.
DWORD CountHandles() {
    std::ifstream in("/proc/sys/fs/file-nr");
    unsigned long open = 0;
    return (in >> open) ? static_cast<DWORD>(open) : 0;
}

}  // namespace

BOOL K32GetPerformanceInfo(PPERFORMANCE_INFORMATION info, DWORD cb) {
    // Checked before anything is written, so a buffer that is too small stays untouched.
    if (!info || cb < sizeof(PERFORMANCE_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::memset(info, 0, sizeof *info);
    info->cb = sizeof *info;
    const long page = ::sysconf(_SC_PAGESIZE);
    // The fallback keeps the divisor in pages() from being zero.
    info->PageSize = page > 0 ? static_cast<SIZE_T>(page) : 4096;
    std::ifstream mem("/proc/meminfo");
    std::string key;
    unsigned long long kb = 0;
    std::string unit;
    // With 4096-byte pages, 16384 kB become 16384 * 1024 / 4096 = 4096 pages.
    auto pages = [&](unsigned long long k) { return static_cast<SIZE_T>(k * 1024 / info->PageSize); };
    std::string line;
    while (std::getline(mem, line)) {
        std::istringstream ls(line);
        if (!(ls >> key >> kb)) continue;
        // The keys keep their colon, since >> splits at white space only. One figure serves as
        // both CommitTotal and CommitPeak.
        if (key == "MemTotal:") info->PhysicalTotal = pages(kb);
        else if (key == "MemAvailable:") info->PhysicalAvailable = pages(kb);
        else if (key == "Cached:") info->SystemCache = pages(kb);
        else if (key == "Committed_AS:") info->CommitTotal = info->CommitPeak = pages(kb);
        else if (key == "CommitLimit:") info->CommitLimit = pages(kb);
        else if (key == "Slab:") info->KernelTotal = pages(kb);
        else if (key == "SReclaimable:") info->KernelPaged = pages(kb);
        else if (key == "SUnreclaim:") info->KernelNonpaged = pages(kb);
    }
    info->ProcessCount = CountProcesses();
    info->ThreadCount = CountThreads();
    info->HandleCount = CountHandles();
    // The record has been filled by now, even when the answer is FALSE.
    if (info->ProcessCount == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL GetPerformanceInfo(PPERFORMANCE_INFORMATION info, DWORD cb) { return K32GetPerformanceInfo(info, cb); }

}  // namespace win
