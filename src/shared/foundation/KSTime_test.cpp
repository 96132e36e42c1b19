/*
 * Checks the schedule, calendar and time-zone functions against a frozen clock and a zone chosen
 * by the test. The fixture switches the process to UTC and restores the former zone, clock and
 * privileges afterwards, so the tests do not affect each other. The schedule test runs a table of
 * moments in UTC, then repeats the midnight checks in Berlin on a day when the clocks change. The
 * zone test sets a zone, reads it back, and then removes the needed privileges to see the change
 * refused.
 */
#include "shared/foundation/KSTime.h"

#include "platform/rt/Clock.h"
#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace win;

// Seconds since 1970 of a UTC calendar moment.
std::int64_t Utc(int year, int month, int day, int hour, int minute = 0) {
    // timegm takes the fields as UTC whatever TZ holds, where mktime would apply the zone, so
    // expected values stay put under Europe/Berlin. Years count from 1900 and months from 0: 2024
    // and 2 become 124 and 1.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&t));
}

class KSTimeTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        const char* tz = std::getenv("TZ");
        // Empty optional means TZ was not set at all, which TearDown must tell apart from a TZ set
        // to an empty text.
        m_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        Zone("UTC");
    }
    void TearDown() override {
        if (m_tz) ::setenv("TZ", m_tz->c_str(), 1);
        else ::unsetenv("TZ");
        // The C runtime keeps its own copy of the zone; without this call localtime could go on
        // using the test's zone.
        tzset();
        test::FreezeWallClock(std::nullopt);
        test::ResetPrivileges();
        TempRoot::TearDown();
    }
    static void Zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        tzset();
    }
    // The frozen clock counts ten million ticks to the second, hence the factor.
    static void Now(std::int64_t seconds) { test::FreezeWallClock(seconds * 10000000); }

    std::optional<std::string> m_tz;
};

TEST_F(KSTimeTest, NextScheduledDayForDailyWeeklyAndMonthlySchedules) {
    struct Case {
        const char* what;
        std::int64_t now;
        std::int64_t time;  // its time of day is the scheduled time
        int kind;
        int day;
        std::int64_t expected;
    };
    // 14 February 2024 is a Wednesday, weekday 3. Asked at 01:00 for a 02:00 run, Wednesday gives
    // the same day; asked at 03:00 the run has passed and the answer moves seven days on, to the
    // 21st. The unknown kind gives the midnight of the day in `time`, the 10th, and not that of
    // the current day.
    const Case cases[] = {
        {"daily at 02:00 asked at 01:00", Utc(2024, 2, 14, 1), Utc(2024, 2, 14, 2), 0, 0, Utc(2024, 2, 14, 0)},
        {"daily at 02:00 asked at 03:00", Utc(2024, 2, 14, 3), Utc(2024, 2, 14, 2), 0, 0, Utc(2024, 2, 15, 0)},
        {"Sunday asked on a Wednesday", Utc(2024, 2, 14, 10), Utc(2024, 2, 14, 2), 1, 0, Utc(2024, 2, 18, 0)},
        {"Friday asked on a Monday", Utc(2024, 2, 12, 10), Utc(2024, 2, 12, 2), 1, 5, Utc(2024, 2, 16, 0)},
        {"Wednesday asked on Wednesday before", Utc(2024, 2, 14, 1), Utc(2024, 2, 14, 2), 1, 3, Utc(2024, 2, 14, 0)},
        {"Wednesday asked on Wednesday after", Utc(2024, 2, 14, 3), Utc(2024, 2, 14, 2), 1, 3, Utc(2024, 2, 21, 0)},
        {"last day asked in a leap February", Utc(2024, 2, 14, 10), Utc(2024, 2, 14, 2), 2, 0, Utc(2024, 2, 28, 0)},
        {"day 31 asked in April", Utc(2024, 4, 10, 10), Utc(2024, 4, 10, 2), 2, 31, Utc(2024, 5, 31, 0)},
        {"day 14 on the 14th before", Utc(2024, 2, 14, 1), Utc(2024, 2, 14, 2), 2, 14, Utc(2024, 2, 14, 0)},
        {"day 14 on the 14th after", Utc(2024, 2, 14, 3), Utc(2024, 2, 14, 2), 2, 14, Utc(2024, 3, 14, 0)},
        // Beyond the next month's end: its last day, not a roll-over into March.
        {"day 31 after the run on January 31", Utc(2024, 1, 31, 3), Utc(2024, 1, 31, 2), 2, 31, Utc(2024, 2, 28, 0)},
        {"last day after the run in December", Utc(2024, 12, 31, 3), Utc(2024, 12, 31, 2), 2, 0, Utc(2025, 1, 31, 0)},
        {"unknown kind", Utc(2024, 2, 14, 3), Utc(2024, 2, 10, 2), 9, 0, Utc(2024, 2, 10, 0)},
    };
    for (const auto& c : cases) {
        Now(c.now);
        EXPECT_EQ(KSGetNextScheduledTime(&c.time, c.kind, c.day), c.expected) << c.what;
    }

    // 13:05:07 on that Wednesday, which is 46800 + 300 + 7 = 47107 seconds after midnight.
    const std::int64_t t = Utc(2024, 2, 14, 13, 5) + 7;
    EXPECT_EQ(KSGetDayStart(t), Utc(2024, 2, 14, 0));
    EXPECT_EQ(KSGetDayOfMonth(t), 14);
    EXPECT_EQ(KSGetDayOfWeek(t), 3);
    EXPECT_EQ(KSGetTimeOfDay(t), 13 * 3600 + 5 * 60 + 7);

    // The day after a 23-hour day still starts at local midnight (22:00 UTC in summer time).
    Zone("Europe/Berlin");
    // Berlin skips an hour at 01:00 UTC on this day. It is now 06:00 local time and the run was
    // due at 05:00, so the next one falls on the 31st. Adding 86400 seconds to the day's start,
    // 23:00 UTC, would land on 01:00 local time instead of midnight.
    Now(Utc(2025, 3, 30, 4));
    const std::int64_t morning = Utc(2025, 3, 30, 3);
    EXPECT_EQ(KSGetNextScheduledTime(&morning, 0, 0), Utc(2025, 3, 30, 22));
    EXPECT_EQ(KSGetDayStart(morning), Utc(2025, 3, 29, 23));
}

