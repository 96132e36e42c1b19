// Moments for clock and calendar tests, from their UTC calendar fields.
#pragma once
#include <cstdint>
#include <ctime>

namespace kes::test {

// Seconds since 1970-01-01 00:00:00 UTC.
inline std::int64_t UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&tm));
}

// The same in 100-ns units, the unit of the wall clock and of kes::DateTime.
inline std::int64_t UtcTicks(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                             int millisecond = 0) {
    return (UtcSeconds(year, month, day, hour, minute, second) * 1000 + millisecond) * 10000;
}

}  // namespace kes::test
