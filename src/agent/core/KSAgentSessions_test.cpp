// The agent's session handling driven as the service shell drives it, each test in a platform
// root of its own with a small host in place of the service module.
#include "agent/core/KSAgent.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/net/IpHelper.h"
#include "platform/rt/Clock.h"
#include "platform/service/SessionNotification.h"
#include "platform/session/Wts.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/text/Text.h"
#include "platform/wmi/Wbem.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/FakeDcv.h"
#include "support/NetPeers.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace win;
using namespace std::chrono_literals;

// Passes session changes straight to an agent and checks what they leave in its console flags, the
// shared desktop settings block, the session cache, the log and the requests a broker receives.
// The first fixture gives the agent only a settings block, while the later two prepare registry
// values and run the real Initialize, the last one against a broker stub. Where a change alters
// the simulated session table, a test does that first and then sends the matching code. The
// session cache is reached through static calls and outlives an agent, so fixtures and looping
// tests clear it.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
// Capture has to include every level the tests ask about. With the error level left out, for
// instance, a check that no error was logged would pass without proving anything.
constexpr DWORD kAllLevels = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig;

using TestHost = kes::test::TestAgentHost;

// A zero timeout polls without blocking. Waiting on an auto-reset event also consumes its signal,
// so ask once for each signal expected.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The table is kept in a local so that the pointer from Find stays valid until the return. A
// session that is no longer in the table reads as not signed on.
bool SignedOn(DWORD id) {
    detail::SessionTable table = test::Sessions();
    const detail::SessionRecord* s = table.Find(id);
    return s && s->signedOn;
}

// An agent whose desktop settings block exists, as after Start, without the rest of Start: the
// session steps need only the block, the session table and the cache.
class AgentSessions : public kes::test::TempRoot {
public:
    // The base comes first because the sessions belong to the test's own root. Session 1 is the
    // console and has no user; session 3 is remote and signed on, so a change to 3 leaves the
    // console out of it.
    void SetUp() override {
        TempRoot::SetUp();
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_CONSOLE)));
        ASSERT_TRUE(test::AddSession(
            test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"nobody", u"CORP", WTS_PROTOCOL_TYPE_RDP, "10.0.0.9")));
        ASSERT_TRUE(test::SetConsoleSession(1));
    }
    // The agent was built on a reference to the host and therefore goes first. Clearing the static
    // cache keeps session 3's record from reaching the next test.
    void TearDown() override {
        m_agent.reset();
        m_host.reset();
        CKSTSManager::ClearSessionCache();
        test::SetModuleFileName(u"");
        TempRoot::TearDown();
    }

    // The new host replaces the old one before the new agent replaces the old agent, so a test
    // that calls this in a loop must reset m_agent before the next call.
    CKSAgent& MakeAgent() {
        m_host = std::make_unique<TestHost>();
        m_agent = std::make_unique<CKSAgent>(*m_host);
        m_agent->m_pDesktopSettings = std::make_unique<CKSDesktopSettings>(true);
        // An ASSERT would need a function returning void; this one returns a reference, so a
        // missing block is recorded and the test goes on.
        EXPECT_NE(Settings().GetBlock(), nullptr);
        return *m_agent;
    }
    CKSDesktopSettings& Settings() { return *m_agent->m_pDesktopSettings; }
    // The reference points into the shared block itself, so later changes show through it. The
    // index is not checked here: use one that AddUser returned and that is not negative.
    DesktopUserRecord& Record(int index) { return Settings().GetBlock()->users[index]; }

    // Runs the handler on the test's own thread, bypassing the queue. Its direct effects can be
    // checked on return; only a delayed logout needs waiting for.
    void Change(DWORD code, DWORD session) { m_agent->OnSessionChange(KSDelayedSessionEvent{8, session, 0}, code); }

    // The cached domain of the session: the block's record and the policy use the same.
    CKSString CachedDomain(DWORD session) {
        // The session must have been cached by an earlier change such as a connect. A failed
        // lookup is recorded, but the caller still gets the domain of the unfilled record.
        SessionInfo record;
        EXPECT_TRUE(CKSTSManager::LookupCachedSession(session, record));
        return record.domain;
    }
    // Gives the index of the user's record in the block; a negative value means failure, which
    // callers rule out before using Record.
    int AddUser(DWORD session) { return Settings().AddUser(u"nobody", CachedDomain(session)); }
    // Adds to the agent's own policy list and leaves the block's bytes alone. The delay is in
    // seconds, and the user and domain have to equal those of the record that AddUser made.
    void Policy(DWORD session, bool logout, DWORD delay, bool shutdown) {
        std::lock_guard<std::mutex> hold(Settings().m_policyLock);
        Settings().m_userPolicies.push_back({CKSString(u"nobody"), CachedDomain(session), {logout, delay, shutdown}});
    }

    // Declared before the agent so that, with members destroyed in reverse order, the agent is
    // gone before its host.
    std::unique_ptr<TestHost> m_host;
    std::unique_ptr<CKSAgent> m_agent;
};

