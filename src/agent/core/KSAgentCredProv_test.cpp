// The agent's credential-provider commands without a provider: what is written and signalled,
// when the agent does not wait, the password wipes, LOGOUT and LOCK, which the agent carries
// out itself. The provider's answers are tested with a provider process (tests/integration).
#include "agent/core/KSAgentCredProv.h"

#include "agent/core/KSAgent.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/session/Wts.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/foundation/CredProvBlock.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/OtherAccount.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;

// Runs SendCommandToCredProv and the two registry checks on a real CKSAgent, with registry values,
// console flags and sessions set by each test. The fixture captures the log, because several
// outcomes differ only in the line they write. A Listener thread stands in for a provider that
// hears the command event but does not answer; another thread plays the session program that
// clears a lock request. The block is read directly, under m_credProvLock wherever a wipe thread
// may be writing. MakeAgent must come before Block, Console or any command.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kWinlogonKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const WCHAR* kPolicyKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// The least the agent needs from its host: default settings, an empty instance id and no stop or
// shutdown. The agent holds a reference to it, so the host must outlive the agent.
class Host : public IKSAgentHost {
public:
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return false; }
    DWORD GetServiceThreadId() override { return 0; }
    bool IsVirtualMachine() override { return false; }
    std::unique_ptr<CKSServiceConfig> settings = std::make_unique<CKSServiceConfig>();
    CKSString instanceId;
};

// The state letter follows the thread name, which stands in parentheses and may itself contain
// some. Searching from the end copes with that: in "7 (a) b) S 1" the last parenthesis plus two is
// S. A thread that is gone gives an empty line and false.
bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

std::u16string Text(const WCHAR* field) { return std::u16string(field); }

// Looks at the whole field and not just its first character, so password characters left behind a
// terminator would be found.
bool AllZero(const WCHAR (&field)[KS_CRED_PROV_TEXT_CHARS]) {
    return std::all_of(std::begin(field), std::end(field), [](WCHAR c) { return c == 0; });
}

void WriteDword(const WCHAR* key, const WCHAR* name, DWORD value) {
    CKSRegistry k(key, HKEY_LOCAL_MACHINE, true);
    // A failed ASSERT in a helper leaves only the helper; the test is marked failed but runs on.
    ASSERT_TRUE(k.WriteDWORD(name, value));
}
void WriteText(const WCHAR* key, const WCHAR* name, const WCHAR* value) {
    CKSRegistry k(key, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(k.WriteString(name, value));
}

// A listener in this process: waits on the command event from before the command is signalled.
class Listener {
public:
    Listener() {
        m_thread = std::thread([this] {
            HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, KS_CRED_PROV_EVENT_A);
            // Published after the event is opened, so a sleep seen from then on is not one inside
            // OpenEventA.
            m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            if (event) {
                m_result = WaitForSingleObject(event, 100000000);
                CloseHandle(event);
            }
            // Set on failure too, so the constructor does not wait in vain. m_result is then still
            // WAIT_FAILED and Woken returns false.
            m_done = true;
        });
        // The command event is set and reset in one go, so a thread not yet waiting would miss it.
        // The constructor returns only once the thread sleeps in its wait or has given up.
        EXPECT_TRUE(kes::test::WaitUntil([this] { return m_done || (m_tid != 0 && Sleeping(m_tid)); }, 30s));
    }
    ~Listener() {
        // Woken has usually joined already. Destroying a std::thread that is still joinable would
        // end the whole test program.
        if (m_thread.joinable()) m_thread.join();
    }
    // Whether the command event woke it.
    bool Woken() {
        // Call this once: a second join on the same thread throws. If the thread does not finish
        // in time it is left to the destructor.
        EXPECT_TRUE(kes::test::WaitUntil([this] { return m_done.load(); }, 30s));
        if (!m_done) return false;
        m_thread.join();
        return m_result == WAIT_OBJECT_0;
    }

private:
    std::thread m_thread;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_done{false};
    std::atomic<DWORD> m_result{WAIT_FAILED};
};

class CredProvTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                         kes::Log::kDig | kes::Log::kDmp);
    }
    void TearDown() override {
        // The agent goes first, while host, log and time scale are still there for its remaining
        // threads. The environment is restored only after that, and the temporary root goes last.
        m_agent.reset();
        m_host.reset();
        CKSTSManager::ClearSessionCache();
        m_log.reset();
        m_scale.reset();
        TempRoot::TearDown();
    }
    // The agent with sign-on; the time scale is set before any of its threads runs.
    CKSAgent& MakeAgent(const char* scale) {
        m_scale = std::make_unique<kes::test::ScopedEnv>("KESTROVA_TIME_SCALE", scale);
        // Written before the agent is built, as the constructor is what maps the block; the check
        // below catches an agent without sign-on.
        WriteDword(kAgentKey, u"SignOnEnabled", 1);
        m_host = std::make_unique<Host>();
        m_agent = std::make_unique<CKSAgent>(*m_host);
        EXPECT_NE(m_agent->m_credProvBlock.m_pView, nullptr);
        return *m_agent;
    }
    // A view of the live shared block, not a copy: a later command or a wipe changes what the
    // reference shows.
    CredProvBlock& Block() { return *static_cast<CredProvBlock*>(m_agent->m_credProvBlock.m_pView); }
    void Console(bool loggedOn, bool connected, bool locked) {
        // The same lock under which SendCommandToCredProv copies the three flags.
        std::lock_guard<std::mutex> guard(m_agent->m_delayedEventsLock);
        m_agent->m_bConsoleUserLoggedOn = loggedOn;
        m_agent->m_bConsoleConnected = connected;
        m_agent->m_bConsoleLocked = locked;
    }
    static void ConsoleSession(const char16_t* user) {
        ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, user, u"CORP", WTS_PROTOCOL_TYPE_CONSOLE)));
        ASSERT_TRUE(test::SetConsoleSession(1));
        // Loaded last, so that it includes the session just added. SignalWorkstationLock finds the
        // console user in this cache.
        ASSERT_TRUE(CKSTSManager::LoadSessionCache());
    }
    // Returns a copy, so call it again after each command to see the new state. Without session 1
    // the test fails and gets an empty record.
    static detail::SessionRecord SessionOne() {
        for (const auto& s : test::Sessions().sessions)
            if (s.id == 1) return s;
        ADD_FAILURE() << "no session 1";
        return {};
    }

    std::unique_ptr<kes::test::ScopedEnv> m_scale;
    std::unique_ptr<kes::test::CapturedLog> m_log;
    std::unique_ptr<Host> m_host;
    std::unique_ptr<CKSAgent> m_agent;
};

