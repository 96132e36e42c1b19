// The settings monitor of a running session program in this process, acting as an ordinary
// account, with the test as the agent writing the block and the broker stub as its listener.
#include "desktop/KSKestrovaDesktop.h"

#include "desktop/DesktopTest.h"
#include "desktop/KSPrinterManager.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/security/Identity.h"
#include "platform/session/Wts.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Printers.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "support/ScopedEnv.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace {

using namespace std::chrono_literals;
using namespace win;
using kes::test::RequestMember;

constexpr auto kBound = 20s;

detail::PrinterRecord ServerPrinter(const char16_t* name) {
    detail::PrinterRecord r;
    r.name = name;
    return r;
}

class DesktopMonitor : public kes::test::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        m_uid = nobody->pw_uid;
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &m_session));
        ASSERT_TRUE(test::AddSession(test::MakeSession(m_session, u"RDP-Tcp#1", WTSActive, u"nobody", u"", WTS_PROTOCOL_TYPE_RDP)));
        ASSERT_TRUE(test::SetPrintServerPrinters({ServerPrinter(u"\\\\SRV\\P1"), ServerPrinter(u"\\\\srv\\p2")}));
        ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
        m_identity.emplace(test::MakeIdentity(u"nobody", m_uid, false));
        m_app = std::make_unique<CKSKestrovaDesktop>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        ASSERT_TRUE(m_app->InitInstance()) << AgentLog();
        m_index = m_block->AddUser(m_app->m_user, m_app->m_domain);
        ASSERT_GE(m_index, 0);
    }
    void TearDown() override {
        if (m_app) m_app->ExitInstance();
        m_app.reset();
        m_identity.reset();
        kes::test::ResetSecurityTokens();
        DesktopTest::TearDown();
    }

    DesktopUserRecord& Record() { return m_block->GetBlock()->users[m_index]; }
    // The agent's change: flags set under the mutex and the event signalled.
    void Signal(DWORD flags) {
        ASSERT_TRUE(m_block->SetFlags(flags));
        m_block->SignalChange();
    }
    DWORD Flags() {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        return m_block->GetBlock()->flags;
    }
    bool WaitLogged(const std::string& tag, const std::string& text) {
        return kes::test::WaitUntil([&] { return Logged(tag, text); }, kBound);
    }
    std::size_t Count(const std::string& text) {
        const std::string log = AgentLog();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    void SetPrinters(std::vector<std::u16string> names, const std::u16string& defaultPrinter) {
        WCHAR slots[KS_DESKTOP_SETTINGS_PRINTERS][KS_DESKTOP_SETTINGS_PRINTER_CHARS] = {};
        for (std::size_t i = 0; i < names.size(); ++i) std::copy(names[i].begin(), names[i].end(), slots[i]);
        ASSERT_TRUE(m_block->SetPrinters(m_app->m_user, m_app->m_domain, slots, defaultPrinter.c_str(),
                                         static_cast<int>(names.size())));
    }
    // The printer threads started so far have ended.
    bool PrintersSettled(int started) {
        return kes::test::WaitUntil(
            [&] { return m_app->m_printerThreads.load() >= started && m_app->m_printerThreadsRunning.load() == 0; }, kBound);
    }
    std::vector<std::u16string> Connections() { return test::PrinterConnections(m_uid); }
    std::u16string DefaultPrinter() { return test::AccountDefaultPrinter(m_uid); }
    std::vector<std::string> Notifications() {
        std::vector<std::string> events;
        for (const auto& request : m_stub->Requests())
            if (request["method"].Str() == "Agent.SessionNotification")
                events.push_back(RequestMember(request, "NOTIFICATION_EVENT")["value"].Str());
        return events;
    }
    // Input in the session at the platform clock's now.
    void Input() { ASSERT_TRUE(test::SetSessionLastInput(m_session, GetTickCount64())); }

    unsigned m_uid = 0;
    DWORD m_session = 0;
    int m_index = -1;
    std::u16string m_commandLine;
    std::optional<test::ScopedIdentity> m_identity;
    std::unique_ptr<CKSKestrovaDesktop> m_app;
};

