/*
 * Answers three information classes by filling a zeroed record on the stack from sysconf, the
 * system clocks or /proc/stat, then copying it out whole. Each known class first passes the same
 * length check, which also reports the size needed, so a caller can ask with no buffer and come
 * back with one. A failed query leaves the caller's buffer untouched.
 */
#include "platform/sysinfo/SystemInformation.h"

#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace win {
namespace {

constexpr LONGLONG kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970

LONGLONG FileTimeOf(const timespec& t) { return (t.tv_sec + kEpochDelta) * 10000000LL + t.tv_nsec / 100; }

// Idle time of all processors from the "cpu" line of /proc/stat (idle + iowait), in 100 ns.
bool IdleTime(LONGLONG& idle) {
    std::ifstream in("/proc/stat");
    std::string line;
    // The space after "cpu" matters: the summed line has it, while the per-processor lines read
    // "cpu0", "cpu1" and so on.
    if (!std::getline(in, line) || line.compare(0, 4, "cpu ") != 0) return false;
    std::istringstream fields(line.substr(4));
    unsigned long long v[5] = {};
    for (auto& x : v)
        if (!(fields >> x)) return false;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    const unsigned long long ticks = v[3] + v[4];
    // Whole seconds and the remainder are scaled apart, so the large product cannot overflow and
    // no fraction is lost. With hz 100, 12345 ticks give 123 * 10000000 + 45 * 10000000 / 100 =
    // 1234500000.
    idle = static_cast<LONGLONG>(ticks / static_cast<unsigned long long>(hz) * 10000000ULL +
                                 ticks % static_cast<unsigned long long>(hz) * 10000000ULL /
                                     static_cast<unsigned long long>(hz));
    return true;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                  ULONG* returnLength) {
    // Stores the size on success as well as on failure. A null buffer fails even when the length
    // is large enough.
    auto need = [&](ULONG size) {
        if (returnLength) *returnLength = size;
        return length >= size && info != nullptr;
    };
    switch (infoClass) {
    case SystemBasicInformation: {
        if (!need(sizeof(SYSTEM_BASIC_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        SYSTEM_BASIC_INFORMATION b{};
        const long page = ::sysconf(_SC_PAGESIZE);
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (cpus < 1) cpus = 1;
        if (cpus > 64) cpus = 64;  // one processor group
        b.TimerResolution = 156250;
        b.PageSize = page > 0 ? static_cast<ULONG>(page) : 4096;
        b.NumberOfPhysicalPages = pages > 0 ? static_cast<ULONG>(pages) : 0;
        b.LowestPhysicalPageNumber = 1;
        b.HighestPhysicalPageNumber = b.NumberOfPhysicalPages;
        b.AllocationGranularity = 65536;
        b.MinimumUserModeAddress = 0x10000;
        b.MaximumUserModeAddress = 0x7FFFFFFEFFFFULL;
        // Shifting a 64-bit value by 64 is undefined, so the full mask is a case of its own; 4
        // processors give 0xF.
        b.ActiveProcessorsAffinityMask = cpus == 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << cpus) - 1;
        b.NumberOfProcessors = static_cast<CHAR>(cpus);
        std::memcpy(info, &b, sizeof b);
        return STATUS_SUCCESS;
    }
    case SystemTimeOfDayInformation: {
        if (!need(sizeof(SYSTEM_TIMEOFDAY_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        SYSTEM_TIMEOFDAY_INFORMATION t{};
        timespec now{}, up{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        ::clock_gettime(CLOCK_BOOTTIME, &up);
        t.CurrentTime.QuadPart = FileTimeOf(now);
        // Boot time is derived as the current time minus the time since boot; CLOCK_BOOTTIME also
        // counts time spent suspended.
        t.BootTime.QuadPart = t.CurrentTime.QuadPart - (up.tv_sec * 10000000LL + up.tv_nsec / 100);
        std::memcpy(info, &t, sizeof t);
        return STATUS_SUCCESS;
    }
    case SystemPerformanceInformation: {
        if (!need(sizeof(SYSTEM_PERFORMANCE_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
        SYSTEM_PERFORMANCE_INFORMATION p{};
        if (!IdleTime(p.IdleProcessTime.QuadPart)) return STATUS_UNSUCCESSFUL;
        std::memcpy(info, &p, sizeof p);
        return STATUS_SUCCESS;
    }
    }
    if (returnLength) *returnLength = 0;
    return STATUS_INVALID_INFO_CLASS;
}

}  // namespace win
