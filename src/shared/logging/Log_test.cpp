/*
 * Tests the logger and TraceScope by reading back the exact bytes that land in a log file, with
 * the wall clock frozen so that whole lines can be compared literally. The fixture brings the
 * instance behind static calls such as Log::Inf into a known state, a test changes settings on it
 * and logs, and Contents() supplies the result. The first tests cover line format, levels, dumps,
 * aliases and rotation from a single thread. The later ones change files between lines or log from
 * many threads, and check order, completeness and the file lock. Settings outlive a test unless
 * they are put back.
 */
#include "shared/logging/Log.h"

#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "shared/logging/TraceScope.h"
#include "support/TempRoot.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/Text.h"

namespace {

using kes::Log;

// 2024-12-31 23:59:58.007 UTC
constexpr std::int64_t kLastSecondOf2024 = (1735689598LL * 1000 + 7) * 10000;

// Settings sit on a logger that is not made anew for each test, so TearDown has to put back
// whatever a test may change. The file lock is not among the things it resets: a test that calls
// SetFileLock clears it itself.
class LogTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        win::test::FreezeWallClock(kLastSecondOf2024);
        // The logger does not make missing folders but drops the line, as
        // UnopenableFileDropsTheLine shows, so the folder must exist before anything is logged.
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        log = Log::Instance();
        log->SetFileName(u"C:\\logs\\test.log");
        // 14 is 0x02 + 0x04 + 0x08, which lets ERR, WRN and INF through. TRC, DIG and DMP need
        // their own bits, so tests that want them set another mask.
        log->levelMask = 14;
        // Mode 1 stamps lines in UTC, which keeps the expected text independent of the machine's
        // time zone; mode 0 uses local time.
        log->timeMode = 1;
        log->prefixMode = 0;
        log->threadId = false;
        log->obfuscation = false;
        // Switched on last, when the file name and the line format are already set. TearDown
        // leaves it off.
        log->enabled = true;
    }
    void TearDown() override {
        log->enabled = false;
        log->levelMask = 14;
        log->timeMode = 0;
        log->prefixMode = 0;
        log->threadId = false;
        log->obfuscation = false;
        log->SetFileName(u"");
        // SetUp does not touch the rotation settings, so these resets alone keep one test's size
        // limit or backup folder from acting on the next test.
        auto rotation = log->GetLogBackup();
        rotation->SetFrequency(3);
        rotation->SetOverwrite(false);
        rotation->SetFilesToKeep(0);
        rotation->SetMaxFileSize(0);
        rotation->SetLogFolder(u"");
        rotation->SetBackupPrefix(u"");
        win::test::FreezeWallClock(std::nullopt);
        TempRoot::TearDown();
    }
    std::string LogPath() const { return win::ToLinuxPath(u"C:\\logs\\test.log"); }
    // The file's bytes as written.
    std::string Contents() const {
        // A missing file gives an empty string, the same as an empty file, because nothing is read
        // from a stream that failed to open. Tests that must tell the two apart ask
        // std::filesystem::exists.
        std::ifstream in(LogPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lower-case hex without leading zeros, the form in which the line prefix shows process and
    // thread ids.
    static std::string Hex(unsigned value) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%x", value);
        return buffer;
    }

    std::shared_ptr<Log> log;
};

TEST_F(LogTest, LineHasDateTimeTagAndCrLf) {
    Log::Inf(u"Created main window({})", 7);
    EXPECT_EQ(Contents(), "12/31/24 23:59:58.007 INF: Created main window(7)\r\n");
}

TEST_F(LogTest, DisabledLoggingTouchesNothing) {
    auto rotation = log->GetLogBackup();
    rotation->SetFrequency(4);
    rotation->SetMaxFileSize(0);
    log->enabled = false;
    // With every mask bit set, only the enabled flag can be what holds these lines back. That goes
    // for EXP too, which no mask bit can turn off.
    log->levelMask = 0xFFFFFFFF;
    Log::Exp(u"exp");
    Log::Err(u"err");
    log->Write(kes::LogTag::INF, u"direct");
    Log::Dmp(u"dump", "abc", 3);
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the next log call.
        std::ofstream(LogPath()) << "old";
    }
    Log::Exp(u"exp");
    EXPECT_EQ(Contents(), "old");  // no rotation check either
    EXPECT_EQ(std::filesystem::directory_iterator(win::ToLinuxPath(u"C:\\logs")) ->path().filename(), "test.log");
}