TEST(DesktopIdleRules, TheTimeSinceInputIsCountedAcrossTheWrapOfTheTick) {
    struct Case {
        std::uint64_t now;
        DWORD lastInput;
        std::uint64_t expected;
    } cases[] = {
        {5000, 1000, 4000},
        {0x100000000ull + 100, 0xFFFFFF00u, 356},           // the tick wrapped since the input
        {0x300000000ull + 50, 20, 30},                      // many wraps ago, the same 32 bits
        {0x200000000ull, 0, 0},                             // input exactly at a wrap, now
        {1000, 2000, 0},                                    // input after now was read
        {0x100000000ull + 10, 0x7FFFFFFFu, 0},              // more than half the clock behind reads as ahead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(CKSKestrovaDesktop::TicksSince(c.now, c.lastInput), c.expected);
    }
    EXPECT_EQ(CKSKestrovaDesktop::PollingFor(0), INFINITE);
    EXPECT_EQ(CKSKestrovaDesktop::PollingFor(120000), 3000u);
    EXPECT_EQ(CKSKestrovaDesktop::PollingFor(300000), 7500u);
    EXPECT_EQ(CKSKestrovaDesktop::PollingFor(400000), 10000u);
    EXPECT_EQ(CKSKestrovaDesktop::PollingFor(4000000), 10000u);
}

TEST_F(DesktopMonitor, IdleSecondsSetThePollingAndZeroKeepsTheThreshold) {
    EXPECT_EQ(m_app->m_dwPollingInterval, INFINITE);
    // 0 as the first setting: no threshold, a wait without time-out.
    ASSERT_TRUE(m_block->SetIdleTime(m_app->m_user, m_app->m_domain, 0));
    Signal(0);
    ASSERT_TRUE(WaitLogged("DIG", "Set user idle time to 0 sec, polling 4294967295 msec")) << AgentLog();
    EXPECT_EQ(m_app->m_dwIdleThreshold, 0u);
    struct Case {
        DWORD seconds;
        DWORD threshold, polling;
    } cases[] = {{120, 120000, 3000}, {300, 300000, 7500}, {0, 300000, 7500}, {400, 400000, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ASSERT_TRUE(m_block->SetIdleTime(m_app->m_user, m_app->m_domain, c.seconds));
        Signal(0);
        const std::string line = "Set user idle time to " + std::to_string(c.seconds) + " sec, polling " +
                                 std::to_string(c.polling) + " msec";
        ASSERT_TRUE(WaitLogged("DIG", line)) << AgentLog();
        EXPECT_EQ(m_app->m_dwIdleThreshold, c.threshold);
        EXPECT_EQ(m_app->m_dwPollingInterval, c.polling);
    }
}

// At a time scale of 100: 121 s without input is 1.2 s here.
TEST_F(DesktopMonitor, IdleIsReportedOnceAndInputCancelsItUnlessTheSessionWasDisconnected) {
    // At 20 the 120 s idle time lasts 6 s: a poll held up on a loaded machine still sees fresh
    // input as input.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "20");
    Input();
    ASSERT_TRUE(m_block->SetIdleTime(m_app->m_user, m_app->m_domain, 120));
    Signal(0);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Notifications().size() == 1; }, kBound)) << AgentLog();
    EXPECT_EQ(Notifications(), std::vector<std::string>{"IDLE_TIME"});
    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        EXPECT_EQ(Record().idleReported, 1);
    }
    // Later checks while idle (four polls of 3000 ms) send nothing more.
    const ULONGLONG reported = GetTickCount64();
    ASSERT_TRUE(kes::test::WaitUntil([&] { return GetTickCount64() > reported + 4 * 3000; }, kBound));
    EXPECT_EQ(Count("is idle after 120000 msec"), 1u);
    EXPECT_EQ(Notifications(), std::vector<std::string>{"IDLE_TIME"});

    // A disconnect marked the record: the first input only clears the marks.
    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        Record().disconnected = 1;
        Record().locked = 1;
    }
    // Input is given again until a poll has seen it (a poll held up past its interval takes older
    // input for none), each time under the block's lock, which a poll holds from reading the input
    // to logging: so no input comes after the one the skipping poll saw, and the next poll finds none.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            CKSDesktopSettings::BlockLock lock(*m_block, u"test");
            if (Logged("DIG", "on disconnect, skipping")) return true;
            Input();
            return false;
        },
        kBound))
        << AgentLog();
    EXPECT_TRUE(Logged("DIG", "Premature IDLE CANCEL for (nobody@")) << AgentLog();
    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        EXPECT_EQ(Record().disconnected, 0);
        EXPECT_EQ(Record().locked, 0);
        EXPECT_EQ(Record().idleReported, 1);
    }
    EXPECT_EQ(Notifications(), std::vector<std::string>{"IDLE_TIME"});

    // Input within a poll then cancels, once.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            Input();
            return Notifications().size() == 2;
        },
        kBound))
        << AgentLog();
    EXPECT_EQ(Notifications(), (std::vector<std::string>{"IDLE_TIME", "IDLE_TIME_CANCEL"}));
    CKSDesktopSettings::BlockLock lock(*m_block, u"test");
    EXPECT_EQ(Record().idleReported, 0);
}

