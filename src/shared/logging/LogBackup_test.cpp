/*
 * Exercises the rotation schedule, backup names and pruning against real files under a temporary
 * root, with the wall clock frozen. The usual path is to configure the backup object, move the
 * clock with SetNow, write a log and call CheckBackup, then compare its answer, the names in the
 * folder and the next backup time. The clock has to be set before SetBackupTime, which takes the
 * date from it. Schedules are compared in UTC while file names show local time, two hours later.
 */
#include "shared/logging/LogBackup.h"

#include "platform/file/Path.h"
#include "platform/process/DebugOutput.h"
#include "platform/rt/Clock.h"
#include "support/TempRoot.h"
#include "support/UtcTime.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using kes::DateTime;
using kes::LogBackup;

// Ticks in one second; one tick is 100 nanoseconds.
constexpr std::int64_t kSecond = 10000000;

std::int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return kes::test::UtcTicks(year, month, day, hour, minute, second);
}

class LogBackupTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        if (tz) m_tz = tz;
        // Backup names carry local time: two hours east of UTC shows that they do.
        ::setenv("TZ", "UTC-2", 1);
        ::tzset();
        // The backup member was built before this point, so the timed tests call SetBackupTime to
        // base their schedule on the frozen date.
        SetNow(Utc(2024, 3, 10, 1, 0));
        fs::create_directories(Linux(u"C:\\logs"));
        backup.SetLogFolder(u"C:\\logs\\");
        backup.SetBackupPrefix(u"app");
    }
    void TearDown() override {
        win::test::FreezeWallClock(std::nullopt);
        // The time zone belongs to the whole process, so later tests would see a leftover value. A
        // variable that was absent is removed again rather than set to an empty string.
        if (m_hadTz) ::setenv("TZ", m_tz.c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
        TempRoot::TearDown();
    }
    static void SetNow(std::int64_t now) { win::test::FreezeWallClock(now); }
    static std::string Linux(const std::u16string& path) { return win::ToLinuxPath(path); }
    static void WriteFile(const std::string& path, std::size_t bytes) {
        // Truncating makes the size exactly the requested number of bytes, even when the file
        // already exists; the size tests depend on that.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(bytes, 'x');
    }
    // The names in the log folder.
    std::set<std::string> Files() const {
        // A set, because directory iteration has no fixed order.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(Linux(u"C:\\logs"))) names.insert(e.path().filename().string());
        return names;
    }

    const std::u16string logPath = u"C:\\logs\\app.log";
    std::string LogFile() const { return Linux(logPath); }
    LogBackup backup;

private:
    bool m_hadTz = false;
    std::string m_tz;
};

TEST_F(LogBackupTest, NeverAndUnknownFrequenciesLeaveTheFileAlone) {
    WriteFile(LogFile(), 10);
    // With a limit of 0 the 10-byte log would be due by size, so a frequency wrongly treated as a
    // size rotation would show up here.
    backup.SetMaxFileSize(0);
    for (int frequency : {3, 5, -1, 7}) {
        backup.SetFrequency(frequency);
        SetNow(Utc(2025, 1, 1));  // long after the construction time
        EXPECT_FALSE(backup.CheckBackup(logPath)) << frequency;
        EXPECT_EQ(Files(), std::set<std::string>({"app.log"})) << frequency;
    }
    // The construction default is 3.
    LogBackup fresh;
    EXPECT_FALSE(fresh.CheckBackup(logPath));
    EXPECT_TRUE(fs::exists(LogFile()));
}

TEST_F(LogBackupTest, DailyRotationAtItsUtcTime) {
    ASSERT_TRUE(backup.SetBackupTime(130));
    backup.SetFrequency(0);
    // 01:30 is still ahead of the frozen 01:00, so this call leaves the time on 10 March.
    backup.ScheduleNextBackup();
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 10, 1, 30));
    WriteFile(LogFile(), 10);

    SetNow(Utc(2024, 3, 10, 1, 29, 59));
    EXPECT_FALSE(backup.CheckBackup(logPath));
    SetNow(Utc(2024, 3, 10, 1, 30));
    EXPECT_FALSE(backup.CheckBackup(logPath));  // due only once the time has passed
    SetNow(Utc(2024, 3, 10, 1, 30, 5));
    EXPECT_TRUE(backup.CheckBackup(logPath));
    EXPECT_EQ(Files(), std::set<std::string>({"app20240310033005.bak"}));  // local time, two hours east
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 11, 1, 30));
    WriteFile(LogFile(), 10);
    // The schedule has moved to 11 March, so the new log must survive a second check at the same
    // clock time.
    EXPECT_FALSE(backup.CheckBackup(logPath));
}

