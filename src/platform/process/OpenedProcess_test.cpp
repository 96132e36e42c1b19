#include "platform/process/Process.h"
#include "platform/process/Psapi.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "support/FakeViewer.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A process that is not ours: a child forks it and ends at once, so it belongs to init (or
// a subreaper); it sleeps until killed.
class Orphan {
public:
    Orphan() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const pid_t middle = ::fork();
        if (middle == 0) {
            const pid_t orphan = ::fork();
            if (orphan == 0) {
                ::close(fds[0]);
                ::close(fds[1]);
                ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            (void)!::write(fds[1], &orphan, sizeof(orphan));
            ::_exit(0);
        }
        ::close(fds[1]);
        if (::read(fds[0], &m_pid, sizeof(m_pid)) != sizeof(m_pid)) m_pid = 0;
        ::close(fds[0]);
        ::waitpid(middle, nullptr, 0);
    }
    ~Orphan() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
    }
    win::DWORD Pid() const { return static_cast<win::DWORD>(m_pid); }

private:
    pid_t m_pid = 0;
};

class OpenedProcessTest : public kes::test::TempRoot {};

TEST_F(OpenedProcessTest, AnotherProgramsProcessIsWaitedForAndEnded) {
    Orphan orphan;
    ASSERT_NE(orphan.Pid(), 0u);
    for (win::DWORD access : {win::PROCESS_ALL_ACCESS, win::SYNCHRONIZE | win::PROCESS_TERMINATE}) {
        SCOPED_TRACE(access);
        win::HANDLE process = win::OpenProcess(access, win::FALSE, orphan.Pid());
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(win::WaitForSingleObject(process, 0), win::WAIT_TIMEOUT);
        win::DWORD code = 0;
        ASSERT_TRUE(win::GetExitCodeProcess(process, &code));
        EXPECT_EQ(code, win::STILL_ACTIVE);
        win::CloseHandle(process);
    }

    win::HANDLE process = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, orphan.Pid());
    ASSERT_NE(process, nullptr);
    win::HANDLE stop = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
    // A second handle sees the end too; the wait on both objects wakes for the process.
    win::HANDLE second = win::OpenProcess(win::SYNCHRONIZE, win::FALSE, orphan.Pid());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(win::TerminateProcess(process, 7));
    win::HANDLE both[2] = {stop, second};
    EXPECT_EQ(win::WaitForMultipleObjects(2, both, win::FALSE, 10000), win::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(win::WaitForSingleObject(process, 10000), win::WAIT_OBJECT_0);
    win::DWORD code = 0;
    ASSERT_TRUE(win::GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);  // the code we ended it with; its real status is its parent's
    ASSERT_TRUE(win::GetExitCodeProcess(second, &code));
    EXPECT_EQ(code, 0u);
    // Ending a process that has ended is refused, as for a child.
    EXPECT_FALSE(win::TerminateProcess(process, 1));
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    win::CloseHandle(second);
    win::CloseHandle(stop);
    win::CloseHandle(process);
}

TEST_F(OpenedProcessTest, AQueryHandleIsNeitherWaitedForNorEnded) {
    Orphan orphan;
    ASSERT_NE(orphan.Pid(), 0u);
    win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE, orphan.Pid());
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(win::TerminateProcess(process, 0));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(::kill(static_cast<pid_t>(orphan.Pid()), 0), 0);  // still running
    win::CloseHandle(process);
}

TEST_F(OpenedProcessTest, AProcessThatIsGoneCannotBeOpened) {
    win::DWORD gone = 0;
    {
        Orphan orphan;
        gone = orphan.Pid();
    }
    // The orphan's parent reaps it soon after the kill; until then its pidfd reads it ended.
    win::HANDLE process = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, gone);
    if (process) {
        EXPECT_EQ(win::WaitForSingleObject(process, 10000), win::WAIT_OBJECT_0);
        win::CloseHandle(process);
    } else {
        EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
    }
}

// A launcher starts the real program and ends; the program it started, which is not ours, is
// found by its image name, waited for and ended.
TEST_F(OpenedProcessTest, TheProgramALauncherStartedIsWaitedForAndEnded) {
    kes::test::FakeViewer launcher(u"C:\\Program Files\\Viewer\\launcher.exe");
    kes::test::FakeViewer viewer(u"C:\\Program Files\\Viewer\\viewer.bin");
    ASSERT_TRUE(launcher.Installed() && viewer.Installed());
    ASSERT_TRUE(launcher.SetScript("start \"" + viewer.LinuxPath() + "\" --session 4\nexit 0\n"));

    std::u16string command = u"\"C:\\Program Files\\Viewer\\launcher.exe\"";
    win::STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    win::PROCESS_INFORMATION info{};
    ASSERT_TRUE(win::CreateProcessW(nullptr, command.data(), nullptr, nullptr, win::FALSE, 0, nullptr, nullptr,
                                    &startup, &info));
    EXPECT_EQ(win::WaitForSingleObject(info.hProcess, 10000), win::WAIT_OBJECT_0);
    win::CloseHandle(info.hThread);
    win::CloseHandle(info.hProcess);
    ASSERT_TRUE(viewer.WaitForStarts(1));
    const auto start = viewer.Starts()[0];
    EXPECT_EQ(start["arguments"].Size(), 2u);
    EXPECT_EQ(start["arguments"][1].Str(), "4");
    const auto pid = static_cast<win::DWORD>(start["pid"].Int());

    win::HANDLE process = win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(win::WaitForSingleObject(process, 0), win::WAIT_TIMEOUT);
    EXPECT_TRUE(win::TerminateProcess(process, 0));
    EXPECT_EQ(win::WaitForSingleObject(process, 10000), win::WAIT_OBJECT_0);
    win::CloseHandle(process);
}

}  // namespace
