#include "shared/logging/KSLogBackupFiles.h"

#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Handle.h"
#include "support/TempRoot.h"
#include "support/UtcTime.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The time zone and the frozen clock belong to the whole process, so TearDown has to undo both or
// later tests would run with them.
class LogBackupFilesTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // getenv points into the environment itself, so the text is copied into m_tz before setenv
        // replaces it.
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_tz = tz;
        // Backup names carry local time: two hours east of UTC shows that they do.
        ::setenv("TZ", "UTC-2", 1);
        ::tzset();
        // The clock stands still, so two rotations in one test get the same 14 digits and the
        // second has to fall back on a counter.
        win::test::FreezeWallClock(kes::test::UtcTicks(2024, 3, 10, 1, 2, 3));
        fs::create_directories(Linux(u"C:\\logs"));
    }
    void TearDown() override {
        win::test::FreezeWallClock(std::nullopt);
        // An unset TZ must be removed and not set to empty text: unset means the system's zone,
        // empty means UTC. tzset then makes the C library read the variable again.
        if (m_hadTz) ::setenv("TZ", m_tz.c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
        TempRoot::TearDown();
    }
    static std::string Linux(const std::u16string& path) { return win::ToLinuxPath(path); }
    // Replaces earlier content. The temporary stream is closed at the end of the statement, so the
    // text is in the file before the next call looks at it.
    static void Write(const std::string& name, const std::string& text) {
        std::ofstream(Linux(u"C:\\logs") + "/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    // Gives empty text for a missing file as well as for an empty one; tests that expect ""
    // therefore also check Files() for the name.
    static std::string Read(const std::string& name) {
        std::ifstream in(Linux(u"C:\\logs") + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A set, because a directory is read in no particular order. The log itself is included when
    // it exists.
    static std::set<std::string> Files() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(Linux(u"C:\\logs"))) names.insert(e.path().filename().string());
        return names;
    }
    // Keeps the order of the list, so comparing with a vector also checks that the oldest comes
    // first.
    static std::vector<std::string> Listed(const KSLogBackupFiles& list) {
        std::vector<std::string> names;
        for (int i = 0; i < list.GetCount(); ++i)
            names.push_back(fs::path(win::ToLinuxPath(list.GetEntry(i)->path)).filename().string());
        return names;
    }
    // OPEN_ALWAYS creates a missing log but keeps the content of an existing one, so Write may
    // come before or after it. Windows renames an open file only if its handles share deletion,
    // hence FILE_SHARE_DELETE.
    static win::HANDLE OpenLog() {
        return win::CreateFileW(u"C:\\logs\\app.log", win::GENERIC_WRITE,
                                win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    }

private:
    // Tells a TZ that was set to empty text from one that was not set at all; m_tz is empty in
    // both cases.
    bool m_hadTz = false;
    std::string m_tz;
};

// Null arguments count as empty text: the folder becomes a lone backslash and the prefix stays
// empty.
TEST_F(LogBackupFilesTest, FolderGetsBackslashAndPrefixIsCutToThree) {
    KSLogBackupFiles list(3, u"C:\\logs", u"agent");
    EXPECT_EQ(std::u16string(list.GetFolder()), u"C:\\logs\\");
    EXPECT_EQ(std::u16string(list.GetPrefix()), u"age");
    KSLogBackupFiles none(3, nullptr, nullptr);
    EXPECT_EQ(std::u16string(none.GetFolder()), u"\\");
    EXPECT_EQ(std::u16string(none.GetPrefix()), u"");
}

TEST_F(LogBackupFilesTest, RotationsInOneSecondGetLocalTimeNameThenCounter) {
    KSLogBackupFiles list(5, u"C:\\logs\\", u"agent");
    list.SetArchiveType(1);
    win::HANDLE file = OpenLog();
    ASSERT_NE(file, win::INVALID_HANDLE_VALUE);
    Write("app.log", "first");
    ASSERT_TRUE(list.Rotate(&file, u"C:\\logs\\app.log", false));
    // The first rotation moved the old log away, so this text goes into the new app.log and must
    // turn up in the second backup.
    Write("app.log", "second");
    ASSERT_TRUE(list.Rotate(&file, u"C:\\logs\\app.log", false));
    ASSERT_NE(file, win::INVALID_HANDLE_VALUE);
    win::CloseHandle(file);
    // 01:02:03 UTC is 03:02:03 local; the five-character prefix names with its first three.
    EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "age20240310030203.bak", "age20240310030203.bak1"}));
    EXPECT_EQ(Read("age20240310030203.bak"), "first");
    EXPECT_EQ(Read("age20240310030203.bak1"), "second");
    EXPECT_EQ(Read("app.log"), "");
    EXPECT_EQ(Listed(list), (std::vector<std::string>{"age20240310030203.bak", "age20240310030203.bak1"}));

    // A new list finds both again.
    KSLogBackupFiles again(5, u"C:\\logs\\", u"agent");
    // Needed before Scan: a new list starts with type 0, for which Scan lists nothing.
    again.SetArchiveType(1);
    EXPECT_TRUE(again.Scan());
    EXPECT_EQ(Listed(again), Listed(list));
}

