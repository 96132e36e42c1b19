/*
 * Drives CKSLog through its public calls and checks the result in the log file, the backup files,
 * the event log and the process-wide logger from Log::Instance(). A CKSLog mostly acts by
 * configuring that one shared logger, so tests read the level, time mode, file lock and next
 * rotation from the singleton. The fixture freezes the clock and fixes the time zone, so
 * timestamps and backup names can be compared as exact text. Because the singleton outlives each
 * test, TearDown puts its settings back before the next test runs.
 */
#include "shared/logging/KSLog.h"

#include "platform/eventlog/EventLog.h"
#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "shared/logging/LogBackup.h"
#include "support/TempRoot.h"
#include "support/UtcTime.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kes::Log;

// Clearing 0x8000 from 0x800F leaves 0x000F. With that bit set, lines would begin with the process
// id and the exact texts expected below would no longer match.
constexpr win::DWORD kInfoLevel = 0x800F & ~0x8000;  // on, ERR, WRN, INF, no prefix
// Defines the text that ReportEvent finds for id 0xE0000008 when it writes an event into the log.
// The event's strings replace %1 and %2 in order; an id without such an entry gets a fallback
// text.
const win::MessageResource kOpenFailed(0xE0000008, u"Failed to open log file(%1), error %2.");

// The log with its fields open to tests (the WOW64 flag of a 32-bit guest, which our own
// programs never are).
class TestLog : public CKSLog {
public:
    using CKSLog::CKSLog;
    void SetWow64(bool on) { m_bWow64 = on; }
};

