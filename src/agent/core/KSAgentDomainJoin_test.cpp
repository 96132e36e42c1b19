// Domain join against the recording stand-ins: the rename, the join and its rejoin, the policy
// refresh, the restart, and the asynchronous join waiting for Windows setup.
#include "agent/core/KSAgent.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Join.h"
#include "platform/sysinfo/Policy.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSNamedCriticalSectionFactory.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::test::WaitUntil;

// The asynchronous tests write the ImageState value under this key to decide whether the join
// thread goes on polling or joins.
constexpr const WCHAR* kSetupStateKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr const WCHAR* kDomain = u"corp.example.com";
constexpr const WCHAR* kUser = u"joiner@corp.example.com";
constexpr const WCHAR* kPassword = u"Pa55-w0rd!Secret";
// The same password as kPassword in narrow characters, for searching the captured log and the
// record files. The two must stay equal: if they differ, the searches find nothing and pass
// without proving anything.
constexpr const char* kPasswordText = "Pa55-w0rd!Secret";
// TRC and DIG lines are captured too, because the password searches and the checks for absent
// lines prove nothing about a level that is left out.
constexpr std::uint32_t kAllLevels = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig;

using TestHost = kes::test::TestAgentHost;

// A test scripts the results of the system calls, runs the join on an agent of its own, then
// compares the recorded calls, the log and the values given back with what it expects.
class DomainJoinTest : public kes::test::TempRoot {
protected:
    // The scripted results are set through free functions and do not belong to the fixture, so
    // entries a test left unused are cleared here before they can reach the next test.
    void TearDown() override {
        test::InjectComputerNameErrors({});
        test::ScriptJoinResults({});
        test::SetDomainAccountPassword(std::nullopt);
        test::InjectPolicyRefreshErrors({});
        test::InjectShutdownErrors({});
        test::ResetPrivileges();
        TempRoot::TearDown();
    }

