/*
 * Checks kes::DateTime: reading calendar fields, the range checks of the setters, and the daily,
 * weekly and monthly steps. Both the values under test and the expected results are built by Utc()
 * and compared as raw tick counts, so a stray millisecond fails a test. Some tests change state of
 * the whole process, the wall clock or the TZ variable, which has to be put back before another
 * test runs.
 */
#include "shared/logging/DateTime.h"

#include "platform/rt/Clock.h"
#include "support/TempRoot.h"
#include "support/UtcTime.h"

#include <cstdlib>
#include <ctime>

namespace {

using kes::DateTime;
using kes::TimeSpan;

// Goes through UtcTicks and the plain value constructor, so expected values do not come from the
// setters and calendar steps they are compared with.
DateTime Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    return DateTime(kes::test::UtcTicks(year, month, day, hour, minute, second, ms));
}

class DateTimeTest : public kes::test::TempRoot {
protected:
    void TearDown() override {
        // Runs after failed tests too, so a time frozen by one test does not leak into the next.
        win::test::FreezeWallClock(std::nullopt);
        TempRoot::TearDown();
    }
};

TEST_F(DateTimeTest, FieldsAndParts) {
    // 29 February shows that reading fields follows the real calendar; the 28-day February belongs
    // to the setters and steps.
    DateTime t = Utc(2024, 2, 29, 23, 59, 58, 7);
    EXPECT_EQ(t.Year(), 2024);
    EXPECT_EQ(t.Month(), 2);
    EXPECT_EQ(t.Day(), 29);
    EXPECT_EQ(t.DayOfWeek(), 4);  // a Thursday
    EXPECT_EQ(t.Hour(), 23);
    EXPECT_EQ(t.Minute(), 59);
    EXPECT_EQ(t.Second(), 58);
    EXPECT_EQ(t.Millisecond(), 7);
    kes::DateTimeParts p = t.GetParts(DateTime::kUtc);
    EXPECT_EQ(p.year, 2024);
    EXPECT_EQ(p.month, 2);
    EXPECT_EQ(p.day, 29);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.minute, 59);
    EXPECT_EQ(p.second, 58);
    EXPECT_EQ(p.millisecond, 7);
    EXPECT_EQ(t.Date().Value(), Utc(2024, 2, 29).Value());
    // 7 ms are 7 * 10000 = 70000 units of 100 ns, added by hand because this TimeSpan constructor
    // takes whole seconds.
    EXPECT_EQ(t.TimeOfDay().Ticks(), TimeSpan(23, 59, 58).Ticks() + 70000);
    EXPECT_EQ((Utc(2024, 1, 1, 0, 0, 1) - Utc(2024, 1, 1)).Ticks(), 10000000);
    EXPECT_TRUE(Utc(2024, 1, 2) > Utc(2024, 1, 1));
    EXPECT_FALSE(Utc(2024, 1, 1) > Utc(2024, 1, 1));
    EXPECT_TRUE(Utc(2024, 1, 1) >= Utc(2024, 1, 1));
    EXPECT_EQ(TimeSpan(1, 2, 3).Ticks(), 3723LL * 10000000);
}

TEST_F(DateTimeTest, LocalPartsFollowTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied, because setenv may invalidate the text getenv returned; afterwards old serves only
    // as the flag for whether TZ was set.
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east
    ::tzset();
    // 23:00 UTC plus two hours is 01:00 on 1 January 2025, so the hour, day, month and year all
    // have to carry over.
    kes::DateTimeParts p = Utc(2024, 12, 31, 23, 0, 0).GetParts(DateTime::kLocal);
    // Restored before the checks, and removed rather than set to an empty text when it was not
    // there at first.
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(p.year, 2025);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 1);
}

TEST_F(DateTimeTest, PartsFromTheRuntimesRecord) {
    // The fields all differ, so two swapped ones would show; 1900 + 124 = 2024 and month 0 + 1 =
    // 1.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 6;
    tm.tm_min = 7;
    tm.tm_sec = 8;
    kes::DateTimeParts p(tm, 9);
    EXPECT_EQ(p.year, 2024);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.day, 5);
    EXPECT_EQ(p.hour, 6);
    EXPECT_EQ(p.minute, 7);
    EXPECT_EQ(p.second, 8);
    EXPECT_EQ(p.millisecond, 9);
}

