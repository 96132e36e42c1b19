/*
 * Checks the Windows implementation through the shared instance, using the platform layer's test
 * hooks, spawned child programs and files on the mapped drive. The fixture puts back the module
 * name and the session variable after each test, because both belong to the whole process and
 * would otherwise leak into the next one. The time-zone test changes TZ and restores it itself.
 */
#include "shared/foundation/SystemUtilsWindows.h"

#include "platform/file/Path.h"
#include "platform/process/DebugOutput.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/SpawnedProgram.h"
#include "support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace {

class SystemUtilsTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        if (const char* s = std::getenv("KESTROVA_SESSION_ID")) m_session = s;
        // Kept apart from the value, because a variable that was unset must be removed again in
        // TearDown, not set to an empty string.
        m_hadSession = std::getenv("KESTROVA_SESSION_ID") != nullptr;
    }
    void TearDown() override {
        // An empty name brings back the real program's path.
        win::test::SetModuleFileName(u"");
        if (m_hadSession)
            ::setenv("KESTROVA_SESSION_ID", m_session.c_str(), 1);
        else
            ::unsetenv("KESTROVA_SESSION_ID");
        TempRoot::TearDown();
    }
    std::shared_ptr<kes::SystemUtils> m_utils = kes::SystemUtils::GetInstance();
    std::string m_session;
    bool m_hadSession = false;
};

TEST_F(SystemUtilsTest, OneSharedInstance) {
    EXPECT_EQ(kes::SystemUtils::GetInstance().get(), m_utils.get());
    EXPECT_NE(dynamic_cast<kes::SystemUtilsWindows*>(m_utils.get()), nullptr);
}

// "C:x.exe" has no separator, so it takes the drive branch: "x.exe", then "x". ".profile" and
// "noext" show that a name without a real extension is left alone.
TEST_F(SystemUtilsTest, ProcessNameDropsFolderStreamAndLastExtension) {
    struct Case {
        const char16_t* module;
        const char16_t* name;
    } cases[] = {
        {u"Z:\\opt\\kestrova\\Kestrova.Agent.exe", u"Kestrova.Agent"},  // two dots: only the last goes
        {u"C:\\Program Files\\Kestrova\\KestrovaConnect.exe", u"KestrovaConnect"},
        {u"C:/mixed\\seps/tool.v2.exe", u"tool.v2"},
        {u"C:\\a\\file.exe:stream:$DATA", u"file"},
        {u"C:\\a\\.profile", u".profile"},
        {u"C:\\a\\noext", u"noext"},
        {u"C:x.exe", u"x"},
    };
    for (const Case& c : cases) {
        win::test::SetModuleFileName(c.module);
        EXPECT_EQ(m_utils->GetModulePath(), c.module);
        EXPECT_EQ(m_utils->GetProcessName(), c.name) << win::Utf16ToUtf8(c.module);
    }
}

TEST_F(SystemUtilsTest, ProcessInfoOfTheRunningProgram) {
    ::setenv("KESTROVA_SESSION_ID", "4", 1);
    // The session set above is what the platform layer reports for this process, hence the 4
    // expected below.
    win::test::SetModuleFileName(u"Z:\\opt\\k\\KestrovaDesktop.exe");
    const kes::ProcessInfo info = m_utils->GetProcessInfo();
    EXPECT_EQ(info.executableName, u"KestrovaDesktop.exe");
    EXPECT_EQ(info.sessionId, 4u);
    // The made-up name is in no process list, so the real one must be back before the program
    // looks for itself.
    win::test::SetModuleFileName(u"");
    // The real program: the test binary itself is found running in its session.
    EXPECT_TRUE(m_utils->IsProcessRunning(m_utils->GetProcessInfo()));
}