// Fixture for state that belongs to the whole process: the shared logger, the wall clock and the
// environment. Whatever a test changes there must be undone here or by the test itself, since a
// new CKSLog does not bring a new logger.
class KSLogTest : public kes::test::TempRoot {
protected:
    // POSIX offsets count westwards, so "UTC-2" is two hours ahead of UTC: the frozen 12:00 UTC
    // shows as 14:00 in lines and backup names. The sign looks reversed but is intended.
    void SetUp() override {
        TempRoot::SetUp();
        const char* tz = std::getenv("TZ");
        // Kept apart from the text, because TZ set to an empty string is not the same as TZ not
        // set, and TearDown must restore the right one.
        m_hadTz = tz != nullptr;
        // The text is copied now, since the setenv that follows may invalidate the pointer getenv
        // returned.
        if (tz) m_tz = tz;
        ::setenv("TZ", "UTC-2", 1);  // backup names carry local time
        ::tzset();
        SetNow(kes::test::UtcTicks(2024, 3, 10, 12, 0, 0));  // a Sunday
        fs::create_directories(Linux(u"C:\\logs"));
    }
    // Returns the shared logger, its rotation, the clock and the time zone to a neutral state. A
    // setting that a new test changes on the singleton needs a line here, or it carries over into
    // the tests that run later.
    void TearDown() override {
        auto log = Log::Instance();
        log->enabled = false;
        log->levelMask = 14;
        log->timeMode = 0;
        log->prefixMode = 0;
        log->threadId = false;
        log->obfuscation = false;
        log->SetFileName(u"");
        // Drops the control mutex hook, so that later lines from other tests do not wait for a
        // mutex they know nothing about.
        log->SetFileLock(nullptr);
        auto rotation = log->GetLogBackup();
        rotation->SetFrequency(3);
        rotation->SetOverwrite(false);
        rotation->SetFilesToKeep(0);
        rotation->SetMaxFileSize(0);
        rotation->SetLogFolder(u"");
        rotation->SetBackupPrefix(u"");
        ::unsetenv("KESTROVA_TIME_SCALE");
        win::test::FreezeWallClock(std::nullopt);
        if (m_hadTz) ::setenv("TZ", m_tz.c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
        TempRoot::TearDown();
    }
    static void SetNow(std::int64_t now) { win::test::FreezeWallClock(now); }
    static std::string Linux(const std::u16string& path) { return win::ToLinuxPath(path); }
    // Reads in binary mode, so the "\r\n" line ends stay visible to the comparisons. A file that
    // cannot be opened reads as an empty string, so a comparison with "" says nothing about
    // whether the file exists.
    static std::string Read(const std::u16string& path) {
        std::ifstream in(Linux(path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const std::u16string& path, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before the next call looks at its size. The parent folder must exist already.
        std::ofstream(Linux(path), std::ios::binary | std::ios::trunc) << text;
    }
    // Gives names without their folder, in a sorted set, because a directory walk has no fixed
    // order.
    static std::set<std::string> Files(const std::u16string& folder = u"C:\\logs") {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(Linux(folder))) names.insert(e.path().filename().string());
        return names;
    }
    // A log at C:\logs\app.log with these settings.
    static std::unique_ptr<TestLog> Make(win::DWORD level = kInfoLevel, const win::WCHAR* path = u"C:\\logs\\app.log",
                                         int frequency = 3, int day = 0, win::DWORD time = 0,
                                         const win::WCHAR* mutex = nullptr, int filesToKeep = 5) {
        // The limit of 10u << 20 is 10485760 bytes, far above what these tests write, so size
        // causes no rotation until a test lowers it. The flags 0x8E let a failed open reach the
        // event log; the test that wants no event builds its log directly with 0x08.
        return std::make_unique<TestLog>(path, 10u << 20, level, u"app", filesToKeep, mutex, frequency, time, day,
                                         0x8E, 0);
    }
    // The schedule lives in the shared logger's rotation, not in the CKSLog, so this shows what
    // the most recently configured log has set.
    static kes::DateTime NextBackup() { return Log::Instance()->GetLogBackup()->GetNextBackupTime(); }

private:
    bool m_hadTz = false;
    std::string m_tz;
};

TEST_F(KSLogTest, StartWritesTheBanner) {
    struct Case {
        bool wow64;
        const char* banner;
    } cases[] = {
        {false, "----- Starting Kestrova Agent version(9.1.0.12) -----"},
        {true, "----- Starting Kestrova Agent Wow64 version(9.1.0.12) -----"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.banner);
        // Start is told not to truncate, so the banner of the first round would still be in the
        // file in the second.
        fs::remove(Linux(u"C:\\logs\\app.log"));
        auto log = Make();
        log->SetWow64(c.wow64);
        ASSERT_TRUE(log->Start(u"Kestrova Agent", u"9.1.0.12", false, nullptr));
        EXPECT_TRUE(log->IsOpened());
        EXPECT_EQ(Read(u"C:\\logs\\app.log"), std::string("03/10/24 14:00:00.000 INF: ") + c.banner + "\r\n");
    }
}

TEST_F(KSLogTest, StartWithoutLoggingOnMakesNoFile) {
    // Without the on bit Start reports failure and touches no file, although the path is usable.
    auto log = Make(kInfoLevel & ~CKSLog::kLogOn);
    EXPECT_FALSE(log->Start(u"Kestrova Agent", u"9.1", false, nullptr));
    EXPECT_FALSE(log->IsOpened());
    EXPECT_FALSE(fs::exists(Linux(u"C:\\logs\\app.log")));
    // Missing name or version: opened, no banner.
    auto quiet = Make();
    EXPECT_TRUE(quiet->Start(nullptr, u"9.1", false, nullptr));
    EXPECT_EQ(Read(u"C:\\logs\\app.log"), "");
}

TEST_F(KSLogTest, StartTruncatesOnlyWhenAsked) {
    Write(u"C:\\logs\\app.log", "old\r\n");
    auto keep = Make();
    ASSERT_TRUE(keep->Start(nullptr, nullptr, false, nullptr));
    EXPECT_EQ(Read(u"C:\\logs\\app.log"), "old\r\n");
    keep.reset();
    auto truncate = Make();
    ASSERT_TRUE(truncate->Start(nullptr, nullptr, true, nullptr));
    EXPECT_EQ(Read(u"C:\\logs\\app.log"), "");
}

TEST_F(KSLogTest, OpenCreatesTheFolderAndItsParents) {
    auto log = Make(kInfoLevel, u"C:\\ProgramData\\Kestrova\\Logs\\agent.log");
    ASSERT_TRUE(log->Open(false));
    EXPECT_TRUE(fs::is_regular_file(Linux(u"C:\\ProgramData\\Kestrova\\Logs\\agent.log")));
    // The folder comes back with its closing backslash, ready for a file name to be appended.
    EXPECT_EQ(std::u16string(log->GetLogFolder()), u"C:\\ProgramData\\Kestrova\\Logs\\");
}

TEST_F(KSLogTest, EnvironmentReferencesAreExpandedForTheFileAndTheLines) {
    ::setenv("KES_TEST_LOGS", win::Utf16ToUtf8(u"C:\\envlogs").c_str(), 1);
    auto log = Make(kInfoLevel, u"%KES_TEST_LOGS%\\app.log");
    // Until Start runs, the path is returned as it was given, with the reference in it; afterwards
    // the same getter returns the expanded path.
    EXPECT_EQ(std::u16string(log->GetLogPath()), u"%KES_TEST_LOGS%\\app.log");
    ASSERT_TRUE(log->Start(u"Kestrova Connect", u"9.1", false, nullptr));
    EXPECT_EQ(std::u16string(log->GetLogPath()), u"C:\\envlogs\\app.log");
    EXPECT_NE(Read(u"C:\\envlogs\\app.log").find("Starting Kestrova Connect"), std::string::npos);
    ::unsetenv("KES_TEST_LOGS");
}

TEST_F(KSLogTest, AFileThatCannotBeMadeReportsAnErrorEvent) {
    // A plain file in the place of the folder makes the open fail whatever rights the test runs
    // with, even as root, where a permission-based failure would not work.
    Write(u"C:\\blocker", "a file where the folder should be");
    auto log = Make(kInfoLevel, u"C:\\blocker\\app.log");
    // The source must be registered before Start, as the failed open inside Start is what reports
    // the event. The id given here is the one that event carries.
    ASSERT_TRUE(log->RegisterEventSource(u"KestrovaAgent", u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe",
                                         0xE0000008, 7));
    EXPECT_EQ(log->GetEventId(), 0xE0000008u);
    EXPECT_FALSE(log->Start(u"Kestrova Agent", u"9.1", false, nullptr));
    EXPECT_FALSE(log->IsOpened());
    auto events = win::test::ReadEventLog();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, u"KestrovaAgent");
    EXPECT_EQ(events[0].type, win::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events[0].eventId, 0xE0000008u);
    ASSERT_EQ(events[0].strings.size(), 2u);
    EXPECT_EQ(events[0].strings[0], u"C:\\blocker\\app.log");
    // The second string is the error code of the failed open. A "0" would mean the code was lost
    // before the event was built.
    EXPECT_NE(events[0].strings[1], u"0");

    // Enable(true) on a log that cannot open leaves logging off.
    auto off = Make(kInfoLevel & ~CKSLog::kLogOn, u"C:\\blocker\\app.log");
    // The on bit must be cleared in both places, the shared logger and this log's own trace level,
    // or the two would disagree about whether logging is on.
    off->Enable(true);
    EXPECT_FALSE(Log::Instance()->enabled);
    EXPECT_EQ(off->GetTraceLevel() & CKSLog::kLogOn, 0u);
}

TEST_F(KSLogTest, WithoutTheErrorBitNoEventIsReported) {
    Write(u"C:\\blocker", "x");
    // Built without Make because Make fixes the flags at 0x8E. The path fails as in the test
    // above, so the flags account for the missing event.
    auto log = std::make_unique<CKSLog>(u"C:\\blocker\\app.log", 1u << 20, kInfoLevel, nullptr, 0, nullptr, 3, 0, 0,
                                        0x08, 0);
    ASSERT_TRUE(log->RegisterEventSource(u"KestrovaAgent", u"C:\\a.exe", 0xE0000008, 7));
    EXPECT_FALSE(log->Open(false));
    EXPECT_TRUE(win::test::ReadEventLog().empty());
}

TEST_F(KSLogTest, ReportEventWritesTheEventAndItsMessageIntoTheLog) {
    auto log = Make();
    ASSERT_TRUE(log->Start(nullptr, nullptr, false, nullptr));
    ASSERT_TRUE(log->RegisterEventSource(u"KestrovaAgent", u"C:\\a.exe", 0xE0000008, 7));
    const win::WCHAR* strings[] = {u"C:\\x.log", u"5"};
    // One call gives both an event and a log line. The event type picks the tag (warning WRN,
    // error ERR, information INF), and the two strings fill %1 and %2: "C:\x.log" and "5".
    log->ReportEvent(win::EVENTLOG_WARNING_TYPE, 0xE0000008, 0, 2, strings);
    log->ReportEvent(win::EVENTLOG_ERROR_TYPE, 0xE0000077, 0, 2, strings);  // not in the table
    log->ReportInfoEvent(0xE0000008, 0, 2, strings);
    EXPECT_EQ(Read(u"C:\\logs\\app.log"),
              "03/10/24 14:00:00.000 WRN: Failed to open log file(C:\\x.log), error 5.\r\n"
              "03/10/24 14:00:00.000 ERR: The system cannot find message text for message number 0x%1 in the "
              "message file for %2.\r\n"
              "03/10/24 14:00:00.000 INF: Failed to open log file(C:\\x.log), error 5.\r\n");
    // The event with the unknown id counts too: a missing text changes the log line, not the
    // reporting.
    EXPECT_EQ(win::test::ReadEventLog().size(), 3u);

    // Close deregisters the source: the line still goes to the log, no event.
    log->Close();
    ASSERT_TRUE(log->Open(false));
    log->ReportEvent(win::EVENTLOG_INFORMATION_TYPE, 0xE0000008, 0, 2, strings);
    EXPECT_EQ(win::test::ReadEventLog().size(), 3u);
}

TEST_F(KSLogTest, MaxFileSizeLimitsAndRotation) {
    auto log = Make();
    log->SetArchiveType(1);
    ASSERT_TRUE(log->Start(nullptr, nullptr, false, nullptr));
    // 512 is refused and the old limit stays, while 513 is accepted further down, so the smallest
    // limit lies just above 512.
    EXPECT_FALSE(log->SetMaxFileSize(512));
    EXPECT_EQ(log->GetMaxFileSize(), 10u << 20);
    EXPECT_TRUE(log->SetMaxFileSize(10u << 20));  // unchanged
    Write(u"C:\\logs\\app.log", std::string(600, 'x'));
    EXPECT_TRUE(log->SetMaxFileSize(700));  // not larger than the file's size: no rotation
    EXPECT_EQ(Files(), std::set<std::string>{"app.log"});
    // The file holds 600 bytes, more than the new limit of 513, so it is rotated within this call
    // rather than at the next line. With 700 it still fitted.
    ASSERT_TRUE(log->SetMaxFileSize(513));
    EXPECT_EQ(log->GetMaxFileSize(), 513u);
    // 12:00 UTC is 14:00 local.
    EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app20240310140000.bak"}));
    EXPECT_EQ(Read(u"C:\\logs\\app20240310140000.bak"), std::string(600, 'x'));
    EXPECT_EQ(Read(u"C:\\logs\\app.log"), "");
    // The new backup also joins the list in memory, which the limit on kept files works from.
    EXPECT_EQ(log->GetBackupFiles()->GetCount(), 1);
    // The logger still has the same path after the rotation, so the next line goes to the new
    // app.log and not into the backup.
    Log::Inf(u"after");
    EXPECT_NE(Read(u"C:\\logs\\app.log").find("after"), std::string::npos);
}

TEST_F(KSLogTest, MaxFileSizeWithOverwriteEmptiesTheLog) {
    auto log = Make(kInfoLevel | CKSLog::kOverwrite);
    ASSERT_TRUE(log->Start(nullptr, nullptr, false, nullptr));
    Write(u"C:\\logs\\app.log", std::string(2000, 'x'));
    // 2000 bytes exceed the limit of 1000, but with overwriting on the log is emptied in place and
    // no backup appears beside it.
    ASSERT_TRUE(log->SetMaxFileSize(1000));
    EXPECT_EQ(Files(), std::set<std::string>{"app.log"});
    EXPECT_EQ(Read(u"C:\\logs\\app.log"), "");
}

TEST_F(KSLogTest, OpenTrimsTheListedBackups) {
    for (const char* name : {"app20240101000000.bak", "app20240102000000.bak", "app20240103000000.bak"})
        Write(u"C:\\logs\\" + win::Utf8ToUtf16(name), "x");
    // Frequency 0 makes Open list the backups, and two may stay: of the three, the one with the
    // oldest date in its name is deleted.
    auto log = Make(kInfoLevel, u"C:\\logs\\app.log", 0, 0, 0, nullptr, 2);
    log->SetArchiveType(1);
    ASSERT_TRUE(log->Open(false));
    EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app20240102000000.bak", "app20240103000000.bak"}));
    // Frequency 3 (never) does not rebuild the list at open.
    auto never = Make(kInfoLevel, u"C:\\logs\\app.log", 3, 0, 0, nullptr, 1);
    never->SetArchiveType(1);
    ASSERT_TRUE(never->Open(false));
    EXPECT_EQ(never->GetBackupFiles()->GetCount(), 0);
    // Two backups remain although this log may keep one, because trimming works from the list and
    // the list is empty.
    EXPECT_EQ(Files().size(), 3u);
}

TEST_F(KSLogTest, LevelWordsGiveThePrefixModes) {
    // The ids are formatted as the logger writes them, in lowercase hexadecimal without padding or
    // a base prefix.
    const std::string pid = [] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(win::GetCurrentProcessId()));
        return std::string(b);
    }();
    const std::string tid = [] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(win::GetCurrentThreadId()));
        return std::string(b);
    }();
    auto log = Make();
    // Each row gives a level word and what it must set. 0x8000 asks for the process id (mode 1),
    // 0x0800 for the id with the process name (mode 2), which wins when both are set, and 0x2000
    // adds the thread id. So 0xA001, which is 0x8000 + 0x2000 + 0x0001, gives "pid-tid ".
    struct Case {
        win::DWORD level;
        int mode;
        bool thread;
        std::string prefixStart;
    } cases[] = {
        {0x0001, 0, false, ""},
        {0x8001, 1, false, pid + " "},
        {0x8801, 2, false, pid + "("},
        {0x0801, 2, false, pid + "("},
        {0xA001, 1, true, pid + "-" + tid + " "},
        {0x2001, 0, true, tid + " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        log->SetTraceLevel(c.level);
        auto logger = Log::Instance();
        EXPECT_EQ(logger->prefixMode.load(), c.mode);
        EXPECT_EQ(logger->threadId.load(), c.thread);
        // The start alone is compared, because in mode 2 the name of the test program follows the
        // bracket.
        EXPECT_EQ(win::Utf16ToUtf8(logger->GetLinePrefix()).substr(0, c.prefixStart.size()), c.prefixStart);
    }
    log->SetTraceLevel(0x1001 | CKSLog::kOverwrite);
    EXPECT_TRUE(Log::Instance()->obfuscation);
    EXPECT_EQ(Log::Instance()->levelMask.load(), 0x1201u);
    EXPECT_FALSE(log->IsOpened());  // the level alone never opens the file
    log->SetTraceLevel(0);
    EXPECT_FALSE(Log::Instance()->enabled);
}