// The console flags after one change, from a known state.
TEST_F(AgentSessions, ConsoleStateFollowsTheConsoleSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "the user token of a session needs LocalSystem";
    // Session 1 has no user, so the cases that expect a logged-on console need a second console
    // session that has one.
    ASSERT_TRUE(test::AddSession(test::MakeSession(2, u"Console", WTSActive, u"nobody", u"", WTS_PROTOCOL_TYPE_CONSOLE)));
    struct Flags {
        bool loggedOn, connected, locked;
    };
    // The codes are the plain WTS numbers: 1 and 2 console connect and disconnect, 3 remote
    // connect, 5 logon, 6 logoff, 7 lock, 8 unlock. A connect takes the logged-on flag from the
    // user token and leaves the lock flag alone, while a logon sets logged-on and connected and
    // clears locked. With console 0xFFFFFFFF, meaning none, a connect or disconnect of session 3
    // moves only the connected flag.
    struct Case {
        const char* name;
        DWORD code;
        DWORD session;
        DWORD console;  // the active console session
        Flags before, after;
    } cases[] = {
        {"connect with a user", 1, 2, 2, {false, false, true}, {true, true, true}},
        {"connect without a user token", 1, 1, 1, {true, false, false}, {false, true, false}},
        {"disconnect", 2, 2, 2, {true, true, true}, {true, false, true}},
        {"logon", 5, 2, 2, {false, false, true}, {true, true, false}},
        {"logoff", 6, 2, 2, {true, true, true}, {false, true, true}},
        {"lock", 7, 2, 2, {true, true, false}, {true, true, true}},
        {"unlock", 8, 2, 2, {true, true, true}, {true, true, false}},
        {"remote connect on the console", 3, 2, 2, {false, false, false}, {false, false, false}},
        {"logon of another session", 5, 3, 2, {false, false, true}, {false, false, true}},
        {"lock of another session", 7, 3, 2, {true, true, false}, {true, true, false}},
        {"connect without any console", 1, 3, 0xFFFFFFFF, {false, false, true}, {false, true, true}},
        {"disconnect without any console", 2, 3, 0xFFFFFFFF, {true, true, false}, {true, false, false}},
    };
    CKSAgent& agent = MakeAgent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::SetConsoleSession(c.console));
        // All cases share one agent. Writing the three flags directly gives each case its own
        // starting state, whatever the previous one left.
        agent.m_bConsoleUserLoggedOn = c.before.loggedOn;
        agent.m_bConsoleConnected = c.before.connected;
        agent.m_bConsoleLocked = c.before.locked;
        Change(c.code, c.session);
        EXPECT_EQ(agent.m_bConsoleUserLoggedOn, c.after.loggedOn);
        EXPECT_EQ(agent.m_bConsoleConnected, c.after.connected);
        EXPECT_EQ(agent.m_bConsoleLocked, c.after.locked);
        // A logoff took the session out of the cache; the next case has it back.
        CKSTSManager::LoadSessionCache();
    }
}

// The summary line; remote control has an empty record.
TEST_F(AgentSessions, EveryChangeIsSummedUp) {
    kes::test::CapturedLog log(kAllLevels);
    MakeAgent();
    Change(WTS_SESSION_LOGON, 3);
    // Session 3 is cached by the logon above, yet this code is expected to report session 0 and
    // user(@), so the cached record is not used for it.
    Change(WTS_SESSION_REMOTE_CONTROL, 3);
    const std::string text = log.Text();
    // The match stops after the "@", so it does not depend on how the domain is written.
    EXPECT_NE(text.find("Session(3), Console session(1), user(nobody@"), std::string::npos) << text;
    EXPECT_NE(text.find("Session(0), Console session(1), user(@) logged off and not connected"), std::string::npos)
        << text;
}

