/*
 * Tests process and thread ids, process snapshots, session lookup, debug output and the WOW64
 * switch, mostly against real processes that are forked or spawned for the purpose. The fixture
 * clears the two environment variables that decide a session before each test and restores them
 * afterwards, so results do not depend on how the test program was started. Spawned programs get
 * their environment entries from the test, which is how they are placed in a session or under
 * another root.
 */
#include "platform/process/DebugOutput.h"
#include "platform/process/Process.h"
#include "platform/process/Toolhelp.h"
#include "platform/process/Psapi.h"
#include "platform/process/Wow64.h"
#include "platform/sync/Handle.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/SpawnedProgram.h"
#include "support/TempRoot.h"

#include <cstdlib>
#include <map>
#include <thread>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ProcessTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        Save("KESTROVA_SESSION_ID");
        Save("KESTROVA_SERVICE_NAME");
    }
    void TearDown() override {
        // A variable that was absent is removed again, not set to an empty string, since the two
        // can mean different things to a reader.
        for (auto& [name, value] : m_saved) {
            if (value.first)
                ::setenv(name.c_str(), value.second.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        TempRoot::TearDown();
    }
    void Save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        // The value is copied before the variable is removed, because getenv's pointer refers to
        // the environment itself.
        m_saved[name] = {v != nullptr, v ? v : ""};
        ::unsetenv(name.c_str());
    }
    // pid -> image name of every process in a snapshot
    std::map<win::DWORD, std::u16string> Snapshot() {
        std::map<win::DWORD, std::u16string> out;
        win::HANDLE h = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
        EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
        win::PROCESSENTRY32W e{};
        // The size must be filled in before the first call; a wrong one is refused with
        // ERROR_BAD_LENGTH.
        e.dwSize = sizeof(e);
        for (win::BOOL ok = win::Process32FirstW(h, &e); ok; ok = win::Process32NextW(h, &e))
            out[e.th32ProcessID] = e.szExeFile;
        // The loop ends on any FALSE, so the error code is what tells a complete list from one cut
        // short.
        EXPECT_EQ(win::GetLastError(), win::ERROR_NO_MORE_FILES);
        EXPECT_TRUE(win::CloseHandle(h));
        return out;
    }
    // Variable name -> whether it was set, and its value.
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

TEST_F(ProcessTest, IdsAreTheKernels) {
    EXPECT_EQ(win::GetCurrentProcessId(), static_cast<win::DWORD>(::getpid()));
    const win::DWORD mine = win::GetCurrentThreadId();
    win::DWORD other = 0;
    // The join ends the thread before its id is read, so the two threads do not race on the
    // variable.
    std::thread([&] { other = win::GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    EXPECT_EQ(mine, win::GetCurrentProcessId());  // the main thread's id is the process id
}

// The ids are kept once known; a forked child must still answer its own.
TEST_F(ProcessTest, ForkedChildHasItsOwnIds) {
    const win::DWORD parent = win::GetCurrentProcessId();
    const win::DWORD parentThread = win::GetCurrentThreadId();
    // Both ids were asked for before the fork, so the child starts with whatever the parent had
    // kept of them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child compares with what the kernel says, then with the parent's ids. It reports
        // only through its exit code and leaves with _exit, so it does not run the parent's exit
        // handlers or the rest of the tests.
        const bool own = win::GetCurrentProcessId() == static_cast<win::DWORD>(::getpid()) &&
                         win::GetCurrentThreadId() == static_cast<win::DWORD>(::syscall(SYS_gettid)) &&
                         win::GetCurrentProcessId() != parent && win::GetCurrentThreadId() != parentThread;
        ::_exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's lookups must not have disturbed the parent's ids.
    EXPECT_EQ(win::GetCurrentProcessId(), parent);
    EXPECT_EQ(win::GetCurrentThreadId(), parentThread);
}

TEST_F(ProcessTest, SnapshotNamesProgramFilesNotTheirComm) {
    // Longer than comm's 15 characters, with two dots.
    kes::test::SpawnedProgram child(RootPath() + "/bin", "Kestrova.Desktop.helper", {});
    const auto procs = Snapshot();
    ASSERT_TRUE(procs.count(static_cast<win::DWORD>(child.Pid())));
    // The name has 23 characters; comm would cut it to "Kestrova.Deskto". The dots in it do not
    // count as an extension, so ".exe" is still added.
    EXPECT_EQ(procs.at(static_cast<win::DWORD>(child.Pid())), u"Kestrova.Desktop.helper.exe");
    EXPECT_TRUE(procs.count(win::GetCurrentProcessId()));
}

// Each root is a machine: a program of another root is not in the snapshot, one of ours is.
TEST_F(ProcessTest, SnapshotListsOnlyTheProgramsOfThisRoot) {
    // Both programs lie in the same folder, so only KESTROVA_ROOT tells them apart. The other root
    // is a folder inside ours, which must still count as a different one.
    kes::test::SpawnedProgram other(RootPath() + "/bin", "elsewhere.helper",
                                    {"KESTROVA_ROOT=" + RootPath() + "/other-root"});
    kes::test::SpawnedProgram ours(RootPath() + "/bin", "here.helper", {"KESTROVA_ROOT=" + RootPath()});
    const auto procs = Snapshot();
    EXPECT_FALSE(procs.count(static_cast<win::DWORD>(other.Pid())));
    EXPECT_TRUE(procs.count(static_cast<win::DWORD>(ours.Pid())));
    EXPECT_TRUE(procs.count(win::GetCurrentProcessId()));
}

// A program that ended and waits only to be reaped is gone from the snapshot, whoever started it:
// its environment (and so its root) can no longer be read, and it would pass for one of ours.
TEST_F(ProcessTest, SnapshotLeavesOutAProgramThatEndedButIsNotReaped) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // WNOWAIT reports the end without reaping, so the process entry still exists during the
    // snapshot. Without this wait the child might still be running then.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // ended, still there
    const auto procs = Snapshot();
    EXPECT_FALSE(procs.count(static_cast<win::DWORD>(child)));
    EXPECT_TRUE(procs.count(win::GetCurrentProcessId()));
    int status = 0;
    // Getting the same id back shows that the child had not been reaped earlier.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(ProcessTest, SnapshotCallsCheckTheirArguments) {
    // Counted before the refused call, so a handle lost by it would show in the comparison below.
    const std::size_t handles = win::test::OpenHandleCount();
    EXPECT_EQ(win::CreateToolhelp32Snapshot(win::TH32CS_SNAPMODULE, 0), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
    win::HANDLE h = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
    win::PROCESSENTRY32W e{};
    // Too small for the structure. The same handle must still work once the size is corrected.
    e.dwSize = 8;
    EXPECT_FALSE(win::Process32FirstW(h, &e));
    EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_LENGTH);
    e.dwSize = sizeof(e);
    EXPECT_TRUE(win::Process32FirstW(h, &e));
    const win::DWORD first = e.th32ProcessID;
    // Moves off the first entry, as otherwise the restart below would prove nothing.
    EXPECT_TRUE(win::Process32NextW(h, &e));
    EXPECT_TRUE(win::Process32FirstW(h, &e));  // First starts over
    EXPECT_EQ(e.th32ProcessID, first);
    EXPECT_TRUE(win::CloseHandle(h));
    EXPECT_EQ(win::test::OpenHandleCount(), handles);
    EXPECT_FALSE(win::Process32FirstW(h, &e));  // closed
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTest, SessionComesFromTheEnvironment) {
    // Entries given to the process and the session expected. An explicit number wins over the
    // service default, as in the case with both variables, and a value that is not a number counts
    // as if it were absent.
    struct Case {
        std::vector<std::string> env;
        win::DWORD session;
    } cases[] = {
        {{"KESTROVA_SESSION_ID=3"}, 3},
        {{"KESTROVA_SESSION_ID=0"}, 0},
        {{}, 1},                                   // an ordinary program
        {{"KESTROVA_SERVICE_NAME=KestrovaAgent"}, 0},  // a service
        {{"KESTROVA_SERVICE_NAME=KestrovaAgent", "KESTROVA_SESSION_ID=2"}, 2},
        {{"KESTROVA_SESSION_ID=junk"}, 1},
    };
    // Each case is checked on a spawned child and then on this process. The variables are cleared
    // first because the previous pass set them here: after the case with session 0, the case
    // without entries would otherwise find 0 in this process instead of the expected 1.
    for (const Case& c : cases) {
        ::unsetenv("KESTROVA_SESSION_ID");
        ::unsetenv("KESTROVA_SERVICE_NAME");
        kes::test::SpawnedProgram child(RootPath() + "/bin", "sessioned", c.env);
        // No case expects 99, so an output that was never written shows up as a mismatch.
        win::DWORD session = 99;
        EXPECT_TRUE(win::ProcessIdToSessionId(static_cast<win::DWORD>(child.Pid()), &session));
        EXPECT_EQ(session, c.session) << (c.env.empty() ? "" : c.env.back());

        // The calling process reads its current environment.
        for (const std::string& kv : c.env) {
            // Splits at the first '=': "KESTROVA_SESSION_ID=3" gives the name and "3".
            const std::size_t eq = kv.find('=');
            ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
        session = 99;
        EXPECT_TRUE(win::ProcessIdToSessionId(win::GetCurrentProcessId(), &session));
        EXPECT_EQ(session, c.session);
    }
}

// A missing process, and one of another platform root (another machine, whose session numbers
// are its own), are in no session here.
TEST_F(ProcessTest, SessionOfAMissingProcessOrOneOfAnotherRootFails) {
    win::DWORD session = 0;
    // This is 2147483632, far above the highest process id Linux can give out (4194304), so no
    // such process can exist.
    EXPECT_FALSE(win::ProcessIdToSessionId(0x7FFFFFF0u, &session));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    {
        // The program has a valid session number, so the refusal can come only from its root. The
        // second program, with the same number under our root, shows that the number itself is
        // accepted.
        kes::test::SpawnedProgram other(RootPath() + "/bin", "elsewhere",
                                        {"KESTROVA_ROOT=" + RootPath() + "/other-root", "KESTROVA_SESSION_ID=2"});
        EXPECT_FALSE(win::ProcessIdToSessionId(static_cast<win::DWORD>(other.Pid()), &session));
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
        kes::test::SpawnedProgram ours(RootPath() + "/bin", "here", {"KESTROVA_ROOT=" + RootPath(), "KESTROVA_SESSION_ID=2"});
        EXPECT_TRUE(win::ProcessIdToSessionId(static_cast<win::DWORD>(ours.Pid()), &session));
        EXPECT_EQ(session, 2u);
    }
    EXPECT_FALSE(win::ProcessIdToSessionId(win::GetCurrentProcessId(), nullptr));
}

TEST_F(ProcessTest, DebugOutputIsCollectedUnderTheRoot) {
    win::OutputDebugStringW(u"caf\u00e9 one\n");
    win::OutputDebugStringA("two");
    win::OutputDebugStringA(nullptr);
    // The wide text arrives as UTF-8, with U+00E9 as two bytes. The pieces follow each other in
    // call order with nothing put between them, and the null call adds nothing.
    EXPECT_EQ(win::test::DebugOutput(), "caf\xc3\xa9 one\ntwo");
}

TEST_F(ProcessTest, OnlyTheOwnProcessBecomesAWow64Guest) {
    using namespace win;
    // Starts as TRUE so that the FALSE expected below must have been written by the call.
    BOOL wow = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
    test::SetWow64Guest(true);
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_TRUE(wow);
    // Another process's handle still reports a native process.
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    // This handle names the same process, but it is not the value GetCurrentProcess gives, and
    // only that value follows the switch.
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(IsWow64Process(self, &wow));
    EXPECT_FALSE(wow);
    CloseHandle(self);
    EXPECT_FALSE(IsWow64Process(GetCurrentProcess(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Switched off before the environment is tried, or a TRUE below would not show where it came
    // from.
    test::SetWow64Guest(false);
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
    // The same for a process started with the switch in its environment.
    ::setenv("KESTROVA_WOW64_GUEST", "1", 1);
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_TRUE(wow);
    ::unsetenv("KESTROVA_WOW64_GUEST");
    // The answer changes as soon as the variable is gone, so it must not be remembered from an
    // earlier call.
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
}

}  // namespace
