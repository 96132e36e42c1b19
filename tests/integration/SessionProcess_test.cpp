// The terminal sessions manager starting a real program in a user's session, as that account.
#include "agent/core/KSTSManager.h"

#include "platform/file/Path.h"
#include "platform/process/ProcessAsUser.h"
#include "platform/session/Wts.h"
#include "platform/text/Text.h"
#include "support/OtherAccount.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace win;

namespace {

class SessionProcess : public kes::test::TempRoot {};

// Waits for a process of ours to end, at most `ms`; true when it has (or is already gone).
bool WaitForExit(DWORD pid, int ms) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, ms) == 1;
    ::close(fd);
    return ended;
}

TEST_F(SessionProcess, StartsTheProgramAsTheSessionsAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another account";
    namespace fs = std::filesystem;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const unsigned uid = nobody->pw_uid, gid = nobody->pw_gid;

    // The program where installers put programs, runnable by every account.
    const std::string program = ToLinuxPath(u"C:\\Program Files\\Kestrova\\session_probe");
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(KES_SESSION_PROBE, program);
    ::chmod(program.c_str(), 0755);
    kes::test::OpenPathToOtherAccounts(program);
    // The account's profile, as its first logon leaves it.
    const std::string profile = ToLinuxPath(u"C:\\Users\\nobody");
    fs::create_directories(profile);
    ASSERT_EQ(::chown(profile.c_str(), uid, gid), 0);
    ::chmod(profile.c_str(), 0700);
    kes::test::OpenPathToOtherAccounts(fs::path(profile).parent_path().string());

    ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"", u"", 0)));
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"nobody", u"CORP", 2, "10.0.0.9")));

    ASSERT_TRUE(CKSTSManager::CreateProcessInSession(3, u"C:\\Program Files\\Kestrova\\session_probe"));
    const auto started = test::ProcessesStartedAsUser();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().desktop, u"winsta0\\default");
    EXPECT_EQ(started.back().session, 3u);
    ASSERT_TRUE(WaitForExit(started.back().processId, 10000));

    std::ifstream in(profile + "/session-probe.txt");
    ASSERT_TRUE(in) << "the program wrote no report";
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_EQ(report.str(), "uid=" + std::to_string(uid) + "\nsession=3\nhome=" + profile + "\n");

    EXPECT_FALSE(CKSTSManager::CreateProcessInSession(1, u"C:\\Program Files\\Kestrova\\session_probe"));
}

}  // namespace