// Logs one line at each level under several masks and collects the tags that reach the file, in
// call order. EXP appears in every row because it does not depend on the mask; 0xFFFFFF81 is all
// bits except 0x02 to 0x40, so it leaves EXP alone.
TEST_F(LogTest, LevelMask) {
    struct Case {
        std::uint32_t mask;
        const char* expected;
    };
    const Case cases[] = {
        {14, "ERR WRN INF EXP "},
        {0, "EXP "},
        {0x7E, "ERR WRN INF TRC DIG DMP EXP "},
        {0x10 | 0x40, "TRC DMP EXP "},
        {0xFFFFFF81, "EXP "},  // bits outside 0x02-0x40 select nothing
    };
    for (const Case& c : cases) {
        std::filesystem::remove(LogPath());
        log->levelMask = c.mask;
        Log::Err(u"x");
        Log::Wrn(u"x");
        Log::Inf(u"x");
        Log::Trc(u"x");
        Log::Dig(u"x");
        // An empty buffer makes Dmp write its title only. Dump rows and their closing blank line
        // would break the fixed-column read below, as substr throws when a line is shorter than 22
        // characters.
        Log::Dmp(u"x", nullptr, 0);
        Log::Exp(u"x");
        std::string tags;
        std::istringstream in(Contents());
        // The date takes 8 characters, the time 12, and a space follows each, so the tag starts at
        // column 22. This holds only while the line prefix is empty, as SetUp leaves it.
        for (std::string line; std::getline(in, line);) tags += line.substr(22, 3) + " ";
        EXPECT_EQ(tags, c.expected) << c.mask;
    }
}

TEST_F(LogTest, LinePrefixModes) {
    const std::string pid = Hex(win::GetCurrentProcessId());
    const std::string tid = Hex(win::GetCurrentThreadId());
    // The prefix shows the module's name without folder and extension, so this path must come out
    // as KestrovaConnect.
    win::test::SetModuleFileName(u"Z:\\opt\\kestrova\\KestrovaConnect.exe");
    struct Case {
        int mode;
        bool thread;
        std::string expected;
    };
    // Mode 0 gives at most the thread id, mode 1 the process id, and mode 2 adds the program name
    // in parentheses. Where both ids appear a hyphen joins them, and a prefix that isn't empty
    // ends in a space. Mode 3 gives no prefix.
    const Case cases[] = {
        {0, false, ""},
        {0, true, tid + " "},
        {1, false, pid + " "},
        {1, true, pid + "-" + tid + " "},
        {2, false, pid + "(KestrovaConnect) "},
        {2, true, pid + "-" + tid + "(KestrovaConnect) "},
        {3, false, ""},
    };
    for (const Case& c : cases) {
        log->prefixMode = c.mode;
        log->threadId = c.thread;
        EXPECT_EQ(win::Utf16ToUtf8(log->GetLinePrefix()), c.expected) << c.mode << c.thread;
    }
    std::filesystem::remove(LogPath());
    log->prefixMode = 2;
    log->threadId = true;
    Log::Inf(u"Created main window(...)");
    win::test::SetModuleFileName(u"");
    EXPECT_EQ(Contents(), pid + "-" + tid + "(KestrovaConnect) 12/31/24 23:59:58.007 INF: Created main window(...)\r\n");
}