// Each case has one reason not to wait, named by its log line, with the other reasons switched
// off. A Listener proves that the command was signalled all the same.
TEST_F(CredProvTest, CommandsThatAreNotWaitedForAreSignalledAndTheirPasswordWipedLater) {
    CKSAgent& agent = MakeAgent("20");
    struct Case {
        const char* what;
        DWORD command;
        bool loggedOn, locked;
        DWORD winlogonCad, policyCad;  // 2: no value
        bool notice;
        const char* line;
    } cases[] = {
        {"Ctrl+Alt+Del only off by policy", CREDPROV_LOGIN, false, false, 2, 1, false,
         "DIG: Ctrl+Alt+Del is enabled, not waiting for authentication"},
        {"Ctrl+Alt+Del only off for Winlogon", CREDPROV_UNLOCK, false, true, 1, 0, false,
         "DIG: Ctrl+Alt+Del is enabled, not waiting for authentication"},
        {"a legal notice", CREDPROV_LOGIN, false, false, 1, 1, true, "DIG: Legal notice present, not waiting for authentication"},
        {"already logged on", CREDPROV_LOGIN, true, false, 1, 1, false, "DIG: Not waiting for authentication"},
        {"already unlocked", CREDPROV_UNLOCK, true, false, 1, 1, false, "DIG: Not waiting for authentication"},
    };
    // Follows the agent's counter, which starts at zero with the new agent, so the five cases
    // expect event names ending in 1 to 5.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one registry, and a value left by the previous one could supply another
        // reason not to wait.
        for (const WCHAR* key : {kWinlogonKey, kPolicyKey}) {
            CKSRegistry k(key, HKEY_LOCAL_MACHINE, true);
            k.DeleteValue(u"DisableCAD");
            k.DeleteValue(u"legalnoticecaption");
            k.DeleteValue(u"legalnoticetext");
        }
        // 2 leaves the value absent: with 2 and 1 the Winlogon read fails, counts as not disabled,
        // and Ctrl+Alt+Del is required.
        if (c.winlogonCad < 2) WriteDword(kWinlogonKey, u"DisableCAD", c.winlogonCad);
        if (c.policyCad < 2) WriteDword(kPolicyKey, u"DisableCAD", c.policyCad);
        if (c.notice) {
            // Placed under the policy key only, so the check has to get past Winlogon without a
            // notice first.
            WriteText(kPolicyKey, u"legalnoticecaption", u"Notice");
            WriteText(kPolicyKey, u"legalnoticetext", u"Authorised use only");
        }
        Console(c.loggedOn, true, c.locked);
        // Drops the earlier lines, so the expected one can only come from this case.
        m_log->Take();
        Listener listener;
        const auto reply = agent.SendCommandToCredProv(c.command, u"alice", u"CORP", u"s3cret");
        EXPECT_FALSE(reply.has_value());
        EXPECT_TRUE(listener.Woken());
        ++number;
        CredProvBlock& block = Block();
        EXPECT_EQ(block.command, c.command);
        EXPECT_EQ(Text(block.user), u"alice");
        EXPECT_EQ(Text(block.domain), u"CORP");
        EXPECT_EQ(Text(block.resultEventName), u"Global\\KESTROVA_CREDPROV_RESULT_EVENT_" + Utf8ToUtf16(std::to_string(number)));
        EXPECT_NE(m_log->Text().find(c.line), std::string::npos) << m_log->Text();
        // Nobody holds the result event any more.
        SetLastError(0);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, block.resultEventName), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        // No provider took the password: the agent wipes it after its time.
        // The agent's wipe writes the block under its command lock; the test reads it under the same.
        {
            std::lock_guard<std::mutex> hold(agent.m_credProvLock);
            EXPECT_EQ(Text(block.password), u"s3cret");
        }
        // The lock is taken for each look and released in between; held throughout, it would keep
        // the wipe thread from ever writing.
        EXPECT_TRUE(kes::test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(agent.m_credProvLock);
                return AllZero(block.password);
            },
            60s));
        // Covers each captured log level, the debug lines included.
        EXPECT_TRUE(m_log->Containing("s3cret").empty());
    }
}