TEST_F(DesktopMonitor, TheAgentsIdleCancelEndsAnIdleSessionWithOneCancel) {
    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        Record().idleReported = 1;
    }
    Signal(DesktopIdleCancel);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Notifications().size() == 1; }, kBound)) << AgentLog();
    EXPECT_EQ(Notifications(), std::vector<std::string>{"IDLE_TIME_CANCEL"});
    EXPECT_TRUE(Logged("TRC", "Received IDLE cancel event"));
    EXPECT_EQ(Flags() & DesktopIdleCancel, 0u);
    CKSDesktopSettings::BlockLock lock(*m_block, u"test");
    EXPECT_EQ(Record().idleReported, 0);
}

TEST_F(DesktopMonitor, ALockRequestLocksOnceAndABitWithoutItStays) {
    Signal(DesktopLockWorkstation);
    ASSERT_TRUE(WaitLogged("TRC", "Received lock workstation")) << AgentLog();
    EXPECT_NE(Flags() & DesktopLockWorkstation, 0u);  // another session's request
    EXPECT_TRUE(test::WorkstationLocks().empty());

    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        Record().lockRequest = 1;
    }
    Signal(DesktopLockWorkstation);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !test::WorkstationLocks().empty(); }, kBound)) << AgentLog();
    EXPECT_EQ(test::WorkstationLocks(), std::vector<DWORD>{m_session});
    EXPECT_TRUE(test::Sessions().Find(m_session)->locked);
    EXPECT_EQ(Flags() & DesktopLockWorkstation, 0u);
    CKSDesktopSettings::BlockLock lock(*m_block, u"test");
    EXPECT_EQ(Record().lockRequest, 0);
}

TEST_F(DesktopMonitor, PrintersAreConnectedWithTheirDefaultAndOnlyTheProgramsOwnAreRemoved) {
    // One printer cannot be opened.
    SetPrinters({u"\\\\srv\\p1", u"\\\\srv\\gone"}, u"\\\\srv\\p1");
    Signal(DesktopPrintersChanged);
    ASSERT_TRUE(PrintersSettled(1));
    EXPECT_EQ(Connections(), std::vector<std::u16string>{u"\\\\SRV\\P1"});
    EXPECT_EQ(DefaultPrinter(), u"\\\\SRV\\P1");
    EXPECT_TRUE(Logged("WRN", "Processed 2 printers for nobody@")) << AgentLog();
    EXPECT_TRUE(Logged("WRN", ", 1 failed")) << AgentLog();
    EXPECT_TRUE(Logged("ERR", "Unable to open printer(\\\\srv\\gone), error 1801")) << AgentLog();
    EXPECT_EQ(Flags() & DesktopPrintersChanged, 0u);

    // Count 0 removes it.
    SetPrinters({}, u"");
    Signal(DesktopPrintersChanged);
    ASSERT_TRUE(PrintersSettled(2));
    EXPECT_TRUE(Connections().empty());
    EXPECT_TRUE(Logged("DIG", "No printer settings for nobody@")) << AgentLog();
}

TEST_F(DesktopMonitor, ADefaultDifferingInCaseIsNoDefault) {
    SetPrinters({u"\\\\srv\\p1"}, u"\\\\SRV\\p1");
    Signal(DesktopPrintersChanged);
    ASSERT_TRUE(PrintersSettled(1));
    EXPECT_EQ(Connections(), std::vector<std::u16string>{u"\\\\SRV\\P1"});
    EXPECT_EQ(DefaultPrinter(), u"");
    EXPECT_TRUE(Logged("TRC", "No default printer specified for nobody@")) << AgentLog();
    EXPECT_TRUE(Logged("TRC", "No default printer set for user")) << AgentLog();
}

TEST_F(DesktopMonitor, TheUsersOwnConnectionStaysAndOneTakenOverGoesAtTheNextEvent) {
    // The user connected both before the agent's settings came.
    ASSERT_TRUE(AddPrinterConnectionW(const_cast<WCHAR*>(u"\\\\srv\\p1")));
    ASSERT_TRUE(AddPrinterConnectionW(const_cast<WCHAR*>(u"\\\\srv\\p2")));
    SetPrinters({u"\\\\srv\\p1"}, u"");
    Signal(DesktopPrintersChanged);
    ASSERT_TRUE(PrintersSettled(1));
    EXPECT_TRUE(Logged("INF", "Printer(\\\\SRV\\P1) already connected for nobody@")) << AgentLog();
    EXPECT_EQ(m_app->m_pPrinterManager->GetConnected(), std::vector<CKSString>{CKSString(u"\\\\SRV\\P1")});

    SetPrinters({}, u"");
    Signal(DesktopPrintersChanged);
    ASSERT_TRUE(PrintersSettled(2));
    EXPECT_EQ(Connections(), std::vector<std::u16string>{u"\\\\srv\\p2"});
    EXPECT_TRUE(Logged("DIG", "Skipping printer(\\\\srv\\p2), did not connect it")) << AgentLog();
}