TEST_F(KSTimeTest, TimeZoneIsSetWithItsPreviousValueAndRefusedWithoutThePrivilege) {
    TIME_ZONE_INFORMATION zone{};
    // Bias is UTC minus local time in minutes, so -330 is five and a half hours ahead of UTC.
    zone.Bias = -330;
    std::memcpy(zone.StandardName, u"India Standard Time", sizeof(u"India Standard Time"));
    std::memcpy(zone.DaylightName, u"India Daylight Time", sizeof(u"India Daylight Time"));

    TIME_ZONE_INFORMATION before{};
    ASSERT_TRUE(KSGetTimeZoneInformation(&before));
    EXPECT_EQ(std::u16string(before.StandardName), u"UTC");

    CKSString error;
    TIME_ZONE_INFORMATION previous;
    // Filled with ones so that a byte the call leaves unwritten shows up in the comparison with
    // the zeroed and then filled `before`.
    std::memset(&previous, 0xFF, sizeof previous);
    ASSERT_TRUE(KSSetTimeZoneInformation(&zone, &previous, &error)) << Utf16ToUtf8(static_cast<const WCHAR*>(error));
    EXPECT_TRUE(error.IsEmpty());
    EXPECT_EQ(std::memcmp(&previous, &before, sizeof before), 0);
    TIME_ZONE_INFORMATION now{};
    ASSERT_TRUE(KSGetTimeZoneInformation(&now));
    EXPECT_EQ(std::memcmp(&now, &zone, sizeof zone), 0);
    // The privileges were enabled for the call only.
    for (const WCHAR* name : {SE_TIME_ZONE_NAME, SE_SYSTEMTIME_NAME}) {
        LUID luid{};
        ASSERT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
        EXPECT_FALSE(detail::PrivilegeEnabled(luid.LowPart));
    }

    // A token without either privilege.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    for (const WCHAR* name : {SE_TIME_ZONE_NAME, SE_SYSTEMTIME_NAME}) {
        // Removing a privilege takes it out of the token, unlike disabling it, so the call under
        // test cannot enable it again. ResetPrivileges in TearDown brings it back for later tests.
        TOKEN_PRIVILEGES p{1, {{{0, 0}, SE_PRIVILEGE_REMOVED}}};
        ASSERT_TRUE(LookupPrivilegeValueW(nullptr, name, &p.Privileges[0].Luid));
        ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, sizeof p, nullptr, nullptr));
    }
    CloseHandle(token);
    TIME_ZONE_INFORMATION other = zone;
    std::memcpy(other.StandardName, u"Nepal Standard Time", sizeof(u"Nepal Standard Time"));
    EXPECT_FALSE(KSSetTimeZoneInformation(&other, nullptr, &error));
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(error)), u"Unable to set time zone(Nepal Standard Time)");
    ASSERT_TRUE(KSGetTimeZoneInformation(&now));
    // The refused call must leave the earlier zone in force, byte for byte.
    EXPECT_EQ(std::memcmp(&now, &zone, sizeof zone), 0);
}

}  // namespace