// A logout some seconds after a disconnect, by the agent's own policy, at time scale 100.
TEST_F(AgentSessions, LogoutAfterDisconnect) {
    // What happens while the logout is pending: the user comes back, nobody interferes, or the
    // agent is stopped.
    enum class Then { Reconnect, Nothing, Stop };
    struct Case {
        const char* name;
        // Seconds of scaled time; 0 means the logoff happens within the disconnect handler, with
        // no waiting thread.
        DWORD delay;
        Then then;
        bool loggedOff;
        const char* line;  // one line the logout logs
    } cases[] = {
        {"reconnect after 10 s", 30, Then::Reconnect, false, "Aborted logout wait for session(3), abort signalled"},
        {"no reconnect", 30, Then::Nothing, true, "Removed abort event from session cache for session(3)"},
        {"delay 0", 0, Then::Nothing, true, "Logout user(nobody@"},
        {"stop during the wait", 30, Then::Stop, false, "Aborted logout wait for session(3)"},
    };
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");  // before any thread of the test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "no reconnect" case ends with session 3 logged off, so each case puts it back signed
        // on and active.
        ASSERT_TRUE(test::AddSession(
            test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"nobody", u"CORP", WTS_PROTOCOL_TYPE_RDP, "10.0.0.9")));
        kes::test::CapturedLog log(kAllLevels);
        log.Take();  // each case reads its own lines
        MakeAgent();
        // The connect puts session 3 into the cache, where AddUser and Policy look up its domain.
        Change(WTS_REMOTE_CONNECT, 3);
        ASSERT_GE(AddUser(3), 0);
        Policy(3, true, c.delay, false);

        // Read before the disconnect, so that the time measured to the logoff includes the whole
        // delay and cannot come out short.
        const ULONGLONG disconnected = GetTickCount64();
        ASSERT_TRUE(test::DisconnectSession(3));
        Change(WTS_REMOTE_DISCONNECT, 3);
        if (c.delay == 0) {
            EXPECT_FALSE(SignedOn(3)) << "logged off during the disconnect itself";
        }
        SessionInfo cached;
        // The entry is still there even when delay 0 has already logged the user off, since no
        // logoff change is sent here. An event in it marks a logout that can still be aborted.
        ASSERT_TRUE(CKSTSManager::LookupCachedSession(3, cached));
        EXPECT_EQ(cached.abortEvent != nullptr, c.delay != 0) << "the pending logout's event is in the cache";

        if (c.then == Then::Reconnect) {
            // The tick count follows the time scale: 10000 ticks take about 0.1 s of real time,
            // well within the 5 s limit and before the 30 s delay ends at about 0.3 s.
            ASSERT_TRUE(kes::test::WaitUntil([&] { return GetTickCount64() - disconnected >= 10000; }, 5s));
            ASSERT_TRUE(test::ConnectSession(3, WTS_PROTOCOL_TYPE_RDP, "10.0.0.9"));
            Change(WTS_REMOTE_CONNECT, 3);
            EXPECT_TRUE(log.Has("DIG", "Aborting logout thread for session(3)"));
        } else if (c.then == Then::Stop) {
            // Stopping must end the pending wait without carrying out the logout.
            m_agent->Stop();
        }
        ASSERT_TRUE(kes::test::WaitUntil([&] { return log.Text().find(c.line) != std::string::npos; }, 20s))
            << log.Text();
        if (c.loggedOff) {
            EXPECT_FALSE(SignedOn(3));
            // For a delay of 30 at least 30000 ticks must have passed, so a logout that came early
            // fails here.
            EXPECT_GE(GetTickCount64() - disconnected, c.delay * 1000ull);
        } else {
            // The thread has ended (its line is the last it writes), so no logoff can follow.
            m_agent.reset();
            EXPECT_TRUE(SignedOn(3));
        }
        EXPECT_FALSE(log.Has("ERR", "logoff"));
        // The agent has to be gone before the next MakeAgent replaces its host, and the cache is
        // emptied so that no old entry or abort event meets the next case.
        m_agent.reset();
        CKSTSManager::ClearSessionCache();
    }
}