TEST_F(KSLogTest, TimeZones) {
    struct Case {
        int zone;
        int mode;
        const char16_t* text;
    } cases[] = {{0, 0, u"System time"}, {1, 1, u"UTC time"}, {5, 0, u"Unknown time"}, {-1, 0, u"Unknown time"}};
    auto log = Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // An unknown zone is remembered as given, but the logger falls back to mode 0, local time;
        // mode 1 alone gives UTC.
        log->SetTimeZone(c.zone);
        EXPECT_EQ(log->GetTimeZone(), c.zone);
        EXPECT_EQ(Log::Instance()->timeMode.load(), c.mode);
        EXPECT_EQ(std::u16string(CKSLog::GetTimeZoneText(c.zone)), c.text);
    }
}

TEST_F(KSLogTest, SchedulesMapFrequencyAndDay) {
    // Now is Sunday 2024-03-10 12:00 UTC; rotations at 01:00 UTC.
    struct Case {
        int frequency;
        int day;
        int year, month, dayOfMonth;  // the next rotation, at 01:00
    } cases[] = {
        {0, 0, 2024, 3, 11},   // daily
        {1, 3, 2024, 3, 12},   // weekly, day 3: Tuesday
        {1, 1, 2024, 3, 17},   // day 1 is Sunday
        {1, 0, 2024, 3, 16},   // no valid day: still a weekday (Saturday)
        {1, 10, 2024, 3, 12},  // likewise (day 10 is day 3 again: Tuesday)
        {2, 15, 2024, 3, 15},  // monthly
        {2, 32, 2024, 3, 31},  // 32: the last day of the month
        {3, 5, 2024, 3, 10},   // never: the schedule does not move
        {7, 5, 2024, 3, 10},   // unknown frequencies mean never
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << "/" << c.day);
        // The time is hours * 100 + minutes, so 100 means 01:00. That has already passed at 12:00
        // today, which is why the daily row lands on the 11th and the Sunday row a full week
        // ahead, on the 17th. The constructor sets the schedule by itself; no file has to be
        // opened.
        auto log = Make(kInfoLevel, u"C:\\logs\\app.log", c.frequency, c.day, 100);
        const kes::DateTime next = NextBackup();
        EXPECT_EQ(next.Year(), c.year);
        EXPECT_EQ(next.Month(), c.month);
        EXPECT_EQ(next.Day(), c.dayOfMonth);
        EXPECT_EQ(next.Hour(), 1);
        EXPECT_EQ(next.Minute(), 0);
    }
}