    // Reads the same kind of name that NetJoinDomain compares with, so passing the result back as
    // the desktop name causes no rename.
    static std::u16string CurrentName() {
        WCHAR name[512] = {};
        DWORD size = 512;
        EXPECT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size));
        return name;
    }
    // ASSERT_TRUE leaves only this helper: if the write fails, the test is marked as failed but
    // its body runs on.
    static void SetImageState(const WCHAR* state) {
        CKSRegistry key(kSetupStateKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"ImageState", state));
    }
    // What the stand-ins recorded is read per case.
    void ForgetRecords() {
        // The computername file goes as well, since cases without a rename expect no pending name
        // even after an earlier case has set one. Removing a file that does not exist is no error.
        for (const char* file : {"netjoin.log", "shutdown.log", "policy.log", "computername"})
            std::filesystem::remove(RootPath() + "/sysinfo/" + file);
    }
    // Gives the raw bytes of the records for the password search. A file that was not written adds
    // nothing and is not reported.
    std::string RecordFiles() {
        std::string all;
        for (const char* file : {"netjoin.log", "shutdown.log", "policy.log", "computername"}) {
            std::ifstream in(RootPath() + "/sysinfo/" + file, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }
    // One entry for each join call, in call order, so a single comparison checks both the number
    // of attempts and the flags of each. An empty result means that the join was not reached.
    static std::vector<DWORD> JoinOptions() {
        std::vector<DWORD> options;
        for (const detail::JoinRecord& r : test::JoinRecords()) options.push_back(r.options);
        return options;
    }
    static std::vector<detail::ShutdownRecord> Restarts() { return test::ShutdownRecords(); }

    // A member of the fixture, so it outlives the agents, which are locals of the test bodies and
    // are built on it.
    TestHost m_host;
};

// One row of the table: first the input and the scripted system results, then what must come out.
struct JoinCase {
    const char* name;
    bool rename;  // a desktop name other than the current one; otherwise the current name
    // Handed out one for each join call, in order, so a rejoin needs a second entry. A successful
    // join must be written as an explicit 0, because the policy refresh check looks for that
    // entry.
    std::vector<NET_API_STATUS> scripted;
    bool restart;
    // In this and the next two lists an entry makes the matching system call fail with that error;
    // an empty list lets it succeed.
    std::vector<DWORD> renameErrors;
    std::vector<DWORD> shutdownErrors;
    std::vector<DWORD> policyErrors;
    const WCHAR* ou;
    // What must come out.
    std::vector<DWORD> options;
    bool result;
    std::int32_t code;  // 0 and an empty text on success
    std::string text;
    // True only if the restart was accepted. A refused attempt has false here and an entry in
    // shutdownErrors.
    bool restarted;
    // These lines must be present, but others may be too, so an empty list leaves only the checks
    // common to all the cases.
    std::vector<std::pair<const char*, std::string>> lines;  // tag and text
};

// Each row runs the synchronous join once, on one agent for the whole table; NetJoinDomain keeps
// nothing in the agent between calls, so the rows do not affect each other through it.
TEST_F(DomainJoinTest, NetJoinDomainRenamesJoinsRefreshesAndRestarts) {
    const std::u16string current = CurrentName();
    // If the machine already had this name, the rename cases would find nothing to change and
    // would test the wrong path.
    ASSERT_NE(current, u"desk-0042");
    const std::string unableTo = "Unable to join computer to domain(corp.example.com), error ";
    // The usual options 0x10000223 are the sum of 0x1 join, 0x2 create account, 0x20 join if
    // joined, 0x200 DC account and 0x10000000 ignore unsupported flags. The rejoin drops 0x2,
    // which gives 0x10000221; a rename adds 0x400 for the new name, which gives 0x10000623. Code
    // 149 stands for a logon failure, 150 for a locked account, 104 for a refused rename and 1000
    // for the rest.
    const JoinCase cases[] = {
        {"the current name, already joined, restart asked", false, {NERR_SetupAlreadyJoined}, true, {}, {}, {},
         nullptr, {0x10000223}, true, 0, "", false,
         {{"DIG", "Computer already joinded to domain(corp.example.com)"}}},
        {"an existing account is joined once more", false, {NERR_UserExists, 0}, false, {}, {}, {}, u"",
         {0x10000223, 0x10000221}, true, 0, "", false,
         {{"WRN", "Domain account already exists, trying to rejoin domain"},
          {"DIG", "Joined computer to domain(corp.example.com)"},
          {"DIG", "Refreshed computer policy"}}},
        {"an existing account twice", false, {NERR_UserExists, NERR_UserExists}, false, {}, {}, {}, nullptr,
         {0x10000223, 0x10000221}, false, 1000, unableTo + "2224, The account already exists.", false,
         {{"ERR", unableTo + "2224, The account already exists."}}},
        {"a wrong password", false, {ERROR_LOGON_FAILURE}, true, {}, {}, {}, nullptr, {0x10000223}, false, 149,
         unableTo + "1326, The user name or password is incorrect.", false, {}},
        {"a locked account", false, {ERROR_ACCOUNT_LOCKED_OUT}, false, {}, {}, {}, nullptr, {0x10000223}, false, 150,
         unableTo + "1909, The referenced account is currently locked out and may not be logged on to.", false, {}},
        {"a failure without a system text", false, {ERROR_NO_SUCH_DOMAIN}, false, {}, {}, {}, nullptr, {0x10000223},
         false, 1000, unableTo + "1355", false, {{"ERR", unableTo + "1355"}}},
        {"a rename refused", true, {}, true, {ERROR_ACCESS_DENIED}, {}, {}, nullptr, {}, false, 104,
         "Unable to set desktop name(desk-0042), error 5", false,
         {{"TRC", "Setting desktop name to: desk-0042"}, {"ERR", "Unable to set desktop name(desk-0042), error 5"}}},
        {"a rename, a join and a restart", true, {0}, true, {}, {}, {}, u"OU=Desks,DC=corp,DC=example,DC=com",
         {0x10000623}, true, 0, "", true, {{"TRC", "Restarting Windows"}}},
        {"a rename of a machine already joined restarts", true, {NERR_SetupAlreadyJoined}, true, {}, {}, {}, nullptr,
         {0x10000623}, true, 0, "", true, {}},
        {"a rename without a restart", true, {0}, false, {}, {}, {}, nullptr, {0x10000623}, true, 0, "", false, {}},
        {"a rename, a failed join and a restart", true, {ERROR_LOGON_FAILURE}, true, {}, {}, {}, nullptr,
         {0x10000623}, false, 149, unableTo + "1326, The user name or password is incorrect.", true,
         {{"TRC", "Restarting Windows, to apply name change"}}},
        {"a restart that cannot be initiated", false, {0}, true, {}, {ERROR_ACCESS_DENIED}, {}, nullptr,
         {0x10000223}, false, 1000, "Failed to initiate system shutdown, error 5", false,
         {{"ERR", "Failed to initiate system shutdown, error 5"}}},
        {"a failed policy refresh does not fail the join", false, {0}, false, {}, {}, {ERROR_ACCESS_DENIED}, nullptr,
         {0x10000223}, true, 0, "", false, {{"ERR", "Failed to refresh computer policy, error 5"}}},
    };

    kes::test::CapturedLog log(kAllLevels);
    CKSAgent agent(m_host);
    std::string everything;
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecords();
        test::ScriptJoinResults(c.scripted);
        test::InjectComputerNameErrors(c.renameErrors);
        test::InjectShutdownErrors(c.shutdownErrors);
        test::InjectPolicyRefreshErrors(c.policyErrors);
        // Without a rename the current name is passed rather than none, so the comparison of names
        // is exercised and not the branch for a missing name.
        const std::u16string desktop = c.rename ? std::u16string(u"desk-0042") : current;
        // NetJoinDomain writes the code and the text only when it fails, so the start values 0 and
        // empty are what a successful case must still show.
        std::int32_t code = 0;
        CKSString text;
        const bool result =
            agent.NetJoinDomain(desktop.c_str(), kUser, kDomain, CKSString(kPassword), c.ou, c.restart, &code, &text);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(text)), c.text);
        EXPECT_EQ(JoinOptions(), c.options);
        for (const detail::JoinRecord& r : test::JoinRecords()) {
            // The join is made with a null server, which means the local machine.
            EXPECT_FALSE(r.server.has_value());
            EXPECT_EQ(r.domain, kDomain);
            EXPECT_EQ(r.account, kUser);
            if (c.ou && *c.ou)
                EXPECT_EQ(r.accountOU, c.ou);
            else
                EXPECT_FALSE(r.accountOU.has_value());  // an empty unit is none
        }
        // Only a rename that went through leaves a pending name, and the machine keeps its name.
        const bool renamed = c.rename && c.renameErrors.empty();
        EXPECT_EQ(test::PendingComputerName(), renamed ? u"desk-0042" : u"");
        EXPECT_EQ(CurrentName(), current);

        const auto restarts = Restarts();
        // A refused restart is recorded as well. In the case with ERROR_ACCESS_DENIED for the
        // shutdown, restarted is false, yet one record with a nonzero result must exist.
        const bool attempted = c.restarted || !c.shutdownErrors.empty();
        // Must stop the test on a mismatch, since the first record is read next.
        ASSERT_EQ(restarts.size(), attempted ? 1u : 0u);
        if (attempted) {
            EXPECT_EQ(restarts[0].call, "InitiateSystemShutdownExW");
            EXPECT_EQ(restarts[0].flags, 0x6u);  // EWX_REBOOT | EWX_FORCE
            EXPECT_EQ(restarts[0].reason, SHTDN_REASON_FLAG_PLANNED);
            EXPECT_EQ(restarts[0].result == 0, c.restarted);
        }
        // Only NERR_Success, which is 0, leads to a policy refresh. NERR_SetupAlreadyJoined also
        // returns true but refreshes nothing. For an account that exists, the list
        // {NERR_UserExists, 0} gives one refresh after the second attempt.
        const bool joinedNow = std::find(c.scripted.begin(), c.scripted.end(), 0u) != c.scripted.end();
        const auto refreshes = test::PolicyRefreshRecords();
        ASSERT_EQ(refreshes.size(), joinedNow ? 1u : 0u);
        if (joinedNow) {
            EXPECT_TRUE(refreshes[0].machine);
            EXPECT_EQ(refreshes[0].options, RP_FORCE);
        }

        for (const auto& [tag, line] : c.lines) EXPECT_TRUE(log.Has(tag, line)) << tag << " " << line;
        const std::string joining = std::string("Joining computer to domain(corp.example.com): "
                                                "upn_username(joiner@corp.example.com), ou(") +
                                    Utf16ToUtf8(c.ou ? c.ou : u"") + "), restart(" + (c.restart ? "true" : "false") +
                                    ")";
        // The line is written after the rename and before the first join call, so it is missing
        // exactly when no join was recorded, as after a refused rename.
        EXPECT_EQ(log.Has("DIG", joining), !c.options.empty());
        // A part of the line is enough to match: after a failed join the text goes on with ", to
        // apply name change" and counts as an attempt too.
        EXPECT_EQ(log.Has("TRC", "Restarting Windows"), attempted);
        // Taking the text also empties the capture, so a line from this case cannot satisfy or
        // spoil a check in the next one.
        everything += log.Take();
        everything += RecordFiles();
    }
    EXPECT_EQ(everything.find(kPasswordText), std::string::npos);
}