// The logging thread moves the schedule on while the service's control handler sets a new one;
// under the thread sanitizer an unguarded next time is reported here.
TEST_F(LogBackupTest, TheScheduleIsSetWhileTheLoggingThreadReadsIt) {
    ASSERT_TRUE(backup.SetBackupTime(130));
    backup.SetFrequency(0);
    std::thread logging([&] {
        for (int i = 0; i < 500; ++i) {
            // Passing no size keeps this loop off the file system; only the schedule is contended.
            backup.IsBackupDue(std::nullopt);
            backup.ScheduleNextBackup();
        }
    });
    for (int i = 0; i < 500; ++i) backup.ScheduleNextBackupAt(i % 24, i % 60);
    logging.join();
    // After the join one thread is left, so the time can be read without the lock; a final known
    // time of day shows that the schedule still works.
    backup.ScheduleNextBackupAt(1, 30);
    EXPECT_EQ(backup.GetNextBackupTime().Hour(), 1);
    EXPECT_EQ(backup.GetNextBackupTime().Minute(), 30);
}

TEST_F(LogBackupTest, SetBackupTimeLimits) {
    // 2400 is capped to 2359, hence 23:59 below.
    EXPECT_TRUE(backup.SetBackupTime(2400));
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 10, 23, 59));
    // The odd 1234 ticks show that a refused time leaves now untouched, down to the fraction of a
    // second.
    SetNow(Utc(2024, 3, 10, 1, 0, 7) + 1234);
    EXPECT_FALSE(backup.SetBackupTime(1275));
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 10, 1, 0, 7) + 1234);  // stays at now
    // Midnight already lies behind the clock: SetBackupTime does not move a past time on to the
    // next day.
    EXPECT_TRUE(backup.SetBackupTime(0));
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 10));
}

TEST_F(LogBackupTest, RotationsWithinOneSecondGetACounter) {
    backup.SetFrequency(4);
    backup.SetMaxFileSize(0);
    // Half a second past 01:00:09. The stamp has whole seconds and the clock stands still, so all
    // three rotations ask for the name with 030009 and need the counter.
    SetNow(Utc(2024, 3, 10, 1, 0, 9) + 5000000);
    for (int i = 0; i < 3; ++i) {
        WriteFile(LogFile(), 1);
        EXPECT_TRUE(backup.CheckBackup(logPath)) << i;
    }
    EXPECT_EQ(Files(), std::set<std::string>({"app20240310030009.bak", "app202403100300091.bak",
                                              "app202403100300092.bak"}));
}

TEST_F(LogBackupTest, SizeRotationOnlyAboveTheMaximum) {
    backup.SetFrequency(4);
    backup.SetMaxFileSize(1048576);
    EXPECT_FALSE(backup.CheckBackup(logPath));  // no file
    // Exactly the limit is not due; the file one byte larger further down is.
    WriteFile(LogFile(), 1048576);
    EXPECT_FALSE(backup.IsBackupDue(logPath));
    EXPECT_FALSE(backup.CheckBackup(logPath));
    WriteFile(LogFile(), 1048577);
    EXPECT_TRUE(backup.IsBackupDue(logPath));
    EXPECT_TRUE(fs::exists(LogFile()));  // the test alone does not act
    EXPECT_TRUE(backup.CheckBackup(logPath));
    EXPECT_EQ(Files(), std::set<std::string>({"app20240310030000.bak"}));
}

TEST_F(LogBackupTest, OldestBackupsBeyondTheNumberToKeepGo) {
    const char* matching[] = {"app1.bak", "app2.bak", "app3.bak", "app4.bak", "app5.bak"};
    // Each fails one condition: app1.log the extension, other1.bak the prefix, App0.bak the case
    // of the prefix, and app.bak.txt the last extension.
    const char* others[] = {"app1.log", "other1.bak", "App0.bak", "app.bak.txt"};
    auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
    // Written in the order 3, 1, 5, 2, 4: app3 and app1 are the oldest.
    const int order[] = {1, 3, 0, 4, 2};
    // The offsets make app3 the oldest, then app1, app5, app2 and app4. Age thus differs from name
    // order, and sorting by name would delete the wrong files.
    for (int i = 0; i < 5; ++i) {
        WriteFile(Linux(u"C:\\logs") + "/" + matching[i], 1);
        fs::last_write_time(Linux(u"C:\\logs") + "/" + matching[i], base + std::chrono::minutes(order[i]));
    }
    for (const char* name : others) {
        WriteFile(Linux(u"C:\\logs") + "/" + name, 1);
        // Older than all the matching files, so a name accepted by mistake would be among the
        // first deleted.
        fs::last_write_time(Linux(u"C:\\logs") + "/" + name, base - std::chrono::hours(1));
    }
    // If the folder were counted there would be six backups, and app5.bak would go as well.
    fs::create_directory(Linux(u"C:\\logs") + "/app9.bak");  // a folder is no backup
    backup.SetFilesToKeep(3);
    backup.RemoveOldBackups();
    EXPECT_EQ(Files(), std::set<std::string>({"app2.bak", "app4.bak", "app5.bak", "app1.log", "other1.bak",
                                              "App0.bak", "app.bak.txt", "app9.bak"}));
}