TEST_F(DesktopMonitor, TwoQuickPrinterEventsStartTwoThreads) {
    SetPrinters({u"\\\\srv\\p1"}, u"\\\\srv\\p1");
    Signal(DesktopPrintersChanged);
    Signal(DesktopPrintersChanged);
    // The second event may find the first's wake still under way; the bit is set again either way.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            if (m_app->m_printerThreads.load() < 2 && (Flags() & DesktopPrintersChanged) == 0) Signal(DesktopPrintersChanged);
            return m_app->m_printerThreads.load() >= 2;
        },
        kBound));
    ASSERT_TRUE(PrintersSettled(2));
    EXPECT_EQ(Connections(), std::vector<std::u16string>{u"\\\\SRV\\P1"});
}

// Another session's program took the bits first: this one still applies its own record.
TEST_F(DesktopMonitor, ARecordThatChangedIsAppliedWithoutItsBits) {
    SetPrinters({u"\\\\srv\\p2"}, u"\\\\srv\\p2");
    ASSERT_TRUE(m_block->SetIdleTime(m_app->m_user, m_app->m_domain, 300));
    m_block->SignalChange();
    ASSERT_TRUE(PrintersSettled(1));
    EXPECT_EQ(Connections(), std::vector<std::u16string>{u"\\\\srv\\p2"});
    EXPECT_EQ(DefaultPrinter(), u"\\\\srv\\p2");
    ASSERT_TRUE(WaitLogged("DIG", "Set user idle time to 300 sec, polling 7500 msec")) << AgentLog();
    // The same record again starts nothing.
    m_block->SignalChange();
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Count("Desktop settings event for") >= 2; }, kBound));
    EXPECT_EQ(m_app->m_printerThreads.load(), 1);
    EXPECT_EQ(Count("Set user idle time to"), 1u);
}

TEST_F(DesktopMonitor, TheConfigBitAppliesTheAgentsLogLevelAndTiming) {
    m_identity.reset();  // the agent's key is the administrators' to write
    {
        CKSRegistry key(kes::test::kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0xA03F));
        ASSERT_TRUE(key.WriteDWORD(u"LogTimeZone", 1));
    }
    m_identity.emplace(test::MakeIdentity(u"nobody", m_uid, false));
    Signal(DesktopConfigurationChanged);
    ASSERT_TRUE(WaitLogged("INF", "Log level changed to 0x0000a03f")) << AgentLog();
    ASSERT_TRUE(WaitLogged("INF", "Log timing changed to UTC time")) << AgentLog();
    EXPECT_TRUE(Logged("TRC", "Received config settings"));
    EXPECT_EQ(Flags() & DesktopConfigurationChanged, 0u);
}

// The monitor's failures at its start, each through what the program really meets: no agent
// block, the event's name held by another kind of object, no events left to make.
class DesktopMonitorStart : public kes::test::DesktopTest {
protected:
    void TearDown() override {
        m_app.reset();
        m_identity.reset();
        kes::test::ResetSecurityTokens();
        DesktopTest::TearDown();
    }
    CKSKestrovaDesktop& MakeApp() {
        m_app = std::make_unique<CKSKestrovaDesktop>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        return *m_app;
    }
    std::u16string m_commandLine;
    std::optional<test::ScopedIdentity> m_identity;
    std::unique_ptr<CKSKestrovaDesktop> m_app;
};

