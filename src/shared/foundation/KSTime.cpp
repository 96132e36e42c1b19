/*
 * Reads and sets the system time zone, splits a time in seconds into local calendar parts, and
 * works out the day on which a daily, weekly or monthly schedule next falls due. The calendar
 * functions go through Local to split a time and through mktime to build one, so their results
 * follow the zone in force at the call. KSGetNextScheduledTime combines them with the current time
 * and returns a local midnight, not the moment of the run; the caller has to add the time of day.
 * Setting the zone is a separate path that needs process privileges for its duration.
 */
#include "shared/foundation/KSTime.h"

#include "platform/rt/Clock.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/ui/window/Broadcast.h"

#include <cstring>
#include <ctime>

using namespace win;

namespace {

// The month lengths of the monthly schedule: February always has 28 days.
constexpr int kScheduleMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// localtime_r fills the struct given to it instead of a shared static one, so concurrent callers
// don't overwrite each other's parts.
std::tm Local(std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}

// The division turns 100-nanosecond ticks into the whole seconds that Local expects.
std::int64_t Now() { return rt::Now() / 10000000; }

// Local midnight `days` calendar days after the day of `time`. Through the calendar, not by
// 86400-second steps, so a day of 23 or 25 hours still lands on midnight.
std::int64_t DayStartAfter(std::int64_t time, int days) {
    std::tm parts = Local(time);
    // The day may leave the month's range, even below 1, because mktime normalizes it: 31 January
    // plus 1 becomes 1 February.
    parts.tm_mday += days;
    parts.tm_hour = 0;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    // -1 makes mktime decide about daylight saving for the new date; keeping the flag of `time`
    // would shift midnight by an hour across a change.
    parts.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&parts));
}

// Enables one privilege of the process's token; true when it was enabled here.
bool EnablePrivilege(HANDLE token, const WCHAR* name, bool enable) {
    TOKEN_PRIVILEGES privileges{};
    if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) return false;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    // AdjustTokenPrivileges also succeeds when the token lacks the privilege, and only the last
    // error tells the two apart.
    return AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr) &&
           GetLastError() == ERROR_SUCCESS;
}

}  // namespace

bool KSGetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
    if (!zone) return false;
    if (GetTimeZoneInformation(zone) == TIME_ZONE_ID_INVALID) {
        std::memset(zone, 0, sizeof *zone);
        return false;
    }
    return true;
}

bool KSSetTimeZoneInformation(const TIME_ZONE_INFORMATION* zone, TIME_ZONE_INFORMATION* previous,
                              CKSString* errorText) {
    if (!zone) return false;
    TIME_ZONE_INFORMATION wanted;
    // Copied before `previous` is written, so a caller may pass the same struct for both.
    std::memcpy(&wanted, zone, sizeof wanted);

    HANDLE token = nullptr;
    bool systemTime = false;
    bool timeZone = false;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        systemTime = EnablePrivilege(token, SE_SYSTEMTIME_NAME, true);
        timeZone = EnablePrivilege(token, SE_TIME_ZONE_NAME, true);
    }
    // Every path below disables what was enabled here and closes the token.
    struct Restore {
        HANDLE token;
        bool& systemTime;
        bool& timeZone;
        ~Restore() {
            if (!token) return;
            if (timeZone) EnablePrivilege(token, SE_TIME_ZONE_NAME, false);
            if (systemTime) EnablePrivilege(token, SE_SYSTEMTIME_NAME, false);
            CloseHandle(token);
        }
    } restore{token, systemTime, timeZone};

    if (previous && GetTimeZoneInformation(previous) == TIME_ZONE_ID_INVALID)
        std::memset(previous, 0, sizeof *previous);

    if (!SetTimeZoneInformation(&wanted)) {
        if (errorText) {
            // The name is copied only up to its terminator, and never past its 32 characters.
            WCHAR name[33] = {};
            std::memcpy(name, wanted.StandardName, sizeof wanted.StandardName);
            errorText->Format(u"Unable to set time zone(%s)", name);
        }
        return false;
    }

    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(HWND_BROADCAST, WM_WININICHANGE, 0, 0, SMTO_NORMAL, 5000, &answer)) {
        // The zone is already set here, so a failed broadcast still returns true and shows only in
        // the text.
        if (errorText) *errorText = u"Unable to broadcast time zone change message";
    }
    return true;
}

std::int64_t KSGetDayStart(std::int64_t time) { return DayStartAfter(time, 0); }

int KSGetDayOfMonth(std::int64_t time) { return Local(time).tm_mday; }

int KSGetDayOfWeek(std::int64_t time) { return Local(time).tm_wday; }

// Wall-clock seconds, not time elapsed since midnight: 03:00 is 10800 even on a day that skipped
// an hour.
int KSGetTimeOfDay(std::int64_t time) {
    const std::tm parts = Local(time);
    return parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

std::int64_t KSGetNextScheduledTime(const std::int64_t* time, int kind, int day) {
    const std::int64_t t = time ? *time : 0;
    const std::int64_t now = Now();
    const std::tm today = Local(now);
    const std::tm target = Local(t);
    const bool earlierToday = KSGetTimeOfDay(now) < KSGetTimeOfDay(t);
    const std::int64_t start = KSGetDayStart(t);

    switch (kind) {
        case KS_SCHEDULE_DAILY:
            return earlierToday ? start : DayStartAfter(t, 1);
        case KS_SCHEDULE_WEEKLY: {
            if (today.tm_wday == day && earlierToday) return start;
            // With t on a Wednesday (3) and day 1 the shift is -2; if today is that Wednesday,
            // adding 7 gives the Monday five days later.
            const int shift = day - target.tm_wday;  // backward when the day is the smaller weekday
            return today.tm_wday < day ? DayStartAfter(t, shift) : DayStartAfter(t, shift + 7);
        }
        case KS_SCHEDULE_MONTHLY: {
            const int length = kScheduleMonthDays[today.tm_mon];
            const int d = day == 0 ? length : day;
            const bool tIsToday = target.tm_year == today.tm_year && target.tm_yday == today.tm_yday;
            if (tIsToday && today.tm_mday == d && earlierToday) return start;
            if (today.tm_mday < d && d <= length) return DayStartAfter(KSGetDayStart(now), d - target.tm_mday);
            // Day d of the following month; a day beyond its end is its last day.
            std::tm next{};
            next.tm_year = today.tm_year + (today.tm_mon == 11 ? 1 : 0);
            next.tm_mon = (today.tm_mon + 1) % 12;
            const int nextLength = kScheduleMonthDays[next.tm_mon];
            // Day 0 needs the new month's own length, since d holds the current one's: from April
            // d is 30, but May ends on 31.
            next.tm_mday = day == 0 || d > nextLength ? nextLength : d;
            next.tm_isdst = -1;
            return static_cast<std::int64_t>(std::mktime(&next));
        }
        default:
            return start;
    }
}
