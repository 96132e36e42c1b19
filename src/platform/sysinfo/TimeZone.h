// The machine's time zone as kernel32 gives it. The zone is kept under the platform root
// ("sysinfo/timezone", the 172-byte record as it is laid out in memory); until a zone is set
// it is made from the Linux zone of this process (TZ or /etc/localtime) for the current year.
// Setting it changes only that record: the C runtime's local time stays the Linux zone.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

struct TIME_ZONE_INFORMATION {
    LONG Bias;  // minutes: UTC = local time + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;  // when daylight time ends, in local daylight time
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;  // when daylight time begins, in local standard time
    LONG DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172, "the record is exchanged as 172 bytes");
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;
using PTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;   // the zone has no daylight time
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

// Which of the zone's times the platform clock is in now. Transition dates use the Windows
// forms: wYear 0 means "the wDay-th wDayOfWeek of wMonth" (5 = the last), else that exact date.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone);

// Needs SeTimeZonePrivilege (or SeSystemtimePrivilege) enabled in the process's token:
// ERROR_PRIVILEGE_NOT_HELD otherwise.
BOOL SetTimeZoneInformation(const TIME_ZONE_INFORMATION* zone);

}  // namespace win