TEST_F(KSLogTest, BackupTimeIsCappedAt2359) {
    // 2400 is no valid time of day and becomes 23:59. That is still ahead of 12:00, so the
    // rotation stays on the 10th.
    auto log = Make(kInfoLevel, u"C:\\logs\\app.log", 0, 0, 2400);
    EXPECT_EQ(NextBackup().Hour(), 23);
    EXPECT_EQ(NextBackup().Minute(), 59);
    EXPECT_EQ(NextBackup().Day(), 10);
}

TEST_F(KSLogTest, ScheduleChangesThatMustNotReschedule) {
    auto log = Make(kInfoLevel, u"C:\\logs\\app.log", 1, 3, 100);  // weekly, Tuesday 01:00
    ASSERT_EQ(NextBackup().Day(), 12);
    // Same frequency, another day: the day is passed on, but the next rotation stays.
    log->SetBackupSchedule(1, 5);
    EXPECT_EQ(NextBackup().Day(), 12);
    SetNow(kes::test::UtcTicks(2024, 3, 12, 2, 0, 0));
    // Moving the clock past Tuesday 01:00 and asking the rotation itself to reschedule shows that
    // day 5 had been stored, though the earlier call left the date alone.
    Log::Instance()->GetLogBackup()->ScheduleNextBackup();
    EXPECT_EQ(NextBackup().Day(), 14);  // Thursday: day 5

    // Frequency 3 changes only the rotation's frequency: no rescan, no reschedule.
    Write(u"C:\\logs\\app20240101000000.bak", "x");
    log->SetArchiveType(1);
    log->SetBackupSchedule(3, 2);
    EXPECT_EQ(NextBackup().Day(), 14);
    // Still zero with a matching backup in the folder, which shows that no scan took place.
    EXPECT_EQ(log->GetBackupFiles()->GetCount(), 0);
    // A new frequency rebuilds the list and reschedules.
    SetNow(kes::test::UtcTicks(2024, 3, 15, 2, 0, 0));
    log->SetBackupSchedule(0, 2);
    EXPECT_EQ(log->GetBackupFiles()->GetCount(), 1);
    // At 02:00 on the 15th that day's 01:00 has passed, so the daily schedule picks the 16th.
    EXPECT_EQ(NextBackup().Day(), 16);
}