TEST_F(DesktopMonitorStart, EachFailureAtTheStartIsLoggedAndEndsTheMonitor) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    HANDLE squatter = nullptr;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool throughStart;  // the program's start runs the monitor, else the monitor alone runs here
        std::vector<std::pair<std::string, std::string>> lines;
    } cases[] = {
        {"no block", [] {}, false, {{"ERR", "Failed to get desktop settings, exiting"}}},
        {"the event's name taken",
         [&] {
             squatter = CreateMutexW(nullptr, FALSE, KS_DESKTOP_SETTINGS_EVENT);
             ASSERT_NE(squatter, nullptr);
             ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
             m_identity.emplace(test::MakeIdentity(u"nobody", nobody->pw_uid, false));
         },
         true,
         {{"ERR", "Unable to get desktop settings event, error 6"},
          {"INF", "Exiting app, make sure Kestrova Agent is running"}}},
        {"no stop event",
         [&] {
             m_identity.reset();
             CloseHandle(squatter);
             squatter = nullptr;
             m_block.reset();
             MakeBlock(1);
         },
         false,
         {{"WRN", "Unable to create stop event, error 8"}, {"ERR", "Unable to wait for settings event, error 6"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.arrange());
        CKSKestrovaDesktop& app = MakeApp();
        if (c.throughStart) {
            EXPECT_FALSE(app.InitInstance()) << AgentLog();
            EXPECT_EQ(app.ExitInstance(), 0);
        } else {
            // Where the block is there, the next event this thread makes is the stop event.
            if (app.m_pDesktopSettings) test::FailEventCreation(1);
            EXPECT_FALSE(app.MonitorDesktopSettings());
            test::FailEventCreation(0);
        }
        EXPECT_TRUE(app.m_bStop.load());
        EXPECT_FALSE(app.m_bReady.load());
        for (const auto& [tag, text] : c.lines) EXPECT_TRUE(Logged(tag, text)) << text << "\n" << AgentLog();
        m_app.reset();
    }
}

// A running monitor that misses the user's record or cannot reach the agent says so and goes on.
TEST_F(DesktopMonitor, WhatARunningMonitorMissesIsLoggedAndItGoesOn) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    ASSERT_TRUE(m_block->SetIdleTime(m_app->m_user, m_app->m_domain, 120));
    Signal(0);
    ASSERT_TRUE(WaitLogged("DIG", "Set user idle time to 120 sec, polling 3000 msec")) << AgentLog();
    std::u16string name;
    {
        // The agent gives the record to another user.
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        name = Record().user;
        std::fill(std::begin(Record().user), std::end(Record().user), u'\0');
        std::copy_n(u"other", 5, Record().user);
    }
    ASSERT_TRUE(WaitLogged("WRN", "User(nobody@")) << AgentLog();
    EXPECT_TRUE(Logged("WRN", ") settings missing during idle timeout")) << AgentLog();
    Signal(DesktopConfigurationChanged);
    ASSERT_TRUE(WaitLogged("WRN", "Unable to get desktop settings for nobody@")) << AgentLog();
    EXPECT_EQ(Flags() & DesktopConfigurationChanged, 0u);  // handled before the record is looked up

    // The record back, the agent gone: the cancel is not sent, and the record says not idle.
    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        std::fill(std::begin(Record().user), std::end(Record().user), u'\0');
        std::copy(name.begin(), name.end(), Record().user);
        Record().idleReported = 1;
    }
    ASSERT_TRUE(m_stub->Stop());
    Signal(DesktopIdleCancel);
    ASSERT_TRUE(WaitLogged("ERR", "Failed to send notification(IDLE_TIME_CANCEL), error ")) << AgentLog();
    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        EXPECT_EQ(Record().idleReported, 0);
    }
    EXPECT_EQ(Count("Failed to send notification"), 1u);  // not repeated
    EXPECT_TRUE(m_app->m_bReady.load());
}

// A monitor held up in a call at the exit is left running, and the object waits for it.
TEST_F(DesktopMonitor, AMonitorBlockedAtTheExitIsLeftRunningAndWaitedFor) {
    ASSERT_TRUE(m_stub->SetScenario(Scenario("[" + RegisterReply() + "]", R"([{"stall": true}])")));
    {
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        Record().idleReported = 1;
    }
    Signal(DesktopIdleCancel);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Notifications().size() == 1; }, kBound)) << AgentLog();
    HANDLE monitor = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), m_app->m_hMonitorThread, GetCurrentProcess(), &monitor, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    {
        kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
        EXPECT_EQ(m_app->ExitInstance(), 0);
    }
    EXPECT_TRUE(Logged("WRN", "Agent monitoring blocked, leaving it running until it ends")) << AgentLog();
    EXPECT_EQ(WaitForSingleObject(monitor, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(m_stub->Stop());  // the call fails, and the monitor sees the stop
    m_app.reset();
    EXPECT_EQ(WaitForSingleObject(monitor, 0), WAIT_OBJECT_0);
    CloseHandle(monitor);
    EXPECT_TRUE(Logged("ERR", "Failed to send notification(IDLE_TIME_CANCEL)")) << AgentLog();
    EXPECT_FALSE(Logged("WRN", "forcing termination"));
}

}  // namespace