TEST_F(DateTimeTest, ConstructionTakesThePlatformClock) {
    win::test::FreezeWallClock(Utc(2030, 6, 1, 12).Value());
    EXPECT_EQ(DateTime().Value(), Utc(2030, 6, 1, 12).Value());
}

TEST_F(DateTimeTest, SettersCheckRangesAndDropSubSeconds) {
    // The 31st makes month changes fail where the month is shorter, and the 400 ms tell a rebuilt
    // value from an untouched one.
    const DateTime start = Utc(2023, 1, 31, 10, 20, 30, 400);
    struct Case {
        const char* name;
        bool (*apply)(DateTime&);
        bool ok;
        DateTime expected;
    };
    // SetMonth(4) fails since 31 April does not exist, while SetMonthDay(28, 2) succeeds because
    // it changes day and month together. The negative hour arrives as the unsigned 4294967295,
    // which the upper bound has to reject.
    const Case cases[] = {
        {"year", [](DateTime& t) { return t.SetYear(2020); }, true, Utc(2020, 1, 31, 10, 20, 30)},
        {"year 0", [](DateTime& t) { return t.SetYear(0); }, false, start},
        {"month with the day", [](DateTime& t) { return t.SetMonth(3); }, true, Utc(2023, 3, 31, 10, 20, 30)},
        {"month without the day", [](DateTime& t) { return t.SetMonth(4); }, false, start},
        {"month 13", [](DateTime& t) { return t.SetMonth(13); }, false, start},
        {"month 0", [](DateTime& t) { return t.SetMonth(0); }, false, start},
        {"month day", [](DateTime& t) { return t.SetMonthDay(28, 2); }, true, Utc(2023, 2, 28, 10, 20, 30)},
        {"29 February", [](DateTime& t) { return t.SetMonthDay(29, 2); }, false, start},
        {"month day 0", [](DateTime& t) { return t.SetMonthDay(0, 5); }, false, start},
        {"day", [](DateTime& t) { return t.SetDay(1); }, true, Utc(2023, 1, 1, 10, 20, 30)},
        {"day 32", [](DateTime& t) { return t.SetDay(32); }, false, start},
        {"day 0", [](DateTime& t) { return t.SetDay(0); }, false, start},
        {"time", [](DateTime& t) { return t.SetTimeOfDay(23, 59, 59); }, true, Utc(2023, 1, 31, 23, 59, 59)},
        {"minute 75", [](DateTime& t) { return t.SetTimeOfDay(12, 75, 0); }, false, start},
        {"hour 24", [](DateTime& t) { return t.SetTimeOfDay(24, 0, 0); }, false, start},
        {"second 60", [](DateTime& t) { return t.SetTimeOfDay(0, 0, 60); }, false, start},
        {"negative hour", [](DateTime& t) { return t.SetTimeOfDay(static_cast<unsigned>(-1), 0, 0); }, false, start},
    };
    for (const Case& c : cases) {
        DateTime t = start;
        EXPECT_EQ(c.apply(t), c.ok) << c.name;
        // Checked after refusals too: expected is then start with its 400 ms, so a half-applied
        // change would fail here.
        EXPECT_EQ(t.Value(), c.expected.Value()) << c.name;
    }
}

TEST_F(DateTimeTest, FebruaryHasTwentyEightDaysInTheCalendarSteps) {
    DateTime t = Utc(2024, 2, 10);
    EXPECT_FALSE(t.SetDay(29));  // even in a leap year
    EXPECT_EQ(t.Value(), Utc(2024, 2, 10).Value());
}