TEST_F(LogBackupTest, FilesToKeepZeroOrLessKeepsAll) {
    backup.SetFrequency(4);
    backup.SetMaxFileSize(0);
    for (int keep : {0, -1}) {
        backup.SetFilesToKeep(keep);
        for (int i = 0; i < 3; ++i) {
            WriteFile(LogFile(), 1);
            ASSERT_TRUE(backup.CheckBackup(logPath));
        }
    }
    // Three backups for each of the two settings. The clock stands still, so their names differ
    // only in the counter.
    EXPECT_EQ(Files().size(), 6u);
    backup.SetFilesToKeep(2);
    WriteFile(LogFile(), 1);
    ASSERT_TRUE(backup.CheckBackup(logPath));
    // The seventh rotation prunes seven backups to two; the log itself has been renamed and does
    // not count.
    EXPECT_EQ(Files().size(), 2u);  // the new backup and the newest old one
}

TEST_F(LogBackupTest, OverwriteDeletesTheLogAndKeepsBackups) {
    WriteFile(Linux(u"C:\\logs\\app1.bak"), 1);
    WriteFile(LogFile(), 100);
    backup.SetOverwrite(true);
    backup.SetFilesToKeep(1);
    backup.SetFrequency(4);
    backup.SetMaxFileSize(10);
    EXPECT_TRUE(backup.CheckBackup(logPath));
    // The 100-byte log exceeded the limit of 10 and was deleted; no new backup appears beside the
    // old one.
    EXPECT_EQ(Files(), std::set<std::string>({"app1.bak"}));
    EXPECT_TRUE(backup.backup(logPath));  // a missing file is no error
}

TEST_F(LogBackupTest, NameBeyondMaxPathIsReportedAndNothingMoves) {
    std::u16string folder = u"C:\\logs\\";
    // The folder comes to 8 + 6 * 41 = 254 characters. The prefix, 14 digits and extension add 21,
    // which makes 275, above the limit of 260, while each folder name stays short enough to be
    // created.
    for (int i = 0; i < 6; ++i) folder += std::u16string(40, u'd') + u"\\";
    fs::create_directories(Linux(folder));
    const std::u16string path = folder + u"app.log";
    WriteFile(Linux(path), 10);
    backup.SetLogFolder(folder);
    backup.SetFrequency(4);
    backup.SetMaxFileSize(1);
    EXPECT_FALSE(backup.CheckBackup(path));
    EXPECT_TRUE(fs::exists(Linux(path)));
    const std::string out = win::test::DebugOutput();
    const auto length = out.find("Can't create backup for log file, full file name exceeds maximum length 260");
    const auto error = out.find("Can't create backup for log file, error: ");
    const auto rename = out.find("LogBackup::backup(), failed to rename log file.\n");
    ASSERT_NE(length, std::string::npos) << out;
    ASSERT_NE(error, std::string::npos) << out;
    ASSERT_NE(rename, std::string::npos) << out;
    // The messages follow the way out of the failure: first the name is refused, then the rename
    // to the empty name fails, and last backup reports that nothing was moved.
    EXPECT_LT(length, error);
    EXPECT_LT(error, rename);
}

TEST_F(LogBackupTest, FailedTimedRotationStillMovesTheSchedule) {
    backup.SetBackupTime(130);
    backup.SetFrequency(0);
    // Half an hour past the 01:30 set above, so the rotation is due.
    SetNow(Utc(2024, 3, 10, 2, 0));
    EXPECT_FALSE(backup.CheckBackup(logPath));  // no log file to rename
    EXPECT_NE(win::test::DebugOutput().find("LogBackup::backup(), failed to rename log file.\n"), std::string::npos);
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 11, 1, 30));
}