TEST_F(KSLogTest, SetLogFileMovesTheLog) {
    auto log = Make();
    ASSERT_TRUE(log->Start(u"Kestrova Connect", u"9.1", false, nullptr));
    EXPECT_TRUE(log->SetLogFile(u"C:\\logs\\app.log"));  // the same path: nothing to do
    Write(u"C:\\logs\\taken.log", "someone else's");
    // An existing file is refused as the target: its content stays as it was and logging goes on
    // at the old path.
    EXPECT_FALSE(log->SetLogFile(u"C:\\logs\\taken.log"));
    EXPECT_EQ(Read(u"C:\\logs\\taken.log"), "someone else's");
    EXPECT_EQ(std::u16string(log->GetLogPath()), u"C:\\logs\\app.log");

    ASSERT_TRUE(log->SetLogFile(u"C:\\logs\\moved.log"));
    EXPECT_EQ(std::u16string(log->GetLogPath()), u"C:\\logs\\moved.log");
    EXPECT_TRUE(log->IsOpened());
    EXPECT_FALSE(fs::exists(Linux(u"C:\\logs\\app.log")));
    Log::Inf(u"after the move");
    const std::string moved = Read(u"C:\\logs\\moved.log");
    // The banner and the later line must both be in the new file, with the old file gone, so the
    // log reads as one piece after a move.
    EXPECT_NE(moved.find("Starting Kestrova Connect"), std::string::npos);
    EXPECT_NE(moved.find("after the move"), std::string::npos);
}