TEST_F(DomainJoinTest, NoDesktopNameJoinsUnderTheCurrentName) {
    kes::test::CapturedLog log(kAllLevels);
    CKSAgent agent(m_host);
    // A null and an empty name must take the same path: no rename, and no new-name flag in the
    // options.
    for (const WCHAR* none : {static_cast<const WCHAR*>(nullptr), u""}) {
        ForgetRecords();
        // Null output pointers are allowed; the join then reports only through its result and the
        // log.
        EXPECT_TRUE(agent.NetJoinDomain(none, kUser, kDomain, CKSString(kPassword), nullptr, true, nullptr, nullptr));
        EXPECT_EQ(JoinOptions(), std::vector<DWORD>{0x10000223});
        EXPECT_EQ(test::PendingComputerName(), u"");
        // Joined now and asked to restart: the restart follows even without a rename.
        EXPECT_EQ(Restarts().size(), 1u);
        EXPECT_TRUE(log.Has("DIG", "Desktop name not specified"));
        EXPECT_EQ(log.Take().find(kPasswordText), std::string::npos);
    }
}

// With obfuscation on, the log shows aliases for the user and the domain; the text given back
// to the broker names the domain as it was asked.
TEST_F(DomainJoinTest, TheLogHidesTheUserAndTheDomainWhenAskedTo) {
    kes::test::CapturedLog log(kAllLevels);
    log.Log().obfuscation = true;
    CKSAgent agent(m_host);
    // The first attempt finds the account and the rejoin fails, so both the opening line and the
    // failure line, each naming the domain, are written.
    test::ScriptJoinResults({NERR_UserExists, ERROR_LOGON_FAILURE});
    std::int32_t code = 0;
    CKSString text;
    EXPECT_FALSE(agent.NetJoinDomain(nullptr, kUser, kDomain, CKSString(kPassword), nullptr, false, &code, &text));
    EXPECT_EQ(code, 149);
    EXPECT_NE(Utf16ToUtf8(static_cast<const WCHAR*>(text)).find("domain(corp.example.com), error 1326"),
              std::string::npos);
    // Exactly one of each, although the join was tried twice. This also shows that the lines were
    // captured, without which the search for hidden words below would pass on an empty log.
    EXPECT_EQ(log.Containing("Joining computer to domain(").size(), 1u);
    EXPECT_EQ(log.Containing("Unable to join computer to domain(").size(), 1u);
    const std::string all = log.Text();
    for (const char* hidden : {"corp.example.com", "joiner", kPasswordText})
        EXPECT_EQ(all.find(hidden), std::string::npos) << hidden;
}

