/*
 * Reads the zone from the stored record, or builds one from the C library's local time when no
 * full record can be read, and then works out which of its two times applies now. Building probes
 * the year for changes of the daylight flag and turns them into weekday rules; answering turns
 * such rules back into UTC seconds and compares them with the clock. Setting a zone checks
 * privileges and replaces the stored record, which the next query reads afresh, since nothing is
 * cached.
 */
#include "platform/sysinfo/TimeZone.h"

#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

namespace win {
namespace {

constexpr const char* kZoneFile = "sysinfo/timezone";

// Only a read of exactly the record's size counts, so a missing or short file is treated as no
// zone set. The contents of zone are not to be used after a false return.
bool ReadStored(TIME_ZONE_INFORMATION& zone) {
    const int fd = ::open(PlatformPath(kZoneFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, &zone, sizeof zone);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof zone);
}

// Written beside and renamed over, so a reader never sees half a record.
bool WriteStored(const TIME_ZONE_INFORMATION& zone) {
    const std::string path = PlatformPath(kZoneFile);
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, &zone, sizeof zone) == static_cast<ssize_t>(sizeof zone);
    // The result of close counts too, because some file systems report a failed write only there;
    // the old record is replaced only after both succeed.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Cuts the name at 31 units to leave room for the terminator. Units after the terminator are not
// cleared, so the caller starts from a zeroed record.
void CopyName(WCHAR (&to)[32], const char* from) {
    const std::u16string name = Utf8ToUtf16(from ? from : "");
    const std::size_t n = name.size() < 31 ? name.size() : 31;
    std::memcpy(to, name.data(), n * sizeof(WCHAR));
    to[n] = 0;
}

constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int DaysIn(int year, int month) { return month == 2 && IsLeap(year) ? 29 : kMonthDays[month - 1]; }

// The Windows "n-th weekday of the month" form of a local wall-clock moment.
SYSTEMTIME RuleOf(const std::tm& local) {
    SYSTEMTIME rule{};
    rule.wMonth = static_cast<WORD>(local.tm_mon + 1);
    rule.wDayOfWeek = static_cast<WORD>(local.tm_wday);
    const int year = local.tm_year + 1900;
    // A day with no same weekday left in its month becomes 5, the last one: 26 October gives 33 >
    // 31, so 5. Otherwise the week is counted from the 1st: 9 March gives 8 / 7 + 1 = 2.
    rule.wDay = static_cast<WORD>(local.tm_mday + 7 > DaysIn(year, local.tm_mon + 1) ? 5 : (local.tm_mday - 1) / 7 + 1);
    rule.wHour = static_cast<WORD>(local.tm_hour);
    rule.wMinute = static_cast<WORD>(local.tm_min);
    rule.wSecond = static_cast<WORD>(local.tm_sec);
    return rule;
}

// The first second at or after `from` (within the interval) whose daylight flag differs from
// `from`'s; -1 when there is none.
std::time_t NextChange(std::time_t from, std::time_t until) {
    std::tm a{};
    localtime_r(&from, &a);
    std::time_t low = from;
    std::time_t high = -1;
    // Daily steps find a one-day bracket around the change, with low on the old flag and high on
    // the new one.
    for (std::time_t t = from + 86400; t <= until + 86400; t += 86400) {
        std::tm b{};
        localtime_r(&t, &b);
        if (b.tm_isdst != a.tm_isdst) {
            high = t;
            break;
        }
        low = t;
    }
    if (high < 0) return -1;
    // The bracket keeps that property while it is halved, so high ends on the first second with
    // the new flag. A day of 86400 seconds takes about 17 rounds.
    while (high - low > 1) {
        const std::time_t mid = low + (high - low) / 2;
        std::tm m{};
        localtime_r(&mid, &m);
        (m.tm_isdst == a.tm_isdst ? low : high) = mid;
    }
    return high;
}

// The zone of the Linux local time, with this year's daylight rules.
TIME_ZONE_INFORMATION FromLinux(std::time_t now) {
    // localtime_r need not look at TZ again by itself, so a changed TZ is picked up here.
    tzset();
    TIME_ZONE_INFORMATION zone{};
    std::tm local{};
    localtime_r(&now, &local);
    std::tm jan{};
    jan.tm_year = local.tm_year;
    jan.tm_mday = 1;
    const std::time_t yearStart = timegm(&jan);
    // 366 days cover leap years as well.
    const std::time_t yearEnd = yearStart + 366 * 86400;
    std::tm first{};
    localtime_r(&yearStart, &first);
    long standardOffset = first.tm_gmtoff;
    long daylightOffset = first.tm_gmtoff;
    std::string standardName = first.tm_zone ? first.tm_zone : "";
    std::string daylightName = standardName;
    const std::time_t c1 = NextChange(yearStart, yearEnd);
    // The second search starts at the first change, where the flag is already the new one, so it
    // finds the change back.
    const std::time_t c2 = c1 < 0 ? -1 : NextChange(c1, yearEnd);
    if (c1 >= 0) {
        std::tm after{};
        localtime_r(&c1, &after);
        // January may lie in either time: south of the equator the year usually starts in daylight
        // time, so the flag after the first change decides which side is which.
        const std::tm& dst = after.tm_isdst > 0 ? after : first;
        const std::tm& std_ = after.tm_isdst > 0 ? first : after;
        standardOffset = std_.tm_gmtoff;
        daylightOffset = dst.tm_gmtoff;
        standardName = std_.tm_zone ? std_.tm_zone : "";
        daylightName = dst.tm_zone ? dst.tm_zone : "";
        // Each change as the wall clock read just before it.
        for (std::time_t change : {c1, c2}) {
            // With only one change in the year the other date keeps month 0, and ZoneIdAt then
            // answers unknown.
            if (change < 0) continue;
            std::tm before{};
            const std::time_t justBefore = change - 1;
            localtime_r(&justBefore, &before);
            // Adding the old offset and splitting with gmtime_r gives the clock reading the change
            // would have had without the jump. Berlin changes at 01:00 UTC: plus 3600 gives 02:00
            // in March, plus 7200 gives 03:00 in October.
            const std::time_t wall = change + before.tm_gmtoff;
            std::tm w{};
            gmtime_r(&wall, &w);
            std::tm at{};
            localtime_r(&change, &at);
            (at.tm_isdst > 0 ? zone.DaylightDate : zone.StandardDate) = RuleOf(w);
        }
    }
    // tm_gmtoff is seconds east of UTC while Bias is minutes to add to local time, hence the sign:
    // 3600 becomes -60.
    zone.Bias = static_cast<LONG>(-standardOffset / 60);
    zone.StandardBias = 0;
    zone.DaylightBias = c1 >= 0 ? static_cast<LONG>(-(daylightOffset - standardOffset) / 60) : 0;
    CopyName(zone.StandardName, standardName.c_str());
    CopyName(zone.DaylightName, daylightName.c_str());
    return zone;
}

// The UTC second at which a transition rule falls in `year`; `bias` turns its wall-clock time
// into UTC.
std::time_t RuleInstant(const SYSTEMTIME& rule, int year, LONG bias) {
    std::tm t{};
    t.tm_year = (rule.wYear ? rule.wYear : year) - 1900;
    t.tm_mon = rule.wMonth - 1;
    t.tm_hour = rule.wHour;
    t.tm_min = rule.wMinute;
    t.tm_sec = rule.wSecond;
    if (rule.wYear) {
        t.tm_mday = rule.wDay;
    } else {
        t.tm_mday = 1;
        std::tm probe = t;
        const std::time_t firstDay = timegm(&probe);
        std::tm first{};
        gmtime_r(&firstDay, &first);
        // Steps from the 1st to the first matching weekday, then on by whole weeks. For the last
        // Sunday of October 2025, the 1st is a Wednesday, so 1 + 4 + 28 = 33, which the loop below
        // brings back to 26.
        int day = 1 + (rule.wDayOfWeek - first.tm_wday + 7) % 7 + 7 * (rule.wDay - 1);
        while (day > DaysIn(year, rule.wMonth)) day -= 7;
        t.tm_mday = day;
    }
    return timegm(&t) + static_cast<std::time_t>(bias) * 60;
}

DWORD ZoneIdAt(const TIME_ZONE_INFORMATION& zone, std::time_t now) {
    if (zone.DaylightDate.wMonth == 0 || zone.StandardDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
    // Months index kMonthDays in DaysIn, so larger values from a stored record must stop here.
    if (zone.DaylightDate.wMonth > 12 || zone.StandardDate.wMonth > 12) return TIME_ZONE_ID_INVALID;
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int year = utc.tm_year + 1900;
    // Each rule is written in the time that is ending, so the start uses the standard bias and the
    // end the daylight bias.
    const std::time_t begins = RuleInstant(zone.DaylightDate, year, zone.Bias + zone.StandardBias);
    const std::time_t ends = RuleInstant(zone.StandardDate, year, zone.Bias + zone.DaylightBias);
    // When the start falls later in the year than the end, daylight time runs across New Year and
    // holds outside the gap between them. The start second belongs to daylight time, the end
    // second to standard time.
    const bool daylight = begins < ends ? (now >= begins && now < ends) : (now >= begins || now < ends);
    return daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

bool Enabled(const WCHAR* privilege) {
    LUID luid{};
    return LookupPrivilegeValueW(nullptr, privilege, &luid) && detail::PrivilegeEnabled(luid.LowPart);
}

}  // namespace

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone) {
    if (!zone) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    const std::time_t now = static_cast<std::time_t>(rt::Now() / 10000000);
    TIME_ZONE_INFORMATION z{};
    if (!ReadStored(z)) z = FromLinux(now);
    *zone = z;
    return ZoneIdAt(z, now);
}

BOOL SetTimeZoneInformation(const TIME_ZONE_INFORMATION* zone) {
    if (!zone) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Enabled(SE_TIME_ZONE_NAME) && !Enabled(SE_SYSTEMTIME_NAME)) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    // Any failure to store the record is reported as access denied, whatever the cause.
    if (!WriteStored(*zone)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win