TEST_F(KSLogTest, EnableSwitchesLoggingAndOpensTheFile) {
    auto log = Make(kInfoLevel & ~CKSLog::kLogOn);
    // Enabling opens the file without a call to Start, so no banner is written on this path.
    log->Enable(true);
    EXPECT_TRUE(log->IsOpened());
    EXPECT_TRUE(Log::Instance()->enabled);
    EXPECT_TRUE(log->GetTraceLevel() & CKSLog::kLogOn);
    log->Enable(false);
    EXPECT_FALSE(Log::Instance()->enabled);
    EXPECT_TRUE(log->IsOpened());  // the file stays open
}

// The size in bytes must fit in 32 bits. 4095 << 20 is 4293918720, which fits; 4096 << 20 would be
// exactly 2 to the power of 32 and wrap to 0, so the megabytes are capped before the shift.
TEST_F(KSLogTest, TraceFileSizeIsClampedBeforeItBecomesBytes) {
    EXPECT_EQ(CKSLog::MaxFileSizeFromMegabytes(1), 1u << 20);
    EXPECT_EQ(CKSLog::MaxFileSizeFromMegabytes(4095), 4095u << 20);
    EXPECT_EQ(CKSLog::MaxFileSizeFromMegabytes(4096), 4095u << 20);
    EXPECT_EQ(CKSLog::MaxFileSizeFromMegabytes(0xFFFFFFFF), 4095u << 20);
}

