// ntdll's system information queries, answered from /proc and sysconf.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

using NTSTATUS = LONG;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

enum SYSTEM_INFORMATION_CLASS {
    SystemBasicInformation = 0,
    SystemPerformanceInformation = 2,
    SystemTimeOfDayInformation = 3,
};

using KAFFINITY = ULONG_PTR;

struct SYSTEM_BASIC_INFORMATION {
    ULONG Reserved;
    ULONG TimerResolution;
    ULONG PageSize;
    ULONG NumberOfPhysicalPages;
    ULONG LowestPhysicalPageNumber;
    ULONG HighestPhysicalPageNumber;
    ULONG AllocationGranularity;
    ULONG_PTR MinimumUserModeAddress;
    ULONG_PTR MaximumUserModeAddress;
    KAFFINITY ActiveProcessorsAffinityMask;
    CHAR NumberOfProcessors;
};

// The 32-byte form.
struct SYSTEM_TIMEOFDAY_INFORMATION {
    LARGE_INTEGER BootTime;     // 100-ns units since 1601
    LARGE_INTEGER CurrentTime;  // 100-ns units since 1601
    LARGE_INTEGER TimeZoneBias;
    ULONG TimeZoneId;
    ULONG Reserved;
};
static_assert(sizeof(SYSTEM_TIMEOFDAY_INFORMATION) == 32);

// The 312-byte form; only the idle time is kept (100-ns units summed over all processors).
struct SYSTEM_PERFORMANCE_INFORMATION {
    LARGE_INTEGER IdleProcessTime;
    BYTE Reserved[304];
};
static_assert(sizeof(SYSTEM_PERFORMANCE_INFORMATION) == 312);

// STATUS_INFO_LENGTH_MISMATCH (and the size needed in *returnLength) for a buffer shorter
// than the class's record; STATUS_INVALID_INFO_CLASS for the classes not kept here.
NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                  ULONG* returnLength);

}  // namespace win
