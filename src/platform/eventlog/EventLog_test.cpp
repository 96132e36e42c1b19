#include "platform/eventlog/EventLog.h"

#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/security/Lsa.h"
#include "support/TempRoot.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace win;

namespace {

class EventLogTest : public kes::test::TempRoot {};

TEST_F(EventLogTest, ReportsGoToTheLogThatListsTheSourceElseApplication) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\System\\KestrovaAgent",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    HANDLE agent = RegisterEventSourceW(nullptr, u"KestrovaAgent");
    HANDLE other = RegisterEventSourceW(u"", u"Unlisted");
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(other, nullptr);
    LPCWSTR strings[] = {u"C:\\logs\\a.log", u"5"};
    EXPECT_TRUE(ReportEventW(agent, EVENTLOG_ERROR_TYPE, 3, 0xE0000008, nullptr, 2, 0, strings, nullptr));
    EXPECT_TRUE(ReportEventW(other, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(agent));
    EXPECT_TRUE(DeregisterEventSource(other));

    auto system = test::ReadEventLog(u"System");
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].source, u"KestrovaAgent");
    EXPECT_EQ(system[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(system[0].category, 3);
    EXPECT_EQ(system[0].eventId, 0xE0000008u);
    EXPECT_EQ(system[0].strings, (std::vector<std::u16string>{u"C:\\logs\\a.log", u"5"}));
    auto application = test::ReadEventLog();
    ASSERT_EQ(application.size(), 1u);
    EXPECT_EQ(application[0].source, u"Unlisted");
    EXPECT_TRUE(application[0].strings.empty());
}

TEST_F(EventLogTest, StringsKeepTabsLineEndsAndEmptyOnes) {
    HANDLE h = RegisterEventSourceW(nullptr, u"Src\tName");
    LPCWSTR strings[] = {u"a\tb\r\nc\\d", u"", nullptr, u"\u00e9\u4e2d"};
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 4, 0, strings, nullptr));
    DeregisterEventSource(h);
    auto entries = test::ReadEventLog();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, u"Src\tName");
    EXPECT_EQ(entries[0].strings,
              (std::vector<std::u16string>{u"a\tb\r\nc\\d", u"", u"", u"\u00e9\u4e2d"}));
}

TEST_F(EventLogTest, RefusedCalls) {
    SetLastError(0);
    EXPECT_EQ(RegisterEventSourceW(u"\\\\remote", u"X"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE h = RegisterEventSourceW(nullptr, u"X");
    ASSERT_TRUE(DeregisterEventSource(h));
    EXPECT_FALSE(DeregisterEventSource(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(test::ReadEventLog().empty());
}

TEST_F(EventLogTest, ProcessesReportingAtOnceKeepWholeEntries) {
    constexpr int kPerProcess = 200;
    const std::u16string big(3000, u'x');  // well past one pipe-sized write
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const bool inChild = child == 0;
    HANDLE h = RegisterEventSourceW(nullptr, inChild ? u"child" : u"parent");
    LPCWSTR strings[] = {big.c_str()};
    for (int i = 0; i < kPerProcess; ++i) ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, i, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(h);
    if (inChild) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto entries = test::ReadEventLog();
    ASSERT_EQ(entries.size(), 2u * kPerProcess);
    int next[2] = {0, 0};
    for (const auto& e : entries) {
        ASSERT_EQ(e.strings, std::vector<std::u16string>{big});
        int& n = next[e.source == u"child" ? 1 : 0];
        EXPECT_EQ(e.eventId, static_cast<DWORD>(n++));
    }
}

}  // namespace
