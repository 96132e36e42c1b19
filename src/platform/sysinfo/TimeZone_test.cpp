/*
 * Checks the zone functions against a frozen clock: first a zone built from TZ on both sides of
 * each change, then a stored zone that must come back unchanged once the privilege is enabled. The
 * fixture puts back the process-wide state the tests alter, namely TZ, the clock and the
 * privileges, so that they do not affect one another.
 */
#include "platform/sysinfo/TimeZone.h"

#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/ui/window/Broadcast.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace win;

// 100-ns units since 1970 of a UTC calendar moment.
std::int64_t At(int year, int month, int day, int hour) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    return static_cast<std::int64_t>(timegm(&t)) * 10000000;
}

class TimeZoneTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        const char* tz = std::getenv("TZ");
        // The text is copied because a later setenv may invalidate the pointer from getenv. An
        // empty optional records that TZ was not set at all, which differs from an empty value.
        m_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (m_tz) ::setenv("TZ", m_tz->c_str(), 1);
        else ::unsetenv("TZ");
        // Makes the C library drop the test's zone once TZ is back.
        tzset();
        test::FreezeWallClock(std::nullopt);
        test::ResetPrivileges();
        TempRoot::TearDown();
    }
    std::optional<std::string> m_tz;
};

// The cases sit an hour before and exactly on each change, which pins down that the boundary
// second belongs to the new time. The system's time zone database must know Europe/Berlin.
TEST_F(TimeZoneTest, UnsetZoneComesFromLinuxWithThisYearsDaylightRules) {
    ::setenv("TZ", "Europe/Berlin", 1);
    struct Case {
        std::int64_t now;
        DWORD id;
    };
    const Case cases[] = {
        {At(2025, 1, 15, 12), TIME_ZONE_ID_STANDARD},
        {At(2025, 7, 1, 12), TIME_ZONE_ID_DAYLIGHT},
        {At(2025, 3, 30, 0), TIME_ZONE_ID_STANDARD},   // 01:00 local, an hour before the change
        {At(2025, 3, 30, 1), TIME_ZONE_ID_DAYLIGHT},   // 02:00 standard time = 03:00 daylight
        {At(2025, 10, 26, 0), TIME_ZONE_ID_DAYLIGHT},  // 02:00 daylight time
        {At(2025, 10, 26, 1), TIME_ZONE_ID_STANDARD},  // 03:00 daylight time = 02:00 standard
    };
    for (const auto& c : cases) {
        test::FreezeWallClock(c.now);
        TIME_ZONE_INFORMATION z{};
        EXPECT_EQ(GetTimeZoneInformation(&z), c.id) << c.now;
        EXPECT_EQ(z.Bias, -60);
        EXPECT_EQ(z.DaylightBias, -60);
        EXPECT_EQ(std::u16string(z.StandardName), u"CET");
        EXPECT_EQ(std::u16string(z.DaylightName), u"CEST");
        // Last Sunday of March at 02:00, last Sunday of October at 03:00.
        EXPECT_EQ(z.DaylightDate.wMonth, 3);
        // 5 stands for the last Sunday: 30 March plus 7 passes the end of the month.
        EXPECT_EQ(z.DaylightDate.wDay, 5);
        EXPECT_EQ(z.DaylightDate.wDayOfWeek, 0);
        EXPECT_EQ(z.DaylightDate.wHour, 2);
        EXPECT_EQ(z.StandardDate.wMonth, 10);
        EXPECT_EQ(z.StandardDate.wDay, 5);
        EXPECT_EQ(z.StandardDate.wHour, 3);
    }
    ::setenv("TZ", "UTC", 1);
    TIME_ZONE_INFORMATION utc{};
    // UTC has no daylight change, so both dates keep month 0 and the answer is unknown.
    EXPECT_EQ(GetTimeZoneInformation(&utc), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(utc.Bias, 0);
    EXPECT_EQ(utc.DaylightDate.wMonth, 0);
}

TEST_F(TimeZoneTest, SetNeedsThePrivilegeAndTheRecordSurvivesByteForByte) {
    TIME_ZONE_INFORMATION z;
    std::memset(&z, 0xA5, sizeof z);  // every byte must come back, padding names included
    z.Bias = 300;
    z.StandardBias = 0;
    z.DaylightBias = -60;
    // Fields run year, month, weekday, day, hour: the first Sunday of November at 02:00, and below
    // it the second Sunday of March at 02:00.
    z.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};
    z.DaylightDate = SYSTEMTIME{0, 3, 0, 2, 2, 0, 0, 0};
    // The privilege is not enabled yet, so the call must refuse.
    EXPECT_FALSE(SetTimeZoneInformation(&z));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES p{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_TIME_ZONE_NAME, &p.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, sizeof p, nullptr, nullptr));
    ASSERT_TRUE(SetTimeZoneInformation(&z));
    CloseHandle(token);

    // In 2025 these rules give daylight time from 9 March 07:00 UTC to 2 November 06:00 UTC, so 1
    // July lies inside.
    test::FreezeWallClock(At(2025, 7, 1, 12));
    TIME_ZONE_INFORMATION back{};
    EXPECT_EQ(GetTimeZoneInformation(&back), TIME_ZONE_ID_DAYLIGHT);
    EXPECT_EQ(std::memcmp(&back, &z, sizeof z), 0);

    // Starts at 7 so that the 0 expected below must have been written by the call.
    DWORD_PTR answer = 7;
    EXPECT_NE(SendMessageTimeoutW(HWND_BROADCAST, WM_WININICHANGE, 0, 0, SMTO_NORMAL, 5000, &answer), 0);
    EXPECT_EQ(answer, 0u);
}

}  // namespace