TEST_F(DateTimeTest, CalendarSteps) {
    enum Kind { Daily, Weekly, Monthly };
    struct Case {
        const char* name;
        Kind kind;
        // The result must lie strictly after this, down to the millisecond: 01:30:00.000 and
        // 01:30:00.001 both move to the next day.
        DateTime from;
        // day is a weekday for Weekly, a day of the month for Monthly and unused for Daily.
        int hour, minute, day;
        // Equals from when the day is invalid. From Monday at 10:00, Monday 9:00 is a week on,
        // Friday 5 - 1 = 4 days and Sunday 6. From 31 January the 31st skips to 31 March; from 29
        // February the last day is 31 March, as the 28th has already passed.
        DateTime expected;
    };
    // 2024-03-11 is a Monday.
    const Case cases[] = {
        {"later today", Daily, Utc(2024, 3, 10, 1, 0), 1, 30, 0, Utc(2024, 3, 10, 1, 30)},
        {"exactly at the time", Daily, Utc(2024, 3, 10, 1, 30), 1, 30, 0, Utc(2024, 3, 11, 1, 30)},
        {"after the time", Daily, Utc(2024, 3, 10, 1, 30, 0, 1), 1, 30, 0, Utc(2024, 3, 11, 1, 30)},
        {"month end", Daily, Utc(2024, 2, 29, 12, 0), 1, 30, 0, Utc(2024, 3, 1, 1, 30)},
        {"year end", Daily, Utc(2024, 12, 31, 23, 59, 59), 0, 0, 0, Utc(2025, 1, 1, 0, 0)},

        {"same Monday, later", Weekly, Utc(2024, 3, 11, 8, 0), 9, 0, 1, Utc(2024, 3, 11, 9, 0)},
        {"same Monday, past", Weekly, Utc(2024, 3, 11, 10, 0), 9, 0, 1, Utc(2024, 3, 18, 9, 0)},
        {"Friday from Monday", Weekly, Utc(2024, 3, 11, 10, 0), 9, 0, 5, Utc(2024, 3, 15, 9, 0)},
        {"Sunday from Monday", Weekly, Utc(2024, 3, 11, 10, 0), 9, 0, 0, Utc(2024, 3, 17, 9, 0)},
        {"across the year", Weekly, Utc(2024, 12, 30, 10, 0), 0, 0, 3, Utc(2025, 1, 1, 0, 0)},
        {"weekday 7", Weekly, Utc(2024, 3, 11, 10, 0), 9, 0, 7, Utc(2024, 3, 11, 10, 0)},
        {"weekday -1", Weekly, Utc(2024, 3, 11, 10, 0), 9, 0, -1, Utc(2024, 3, 11, 10, 0)},

        {"31st skips February", Monthly, Utc(2024, 1, 31, 10, 0), 9, 0, 31, Utc(2024, 3, 31, 9, 0)},
        {"30th skips February", Monthly, Utc(2024, 1, 31, 10, 0), 9, 0, 30, Utc(2024, 3, 30, 9, 0)},
        {"last day is the 28th", Monthly, Utc(2024, 1, 31, 10, 0), 9, 0, 0, Utc(2024, 2, 28, 9, 0)},
        {"into the next year", Monthly, Utc(2024, 12, 15, 10, 0), 9, 0, 10, Utc(2025, 1, 10, 9, 0)},
        {"same day, later", Monthly, Utc(2024, 5, 10, 8, 0), 9, 0, 10, Utc(2024, 5, 10, 9, 0)},
        {"later this month", Monthly, Utc(2024, 5, 10, 8, 0), 9, 0, 20, Utc(2024, 5, 20, 9, 0)},
        {"last day from 29 February", Monthly, Utc(2024, 2, 29, 8, 0), 9, 0, 0, Utc(2024, 3, 31, 9, 0)},
        {"31st from April", Monthly, Utc(2024, 4, 2, 8, 0), 9, 0, 31, Utc(2024, 5, 31, 9, 0)},
        {"last day of December", Monthly, Utc(2024, 12, 31, 10, 0), 9, 0, 0, Utc(2025, 1, 31, 9, 0)},
        {"day 32", Monthly, Utc(2024, 5, 10, 8, 0), 9, 0, 32, Utc(2024, 5, 10, 8, 0)},
        {"day -1", Monthly, Utc(2024, 5, 10, 8, 0), 9, 0, -1, Utc(2024, 5, 10, 8, 0)},
    };
    for (const Case& c : cases) {
        DateTime t = c.from;
        if (c.kind == Daily) t.NextDaily(c.hour, c.minute);
        if (c.kind == Weekly) t.NextWeekly(c.hour, c.minute, c.day);
        if (c.kind == Monthly) t.NextMonthly(c.hour, c.minute, c.day);
        EXPECT_EQ(t.Value(), c.expected.Value()) << c.name;
    }
}

}  // namespace