// Printers of a user go when the user's last connected session disconnects.
TEST_F(AgentSessions, DisconnectOfTheLastConnectedSessionTakesThePrinters) {
    // The same user and domain as session 3, so both sessions stand for one user with one set of
    // printers.
    ASSERT_TRUE(test::AddSession(
        test::MakeSession(4, u"RDP-Tcp#4", WTSActive, u"nobody", u"CORP", WTS_PROTOCOL_TYPE_RDP, "10.0.0.8")));
    struct Case {
        const char* name;
        DWORD lastConnected;
        WORD printersAfter;
    } cases[] = {{"the last connected session", 3, 0}, {"another session of the user", 4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kes::test::CapturedLog log(kAllLevels);
        log.Take();  // each case reads its own lines
        MakeAgent();
        // Session 3 is the one disconnected in both cases; only the connect order differs. The
        // first case connects 4 and then 3, so 3 is the last and the printers go. The second
        // connects 3 and then 4, so they stay.
        Change(WTS_REMOTE_CONNECT, c.lastConnected == 3 ? 4 : 3);
        Change(WTS_REMOTE_CONNECT, c.lastConnected);
        const WCHAR printers[2][KS_DESKTOP_SETTINGS_PRINTER_CHARS] = {u"\\\\srv\\laser", u"\\\\srv\\colour"};
        // The printers are set before AddUser, yet the second case expects both in the record
        // AddUser returns, so the two calls must meet in one record for this user and domain.
        ASSERT_TRUE(Settings().SetPrinters(u"nobody", CachedDomain(3), printers, u"\\\\srv\\laser", 2));
        const int index = AddUser(3);
        ASSERT_GE(index, 0);
        // The flags and the event are cleared after the setup, so that whatever is found set later
        // comes from the disconnect alone.
        Settings().GetBlock()->flags = 0;
        // ResetEvent needs the modify right and the later poll needs SYNCHRONIZE.
        HANDLE changed = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
        ASSERT_NE(changed, nullptr);
        ResetEvent(changed);

        Change(WTS_REMOTE_DISCONNECT, 3);
        // The record is marked as disconnected in both cases, whether or not the printers are
        // taken.
        EXPECT_EQ(Record(index).disconnected, 1);
        EXPECT_EQ(Record(index).printerCount, c.printersAfter);
        const bool taken = c.printersAfter == 0;
        EXPECT_EQ((Settings().GetBlock()->flags & DesktopPrintersChanged) != 0, taken);
        EXPECT_EQ(IsSet(changed), taken);
        EXPECT_EQ(log.Has("TRC", "Signalled printer disconnect for nobody@"), taken);
        if (taken) {
            EXPECT_EQ(Record(index).printers[0][0], 0);
            EXPECT_EQ(Record(index).defaultPrinter[0], 0);
        }
        // The next connect clears the mark.
        Change(WTS_REMOTE_CONNECT, 3);
        EXPECT_EQ(Record(index).disconnected, 0);
        CloseHandle(changed);
        m_agent.reset();
    }
}

// A logoff clears the user's record and the cache entry; only the agent's own policy shuts the
// machine down, whatever the block's bytes say.
TEST_F(AgentSessions, LogoffClearsTheUserAndFollowsOnlyTheAgentsPolicy) {
    struct Case {
        const char* name;
        bool agentPolicy;  // the agent's table asks for shutdown
        bool blockBytes;   // the block's policy bytes ask for logout and shutdown
    } cases[] = {{"agent policy", true, false}, {"bytes in the block", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The logoff of the previous case ended session 3, so it is added again.
        ASSERT_TRUE(test::AddSession(
            test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"nobody", u"CORP", WTS_PROTOCOL_TYPE_RDP, "10.0.0.9")));
        kes::test::CapturedLog log(kAllLevels);
        log.Take();  // each case reads its own lines
        MakeAgent();
        Change(WTS_REMOTE_CONNECT, 3);
        const int index = AddUser(3);
        ASSERT_GE(index, 0);
        // Logout is off in this policy, so the shutdown asked for at logoff is its only effect.
        if (c.agentPolicy) Policy(3, false, 0, true);
        if (c.blockBytes) {
            // As a session program (or anyone who can write the block) would write them.
            HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, KS_DESKTOP_SETTINGS_MEMORY);
            ASSERT_NE(mapping, nullptr);
            auto* bytes = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
            ASSERT_NE(bytes, nullptr);
            // The bytes are addressed by offset, as a foreign writer would do it. The user records
            // start at byte 76, so for index 0 the logout byte is 344 of the mapping, the delay
            // 348 to 351 and the shutdown byte 352. A change to the record's layout has to be
            // followed here.
            BYTE* user = bytes + 76 + index * sizeof(DesktopUserRecord);
            user[268] = 1;                                  // logout after disconnect
            std::memset(user + 272, 0, 4);                  // at once
            user[276] = 1;                                  // shutdown at logoff
            UnmapViewOfFile(bytes);
            CloseHandle(mapping);
            // If the block's bytes were obeyed, their delay of 0 would log the user off inside
            // this very change, so the check after it needs no waiting.
            ASSERT_TRUE(test::DisconnectSession(3));
            Change(WTS_REMOTE_DISCONNECT, 3);
            EXPECT_TRUE(SignedOn(3)) << "no logout by the block's bytes";
        }
        // The first case leaves a shutdown record behind, so the second has to compare with the
        // count at this point, not with zero.
        const std::size_t before = test::ShutdownRecords().size();
        ASSERT_TRUE(test::LogOffSession(3));
        Change(WTS_SESSION_LOGOFF, 3);

        EXPECT_EQ(Record(index).user[0], 0) << "the record is cleared";
        SessionInfo cached;
        EXPECT_FALSE(CKSTSManager::LookupCachedSession(3, cached));
        EXPECT_TRUE(log.Has("DIG", "Removed session(3) from cache"));
        const auto records = test::ShutdownRecords();
        ASSERT_EQ(records.size(), before + (c.agentPolicy ? 1 : 0));
        if (c.agentPolicy) {
            EXPECT_EQ(records.back().flags, EWX_POWEROFF | EWX_FORCE);
            // Pins the number as well as the names: power off is 8 and force is 4, together 0xC.
            EXPECT_EQ(records.back().flags, 0xCu);
            EXPECT_EQ(records.back().reason, 0x80000000u);
            EXPECT_TRUE(log.Has("TRC", "Shutdown system by policy for user(nobody@"));
        }
        m_agent.reset();
        CKSTSManager::ClearSessionCache();
    }
}