TEST_F(LogBackupTest, WeeklyDayOutsideTheWeekDoesNotRotateOnEveryLine) {
    // The log set-up passes day - 1, so -1 when no day is configured.
    for (int day : {-1, 7, 13}) {
        SetNow(Utc(2024, 3, 11, 12, 0));  // a Monday
        backup.SetBackupTime(130);
        backup.SetFrequency(1);
        backup.SetDayOfWeek(day);
        backup.ScheduleNextBackup();
        EXPECT_TRUE(backup.GetNextBackupTime() > DateTime()) << day;
        WriteFile(LogFile(), 1);
        // One second later, because a rotation is not due at the exact time.
        SetNow(backup.GetNextBackupTime().Value() + kSecond);
        EXPECT_TRUE(backup.CheckBackup(logPath)) << day;
        WriteFile(LogFile(), 1);
        // Checked at the same clock time: a schedule that had not moved past now would rotate
        // again here.
        EXPECT_FALSE(backup.CheckBackup(logPath)) << day;
        EXPECT_TRUE(backup.GetNextBackupTime() > DateTime()) << day;
        EXPECT_EQ(backup.GetNextBackupTime().DayOfWeek(), ((day % 7) + 7) % 7) << day;
    }
}

TEST_F(LogBackupTest, WeeklyAndMonthlySchedules) {
    struct Case {
        const char* name;
        int frequency, dayOfWeek, dayOfMonth;
        std::int64_t firstBackup;
        std::int64_t secondBackup;
    };
    // Configured on Monday 2024-03-11 12:00 UTC with the backup time 01:30.
    const Case cases[] = {
        {"weekly on Wednesday", 1, 3, 0, Utc(2024, 3, 13, 1, 30), Utc(2024, 3, 20, 1, 30)},
        {"weekly on Sunday", 1, 0, 0, Utc(2024, 3, 17, 1, 30), Utc(2024, 3, 24, 1, 30)},
        {"monthly on the 31st", 2, 0, 31, Utc(2024, 3, 31, 1, 30), Utc(2024, 5, 31, 1, 30)},
        {"monthly on the last day", 2, 0, 0, Utc(2024, 3, 31, 1, 30), Utc(2024, 4, 30, 1, 30)},
        {"monthly day 40 is the last day", 2, 0, 40, Utc(2024, 3, 31, 1, 30), Utc(2024, 4, 30, 1, 30)},
    };
    // The 31st skips April, which has 30 days, and lands on 31 May, while the last day of the
    // month gives 30 April. Day 40 is turned into 0 and behaves like the last day.
    for (const Case& c : cases) {
        // A fresh object keeps one case's schedule out of the next. The clock has to go back as
        // well, since the previous case moved it forward.
        LogBackup b;
        b.SetLogFolder(u"C:\\logs\\");
        SetNow(Utc(2024, 3, 11, 12, 0));
        b.SetBackupTime(130);
        b.SetFrequency(c.frequency);
        b.SetDayOfWeek(c.dayOfWeek);
        b.SetDayOfMonth(c.dayOfMonth);
        b.ScheduleNextBackup();
        EXPECT_EQ(b.GetNextBackupTime().Value(), c.firstBackup) << c.name;
        WriteFile(LogFile(), 1);
        SetNow(c.firstBackup + kSecond);
        EXPECT_TRUE(b.CheckBackup(logPath)) << c.name;
        EXPECT_EQ(b.GetNextBackupTime().Value(), c.secondBackup) << c.name;
    }
}

TEST_F(LogBackupTest, AfterAGapTheScheduleMovesPastNowInOneGo) {
    backup.SetBackupTime(130);
    backup.SetFrequency(0);
    backup.ScheduleNextBackup();
    WriteFile(LogFile(), 1);
    SetNow(Utc(2024, 3, 15, 9, 0));  // four periods without a line
    EXPECT_TRUE(backup.CheckBackup(logPath));
    // One step from 10 March reaches only 11 March, so the schedule is worked out again from now.
    // Otherwise the check below would rotate the new log too.
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 16, 1, 30));
    WriteFile(LogFile(), 1);
    EXPECT_FALSE(backup.CheckBackup(logPath));
    EXPECT_EQ(Files().size(), 2u);  // one backup and the new log
}

TEST_F(LogBackupTest, ScheduleNextBackupLeavesAFutureTime) {
    backup.SetBackupTime(130);
    backup.SetFrequency(0);
    backup.ScheduleNextBackup();
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 10, 1, 30));
    SetNow(Utc(2024, 3, 10, 2, 0));
    // 01:00 on 10 March is an hour behind the clock, so the next call moves it to 11 March.
    backup.SetBackupTime(100);  // already past today: the set-up schedules after this
    backup.ScheduleNextBackup();
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 11, 1, 0));
    backup.SetFrequency(3);
    // The stored time is now past, so the call gets as far as the frequency test, and that is what
    // leaves the time unchanged.
    SetNow(Utc(2024, 4, 1));
    backup.ScheduleNextBackup();  // no period: unchanged
    EXPECT_EQ(backup.GetNextBackupTime().Value(), Utc(2024, 3, 11, 1, 0));
}

}  // namespace
