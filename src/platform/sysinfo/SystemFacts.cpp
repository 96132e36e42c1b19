/*
 * Fills the Win32 structures for processor and memory facts from Linux sources: sysconf, the
 * scheduler's affinity set, two /proc files and the address-space limit. Each call asks the kernel
 * afresh. The one piece of shared state is an optional pair of memory figures behind a mutex,
 * which tests set and GlobalMemoryStatusEx lays over what it read, while swap and address-space
 * figures still come from the machine.
 */
#include "platform/sysinfo/SystemFacts.h"

#include "platform/rt/WinError.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

namespace win {
namespace {

// The user address space of an x86-64 or AArch64 process with 4-level tables (128 TiB).
constexpr DWORDLONG kUserAddressSpace = 0x800000000000ull;

// A "Name:   123 kB" line of /proc/meminfo in bytes; 0 when missing.
DWORDLONG MemInfo(const std::string& text, const char* name) {
    // The name carries its colon so that strtoull starts at the blanks, which it skips: "MemTotal:
    // 2048 kB" gives 2048 * 1024 = 2097152.
    const std::size_t at = text.find(name);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + std::strlen(name), nullptr, 10) * 1024ull;
}

std::string ReadText(const char* path) {
    // A file that cannot be opened gives an empty string, which the callers' parsing turns into 0.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::mutex g_memoryLock;
std::optional<std::pair<DWORDLONG, DWORDLONG>> g_physicalMemory;  // a test's total and available

}  // namespace

namespace test {
void SetPhysicalMemory(DWORDLONG total, DWORDLONG available) {
    std::lock_guard<std::mutex> lock(g_memoryLock);
    g_physicalMemory = std::make_pair(total, available);
}
void ClearPhysicalMemory() {
    std::lock_guard<std::mutex> lock(g_memoryLock);
    g_physicalMemory.reset();
}
}  // namespace test

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    std::memset(info, 0, sizeof(SYSTEM_INFO));
#if defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
#endif
    const long page = ::sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->dwAllocationGranularity = 65536;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x10000));
    // 0x800000000000 - 0x10001 is 0x7FFFFFFEFFFF, which leaves out the top 64 KiB just as the
    // minimum leaves out the lowest.
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(kUserAddressSpace - 0x10001));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    DWORD_PTR mask = 0;
    // Only the first 64 processors fit the mask, so higher ones in the set are dropped.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (unsigned i = 0; i < sizeof(DWORD_PTR) * 8; ++i)
            if (CPU_ISSET(i, &set)) mask |= DWORD_PTR(1) << i;
    }
    // Reached when the call failed or no low processor was set. Four processors give (1 << 4) - 1
    // = 0xF; 64 or more take all ones, because a shift by the full width is undefined.
    if (mask == 0)
        mask = info->dwNumberOfProcessors >= sizeof(DWORD_PTR) * 8 ? ~DWORD_PTR(0)
                                                                   : (DWORD_PTR(1) << info->dwNumberOfProcessors) - 1;
    info->dwActiveProcessorMask = mask;
    info->wProcessorLevel = 6;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX buffer) {
    if (!buffer || buffer->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string meminfo = ReadText("/proc/meminfo");
    DWORDLONG total = MemInfo(meminfo, "MemTotal:");
    DWORDLONG available = MemInfo(meminfo, "MemAvailable:");
    if (available == 0) available = MemInfo(meminfo, "MemFree:");
    {
        std::lock_guard<std::mutex> lock(g_memoryLock);
        // Applied before the zero check, so a test's total of 0 takes the same failure path as an
        // unreadable meminfo.
        if (g_physicalMemory) std::tie(total, available) = *g_physicalMemory;
    }
    if (total == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const DWORDLONG swapTotal = MemInfo(meminfo, "SwapTotal:");
    const DWORDLONG swapFree = MemInfo(meminfo, "SwapFree:");
    DWORDLONG space = kUserAddressSpace;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < space)
        space = limit.rlim_cur;
    // What the process has mapped: the first field of statm, in pages.
    unsigned long long pages = 0;
    const std::string statm = ReadText("/proc/self/statm");
    pages = std::strtoull(statm.c_str(), nullptr, 10);
    const long page = ::sysconf(_SC_PAGESIZE);
    const DWORDLONG mapped = pages * static_cast<DWORDLONG>(page > 0 ? page : 4096);

    // The memset wipes dwLength too, so it is kept and put back, and the caller can reuse the
    // buffer. Failed calls return before this and leave the buffer untouched.
    const DWORD length = buffer->dwLength;
    std::memset(buffer, 0, sizeof(MEMORYSTATUSEX));
    buffer->dwLength = length;
    buffer->ullTotalPhys = total;
    buffer->ullAvailPhys = available;
    // The comparison keeps the unsigned subtraction from wrapping. With 8 GiB in total and 2 GiB
    // available, 6 * 100 / 8 gives 75.
    buffer->dwMemoryLoad = static_cast<DWORD>(available >= total ? 0 : (total - available) * 100 / total);
    buffer->ullTotalPageFile = total + swapTotal;
    buffer->ullAvailPageFile = available + swapFree;
    buffer->ullTotalVirtual = space;
    buffer->ullAvailVirtual = mapped < space ? space - mapped : 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win