// The DCV session that "Sender.Start" made is closed at the next logoff of a cached session and
// forgotten: a later logoff runs nothing.
TEST_F(AgentSessions, ALogoffClosesTheRememberedDcvSessionOnce) {
    kes::test::FakeDcv dcv;
    ASSERT_TRUE(dcv.Installed());
    // One scripted answer, for the single close that is expected.
    ASSERT_TRUE(dcv.SetScenario(R"({"close-session": [{"output": "", "exit": 0}]})"));
    kes::test::CapturedLog log(kAllLevels);
    CKSAgent& agent = MakeAgent();
    // The close runs only at the logoff of a cached session, so the session is connected first.
    Change(WTS_REMOTE_CONNECT, 3);
    agent.SetDcvSessionName(u"kes-alice");
    ASSERT_TRUE(test::LogOffSession(3));
    Change(WTS_SESSION_LOGOFF, 3);
    EXPECT_EQ(dcv.CommandLines(), std::vector<std::string>{"close-session kes-alice"});
    EXPECT_TRUE(agent.GetDcvSessionName().IsEmpty());
    EXPECT_TRUE(log.Has("DIG", "close-session kes-alice', exit_code '0'"));

    ASSERT_TRUE(test::AddSession(
        test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"nobody", u"CORP", WTS_PROTOCOL_TYPE_RDP, "10.0.0.9")));
    // The session is cached again, so the second logoff takes the same path as the first. If no
    // command runs, it is because the name was forgotten and not because the session was unknown.
    Change(WTS_REMOTE_CONNECT, 3);
    ASSERT_TRUE(test::LogOffSession(3));
    Change(WTS_SESSION_LOGOFF, 3);
    EXPECT_EQ(dcv.CommandLines().size(), 1u);
}

