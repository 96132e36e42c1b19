// kernel32's processor and memory facts, from sysconf, /proc/meminfo and the address-space limit.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;  // one bit per processor this process may run on
    DWORD dwNumberOfProcessors;       // processors online
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
void GetSystemInfo(LPSYSTEM_INFO info);

struct MEMORYSTATUSEX {
    DWORD dwLength;  // set by the caller to sizeof(MEMORYSTATUSEX)
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;  // the process's user address space
    DWORDLONG ullAvailVirtual;  // that space less what the process has mapped
    DWORDLONG ullAvailExtendedVirtual;
};
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;
// FALSE with ERROR_INVALID_PARAMETER unless dwLength is sizeof(MEMORYSTATUSEX).
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX buffer);

namespace test {
// Physical memory as GlobalMemoryStatusEx reports it, instead of the machine's, until cleared.
void SetPhysicalMemory(DWORDLONG total, DWORDLONG available);
void ClearPhysicalMemory();
}  // namespace test

}  // namespace win