TEST_F(LogTest, TimeStampFields) {
    struct Case {
        int timeMode;
        const char* tz;
        std::int64_t when;
        const char* expected;
    };
    // TZ follows the POSIX sign, where "UTC-2" means two hours ahead of UTC: midnight becomes
    // 02:00 in mode 0 and stays 00:00 in mode 1. The date 2005-03-04 prints as 03/04/05, which
    // shows the order month, day, year, and 999 ms is not rounded up to the next second.
    const Case cases[] = {
        // 2005-03-04 00:00:00.007 UTC
        {1, "UTC0", (1109894400LL * 1000 + 7) * 10000, "03/04/05 00:00:00.007 INF: m\r\n"},
        {0, "UTC-2", (1109894400LL * 1000 + 7) * 10000, "03/04/05 02:00:00.007 INF: m\r\n"},
        {1, "UTC-2", (1109894400LL * 1000 + 999) * 10000, "03/04/05 00:00:00.999 INF: m\r\n"},
        // 2000-01-01 09:08:07 UTC
        {1, "UTC0", 946717687LL * 10000000, "01/01/00 09:08:07.000 INF: m\r\n"},
    };
    const char* old = std::getenv("TZ");
    // Copied at once, since setenv may invalidate the pointer that getenv returned. Afterwards the
    // pointer only tells whether TZ was set at all, so that an unset variable is unset again and
    // not left empty.
    const std::string saved = old ? old : "";
    for (const Case& c : cases) {
        std::filesystem::remove(LogPath());
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        win::test::FreezeWallClock(c.when);
        log->timeMode = c.timeMode;
        Log::Inf(u"m");
        EXPECT_EQ(Contents(), c.expected);
    }
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

TEST_F(LogTest, MessageArgumentsAndText) {
    // A surplus argument is ignored, so the 3 does not appear. In the next line the arguments run
    // out after the first, and the remaining placeholders stay in the text as they are.
    Log::Inf(u"{} and {}", 1, u"two", 3);
    Log::Wrn(u"{} {} {}", 1);
    // The width of 10 counts the "0x" too, so 255 is padded to eight digits: 0x000000ff.
    Log::Err(u"{{literal}} {:#010x}", 255u);
    Log::Inf(u"wide \u20ac byte \u00e9");  // above 255 cannot be written as one byte
    Log::Inf(u"");  // an empty message still has its header
    EXPECT_EQ(Contents(),
              "12/31/24 23:59:58.007 INF: 1 and two\r\n"
              "12/31/24 23:59:58.007 WRN: 1 {} {}\r\n"
              "12/31/24 23:59:58.007 ERR: {literal} 0x000000ff\r\n"
              "12/31/24 23:59:58.007 INF: wide ? byte \xe9\r\n"
              "12/31/24 23:59:58.007 INF: \r\n");
}

// A width too large to format must not throw into the caller. The line is still written with its
// header and an empty message, and an ERR line quoting that header comes before it. The ERR line
// obeys the mask like any other, so with INF alone it is missing.
TEST_F(LogTest, FormattingFailure) {
    // With ERR on: the invalid-entry line, then the header alone.
    Log::Inf(u"width {:99999999999}", 1);
    EXPECT_EQ(Contents(),
              "12/31/24 23:59:58.007 ERR: Invalid log entry: \"12/31/24 23:59:58.007 INF: \"\r\n"
              "12/31/24 23:59:58.007 INF: \r\n");
    std::filesystem::remove(LogPath());
    log->levelMask = kes::Log::kInf;
    Log::Inf(u"width {:99999999999}", 1);
    EXPECT_EQ(Contents(), "12/31/24 23:59:58.007 INF: \r\n");
}

TEST_F(LogTest, DumpRows) {
    const unsigned char hello[] = "Hello, world\n\0\0";  // 16 bytes with the terminator
    struct Case {
        const void* buffer;
        int length;
        std::string expected;
    };
    // 20 bytes make one full row of 16 and a short one of 4. The values lie at the edges of the
    // printable range: 0x20 and 0x7e are shown as themselves, while 0x7f, 0x80 and 0xff become
    // dots.
    const unsigned char twenty[20] = {0x00, 0x01, 0x7f, 0x80, 'A', 'B', 'C', 'D', 0x20, 0x7e, 0xff, 0x10,
                                      0x11, 0x12, 0x13, 0x14, 'w', 'x', 'y', 'z'};
    // A row holds 16 bytes in groups of four, and a short row is padded so that the text column
    // stays in line. A blank line closes the dump. Zero length, negative length and a null buffer
    // write nothing, not even that blank line.
    const Case cases[] = {
        {hello, 16, " 48656c6c 6f2c2077 6f726c64 0a000000 |Hello, world....|\r\n\r\n"},
        {twenty, 20,
         " 00017f80 41424344 207eff10 11121314 |....ABCD ~......|\r\n"
         " 7778797a                            |wxyz            |\r\n\r\n"},
        {twenty, 1, " 00                                  |.               |\r\n\r\n"},
        {twenty, 0, ""},
        {twenty, -4, ""},
        {nullptr, 5, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(LogPath());
        // Dump does not look at the DMP bit: the rows appear although mask 14 lets no DMP line
        // through. The level check belongs to Log::Dmp.
        log->Dump(c.buffer, c.length);
        EXPECT_EQ(Contents(), c.expected) << c.length;
    }
    // Dump rows: 36 + 2 + 16 + 1 characters before the line end.
    EXPECT_EQ(std::string(" 7778797a                            |wxyz            |").size(), 55u);
}

TEST_F(LogTest, DmpWritesTitleThenDump) {
    log->levelMask = kes::Log::kDmp;
    const char data[] = "abcd";
    // The last two arguments are the buffer and its length; those before them fill the
    // placeholders of the title. Length 4 leaves out the terminating zero of the array.
    Log::Dmp(u"Reply {} of {} bytes", u"r1", 4, data, 4);
    Log::Dmp(u"Nothing to dump", static_cast<const void*>(nullptr), 0);
    EXPECT_EQ(Contents(),
              "12/31/24 23:59:58.007 DMP: Reply r1 of 4 bytes\r\n"
              " 61626364                            |abcd            |\r\n\r\n"
              "12/31/24 23:59:58.007 DMP: Nothing to dump\r\n");
}

TEST_F(LogTest, ObfuscateGivesStableAliases) {
    EXPECT_EQ(Log::Obfuscate(u"alice"), u"alice");  // obfuscation off
    log->obfuscation = true;
    const std::u16string alias = Log::Obfuscate(u"alice");
    ASSERT_EQ(alias.size(), 10u);
    for (char16_t c : alias) EXPECT_TRUE(c >= u'A' && c <= u'Z');
    EXPECT_EQ(Log::Obfuscate(std::u16string(u"alice")), alias);
    EXPECT_EQ(Log::Obfuscate(CKSString(u"alice")), alias);
    EXPECT_NE(Log::Obfuscate(u"Alice"), u"Alice");  // case matters: another value
    EXPECT_EQ(Log::Obfuscate(u""), u"");
    EXPECT_EQ(Log::Obfuscate(static_cast<const win::WCHAR*>(nullptr)), u"");
    // Switching logging off returns the plain text but does not forget the alias, which must be
    // the same once logging is on again.
    log->enabled = false;
    EXPECT_EQ(Log::Obfuscate(u"alice"), u"alice");
    log->enabled = true;
    EXPECT_EQ(Log::Obfuscate(u"alice"), alias);
}

// TraceScope uses its name as a format pattern, so the doubled braces print as single ones.
// Constructor and destructor each ask for the level themselves, so a mask changed while a scope is
// open could leave an enter line without its exit line.
TEST_F(LogTest, TraceScopeLogsEntryAndExit) {
    log->levelMask = kes::Log::kTrc | kes::Log::kDig;
    auto traced = [](bool fail) {
        kes::TraceScope trace(u"CKSHttp::{{Send}}");
        // The exit line is written by the destructor while the stack unwinds. TraceScope catches
        // its own exceptions there, because one escaping at that point would end the program.
        if (fail) throw std::runtime_error("left early");
    };
    traced(false);
    EXPECT_THROW(traced(true), std::runtime_error);
    {
        kes::TraceScope dig(u"Deep", true);
    }
    EXPECT_EQ(Contents(),
              "12/31/24 23:59:58.007 TRC: CKSHttp::{Send}: enter\r\n"
              "12/31/24 23:59:58.007 TRC: CKSHttp::{Send}: exit\r\n"
              "12/31/24 23:59:58.007 TRC: CKSHttp::{Send}: enter\r\n"
              "12/31/24 23:59:58.007 TRC: CKSHttp::{Send}: exit\r\n"
              "12/31/24 23:59:58.007 DIG: Deep: enter\r\n"
              "12/31/24 23:59:58.007 DIG: Deep: exit\r\n");
    std::filesystem::remove(LogPath());
    // DIG and TRC are separate bits, so a plain scope is silent here and the file is not even
    // created.
    log->levelMask = kes::Log::kDig;
    traced(false);
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

// A line whose file cannot be opened is lost, not kept for later: once the name is good again,
// only the new line is in the file.
TEST_F(LogTest, UnopenableFileDropsTheLine) {
    log->SetFileName(u"C:\\missing\\folder\\test.log");
    Log::Err(u"lost");
    log->Dump("abc", 3);
    log->SetFileName(u"");
    Log::Err(u"lost");
    log->SetFileName(u"C:\\logs\\test.log");
    Log::Err(u"kept");
    EXPECT_EQ(Contents(), "12/31/24 23:59:58.007 ERR: kept\r\n");
    EXPECT_EQ(log->GetFileName(), u"C:\\logs\\test.log");
}

// The size is checked before a line is written, so the line that passes the limit stays in the old
// file. The first line makes 70 bytes, over 60, and the second moves it to a backup. The second
// leaves 35 bytes, so the third joins it, and the resulting 69 bytes would matter only to a fourth
// line.
TEST_F(LogTest, RotationRunsBeforeEachLine) {
    auto rotation = log->GetLogBackup();
    rotation->SetLogFolder(u"C:\\logs\\");
    rotation->SetBackupPrefix(u"test");
    rotation->SetFrequency(4);
    rotation->SetMaxFileSize(60);
    Log::Inf(u"first line, long enough to pass the limit");  // 70 bytes
    Log::Inf(u"second");
    Log::Inf(u"third");
    EXPECT_EQ(Contents(), "12/31/24 23:59:58.007 INF: second\r\n12/31/24 23:59:58.007 INF: third\r\n");
    int backups = 0;
    for (const auto& e : std::filesystem::directory_iterator(win::ToLinuxPath(u"C:\\logs")))
        backups += e.path().extension() == ".bak";
    EXPECT_EQ(backups, 1);
}

// Makes the parent folders first, replaces a file that already exists, and has closed the file by
// the time it returns.
void PutFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The file is opened and closed for every line, and its name is mapped to the Linux file once:
// whatever another program does to the file or its folder between two lines, the second line
// goes where the name leads now.
TEST_F(LogTest, ChangesBetweenTwoLinesAreFollowed) {
    const std::string one = "12/31/24 23:59:58.007 INF: one\r\n";
    const std::string two = "12/31/24 23:59:58.007 INF: two\r\n";
    struct Case {
        const char* name;
        void (*change)(const std::string& c);  // on drive C's Linux folder
        std::map<std::string, std::string> files;  // every file under C:\ afterwards
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, {{"logs/Test.log", one + two}}},
        {"file removed", [](const std::string& c) { std::filesystem::remove(c + "/logs/Test.log"); },
         {{"logs/Test.log", two}}},
        {"file renamed",
         [](const std::string& c) { std::filesystem::rename(c + "/logs/Test.log", c + "/logs/old.log"); },
         {{"logs/old.log", one}, {"logs/Test.log", two}}},
        {"file replaced by another moved onto it",
         [](const std::string& c) {
             // Moving a file onto the name leaves the name leading to a different file. The second
             // line must go to that one, not to the file the first line was written to.
             PutFile(c + "/logs/new.log", "x\r\n");
             std::filesystem::rename(c + "/logs/new.log", c + "/logs/Test.log");
         },
         {{"logs/Test.log", "x\r\n" + two}}},
        {"file emptied in place", [](const std::string& c) { std::filesystem::resize_file(c + "/logs/Test.log", 0); },
         {{"logs/Test.log", two}}},
        {"file made anew with another case",
         [](const std::string& c) {
             std::filesystem::remove(c + "/logs/Test.log");
             PutFile(c + "/logs/TEST.LOG", "x\r\n");
         },
         {{"logs/TEST.LOG", "x\r\n" + two}}},
        {"folder made anew with another case",
         [](const std::string& c) {
             // The first line moves away with the old folder. The new folder is found in spite of
             // its case, and as it holds no file yet, one is made with the case used in
             // SetFileName.
             std::filesystem::rename(c + "/logs", c + "/old");
             std::filesystem::create_directories(c + "/LOGS");
         },
         {{"old/Test.log", one}, {"LOGS/Test.log", two}}},
        {"folder made anew with another case, with the file",
         [](const std::string& c) {
             std::filesystem::rename(c + "/logs", c + "/old");
             PutFile(c + "/LOGS/test.LOG", "x\r\n");
         },
         {{"old/Test.log", one}, {"LOGS/test.LOG", "x\r\n" + two}}},
        {"folder removed", [](const std::string& c) { std::filesystem::remove_all(c + "/logs"); }, {}},
        {"file made read-only",
         [](const std::string& c) {
             // Without write permission the second line is dropped. The file keeps the first line
             // and no substitute file appears beside it.
             std::filesystem::permissions(c + "/logs/Test.log", std::filesystem::perms::owner_write |
                                                                     std::filesystem::perms::group_write |
                                                                     std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::remove);
         },
         {{"logs/Test.log", one}}},
    };
    const std::string drive = win::ToLinuxPath(u"C:\\");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(drive);
        std::filesystem::create_directories(drive + "/logs");
        log->SetFileName(u"C:\\Logs\\Test.log");  // another case than the folder's
        Log::Inf(u"one");
        c.change(drive);
        Log::Inf(u"two");
        std::map<std::string, std::string> files;
        // Collects every regular file with its content, so a stray file fails the comparison just
        // as a wrong line does. Folders are skipped, which is why the removed folder expects an
        // empty map.
        for (const auto& e : std::filesystem::recursive_directory_iterator(drive)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            files[std::filesystem::relative(e.path(), drive).string()] = {std::istreambuf_iterator<char>(in), {}};
        }
        EXPECT_EQ(files, c.files);
    }
}

// Rotation by size takes the size from the file opened for the line: a file of exactly the
// maximum stays, one byte more rotates, also when another program wrote it.
TEST_F(LogTest, SizeRotationReadsTheFileOpenedForTheLine) {
    constexpr std::uint32_t kMax = 1000;
    auto rotation = log->GetLogBackup();
    rotation->SetLogFolder(u"C:\\logs\\");
    rotation->SetBackupPrefix(u"test");
    rotation->SetFrequency(4);
    rotation->SetMaxFileSize(kMax);
    const std::string line = "12/31/24 23:59:58.007 INF: next\r\n";
    for (const std::size_t size : {std::size_t{kMax}, std::size_t{kMax + 1}}) {
        SCOPED_TRACE(size);
        // Also needed for the second round: the first leaves 1000 + 33 bytes in the log, so
        // "first" would rotate it and add a backup that does not belong to the case.
        for (const auto& e : std::filesystem::directory_iterator(win::ToLinuxPath(u"C:\\logs")))
            std::filesystem::remove(e.path());
        Log::Inf(u"first");  // the logger has the file's name mapped from here on
        // Stands in for another program that overwrites the log, so the logger cannot know the new
        // size from its own writes.
        std::ofstream(LogPath(), std::ios::binary | std::ios::trunc) << std::string(size, 'o');
        Log::Inf(u"next");
        int backups = 0;
        for (const auto& e : std::filesystem::directory_iterator(win::ToLinuxPath(u"C:\\logs")))
            backups += e.path().extension() == ".bak";
        EXPECT_EQ(backups, size > kMax ? 1 : 0);
        EXPECT_EQ(Contents(), size > kMax ? line : std::string(size, 'o') + line);
    }
}

TEST_F(LogTest, LinesOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) Log::Inf(u"thread {} line {} {}", t, i, u"0123456789abcdefghij");
        });
    for (auto& th : threads) th.join();
    std::istringstream in(Contents());
    int count = 0;
    std::vector<int> next(kThreads, 0);
    for (std::string line; std::getline(in, line); ++count) {
        int t = -1, i = -1;
        char tail[32] = {};
        // %31s fills the 32-byte tail with room for the terminator and stops at the carriage
        // return, which getline leaves on the line. Text of another thread inside the line would
        // spoil this match, the tail or the last character.
        ASSERT_EQ(std::sscanf(line.c_str(), "12/31/24 23:59:58.007 INF: thread %d line %d %31s", &t, &i, tail), 3)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // next[t] is the line number expected from thread t. Lines of different threads may mix in
        // any order, but within a thread the numbers must run without a gap.
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
        EXPECT_STREQ(tail, "0123456789abcdefghij");
        EXPECT_EQ(line.back(), '\r');
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Lines of threads that log while another thread writes are written later by another thread:
// each call must still return only once its own line is in the file.
TEST_F(LogTest, EveryLineIsInTheFileWhenItsCallReturns) {
    constexpr int kThreads = 16;
    constexpr int kLines = 30;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                Log::Inf(u"thread {} line {}.", t, i);
                const std::string line = "INF: thread " + std::to_string(t) + " line " + std::to_string(i) + ".\r\n";
                if (Contents().find(line) == std::string::npos) ++missing;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing, 0);
}

