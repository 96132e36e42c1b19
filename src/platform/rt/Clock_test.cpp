/*
 * Steers the platform clock through its two environment variables and the test hooks, then
 * compares it with the machine's clocks and with fixed dates. The environment and the frozen value
 * are shared by the whole process, so the fixture clears both after each test. Running clocks are
 * checked against a range, because real time passes between two readings; exact equality is kept
 * for a frozen clock and for plain arithmetic. The calendar conversions get fixed inputs and run
 * without the fixture.
 */
#include "platform/rt/Clock.h"

#include "support/TempRoot.h"
#include "support/UtcTime.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using win::rt::Now;

// Now() counts 100-ns units, so one second is 10,000,000 of them and one millisecond is 10,000.
constexpr std::int64_t kSecond = 10000000;

using kes::test::UtcSeconds;

std::int64_t RealNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count() / 100;
}

class ClockTest : public kes::test::TempRoot {
protected:
    // Both variables are read on every clock call and a frozen value holds until nullopt, so
    // anything left set would shift the clock for later tests.
    void TearDown() override {
        ::unsetenv("KESTROVA_TIME_NOW");
        ::unsetenv("KESTROVA_TIME_SCALE");
        win::test::FreezeWallClock(std::nullopt);
        TempRoot::TearDown();
    }
};

TEST_F(ClockTest, TimeNowSetsTheWallClocksStart) {
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    // Offsets are subtracted to reach UTC: 03:29:59+02:00 is 01:29:59, and 23:29:59-0200 on the
    // 9th is 01:29:59 on the 10th. Seconds or a whole time left out count as zero.
    const Case cases[] = {
        {"2024-03-10T01:29:59Z", UtcSeconds(2024, 3, 10, 1, 29, 59) * kSecond},
        {"2024-03-10T01:29:59.25Z", UtcSeconds(2024, 3, 10, 1, 29, 59) * kSecond + kSecond / 4},
        {"2024-03-10 01:29Z", UtcSeconds(2024, 3, 10, 1, 29, 0) * kSecond},
        {"2024-03-10T03:29:59+02:00", UtcSeconds(2024, 3, 10, 1, 29, 59) * kSecond},
        {"2024-03-09T23:29:59-0200", UtcSeconds(2024, 3, 10, 1, 29, 59) * kSecond},
        {"2024-03-10Z", UtcSeconds(2024, 3, 10, 0, 0, 0) * kSecond},
    };
    for (const Case& c : cases) {
        ::setenv("KESTROVA_TIME_NOW", c.text, 1);
        std::int64_t now = Now();
        EXPECT_GE(now, c.expected) << c.text;
        EXPECT_LT(now, c.expected + kSecond) << c.text;  // a changed value re-anchors at once
    }
}

TEST_F(ClockTest, TimeNowWithoutZoneIsLocalTime) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC-2", 1);
    ::tzset();
    ::setenv("KESTROVA_TIME_NOW", "2024-03-10T03:29:59", 1);
    std::int64_t now = Now();
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    // In POSIX TZ strings the sign is reversed: UTC-2 lies two hours east of Greenwich, so
    // 03:29:59 local time is 01:29:59 UTC.
    std::int64_t expected = UtcSeconds(2024, 3, 10, 1, 29, 59) * kSecond;
    EXPECT_GE(now, expected);
    EXPECT_LT(now, expected + kSecond);
}

TEST_F(ClockTest, MalformedTimeNowLeavesTheRealClock) {
    // Besides plain text, these have a month 13, an hour 25 and an unknown zone letter; one bad
    // field must void the whole value.
    for (const char* text : {"yesterday", "2024-13-01T00:00:00Z", "2024-03-10T25:00Z", "2024-03-10T01:00:00Q"}) {
        ::setenv("KESTROVA_TIME_NOW", text, 1);
        std::int64_t now = Now();
        EXPECT_LT(std::llabs(now - RealNow()), 5 * kSecond) << text;
    }
}

TEST_F(ClockTest, ScaleMakesThePlatformClockRunFaster) {
    ::setenv("KESTROVA_TIME_NOW", "2024-03-10T00:00:00Z", 1);
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    // Ticks first: a pause between the two readings then cannot make the ticks look slow.
    const win::ULONGLONG ticks = win::GetTickCount64();
    const std::int64_t start = Now();
    const auto realStart = std::chrono::steady_clock::now();
    // Two platform seconds pass in about two real milliseconds.
    while (Now() - start < 2 * kSecond &&
           std::chrono::steady_clock::now() - realStart < std::chrono::seconds(5)) {
    }
    // Reaching two platform seconds inside the real bound is the proof; how long it took in real
    // time depends on the machine's load and is not asserted.
    EXPECT_GE(Now() - start, 2 * kSecond);
    // The tick interval encloses the wall interval, so about 2000 or more is expected; 1900 leaves
    // 100 platform milliseconds of slack, a tenth of a real millisecond at this scale.
    EXPECT_GE(win::GetTickCount64() - ticks, 1900u);
    EXPECT_EQ(win::rt::ScaledDuration(1000), std::chrono::milliseconds(1));
}

