// psapi's process enumeration and kernel32's per-process queries, answered from /proc.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;  // bytes resident
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};
using PPROCESS_MEMORY_COUNTERS = PROCESS_MEMORY_COUNTERS*;

// The numbered entries of /proc, ascending. *bytesReturned is the bytes written; as on Windows
// a full buffer means there may be more, and the caller asks again with a larger one.
BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
// A handle to query another process (the kernel decides what can be read). With SYNCHRONIZE or
// PROCESS_TERMINATE in the access (PROCESS_ALL_ACCESS has both) the waits take it, signalled when
// the process ends, and TerminateProcess ends it (ERROR_ACCESS_DENIED where the kernel refuses);
// the exit code of a process that is not our child reads 0, or the code TerminateProcess gave.
// ERROR_INVALID_PARAMETER when no such process exists. CloseHandle frees it.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// One module per process: its program image. *bytesNeeded is sizeof(HMODULE).
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded);
// The image name as a Toolhelp snapshot shows it ("name.exe"), cut to size - 1 characters;
// the number of characters copied, 0 on failure.
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size);
// Working set from /proc/PID/statm, peak from VmHWM; ERROR_BAD_LENGTH for a short record.
BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb);
// Kernel and user times from /proc/PID/stat in 100-ns units; creation time from the start
// tick after boot; exit time zero. GetCurrentProcess() is accepted.
BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);

namespace detail {
// The process id behind a handle of OpenProcess; false for any other handle.
bool QueriedProcessId(HANDLE process, DWORD& processId);
}  // namespace detail

}  // namespace win