TEST_F(LogBackupFilesTest, OverwriteEmptiesTheLogWithoutBackup) {
    KSLogBackupFiles list(5, u"C:\\logs\\", u"app");
    list.SetArchiveType(1);
    win::HANDLE file = OpenLog();
    Write("app.log", "old lines");
    ASSERT_TRUE(list.Rotate(&file, u"C:\\logs\\app.log", true));
    win::CloseHandle(file);
    EXPECT_EQ(Files(), std::set<std::string>{"app.log"});
    EXPECT_EQ(Read("app.log"), "");
    EXPECT_EQ(list.GetCount(), 0);
}

// A failed rotation still leaves a usable log: Rotate has closed the old handle by then, so it
// must store a new one even when it returns false, and the caller must close it.
TEST_F(LogBackupFilesTest, FailedRenameReportsFailureAndKeepsTheLog) {
    // The backup folder does not exist, so the rename cannot succeed.
    KSLogBackupFiles list(5, u"C:\\missing\\", u"app");
    list.SetArchiveType(1);
    win::HANDLE file = OpenLog();
    Write("app.log", "kept");
    EXPECT_FALSE(list.Rotate(&file, u"C:\\logs\\app.log", false));
    ASSERT_NE(file, win::INVALID_HANDLE_VALUE);  // reopened at its path
    win::CloseHandle(file);
    EXPECT_EQ(Read("app.log"), "kept");
    EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(LogBackupFilesTest, ScanListsOnlyItsOwnNamesAndTrimsTheOldest) {
    // Oldest first by creation: the names are written in this order.
    Write("app20240101000000.bak", "1");
    Write("app20240102000000.bak", "2");
    Write("app20240103000000.bak12", "3");
    // Not of the list's form: other programs' files, never deleted.
    const std::set<std::string> others{"app.log",
                                       "appnotes.bak",
                                       "app2024010100000.bak",
                                       "app20240101000000.bak.old",
                                       "app20240101000000.bakx",
                                       "app20240101000000.bak0",
                                       "xyz20240101000000.bak",
                                       "app20240101000000.txt"};
    // Each name breaks one part of the form, such as 13 digits instead of 14, a counter of 0, or
    // text after ".bak" that is no number.
    for (const auto& name : others) Write(name, "other");

    // Three names qualify and two may stay, so Scan itself deletes the file of 1 January, not just
    // its entry.
    KSLogBackupFiles list(2, u"C:\\logs\\", u"app");
    list.SetArchiveType(1);
    EXPECT_TRUE(list.Scan());
    EXPECT_EQ(Listed(list), (std::vector<std::string>{"app20240102000000.bak", "app20240103000000.bak12"}));
    std::set<std::string> expected = others;
    expected.insert({"app20240102000000.bak", "app20240103000000.bak12"});
    EXPECT_EQ(Files(), expected);

    // The next rotation deletes the older of the two and lists the new one.
    Write("app.log", "log");
    win::HANDLE file = OpenLog();
    // The list is full with two, so one must go before the new backup fits: 2 January is deleted,
    // bak12 stays.
    ASSERT_TRUE(list.Rotate(&file, u"C:\\logs\\app.log", false));
    win::CloseHandle(file);
    EXPECT_EQ(Listed(list), (std::vector<std::string>{"app20240103000000.bak12", "app20240310030203.bak"}));
    EXPECT_FALSE(Files().count("app20240102000000.bak"));
}

TEST_F(LogBackupFilesTest, BackupsOfOneSecondAreOrderedByTheirCounter) {
    // Made within one tick of the file system's clock they share a creation time; bak10 is
    // newer than bak2 although it sorts before it as text.
    for (const char* name : {"app20240101000000.bak", "app20240101000000.bak2", "app20240101000000.bak10"})
        Write(name, "x");
    KSLogBackupFiles list(2, u"C:\\logs\\", u"app");
    list.SetArchiveType(1);
    ASSERT_TRUE(list.Scan());
    // The name without a counter is the oldest and is dropped. Text order would keep the same two
    // files but put bak10 first, so it is the order that matters here.
    EXPECT_EQ(Listed(list), (std::vector<std::string>{"app20240101000000.bak2", "app20240101000000.bak10"}));
}

// An empty folder and a missing one give the same answer, false.
TEST_F(LogBackupFilesTest, ScanOfAFolderWithoutBackupsIsFalse) {
    KSLogBackupFiles list(2, u"C:\\logs\\", u"app");
    list.SetArchiveType(1);
    EXPECT_FALSE(list.Scan());
    KSLogBackupFiles missing(2, u"C:\\nowhere\\", u"app");
    missing.SetArchiveType(1);
    EXPECT_FALSE(missing.Scan());
}

TEST_F(LogBackupFilesTest, FilesToKeepZeroKeepsEveryBackup) {
    for (const char* name : {"app20240101000000.bak", "app20240102000000.bak", "app20240103000000.bak"})
        Write(name, "x");
    KSLogBackupFiles list(0, u"C:\\logs\\", u"app");
    list.SetArchiveType(1);
    EXPECT_TRUE(list.Scan());
    EXPECT_EQ(list.GetCount(), 3);
    Write("app.log", "log");
    win::HANDLE file = OpenLog();
    ASSERT_TRUE(list.Rotate(&file, u"C:\\logs\\app.log", false));
    win::CloseHandle(file);
    EXPECT_EQ(list.GetCount(), 4);
    // Four backups and the reopened app.log.
    EXPECT_EQ(Files().size(), 5u);
}

TEST_F(LogBackupFilesTest, OtherArchiveTypesListNothingAndDeleteNothing) {
    for (const char* name : {"app20240101000000.bak", "app20240102000000.bak", "app20240103000000.bak"})
        Write(name, "x");
    for (int type : {0, 2, -1}) {
        SCOPED_TRACE(type);
        KSLogBackupFiles list(1, u"C:\\logs\\", u"app");
        list.SetArchiveType(type);
        // True here does not mean that backups were found; with these types the folder is not
        // listed at all.
        EXPECT_TRUE(list.Scan());
        EXPECT_EQ(list.GetCount(), 0);
    }
    // This list keeps the initial type 0. Its limit of 1 deletes nothing: three old backups, the
    // new one and app.log make five files.
    KSLogBackupFiles list(1, u"C:\\logs\\", u"app");
    Write("app.log", "log");
    win::HANDLE file = OpenLog();
    ASSERT_TRUE(list.Rotate(&file, u"C:\\logs\\app.log", false));  // still backed up, just not listed
    win::CloseHandle(file);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_TRUE(Files().count("app20240310030203.bak"));
    EXPECT_EQ(Files().size(), 5u);
}

TEST_F(LogBackupFilesTest, LoweringFilesToKeepLeavesThatManyNewest) {
    for (const char* name : {"app20240101000000.bak", "app20240102000000.bak", "app20240103000000.bak",
                             "app20240104000000.bak"})
        Write(name, "x");
    KSLogBackupFiles list(5, u"C:\\logs\\", u"app");
    list.SetArchiveType(1);
    ASSERT_TRUE(list.Scan());
    // Takes effect at once, without waiting for a rotation: of four listed backups the two oldest
    // are deleted.
    list.SetFilesToKeep(2);
    EXPECT_EQ(Listed(list), (std::vector<std::string>{"app20240103000000.bak", "app20240104000000.bak"}));
    EXPECT_EQ(Files(), (std::set<std::string>{"app20240103000000.bak", "app20240104000000.bak"}));
    // Raising it deletes nothing and lets more accumulate.
    list.SetFilesToKeep(3);
    Write("app.log", "log");
    win::HANDLE file = OpenLog();
    ASSERT_TRUE(list.Rotate(&file, u"C:\\logs\\app.log", false));
    win::CloseHandle(file);
    EXPECT_EQ(list.GetCount(), 3);
}

TEST_F(LogBackupFilesTest, ClearFreesEntriesButKeepsFiles) {
    Write("app20240101000000.bak", "x");
    KSLogBackupFiles list(5, u"C:\\logs\\", u"app");
    list.SetArchiveType(1);
    ASSERT_TRUE(list.Scan());
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_TRUE(Files().count("app20240101000000.bak"));
}

}  // namespace