TEST_F(ClockTest, ScaleDefaultsToOne) {
    // Empty, zero, negative, not a number, trailing text and above the 1e6 limit, in this order.
    for (const char* text : {"", "0", "-5", "abc", "10x", "1e9"}) {
        ::setenv("KESTROVA_TIME_SCALE", text, 1);
        EXPECT_EQ(win::rt::TimeScale(), 1.0) << text;
    }
    ::setenv("KESTROVA_TIME_SCALE", "2.5", 1);
    EXPECT_EQ(win::rt::TimeScale(), 2.5);
    // At 2.5 times the speed, 5 ms of platform time last 5 / 2.5 = 2 ms.
    EXPECT_EQ(win::rt::ScaledDuration(5), std::chrono::milliseconds(2));
    ::unsetenv("KESTROVA_TIME_SCALE");
    EXPECT_EQ(win::rt::ScaledDuration(5), std::chrono::milliseconds(5));
}

TEST_F(ClockTest, TicksComeFromBootTime) {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Read before the ticks and cut to whole milliseconds, so it is a lower bound for them at
    // scale 1.
    const std::uint64_t boot = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const win::ULONGLONG ticks = win::GetTickCount64();
    EXPECT_GE(ticks, boot);
    EXPECT_LT(ticks, boot + 1000);
    const win::DWORD low = win::GetTickCount();
    // Subtracting as DWORD is modulo 2^32, so the gap stays small even if the low half wraps in
    // between: from 0xFFFFFFFF to 1 gives 2.
    EXPECT_LT(static_cast<win::DWORD>(low - static_cast<win::DWORD>(ticks)), 1000u);  // the low 32 bits
}

TEST_F(ClockTest, Kernel32TimesFollowTheWallClock) {
    const std::int64_t t = UtcSeconds(2024, 12, 31, 23, 59, 58) * kSecond + 7 * 10000;
    win::test::FreezeWallClock(t);
    win::SYSTEMTIME st{};
    win::GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wDay, 31);
    EXPECT_EQ(st.wDayOfWeek, 2);  // Tuesday
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(st.wMinute, 59);
    EXPECT_EQ(st.wSecond, 58);
    EXPECT_EQ(st.wMilliseconds, 7);
    win::FILETIME ft{};
    win::GetSystemTimeAsFileTime(&ft);
    const std::uint64_t v = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    EXPECT_EQ(v, static_cast<std::uint64_t>(t + win::rt::kFileTimeEpochOffset));
    win::SYSTEMTIME local{};
    win::GetLocalTime(&local);
    // Only the milliseconds can be checked without knowing the machine's zone, which shifts the
    // time by whole seconds or more.
    EXPECT_EQ(local.wMilliseconds, 7);
    // The frozen clock wins over the environment.
    ::setenv("KESTROVA_TIME_NOW", "2000-01-01T00:00:00Z", 1);
    EXPECT_EQ(Now(), t);
}

// A suspend moves the ticks on, both widths alike, and leaves the wall clock where it was.
TEST_F(ClockTest, ATickJumpMovesOnlyTheTicks) {
    const std::int64_t wall = UtcSeconds(2025, 3, 1, 8, 0, 0) * kSecond;
    win::test::FreezeWallClock(wall);
    const win::ULONGLONG before = win::GetTickCount64();
    const win::DWORD lowBefore = win::GetTickCount();
    win::test::AdvanceTicks(10000);
    const win::ULONGLONG after = win::GetTickCount64();
    EXPECT_GE(after - before, 10000u);
    EXPECT_LT(after - before, 11000u);
    const win::DWORD lowGap = win::GetTickCount() - lowBefore;
    EXPECT_GE(lowGap, 10000u);
    EXPECT_LT(lowGap, 11000u);
    EXPECT_EQ(Now(), wall);
    // Jumps add up.
    win::test::AdvanceTicks(5000);
    EXPECT_GE(win::GetTickCount64() - before, 15000u);
}

}  // namespace

TEST(ClockConversions, SystemTimesRoundTripThroughFileTimesAndGainTheirWeekday) {
    const struct {
        win::WORD year, month, day, hour, minute, second, ms;
        win::WORD weekday;
        win::ULONGLONG fileTime;
    } cases[] = {
        {1601, 1, 1, 0, 0, 0, 0, 1, 0},
        {1970, 1, 1, 0, 0, 0, 0, 4, 116444736000000000ULL},
        {2009, 3, 5, 14, 7, 9, 0, 4, 128807356290000000ULL},
        {2000, 2, 29, 23, 59, 59, 999, 2, 125963423999990000ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.year);
        // Goes in with weekday 6, which no row expects back, so a value merely carried through
        // would fail.
        win::SYSTEMTIME in{c.year, c.month, 6, c.day, c.hour, c.minute, c.second, c.ms};
        win::FILETIME fileTime{};
        ASSERT_TRUE(win::SystemTimeToFileTime(&in, &fileTime));
        EXPECT_EQ((static_cast<win::ULONGLONG>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime, c.fileTime);
        win::SYSTEMTIME out{};
        ASSERT_TRUE(win::FileTimeToSystemTime(&fileTime, &out));
        EXPECT_EQ(out.wDayOfWeek, c.weekday);
        EXPECT_EQ(out.wDay, c.day);
        EXPECT_EQ(out.wMilliseconds, c.ms);
    }
    // 29 February in a common year, month 13, the day before FILETIME begins, and hour 24. The
    // third field is the weekday.
    const win::SYSTEMTIME invalid[] = {{2009, 2, 0, 29, 0, 0, 0, 0}, {2009, 13, 0, 1, 0, 0, 0, 0},
                                       {1600, 12, 0, 31, 0, 0, 0, 0}, {2009, 3, 0, 5, 24, 0, 0, 0}};
    for (const auto& t : invalid) {
        win::FILETIME fileTime{};
        EXPECT_FALSE(win::SystemTimeToFileTime(&t, &fileTime)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    }
}