TEST_F(KSLogTest, ControlMutexIsGlobalAndTheSecondUserMayNotTruncate) {
    Write(u"C:\\logs\\app.log", "agent lines\r\n");
    // The name is given without a namespace, and the log adds "Global\" itself, as the open by
    // full name below shows. A name that already has the prefix, as in the second log, leads to
    // the same mutex.
    auto first = Make(kInfoLevel, u"C:\\logs\\app.log", 3, 0, 0, u"KSALogMutex");
    ASSERT_TRUE(first->HasControlMutex());
    EXPECT_TRUE(first->MayTruncate());
    win::HANDLE global = win::OpenMutexW(win::SYNCHRONIZE, win::FALSE, u"Global\\KSALogMutex");
    ASSERT_NE(global, nullptr);
    // Closed at once, so that the handles held by the logs alone decide how long the mutex exists.
    win::CloseHandle(global);

    // The session program opens the same mutex: it must not empty the agent's log.
    auto second = Make(kInfoLevel, u"C:\\logs\\app.log");
    // Truncation is requested but skipped, because the mutex existed already and so another user
    // owns the content. Start still succeeds, and the first log has to stay alive for this to
    // hold.
    ASSERT_TRUE(second->Start(nullptr, nullptr, true, u"Global\\KSALogMutex"));
    EXPECT_FALSE(second->MayTruncate());
    EXPECT_EQ(Read(u"C:\\logs\\app.log"), "agent lines\r\n");
}