TEST_F(CredProvTest, AnUnansweredCommandTimesOutAndItsPasswordIsZeroed) {
    if (::geteuid() == 0) kes::test::OpenNamedObjectsToOtherAccounts();
    CKSAgent& agent = MakeAgent("20");
    // With both set, and neither a notice nor a logged-on user, no reason to skip the wait is
    // left. Nobody answers, so it runs to its time-out.
    WriteDword(kWinlogonKey, u"DisableCAD", 1);
    WriteDword(kPolicyKey, u"DisableCAD", 1);
    // A caption alone is no legal notice; an unlock while unlocked and nobody logged on waits too.
    WriteText(kWinlogonKey, u"legalnoticecaption", u"Notice");
    const struct {
        DWORD command;
        const char* line;
    } cases[] = {
        {CREDPROV_LOGIN, "DIG: Checking for policy legal notice"},
        {CREDPROV_UNLOCK, "WRN: Attempting to unlock when console is already unlocked, but user is not logged on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(CredProvCommandName(c.command)));
        m_log->Take();
        // While the agent waits, its result event is there for LocalSystem and for nobody else.
        const std::u16string name = u"Global\\KESTROVA_CREDPROV_RESULT_EVENT_" +
                                    Utf8ToUtf16(std::to_string(agent.m_credProvCounter + 1));
        // -2 means not asked, 0 that the other account could not open the event, 1 that it could.
        std::atomic<int> otherAccount{-2};
        std::thread prober([&] {
            if (!kes::test::WaitUntil(
                    [&] {
                        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
                        // Closed at once: an open handle would keep the event alive and spoil the
                        // check, at the end of the case, that it is gone.
                        if (h) CloseHandle(h);
                        return h != nullptr;
                    },
                    30s))
                return;
            // Only root can switch to another account; for other users the value stays at -2 and
            // is not checked.
            if (::geteuid() != 0) return;
            // A forked child that hung on a lock of the busy parent gives no answer: ask again.
            for (int attempt = 0; attempt < 3 && otherAccount.load() < 0; ++attempt)
                otherAccount = kes::test::RunAsAccount(65534, [&] { return OpenEventW(SYNCHRONIZE, FALSE, name.c_str()) ? 1 : 0; });
        });
        const auto reply = agent.SendCommandToCredProv(c.command, u"alice", nullptr, u"s3cret");
        // Joined before the checks, so otherAccount is final and the prober no longer opens the
        // event.
        prober.join();
        if (::geteuid() == 0) {
            EXPECT_EQ(otherAccount.load(), 0);
        }
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->code, 133);
        EXPECT_EQ(reply->text, CKSString(u"Timeout waiting for command"));
        EXPECT_TRUE(AllZero(Block().password));
        EXPECT_EQ(Block().domainPresent, 0);
        // Only the characters are zeroed; the flag goes on saying that a password was given, while
        // the null domain left its flag at 0.
        EXPECT_EQ(Block().passwordPresent, 1);
        EXPECT_NE(m_log->Text().find(c.line), std::string::npos) << m_log->Text();
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, Block().resultEventName), nullptr);
    }
}

TEST_F(CredProvTest, TextsTheBlockCannotHoldAreRefusedUntouched) {
    CKSAgent& agent = MakeAgent("1");
    // Already logged on, so the LOGIN below returns without waiting for a provider.
    Console(true, true, false);
    // 511 characters plus the terminator fill a field exactly; 512 is the first length refused.
    const std::u16string longest(511, u'a');
    const std::u16string tooLong(512, u'a');
    ASSERT_FALSE(agent.SendCommandToCredProv(CREDPROV_LOGIN, longest.c_str(), longest.c_str(), longest.c_str()).has_value());
    EXPECT_EQ(Text(Block().user), longest);
    std::vector<BYTE> before(KS_CRED_PROV_BLOCK_SIZE);
    // Taken after a successful command, so the block is full of known text and a refused one that
    // changed any byte would show.
    std::memcpy(before.data(), &Block(), before.size());
    const struct {
        const char16_t* user;
        const char16_t* domain;
        const char16_t* password;
    } cases[] = {{tooLong.c_str(), u"", u""}, {u"a", tooLong.c_str(), u""}, {u"a", u"", tooLong.c_str()}};
    // One text is too long in each case, so each of the three length checks has to work by itself.
    for (const auto& c : cases) {
        const auto reply = agent.SendCommandToCredProv(CREDPROV_UNLOCK, c.user, c.domain, c.password);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->code, 104);
        EXPECT_EQ(reply->text, CKSString(u"Invalid parameters"));
        EXPECT_EQ(std::memcmp(before.data(), &Block(), before.size()), 0);
    }
    // Only the first command counted; the refusals return before the counter is advanced.
    EXPECT_EQ(agent.m_credProvCounter, 1u);
}

