// psapi's system performance record, read from /proc.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

struct PERFORMANCE_INFORMATION {
    DWORD cb;
    SIZE_T CommitTotal;  // pages
    SIZE_T CommitLimit;
    SIZE_T CommitPeak;
    SIZE_T PhysicalTotal;
    SIZE_T PhysicalAvailable;
    SIZE_T SystemCache;
    SIZE_T KernelTotal;
    SIZE_T KernelPaged;
    SIZE_T KernelNonpaged;
    SIZE_T PageSize;  // bytes
    DWORD HandleCount;
    DWORD ProcessCount;
    DWORD ThreadCount;
};
using PPERFORMANCE_INFORMATION = PERFORMANCE_INFORMATION*;

// Processes are the numbered entries of /proc, threads the scheduling entities of
// /proc/loadavg, handles the open files of /proc/sys/fs/file-nr, memory from /proc/meminfo.
// FALSE with ERROR_BAD_LENGTH when cb is smaller than the record.
BOOL K32GetPerformanceInfo(PPERFORMANCE_INFORMATION info, DWORD cb);
BOOL GetPerformanceInfo(PPERFORMANCE_INFORMATION info, DWORD cb);

}  // namespace win