// A join waits while another holder has the named section, and leaves it free again.
TEST_F(DomainJoinTest, AJoinHoldsTheNamedSectionAndGivesItBack) {
    CKSAgent agent(m_host);
    CKSNamedCriticalSectionFactory* factory = CKSNamedCriticalSectionFactory::GetInstance();
    // The factory gives the section by name, so this is the one that JoinLock enters.
    CRITICAL_SECTION* section = factory->GetCriticalSection(u"NetJoinDomain");
    EnterCriticalSection(section);
    // Needs a thread of its own: a critical section lets its owner enter again, so a join on the
    // test's thread would not wait.
    std::thread joiner([&] {
        agent.NetJoinDomain(u"desk-0042", kUser, kDomain, CKSString(kPassword), nullptr, false, nullptr, nullptr);
    });
    // The rename comes before the section; the join itself waits for it (2: held, a waiter).
    EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&section->LockCount, __ATOMIC_ACQUIRE) == 2; }, 60s));
    // These checks are EXPECT and not ASSERT, because an early return would destroy a thread that
    // is still joinable, and that terminates the process.
    EXPECT_EQ(test::PendingComputerName(), u"desk-0042");
    EXPECT_TRUE(test::JoinRecords().empty());
    LeaveCriticalSection(section);
    joiner.join();
    EXPECT_EQ(test::JoinRecords().size(), 1u);

    // Every way out leaves the section: success, failure, the rejoin.
    test::ScriptJoinResults({ERROR_LOGON_FAILURE, NERR_UserExists, NERR_UserExists, NERR_UserExists, 0});
    // The five results are used up in three passes: one for the logon failure, two for the rejoin
    // that fails, two for the rejoin that succeeds. Each pass runs on a new thread, so a section
    // left held would show its owner here and block the next pass.
    for (int i = 0; i < 3; ++i) {
        std::thread([&] {
            agent.NetJoinDomain(nullptr, kUser, kDomain, CKSString(kPassword), nullptr, false, nullptr, nullptr);
        }).join();
        EXPECT_EQ(__atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE), nullptr) << i;
    }
    // The first join plus the five scripted calls.
    EXPECT_EQ(test::JoinRecords().size(), 6u);
    // Gives back the reference taken by GetInstance above.
    factory->Release();
}

}  // namespace