TEST_F(CredProvTest, LogoutLogsTheConsoleUserOff) {
    CKSAgent& agent = MakeAgent("1");
    ConsoleSession(u"carol");
    // Neither logged on nor connected is the one combination that LOGOUT refuses; the session must
    // then be untouched.
    Console(false, false, false);
    auto reply = agent.SendCommandToCredProv(CREDPROV_LOGOUT, nullptr, nullptr, nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 132);
    EXPECT_EQ(reply->text, CKSString(u"Attempting to logout when user is not logged on or connected"));
    EXPECT_EQ(SessionOne().user, u"carol");
    Console(false, true, false);  // connected is enough
    EXPECT_FALSE(agent.SendCommandToCredProv(CREDPROV_LOGOUT, nullptr, nullptr, nullptr).has_value());
    // The logged-off session has lost its user, which shows that the agent acted without a
    // provider.
    EXPECT_EQ(SessionOne().user, u"");
    EXPECT_EQ(agent.m_credProvCounter, 0u);  // the block is not used
}

TEST_F(CredProvTest, LockWaitsForTheSessionProgramOrDisconnects) {
    CKSAgent& agent = MakeAgent("10");
    ConsoleSession(u"carol");
    // Connected is enough for LOGOUT but not for LOCK, which needs a logged-on user.
    Console(false, true, false);
    auto reply = agent.SendCommandToCredProv(CREDPROV_LOCK, nullptr, nullptr, nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 132);
    EXPECT_EQ(reply->text, CKSString(u"Attempting to lock when user is not logged on"));

    Console(true, true, false);
    agent.m_pDesktopSettings = std::make_unique<CKSDesktopSettings>(true);
    DesktopSettingsBlock* settings = agent.m_pDesktopSettings->GetBlock();
    ASSERT_NE(settings, nullptr);
    // The session program locks and clears the request: no disconnect.
    std::atomic<bool> cleared{false};
    // Must run beside the command, because SendCommandToCredProv does not return until the request
    // is cleared or the time is up.
    std::thread program([&] {
        const auto* bytes = reinterpret_cast<volatile BYTE*>(settings);
        // The request byte of the first record, where the session program looks for it, read
        // under the block's lock as the agent writes it.
        auto requested = [&] {
            CKSDesktopSettings::BlockLock lock(*agent.m_pDesktopSettings, u"test");
            // Reads fixed byte positions, not members, so a shift in the layout shared with the
            // session program fails here even if the code still compiles. The request byte is at
            // 76 + 264 = 340.
            return lock.Held() && bytes[76 + 264] == 1 && (bytes[4] & 0x10) != 0;
        };
        if (kes::test::WaitUntil(requested, 60s)) {
            CKSDesktopSettings::BlockLock lock(*agent.m_pDesktopSettings, u"test");
            // This alone ends the agent's wait, as the test leaves m_bConsoleLocked false.
            settings->users[0].lockRequest = 0;
            cleared = true;
        }
    });
    EXPECT_FALSE(agent.SendCommandToCredProv(CREDPROV_LOCK, nullptr, nullptr, nullptr).has_value());
    program.join();
    EXPECT_TRUE(cleared);
    // Still active: the agent did not fall back to disconnecting.
    EXPECT_EQ(SessionOne().state, WTSActive);
    EXPECT_EQ(Text(settings->users[0].user), u"carol");

    // Nobody clears it: after the wait the console session is disconnected, and all is well.
    m_log->Take();
    // The same call sets the request again and this time runs into the time limit. It still
    // returns no value, so the session state and the log have to show the difference.
    EXPECT_FALSE(agent.SendCommandToCredProv(CREDPROV_LOCK, nullptr, nullptr, nullptr).has_value());
    EXPECT_EQ(SessionOne().state, WTSDisconnected);
    EXPECT_TRUE(m_log->Has("WRN", "Timeout waiting for lock, check if KestrovaDesktop is running"));
    EXPECT_TRUE(m_log->Has("TRC", "Unable to signal workstation lock, disconnecting session(1)"));
    EXPECT_EQ(agent.m_credProvCounter, 0u);

    // Without desktop settings the agent disconnects at once.
    ASSERT_TRUE(test::ConnectSession(1, WTS_PROTOCOL_TYPE_CONSOLE, ""));
    agent.m_pDesktopSettings.reset();
    EXPECT_FALSE(agent.SendCommandToCredProv(CREDPROV_LOCK, nullptr, nullptr, nullptr).has_value());
    EXPECT_EQ(SessionOne().state, WTSDisconnected);
}