// Lock and unlock marks, and the idle cancel that a connect or an unlock asks for.
TEST_F(AgentSessions, LockMarksAndIdleCancel) {
    kes::test::CapturedLog log(kAllLevels);
    MakeAgent();
    // Caches session 3, which AddUser needs for the domain.
    Change(WTS_REMOTE_CONNECT, 3);
    const int index = AddUser(3);
    ASSERT_GE(index, 0);
    Change(WTS_SESSION_LOCK, 3);
    EXPECT_EQ(Record(index).locked, 1);
    struct Case {
        DWORD code;
    } cases[] = {{WTS_SESSION_UNLOCK}, {WTS_REMOTE_CONNECT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Flag and idle mark are set up anew for each code, so the connect cannot pass on what the
        // unlock left behind.
        Settings().GetBlock()->flags = 0;
        Record(index).idleReported = 1;
        log.Take();
        Change(c.code, 3);
        EXPECT_EQ(Settings().GetBlock()->flags & DesktopIdleCancel, DesktopIdleCancel);
        EXPECT_TRUE(log.Has("DIG", "Canceling idle for session(3)"));
    }
}

// Another process holding the block's mutex costs the step its bounded wait, nothing more: the
// change is still summed up and forwarded, and the handler returns.
TEST_F(AgentSessions, AHeldBlockSkipsOnlyTheStepThatNeedsIt) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "100");  // before any thread of the test
    kes::test::CapturedLog log(kAllLevels);
    MakeAgent();
    Change(WTS_REMOTE_CONNECT, 3);
    const int index = AddUser(3);
    ASSERT_GE(index, 0);
    // A logout with delay 0 would take effect during the disconnect, so a user still signed on
    // afterwards shows that the step was skipped.
    Policy(3, true, 0, false);
    // Manual-reset events, both unset at first: one reports that the mutex is taken, the other
    // lets the holder give it back.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The mutex must be held by another thread. Its owner can take a Windows mutex again without
    // waiting, and the handler runs on the test's thread, so holding it there would block nothing.
    std::thread holder([&] {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, KS_DESKTOP_SETTINGS_MUTEX);
        if (mutex && WaitForSingleObject(mutex, 10000) == WAIT_OBJECT_0) {
            SetEvent(held);
            WaitForSingleObject(release, 60000);
            ReleaseMutex(mutex);
        }
        if (mutex) CloseHandle(mutex);
    });
    // The change must not be sent until the mutex is really held, or the handler could get in
    // first.
    ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
    log.Take();
    ASSERT_TRUE(test::DisconnectSession(3));
    Change(WTS_REMOTE_DISCONNECT, 3);
    // Set only after the handler has returned, which shows that it got through while the mutex was
    // still held.
    SetEvent(release);
    holder.join();
    CloseHandle(held);
    CloseHandle(release);

    EXPECT_TRUE(log.Has("WRN", "waiting for the desktop settings mutex in OnSessionChange")) << log.Text();
    EXPECT_TRUE(SignedOn(3)) << "no logout without the block";
    // The disconnect mark lives in the block, so it stays unset when that step is skipped.
    EXPECT_EQ(Record(index).disconnected, 0);
    EXPECT_TRUE(log.Has("DIG", "Session(3), Console session(1)"));
}

}  // namespace

// ---- Changes before the agent is initialised ----