namespace {

// Adds what is needed to follow the join thread: counting its polls and waiting on its handle. The
// agents are not started; the tests set their state to running by hand.
class DomainJoinAsyncTest : public DomainJoinTest {
protected:
    // Counts the setup-state reads that found no state: each logs one ERR line.
    static std::size_t Polls(const kes::test::CapturedLog& log) {
        return log.Containing("Failed to read image state").size();
    }
    // A thread handle is signalled once the thread has ended, so the records and the log are
    // complete when this returns true.
    static bool Ended(HANDLE thread, DWORD ms) { return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }
};

TEST_F(DomainJoinAsyncTest, OnlyOneAsynchronousJoinIsEverStarted) {
    // The thread waits one 10 s poll before it first looks at the setup state, even when setup is
    // complete, so the tests that let it run on speed up time.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    kes::test::CapturedLog log(kAllLevels);
    SetImageState(u"IMAGE_STATE_COMPLETE");
    CKSAgent agent(m_host);
    agent.m_state = KS_AGENT_RUNNING;
    std::int32_t code = 0;
    CKSString text;
    ASSERT_TRUE(agent.JoinDomainAsync(u"", kUser, kDomain, CKSString(kPassword), nullptr, false, &code, &text));
    EXPECT_EQ(code, 0);
    // The handle stays set after the thread has ended, and it is the handle that makes the second
    // request fail.
    ASSERT_NE(agent.m_hJoinDomainThread, nullptr);
    ASSERT_TRUE(Ended(agent.m_hJoinDomainThread, 60000));
    EXPECT_EQ(test::JoinRecords().size(), 1u);
    // Even after the first has finished.
    EXPECT_FALSE(agent.JoinDomainAsync(u"", kUser, kDomain, CKSString(kPassword), nullptr, false, &code, &text));
    EXPECT_EQ(code, 108);
    EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(text)), "Join Domain task already started");
    EXPECT_TRUE(log.Has("WRN", "Domain join task already started"));
    EXPECT_EQ(test::JoinRecords().size(), 1u);
}

