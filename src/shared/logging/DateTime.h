// A point in time as one count of 100-ns units since 1970-01-01 00:00:00 UTC, with its calendar
// fields and the calendar steps that schedule log rotation.
#pragma once
#include <compare>
#include <cstdint>
#include <ctime>

namespace kes {

// A length of time in the unit of kes::DateTime.
class TimeSpan {
public:
    constexpr TimeSpan() = default;
    constexpr explicit TimeSpan(std::int64_t ticks) : m_ticks(ticks) {}
    constexpr TimeSpan(std::int64_t hours, std::int64_t minutes, std::int64_t seconds)
        : m_ticks((hours * 3600 + minutes * 60 + seconds) * 10000000) {}
    constexpr std::int64_t Ticks() const { return m_ticks; }
    constexpr auto operator<=>(const TimeSpan&) const = default;

private:
    std::int64_t m_ticks = 0;
};

// Calendar fields of a kes::DateTime.
struct DateTimeParts {
    DateTimeParts() = default;
    // From the C runtime's record (years since 1900, months from 0).
    DateTimeParts(const std::tm& time, std::int32_t millisecond);

    std::int32_t year = 0;   // full year, 2024
    std::int32_t month = 0;  // 1-12
    std::int32_t day = 0;    // 1-31
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
    std::int32_t millisecond = 0;
};

// Calendar fields and setters work in UTC unless a mode says otherwise. The calendar steps use
// a fixed table of month lengths in which February always has 28 days.
class DateTime {
public:
    static constexpr int kLocal = 0;  // modes of GetParts
    static constexpr int kUtc = 1;

    DateTime();  // now, by the platform clock
    constexpr explicit DateTime(std::int64_t value) : m_value(value) {}
    constexpr std::int64_t Value() const { return m_value; }

    DateTimeParts GetParts(int mode) const;

    bool operator>(const DateTime& other) const { return m_value > other.m_value; }
    bool operator>=(const DateTime& other) const { return m_value >= other.m_value; }
    TimeSpan operator-(const DateTime& other) const { return TimeSpan(m_value - other.m_value); }

    int Year() const;
    int Month() const;      // 1-12
    int Day() const;        // 1-31
    int DayOfWeek() const;  // 0 Sunday to 6 Saturday
    int Hour() const;
    int Minute() const;
    int Second() const;
    int Millisecond() const;

    DateTime Date() const;       // the same day at 00:00:00
    TimeSpan TimeOfDay() const;  // since 00:00:00 of the same day

    // Each setter rebuilds the value from the changed fields and drops the sub-second part; false
    // (and no change) when the value is out of range.
    bool SetYear(int year);                  // year >= 1
    bool SetMonth(int month);                // the current day must exist in that month
    bool SetMonthDay(int day, int month);
    bool SetDay(int day);                    // within the current month
    bool SetTimeOfDay(unsigned hour, unsigned minute, unsigned second);

    // The next occurrence of hour:minute after the value's own time: every day, on a weekday
    // (0-6), or on a day of the month (1-31, 0 the last day). Other weekdays or days leave the
    // value unchanged.
    void NextDaily(int hour, int minute);
    void NextWeekly(int hour, int minute, int dayOfWeek);
    void NextMonthly(int hour, int minute, int dayOfMonth);

private:
    std::tm Utc() const;
    bool Rebuild(std::tm& fields);  // from UTC fields, whole seconds
    void AddDays(int days);

    std::int64_t m_value;
};

}  // namespace kes