TEST_F(SystemUtilsTest, ProcessFoundInItsSessionAndInSessionZero) {
    const std::string bin = RootPath() + "/bin";
    // The process list is the machine's: a name of this test process's own keeps other test runs
    // on the machine from answering for ours.
    const std::string name = "KestrovaDesktop" + std::to_string(::getpid());
    const std::u16string exe = win::Utf8ToUtf16(name + ".exe");
    std::u16string lower = exe;
    // Only K and D change, which is enough to tell a comparison that ignores case from an exact
    // one.
    for (auto& ch : lower) ch = win::towlower(ch);
    kes::test::SpawnedProgram desktop(bin + "/s3", name, {"KESTROVA_SESSION_ID=3"});
    // The child runs in session 3. Asking for 5 fails because 3 is neither 0 nor 5, and the name
    // without ".exe" fails because whole names are compared.
    struct Case {
        std::u16string name;
        win::DWORD session;
        bool running;
    } cases[] = {
        {exe, 3, true},
        {lower, 3, true},  // names compare without case
        {exe, 0, true},    // 0: any session
        {exe, 5, false},
        {win::Utf8ToUtf16(name), 3, false},
        {u"Kestrova.exe", 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_utils->IsProcessRunning({c.name, c.session}), c.running)
            << win::Utf16ToUtf8(c.name) << " in " << c.session;

    // A session-0 process counts for every session.
    kes::test::SpawnedProgram service(bin + "/s0", name, {"KESTROVA_SESSION_ID=0"});
    // The first child still does not count for session 5, as the cases above showed, so a true
    // answer comes from the second one.
    EXPECT_TRUE(m_utils->IsProcessRunning({exe, 5}));
}

TEST_F(SystemUtilsTest, DebugOutputKeepsEachMessageWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                const std::u16string wide = u"wide line " + win::Utf8ToUtf16(std::to_string(t)) + u"\n";
                m_utils->OutputDebugStringW(wide.c_str());
                m_utils->OutputDebugStringA(("narrow line " + std::to_string(t) + "\n").c_str());
            }
        });
    }
    // The threads must end before the output is read, and destroying a std::thread that is still
    // joinable would terminate the program.
    for (auto& th : threads) th.join();
    std::istringstream all(win::test::DebugOutput());
    int lines = 0;
    for (std::string line; std::getline(all, line); ++lines)
        EXPECT_TRUE(line.rfind("wide line ", 0) == 0 || line.rfind("narrow line ", 0) == 0) << line;
    // 4 threads, 50 rounds and 2 messages a round make 400 lines. Messages running into each other
    // could break a prefix or change this count.
    EXPECT_EQ(lines, 400);
}

TEST_F(SystemUtilsTest, StreamsOpenForReadingAndAppending) {
    std::filesystem::create_directories(win::ToLinuxPath(u"C:\\Logs"));
    // The second round shows that opening again keeps the first line. Each stream closes at the
    // end of its round, so the text is on disk before it is read.
    for (int i = 0; i < 2; ++i) {
        win::wofstream out;
        m_utils->OpenAppendStream(out, u"C:\\Logs\\k.log");
        ASSERT_TRUE(out.is_open()) << i;
        out << u"line\n";
    }
    // Read as raw bytes, to see that each "\n" was written as "\r\n".
    std::ifstream raw(win::ToLinuxPath(u"C:\\Logs\\k.log"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>()),
              "line\r\nline\r\n");

    win::wifstream in;
    // The path differs in case from the one written, and the line read back must have lost its
    // "\r".
    m_utils->OpenInputStream(in, u"c:\\logs\\K.LOG");
    std::u16string first;
    std::getline(in, first, u'\n');
    EXPECT_EQ(first, u"line");

    win::wifstream missing;
    // With failbit in the mask a failed open throws instead of only setting the state.
    missing.exceptions(std::ios_base::failbit);
    EXPECT_THROW(m_utils->OpenInputStream(missing, u"C:\\Logs\\none.log"), std::ios_base::failure);
}

TEST_F(SystemUtilsTest, FixedAnswers) {
    EXPECT_EQ(m_utils->GetExecutableExtension(), u".exe");
    EXPECT_EQ(m_utils->SocketErrorValue(), -1);
    EXPECT_EQ(m_utils->GetProcessId(), static_cast<win::DWORD>(::getpid()));
    // The socket error is read from the thread's last error, so setting that is enough to imitate
    // a failed socket call.
    win::SetLastError(10054);  // WSAECONNRESET
    EXPECT_EQ(m_utils->GetLastSocketError(), 10054);
}

TEST_F(SystemUtilsTest, MakeGmTimeIgnoresTheLocalZone) {
    const char* oldTz = std::getenv("TZ");
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 12;
    t.tm_min = 34;
    t.tm_sec = 56;
    // Both the zone and this flag would shift the result of a local-time conversion. Read as UTC,
    // 29 February 2024 12:34:56 is 1709210096; months count from 0, so 1 is February.
    t.tm_isdst = 1;
    EXPECT_EQ(m_utils->MakeGmTime(&t), 1709210096);
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