// A join thread that cannot start is refused with 108; nothing of it stays behind, so a later
// request can still start one.
TEST_F(DomainJoinAsyncTest, AJoinThreadThatCannotStartIsRefused) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    kes::test::CapturedLog log(kAllLevels);
    SetImageState(u"IMAGE_STATE_COMPLETE");
    {
        // The inner scope destroys the agent before the last check, so that check sees what its
        // destructor logged.
        CKSAgent agent(m_host);
        agent.m_state = KS_AGENT_RUNNING;
        std::int32_t code = 0;
        CKSString text;
        // Only the next start fails, so the second request below gets its thread.
        test::FailThreadStarts(1);
        EXPECT_FALSE(agent.JoinDomainAsync(u"", kUser, kDomain, CKSString(kPassword), nullptr, false, &code, &text));
        EXPECT_EQ(code, 108);
        EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(text)), "Failed to queue up domain join task, error 8");
        EXPECT_TRUE(log.Has("ERR", "Failed to queue up domain join task, error 8"));
        // A handle stored here would make every later request fail as already started.
        EXPECT_EQ(agent.m_hJoinDomainThread, nullptr);
        ASSERT_TRUE(agent.JoinDomainAsync(u"", kUser, kDomain, CKSString(kPassword), nullptr, false, nullptr,
                                          nullptr));
        ASSERT_TRUE(Ended(agent.m_hJoinDomainThread, 60000));
        EXPECT_EQ(test::JoinRecords().size(), 1u);
    }
    // The thread is counted before it is created. If the failed start did not take its count back,
    // the destructor would wait for a thread that does not exist and log this line.
    EXPECT_FALSE(log.Has("WRN", "Agent tasks still running"));
}

TEST_F(DomainJoinAsyncTest, TheJoinWaitsForSetupThenJoinsOnce) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    kes::test::CapturedLog log(kAllLevels);
    // The domain checks the password: the join must still have it after the caller wiped its own.
    test::SetDomainAccountPassword(kPassword);
    CKSAgent agent(m_host);
    // While setup is unfinished, the thread gives up after a poll unless the agent is running;
    // without this line it would end before the state is set and would not join.
    agent.m_state = KS_AGENT_RUNNING;
    {
        CKSString password(kPassword);
        ASSERT_TRUE(agent.JoinDomainAsync(u"desk-0042", kUser, kDomain, password, u"OU=Desks", false, nullptr,
                                          nullptr));
        // Wiped while the thread is still waiting, as no setup state exists yet.
        password.SecureEmpty();
    }
    // No state has been written, so each poll logs its failed read. Two of them show that the loop
    // goes round again instead of joining or giving up.
    ASSERT_TRUE(WaitUntil([&] { return Polls(log) >= 2; }, 60s));
    EXPECT_TRUE(test::JoinRecords().empty());
    // Written in lower case on purpose: the comparison must ignore case, and the next poll must
    // then go on to the join.
    SetImageState(u"image_state_complete");
    ASSERT_TRUE(Ended(agent.m_hJoinDomainThread, 60000));

    const auto records = test::JoinRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].domain, kDomain);
    EXPECT_EQ(records[0].account, kUser);
    EXPECT_EQ(records[0].accountOU, u"OU=Desks");
    EXPECT_EQ(records[0].options, 0x10000623u);
    EXPECT_EQ(records[0].result, 0u);  // the password arrived
    EXPECT_EQ(test::PendingComputerName(), u"desk-0042");
    EXPECT_TRUE(log.Has("DIG", "Joined computer to domain(corp.example.com)"));
    EXPECT_FALSE(log.Has("WRN", "Join domain timeout"));
    EXPECT_EQ(log.Text().find(kPasswordText), std::string::npos);
    EXPECT_EQ(RecordFiles().find(kPasswordText), std::string::npos);
}