namespace {

// One fixed Ethernet adapter, which the fixture installs as the whole adapter list and clears
// again afterwards.
test::NetAdapter Adapter() {
    test::NetAdapter a;
    a.name = "eth0";
    a.description = "Test Ethernet";
    a.type = MIB_IF_TYPE_ETHERNET;
    a.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    a.addresses = {"10.0.0.5"};
    return a;
}

// For tests that run the real Initialize: sets up COM, the WMI facts, an adapter and the agent's
// registry values.
class AgentDelayedSessions : public kes::test::TempRoot {
public:
    void SetUp() override {
        TempRoot::SetUp();
        // S_OK and not merely success: S_FALSE would mean that COM was already initialised on this
        // thread, as after an earlier test that did not undo its own call.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        test::SetWmiFactRoot(RootPath() + "/facts");
        test::SetAdapters({Adapter()});
        test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        kes::test::ResetPublicKeyStore();
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        // Both metadata endpoints point at the loopback address, so these lookups stay on the
        // machine.
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointAWS", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"MetadataEndpointGoogleCloud", u"127.0.0.1"));
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"b1.example.com"));
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        ASSERT_TRUE(key.WriteDWORD(u"RpcPort", kes::test::ClosedPort("127.0.0.1")));
    }
    // Balances the CoInitializeEx of SetUp. The base goes last because the WMI facts were set to a
    // path under its root.
    void TearDown() override {
        CKSTSManager::ClearSessionCache();
        test::SetModuleFileName(u"");
        test::ClearAdapters();
        test::SetWmiFactRoot("");
        CoUninitialize();
        TempRoot::TearDown();
    }
};

TEST_F(AgentDelayedSessions, AConsoleLogonBeforeInitializeIsProcessedOnce) {
    ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"nobody", u"", WTS_PROTOCOL_TYPE_CONSOLE)));
    ASSERT_TRUE(test::SetConsoleSession(1));
    kes::test::CapturedLog log(kAllLevels);
    TestHost host;
    CKSAgent agent(host);
    // Before Initialize the event is only stored, so no launch line may appear yet.
    agent.QueueSessionEvent(KSDelayedSessionEvent{8, 1, 0}, WTS_SESSION_LOGON);
    const std::string launch = "Launching KestrovaDesktop.exe process for session(1)";
    EXPECT_EQ(Count(log.Text(), launch), 0);

    ASSERT_TRUE(agent.Initialize());
    // Initialize itself works off the stored logon: one launch, the console flags set and the
    // queue empty.
    EXPECT_EQ(Count(log.Text(), launch), 1) << log.Text();
    EXPECT_TRUE(agent.m_bConsoleUserLoggedOn);
    EXPECT_TRUE(agent.m_bConsoleConnected);
    EXPECT_TRUE(agent.m_delayedEvents.empty());

    ASSERT_TRUE(agent.Start());
    agent.Restart();
    // Still one launch after Start and Restart: the event was removed when it was handled and is
    // not replayed.
    EXPECT_EQ(Count(log.Text(), launch), 1) << log.Text();
    // The queue is gone through twice over Initialize, Start and Restart together, although there
    // was only one event to handle.
    EXPECT_EQ(Count(log.Text(), "Agent is processing delayed session events."), 2);
    agent.Stop();
    agent.Uninitialize();
}

}  // namespace

// ---- Changes forwarded to the brokers ----

#include "support/AgentClient.h"
#include "support/BrokerStub.h"
#include "support/Json.h"

namespace {

using kes::test::Json;

// A received member as text: strings quoted, numbers bare; "-" when the member is absent.
std::string Member(const Json& request, const std::string& name) {
    // Each member arrives as an object with a type and a value. A string nobody comes back with
    // quotes and a number 3 without, so a session id sent as a string would not match.
    const Json& typed = kes::test::RequestMember(request, name);
    if (typed.IsNull()) return "-";
    if (typed["type"].Str() == "string") return "\"" + typed["value"].Str() + "\"";
    return typed["value"].Str();
}

// Adds a running broker stub to the prepared agent environment, so that what the agent sends can
// be read back.
class AgentSessionEvents : public AgentDelayedSessions {
public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "broker stubs on port 443 need root";
        AgentDelayedSessions::SetUp();
        kes::test::BrokerStubOptions options;
        options.address = kes::test::PrivateLoopback(31);
        options.port = 443;
        // Registration is answered with ERROR 0. The notifications have no scripted answer; the
        // test looks only at what arrives.
        options.scenario = R"({"methods": {"Server.Register": [{"result": {"ERROR": 0}}]}})";
        options.caDir = RootPath() + "/stub-ca";
        std::string error;
        ASSERT_TRUE(m_stub.Start(options, &error)) << error;
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str()));
        // Replaces the address the base fixture wrote. The stub has to be started first, since its
        // address and CA file are read from it.
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", Utf8ToUtf16(m_stub.Address()).c_str()));
        // Registrations carry their token whether or not an earlier test left tokens switched on.
        ASSERT_TRUE(kes::test::AgentClient::WriteSecrets());
    }
    // GoogleTest calls this even after a skip in SetUp. Without root the base was never set up, so
    // its teardown, with the CoUninitialize in it, must be left out too.
    void TearDown() override {
        m_stub.Stop();
        if (::geteuid() == 0) AgentDelayedSessions::TearDown();
    }
    kes::test::BrokerStub m_stub;
};

