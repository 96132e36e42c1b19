// The machine's time zone, and the days on which daily, weekly and monthly schedules run.
// Times are seconds since 1970 (64-bit); calendar parts are those of the C runtime's local time.
#pragma once
#include "platform/sysinfo/TimeZone.h"
#include "shared/foundation/KSString.h"

#include <cstdint>

// Schedule kinds of KSGetNextScheduledTime.
constexpr int KS_SCHEDULE_DAILY = 0;
constexpr int KS_SCHEDULE_WEEKLY = 1;   // day: weekday 0-6, 0 = Sunday
constexpr int KS_SCHEDULE_MONTHLY = 2;  // day: day of month 1-31, 0 = the month's last day

// False, with a zeroed record, when the zone cannot be read.
bool KSGetTimeZoneInformation(win::TIME_ZONE_INFORMATION* zone);

// Sets the zone (enabling the privileges it needs for the call) and tells every top-level
// window. `previous` (may be null) gets the zone before the change; `errorText` (may be null)
// says what failed. False only when the zone was not set.
bool KSSetTimeZoneInformation(const win::TIME_ZONE_INFORMATION* zone, win::TIME_ZONE_INFORMATION* previous,
                              CKSString* errorText);

// The local midnight of the day on which the next run falls, for a schedule whose time of day
// is that of *time. Callers add the time of day themselves.
std::int64_t KSGetNextScheduledTime(const std::int64_t* time, int kind, int day);

std::int64_t KSGetDayStart(std::int64_t time);  // local midnight of its day
int KSGetDayOfMonth(std::int64_t time);         // 1-31
int KSGetDayOfWeek(std::int64_t time);          // 0-6, 0 = Sunday
int KSGetTimeOfDay(std::int64_t time);          // seconds since its local midnight