// Lines of many threads with the size rotation due every few lines: each file is rotated only
// once it is over the limit, and before it has more than one line past it, so the size the
// file reaches within one write of gathered lines counts; no line is lost or out of its
// thread's order across the files.
TEST_F(LogTest, SizeRotationInTheMiddleOfABurstKeepsEveryLine) {
    constexpr std::uint32_t kMax = 600;
    constexpr int kThreads = 8;
    constexpr int kLines = 60;
    auto rotation = log->GetLogBackup();
    rotation->SetLogFolder(u"C:\\logs\\");
    rotation->SetBackupPrefix(u"test");
    rotation->SetFrequency(4);
    rotation->SetMaxFileSize(kMax);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) Log::Inf(u"thread {} line {}", t, i);
        });
    for (auto& th : threads) th.join();

    // The backups in the order they were made (the same stamp, then counters 1, 2, ...), then the log.
    std::map<int, std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator(win::ToLinuxPath(u"C:\\logs"))) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".bak") continue;
        // The prefix "test" has 4 characters, the stamp 14 and ".bak" 4, so what remains after
        // position 18 is the counter. A name of 22 characters has none and counts as 0; one of 24
        // has a two-digit counter.
        const std::string counter = name.substr(4 + 14, name.size() - 4 - 14 - 4);  // prefix, stamp, ".bak"
        std::ifstream in(e.path(), std::ios::binary);
        // Integer keys put backup 10 after 9, where sorting by file name would put it before 2.
        backups[counter.empty() ? 0 : std::stoi(counter)] = {std::istreambuf_iterator<char>(in), {}};
    }
    // The 480 lines come to 21520 bytes and a file holds at most 645, so at least 33 backups must
    // arise. The lower bound of 10 only makes sure that rotation took place many times.
    ASSERT_GT(backups.size(), 10u);
    // The highest counter is one less than the number of backups, so none is missing from the
    // sequence that starts at 0.
    EXPECT_EQ(backups.rbegin()->first, static_cast<int>(backups.size()) - 1);
    const std::size_t longest = std::string("12/31/24 23:59:58.007 INF: thread 7 line 59\r\n").size();
    std::string all;
    for (const auto& [counter, text] : backups) {
        SCOPED_TRACE(counter);
        EXPECT_GT(text.size(), kMax);
        // A file of exactly 600 bytes may still take one more line, and the longest has 45 bytes,
        // so 645 is the most a file can reach.
        EXPECT_LE(text.size(), kMax + longest);
        all += text;
    }
    const std::string last = Contents();
    // Only the upper bound holds for the current log, which may not have reached the limit yet.
    EXPECT_LE(last.size(), kMax + longest);
    // The log is newer than all backups, so it goes last. Joined in this order, the files must
    // read as one unbroken log.
    all += last;

    std::istringstream in(all);
    int count = 0;
    std::vector<int> next(kThreads, 0);
    for (std::string line; std::getline(in, line); ++count) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "12/31/24 23:59:58.007 INF: thread %d line %d\r", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// A file lock that records who holds it, and can time out as a lock another process keeps would.