// The limit is tested after each 10 s poll, so 1800000 ms are reached after about 180 polls. The
// thread then logs the timeout and ends without a join.
TEST_F(DomainJoinAsyncTest, SetupThatNeverEndsTimesOutAfterThirtyMinutes) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    kes::test::CapturedLog log(kAllLevels);
    SetImageState(u"IMAGE_STATE_UNDEPLOYABLE");
    CKSAgent agent(m_host);
    agent.m_state = KS_AGENT_RUNNING;
    const ULONGLONG started = GetTickCount64();
    // Asks for a restart, so the check for no restarts below shows that a timeout does not cause
    // one.
    ASSERT_TRUE(agent.JoinDomainAsync(u"", kUser, kDomain, CKSString(kPassword), nullptr, true, nullptr, nullptr));
    // Twice the limit, so a loop that does not stop fails the test instead of hanging it.
    ASSERT_TRUE(Ended(agent.m_hJoinDomainThread, 3600000));
    EXPECT_GE(GetTickCount64() - started, 1800000u);
    EXPECT_TRUE(log.Has("WRN", "Join domain timeout after 30 min waiting for setup to finish"));
    EXPECT_TRUE(test::JoinRecords().empty());
    EXPECT_TRUE(Restarts().empty());
}

// At the real time scale: the 10 s poll ends at once when the agent stops or goes.
TEST_F(DomainJoinAsyncTest, AStoppingAgentEndsTheWaitingJoinWithoutALine) {
    kes::test::CapturedLog log(kAllLevels);
    SetImageState(u"IMAGE_STATE_UNDEPLOYABLE");
    {
        CKSAgent agent(m_host);
        agent.m_state = KS_AGENT_RUNNING;
        ASSERT_TRUE(agent.JoinDomainAsync(u"", kUser, kDomain, CKSString(kPassword), nullptr, false, nullptr, nullptr));
        agent.Stop();
        // The 5 s allowed are shorter than the 10 s poll, so the stop event itself must wake the
        // thread; noticing the stop at the next poll would normally be too late.
        EXPECT_TRUE(Ended(agent.m_hJoinDomainThread, 5000));
    }
    {
        CKSAgent agent(m_host);
        agent.m_state = KS_AGENT_RUNNING;
        ASSERT_TRUE(agent.JoinDomainAsync(u"", kUser, kDomain, CKSString(kPassword), nullptr, false, nullptr, nullptr));
        // Destroyed while the join waits: the destructor's wait covers it.
    }
    // Both agents are gone by now, so this covers what their destructors logged: each waited until
    // its join thread had left.
    EXPECT_FALSE(log.Has("WRN", "Agent tasks still running"));
    EXPECT_TRUE(log.Containing("Join domain").empty());
    EXPECT_TRUE(log.Containing("Joining computer").empty());
    EXPECT_TRUE(log.Containing("exited abnormally").empty());
    EXPECT_TRUE(test::JoinRecords().empty());
}

}  // namespace
