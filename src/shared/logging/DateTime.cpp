/*
 * Keeps a moment as one count of 100-nanosecond units from the start of 1970 in UTC, and does
 * calendar work on it. Readers split the count into calendar fields; setters check their range,
 * change one or more fields and build the count anew. The Next functions move the moment forward
 * to a daily, weekly or monthly time, using the same setters. Only GetParts can answer in local
 * time.
 */
#include "shared/logging/DateTime.h"

#include "platform/rt/Clock.h"
#include "shared/foundation/SystemUtils.h"

namespace kes {
namespace {

constexpr std::int64_t kSecond = 10000000;
constexpr std::int64_t kDay = 86400 * kSecond;
constexpr int kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// C++ division rounds toward zero, which would put moments before 1970 in the wrong second or day.
// One unit before 1970 must be second -1, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For a positive b the result is 0 to b - 1, also for a negative a: -1 by kDay gives the last unit
// of the day.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace

DateTimeParts::DateTimeParts(const std::tm& time, std::int32_t ms)
    : year(time.tm_year + 1900),
      month(time.tm_mon + 1),
      day(time.tm_mday),
      hour(time.tm_hour),
      minute(time.tm_min),
      second(time.tm_sec),
      millisecond(ms) {}

DateTime::DateTime() : m_value(win::rt::Now()) {}

std::tm DateTime::Utc() const {
    time_t seconds = static_cast<time_t>(FloorDiv(m_value, kSecond));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

// The count is made from whole seconds, so every setter that ends here drops the fraction of a
// second. AddDays does not come through here and keeps it.
bool DateTime::Rebuild(std::tm& fields) {
    fields.tm_isdst = 0;
    m_value = SystemUtils::GetInstance()->MakeGmTime(&fields) * kSecond;
    return true;
}

void DateTime::AddDays(int days) { m_value += days * kDay; }

// Any mode other than kLocal gives UTC. The milliseconds come from the count itself and are the
// same in both.
DateTimeParts DateTime::GetParts(int mode) const {
    time_t seconds = static_cast<time_t>(FloorDiv(m_value, kSecond));
    std::tm tm{};
    if (mode == kLocal)
        localtime_r(&seconds, &tm);
    else
        gmtime_r(&seconds, &tm);
    return DateTimeParts(tm, Millisecond());
}

int DateTime::Year() const { return Utc().tm_year + 1900; }
int DateTime::Month() const { return Utc().tm_mon + 1; }
int DateTime::Day() const { return Utc().tm_mday; }
int DateTime::DayOfWeek() const { return Utc().tm_wday; }
int DateTime::Hour() const { return Utc().tm_hour; }
int DateTime::Minute() const { return Utc().tm_min; }
int DateTime::Second() const { return Utc().tm_sec; }
int DateTime::Millisecond() const { return static_cast<int>(FloorMod(m_value, kSecond) / 10000); }

DateTime DateTime::Date() const { return DateTime(FloorDiv(m_value, kDay) * kDay); }

TimeSpan DateTime::TimeOfDay() const { return TimeSpan(FloorMod(m_value, kDay)); }

bool DateTime::SetYear(int year) {
    if (year < 1) return false;
    std::tm tm = Utc();
    tm.tm_year = year - 1900;
    return Rebuild(tm);
}

bool DateTime::SetMonth(int month) {
    if (month < 1 || month > 12) return false;
    std::tm tm = Utc();
    // A day the new month does not have is refused, not carried over: the 31st cannot be moved to
    // April.
    if (tm.tm_mday > kMonthLength[month - 1]) return false;
    tm.tm_mon = month - 1;
    return Rebuild(tm);
}

bool DateTime::SetMonthDay(int day, int month) {
    if (month < 1 || month > 12 || day < 1 || day > kMonthLength[month - 1]) return false;
    std::tm tm = Utc();
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return Rebuild(tm);
}

bool DateTime::SetDay(int day) {
    std::tm tm = Utc();
    if (day < 1 || day > kMonthLength[tm.tm_mon]) return false;
    tm.tm_mday = day;
    return Rebuild(tm);
}

bool DateTime::SetTimeOfDay(unsigned hour, unsigned minute, unsigned second) {
    if (hour > 23 || minute > 59 || second > 59) return false;
    std::tm tm = Utc();
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    return Rebuild(tm);
}

void DateTime::NextDaily(int hour, int minute) {
    // A time just reached counts as past: at exactly 9:00, asking for 9:00 gives tomorrow.
    if (TimeOfDay() >= TimeSpan(hour, minute, 0)) AddDays(1);
    SetTimeOfDay(static_cast<unsigned>(hour), static_cast<unsigned>(minute), 0);
}

void DateTime::NextWeekly(int hour, int minute, int dayOfWeek) {
    if (dayOfWeek < 0 || dayOfWeek > 6) return;
    // From Friday (5) to Monday (1) is 1 - 5 + 7 = 3 days. The same weekday with its time past
    // gives 0 + 7, a full week.
    int w = DayOfWeek();
    if (w != dayOfWeek || TimeOfDay() >= TimeSpan(hour, minute, 0))
        AddDays(w < dayOfWeek ? dayOfWeek - w : dayOfWeek - w + 7);
    SetTimeOfDay(static_cast<unsigned>(hour), static_cast<unsigned>(minute), 0);
}

void DateTime::NextMonthly(int hour, int minute, int dayOfMonth) {
    if (dayOfMonth < 0 || dayOfMonth > 31) return;
    std::tm tm = Utc();
    int month = tm.tm_mon;  // 0-11
    // Day 0 stands for the last day of the month, so it is worked out again for each month tried
    // below.
    int target = dayOfMonth ? dayOfMonth : kMonthLength[month];
    if (target == tm.tm_mday && TimeOfDay() < TimeSpan(hour, minute, 0)) {
        SetTimeOfDay(static_cast<unsigned>(hour), static_cast<unsigned>(minute), 0);
        return;
    }
    if (target > tm.tm_mday && target <= kMonthLength[month]) {
        tm.tm_mday = target;
    } else {
        bool found = false;
        // Months too short for the day are passed over: on 15 April, day 31 leads to 31 May. From
        // December (11), step 1 gives month 0, and 12 > 11 moves the year on.
        for (int step = 1; step <= 11 && !found; ++step) {
            int m = (month + step) % 12;
            if (dayOfMonth == 0) target = kMonthLength[m];
            if (kMonthLength[m] >= target) {
                found = true;
                if (month + step > 11) ++tm.tm_year;
                tm.tm_mon = m;
                tm.tm_mday = target;
            }
        }
        if (!found) return;
    }
    // The date must be stored first, because SetTimeOfDay reads its fields from the stored count
    // again.
    Rebuild(tm);
    SetTimeOfDay(static_cast<unsigned>(hour), static_cast<unsigned>(minute), 0);
}

}  // namespace kes