class RecordingLock final : public kes::ILogFileLock {
public:
    explicit RecordingLock(bool timesOut) : m_timesOut(timesOut) {}
    // A take that times out changes neither held nor locks, so the count covers successful takes
    // only.
    bool Lock() override {
        if (m_timesOut) return false;
        held = true;
        ++locks;
        return true;
    }
    void Unlock() override { held = false; }
    // Atomic, because the logger takes and releases the lock on writer threads while the test
    // reads these values on its own.
    std::atomic<bool> held{false};
    std::atomic<int> locks{0};

private:
    bool m_timesOut;
};

TEST_F(LogTest, AHeldFileKeepsEveryLineOutUntilItIsReleased) {
    Log::Inf(u"before");
    const std::string before = Contents();
    auto lock = std::make_shared<RecordingLock>(false);
    log->SetFileLock(lock);

    std::atomic<bool> inside{false};
    std::atomic<bool> writerStarted{false};
    std::atomic<bool> writtenInside{false};
    std::thread writer;
    std::string seen;
    const bool serialised = log->WithFileHeld([&](const std::u16string& path) {
        inside = true;
        EXPECT_EQ(path, u"C:\\logs\\test.log");
        EXPECT_TRUE(lock->held);  // other processes' lines are kept out too
        // The writer is started here but joined only after WithFileHeld returns. Its line cannot
        // be written before the file is released, so joining inside the callback would wait
        // forever.
        writer = std::thread([&] {
            writerStarted = true;
            Log::Inf(u"during");
            // Read after Log::Inf has returned: if the call came back while the callback still
            // held the file, this would be true.
            writtenInside = inside.load();
        });
        while (!writerStarted) std::this_thread::yield();
        seen = Contents();
        inside = false;
    });
    writer.join();
    EXPECT_TRUE(serialised);
    EXPECT_FALSE(writtenInside);  // the line waited for the reader
    EXPECT_EQ(seen, before);
    EXPECT_FALSE(lock->held);
    EXPECT_EQ(lock->locks, 2);  // the reader's and the line's
    EXPECT_NE(Contents().find("INF: during"), std::string::npos);

    // A file lock that cannot be had: the reader runs all the same and hears of it.
    log->SetFileLock(std::make_shared<RecordingLock>(true));
    bool ran = false;
    EXPECT_FALSE(log->WithFileHeld([&](const std::u16string&) { ran = true; }));
    EXPECT_TRUE(ran);
    // With no lock set, WithFileHeld reports success. Clearing it here also keeps the lock that
    // times out from reaching the next test.
    log->SetFileLock(nullptr);
    EXPECT_TRUE(log->WithFileHeld([](const std::u16string&) {}));
}