TEST_F(KSLogTest, AHeldControlMutexDelaysLinesOnlyForAWhile) {
    ::setenv("KESTROVA_TIME_SCALE", "100", 1);  // the 5 s wait lasts 50 ms
    auto log = Make(kInfoLevel, u"C:\\logs\\app.log", 3, 0, 0, u"KSC_LOG_CONTROL_MUTEX");
    ASSERT_TRUE(log->Start(nullptr, nullptr, false, nullptr));

    // Another thread (as another program would) holds the mutex until told to let go.
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool release = false;
    // A mutex belongs to a thread, and its owner may take it again without waiting. Held by the
    // test's own thread it would delay nothing, so a second thread is needed.
    std::thread holder([&] {
        win::HANDLE h = win::OpenMutexW(win::SYNCHRONIZE, win::FALSE, u"Global\\KSC_LOG_CONTROL_MUTEX");
        win::WaitForSingleObject(h, win::INFINITE);
        {
            std::lock_guard<std::mutex> g(m);
            // Set after the wait has succeeded, so whoever sees it true knows that the mutex is
            // really taken.
            held = true;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return release; });
        win::ReleaseMutex(h);
        win::CloseHandle(h);
    });
    {
        std::unique_lock<std::mutex> g(m);
        // Without this wait the line below could be written before the other thread owns the
        // mutex, and no warning would appear.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return held; }));
    }
    // The logger gives up on the mutex after the scaled wait, writes the warning first and then
    // this line, so a stuck program cannot silence the others.
    Log::Inf(u"written anyway");
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    // After the join the mutex is surely released, so the next line gets it at once and adds no
    // second warning.
    holder.join();
    Log::Inf(u"serialised again");
    EXPECT_EQ(Read(u"C:\\logs\\app.log"),
              "03/10/24 14:00:00.000 WRN: Timed out waiting for the log control mutex, writing unserialised\r\n"
              "03/10/24 14:00:00.000 INF: written anyway\r\n"
              "03/10/24 14:00:00.000 INF: serialised again\r\n");
}

TEST_F(KSLogTest, DestructionUnhooksTheControlMutex) {
    {
        auto log = Make(kInfoLevel, u"C:\\logs\\app.log", 3, 0, 0, u"KSALogMutex");
        EXPECT_NE(Log::Instance()->GetFileLock(), nullptr);
    }
    EXPECT_EQ(Log::Instance()->GetFileLock(), nullptr);
    // Clears the error left by earlier calls before the open that is meant to fail.
    win::SetLastError(0);
    // A named mutex disappears with its last handle, so a failed open proves that the destructor
    // closed the log's handle as well as unhooking the lock from the logger.
    EXPECT_EQ(win::OpenMutexW(win::SYNCHRONIZE, win::FALSE, u"Global\\KSALogMutex"), nullptr);
}

}  // namespace