TEST_F(CredProvTest, CtrlAltDelIsEnabledUnlessBothKeysDisableIt) {
    // Any number the cases do not use as a value would do; 0 cannot serve, since it is a valid
    // setting.
    constexpr DWORD kNone = 99;  // no value
    const struct {
        DWORD winlogon, policy;
        bool enabled;
    } cases[] = {{kNone, kNone, true}, {1, kNone, true}, {kNone, 1, true}, {1, 0, true},
                 {0, 1, true},         {1, 1, false},    {7, 1, false}};
    // The pair 7 and 1 shows that any nonzero number disables, not just 1.
    for (const auto& c : cases) {
        for (const WCHAR* key : {kWinlogonKey, kPolicyKey}) {
            CKSRegistry k(key, HKEY_LOCAL_MACHINE, true);
            k.DeleteValue(u"DisableCAD");
        }
        if (c.winlogon != kNone) WriteDword(kWinlogonKey, u"DisableCAD", c.winlogon);
        if (c.policy != kNone) WriteDword(kPolicyKey, u"DisableCAD", c.policy);
        EXPECT_EQ(IsCtrlAltDelEnabled(), c.enabled) << c.winlogon << " " << c.policy;
    }
    // The log is not emptied between cases, so these lines may come from any of them. Error 2 is
    // what a missing value gives.
    EXPECT_TRUE(m_log->Has("DIG", "Winlogon(policy) Ctrl+Alt+Del is disabled"));
    EXPECT_TRUE(m_log->Has("DIG", "Winlogon(HKLM) Ctrl+Alt+Del is enabled"));
    EXPECT_TRUE(m_log->Has("ERR", "Unable to read Winlogon Ctrl+Alt+Del status, error 2"));
    EXPECT_TRUE(m_log->Has("ERR", "Unable to read policy Ctrl+Alt+Del status, error 2"));
}

// The two positive cases use one key each, so either key is enough. In the negative ones one value
// exists but is empty, which must count like a missing one.
TEST_F(CredProvTest, LegalNoticeNeedsCaptionAndText) {
    const struct {
        const WCHAR* key;
        const WCHAR* caption;
        const WCHAR* text;
        bool present;
    } cases[] = {
        {kWinlogonKey, u"Notice", u"Text", true},
        {kPolicyKey, u"Notice", u"Text", true},
        {kWinlogonKey, u"Notice", u"", false},
        {kPolicyKey, u"", u"Text", false},
    };
    for (const auto& c : cases) {
        for (const WCHAR* key : {kWinlogonKey, kPolicyKey}) {
            CKSRegistry k(key, HKEY_LOCAL_MACHINE, true);
            // Cleared in both keys, or a notice from the case before would still be found.
            k.DeleteValue(u"legalnoticecaption");
            k.DeleteValue(u"legalnoticetext");
        }
        WriteText(c.key, u"legalnoticecaption", c.caption);
        WriteText(c.key, u"legalnoticetext", c.text);
        EXPECT_EQ(IsLegalNoticePresent(), c.present);
    }
    EXPECT_TRUE(m_log->Has("DIG", "Found local legal notice"));
    EXPECT_TRUE(m_log->Has("DIG", "Found policy legal notice"));
}

// The numbers are written out because they are what the block carries; a renumbered constant fails
// here. 0 and 3 have no name and give UNKNOWN.
TEST_F(CredProvTest, NamesOfCommandsAndResults) {
    EXPECT_EQ(Text(CredProvCommandName(1)), u"LOGIN");
    EXPECT_EQ(Text(CredProvCommandName(4)), u"UNLOCK");
    EXPECT_EQ(Text(CredProvCommandName(0)), u"UNKNOWN");
    EXPECT_EQ(Text(CredProvResultName(2)), u"MULTIPLE_OPERATION_ERROR");
    EXPECT_EQ(Text(CredProvResultName(3)), u"UNKNOWN");
}

}  // namespace