// Lines that wait while the file is held go out together, with one take of the file lock and
// one open, not one a line.
TEST_F(LogTest, LinesWaitingForTheFileGoOutWithOneLockTake) {
    constexpr int kThreads = 16;
    auto lock = std::make_shared<RecordingLock>(false);
    log->SetFileLock(lock);
    std::atomic<int> started{0};
    // Declared outside the callback because the threads outlive it: they start while the file is
    // held and can finish only after its release.
    std::vector<std::thread> threads;
    log->WithFileHeld([&](const std::u16string&) {
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ++started;
                Log::Inf(u"thread {}", t);
            });
        while (started < kThreads) std::this_thread::yield();
        // The started count shows only that each thread is about to log, not that its line is
        // queued. The pause makes it likely that nearly all lines wait together.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for their lines to queue
    });
    for (auto& th : threads) th.join();
    log->SetFileLock(nullptr);
    // The holder's, the first writer's (its line and any queued with it), the rest's; one more
    // for a thread that was late.
    EXPECT_LE(lock->locks, 4);
    std::istringstream in(Contents());
    int count = 0;
    // Counts whole messages, to show that gathering lines into one write loses none. One take for
    // each line would have made 17 in all, the holder's and 16 more.
    for (std::string line; std::getline(in, line);) count += line.find("INF: thread ") != std::string::npos;
    EXPECT_EQ(count, kThreads);
}

}  // namespace