// Each change made through the session table, processed as the shell hands it on, reaches the
// broker as the event of the same name with its session.
TEST_F(AgentSessionEvents, EachChangeReachesTheBrokerAsItsEvent) {
    // Neither session has a user at first; the first case signs nobody on to session 3.
    ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_CONSOLE)));
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_RDP)));
    ASSERT_TRUE(test::SetConsoleSession(1));
    TestHost host;
    CKSAgent agent(host);
    ASSERT_TRUE(agent.Initialize());
    // The block as Start leaves it: the steps that read the cache need it.
    agent.m_pDesktopSettings = std::make_unique<CKSDesktopSettings>(true);
    // The order matters, because each change acts on the state the previous one left: the logon
    // supplies the user name for the later rows, and the logoff of session 3 comes last. Expected
    // values are written as Member gives them, so a missing user is an empty quoted string and not
    // "-".
    struct Case {
        std::function<bool()> change;  // the table's change, or none
        DWORD code;
        DWORD session;
        const char* event;
        const char* sessionSent;
        const char* userSent;
    } cases[] = {
        {[] { return test::LogOnSession(3, u"nobody", u""); }, WTS_SESSION_LOGON, 3, "SESSION_LOGON", "3", "\"nobody\""},
        {[] { return test::LockSession(3); }, WTS_SESSION_LOCK, 3, "SESSION_LOCK", "3", "\"nobody\""},
        {[] { return test::UnlockSession(3); }, WTS_SESSION_UNLOCK, 3, "SESSION_UNLOCK", "3", "\"nobody\""},
        {[] { return test::DisconnectSession(3); }, WTS_REMOTE_DISCONNECT, 3, "REMOTE_DISCONNECT", "3", "\"nobody\""},
        {[] { return test::ConnectSession(3, WTS_PROTOCOL_TYPE_RDP, "10.0.0.9"); }, WTS_REMOTE_CONNECT, 3,
         "REMOTE_CONNECT", "3", "\"nobody\""},
        // The console was never cached: its disconnect has an empty record.
        {[] { return test::DisconnectSession(1); }, WTS_CONSOLE_DISCONNECT, 1, "CONSOLE_DISCONNECT", "0", "\"\""},
        {[] { return test::ConnectSession(1, WTS_PROTOCOL_TYPE_CONSOLE, ""); }, WTS_CONSOLE_CONNECT, 1,
         "CONSOLE_CONNECT", "1", "\"\""},
        {nullptr, WTS_SESSION_REMOTE_CONTROL, 3, "SESSION_REMOTE_CONTROL", "0", "\"\""},
        {[] { return test::LogOffSession(3); }, WTS_SESSION_LOGOFF, 3, "SESSION_LOGOFF", "3", "\"nobody\""},
    };
    // Counts what Initialize has already sent. With 2 requests so far, the first case waits for
    // the third, the next for the fourth, so every change has to produce a request of its own.
    std::size_t sent = m_stub.Requests().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        if (c.change) {
            ASSERT_TRUE(c.change());
        }
        agent.OnSessionChange(KSDelayedSessionEvent{8, c.session, 0}, c.code);
        ASSERT_TRUE(m_stub.WaitForRequests(++sent, 30s));
        const Json* found = nullptr;
        // A local copy, so that the pointer to the match stays valid for the checks below even if
        // the stub receives more.
        const std::vector<Json> requests = m_stub.Requests();
        for (const Json& r : requests)
            if (r["method"].Str() == "Server.SessionNotification" &&
                Member(r, "NOTIFICATION_EVENT") == std::string("\"") + c.event + "\"")
                found = &r;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(Member(*found, "SESSION_ID"), c.sessionSent);
        EXPECT_EQ(Member(*found, "SESSION_USERNAME"), c.userSent);
    }
    agent.Uninitialize();
}

}  // namespace
