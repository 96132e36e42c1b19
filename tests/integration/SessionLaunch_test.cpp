// The agent starting the session program in user sessions, as the sessions' accounts, once per
// session.
#include "agent/core/KSAgent.h"

#include "agent/core/KSAgentHost.h"
#include "agent/core/KSTSManager.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/Path.h"
#include "platform/process/ProcessAsUser.h"
#include "platform/service/SessionNotification.h"
#include "platform/session/Wts.h"
#include "platform/text/Text.h"
#include "shared/foundation/SystemUtils.h"
#include "support/CapturedLog.h"
#include "support/OtherAccount.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Fixed answers for the agent under test: no stop, no shutdown, no virtual machine. GetSettings
// and GetInstanceId hand out references to this object's own members, so the host is declared
// before the agent in the test and destroyed after it.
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

class SessionLaunch : public kes::test::TempRoot {
protected:
    // Kills only the processes recorded since the test began, by leaving out the ids in m_before.
    // The session cache and the module file name are not members of the fixture, so they are reset
    // here, or their values would reach the next test. The base TearDown runs last.
    void TearDown() override {
        for (const auto& started : test::ProcessesStartedAsUser())
            if (m_before.count(started.processId) == 0) ::kill(static_cast<pid_t>(started.processId), SIGKILL);
        CKSTSManager::ClearSessionCache();
        test::SetModuleFileName(u"");
        TempRoot::TearDown();
    }
    // Ids already in the started-process list when the test body begins. It must be filled before
    // the first launch, because TearDown spares whatever is in it.
    std::set<DWORD> m_before;
};

// Matches on both name and session, so a copy in session 3 does not count for session 4.
bool Running(DWORD session) {
    return kes::SystemUtils::GetInstance()->IsProcessRunning(kes::ProcessInfo{u"KestrovaDesktop.exe", session});
}

TEST_F(SessionLaunch, OneCopyPerSessionAsTheSessionsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another account";
    namespace fs = std::filesystem;
    for (const auto& started : test::ProcessesStartedAsUser()) m_before.insert(started.processId);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);

    // The installation folder holds the agent and the session program.
    test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
    const std::string program = ToLinuxPath(u"C:\\Program Files\\Kestrova\\KestrovaDesktop.exe");
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(KES_STAY_PEER, program);
    ::chmod(program.c_str(), 0755);
    kes::test::OpenPathToOtherAccounts(program);
    const std::string profile = ToLinuxPath(u"C:\\Users\\nobody");
    fs::create_directories(profile);
    ASSERT_EQ(::chown(profile.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    kes::test::OpenPathToOtherAccounts(fs::path(profile).parent_path().string());

    // Both sessions are active but have no user yet. The user comes with LogOnSession, so each
    // launch can be tied to its own logon.
    ASSERT_TRUE(test::AddSession(test::MakeSession(3, u"RDP-Tcp#3", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_RDP)));
    ASSERT_TRUE(test::AddSession(test::MakeSession(4, u"RDP-Tcp#4", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_RDP)));
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc | kes::Log::kDig);
    Host host;
    CKSAgent agent(host);
    // Calls the agent's handler directly. Each use first changes the session table, so the agent
    // already finds the new state when it handles the event.
    auto change = [&](DWORD code, DWORD session) { agent.OnSessionChange(KSDelayedSessionEvent{8, session, 0}, code); };

    ASSERT_TRUE(test::LogOnSession(3, u"nobody", u""));
    change(WTS_SESSION_LOGON, 3);
    EXPECT_TRUE(log.Has("TRC", "Launched KestrovaDesktop.exe process for session(3)")) << log.Text();
    // The copy has to be seen running before the reconnect below, which expects the agent to find
    // it.
    ASSERT_TRUE(kes::test::WaitUntil([] { return Running(3); }, 10s));
    EXPECT_FALSE(Running(4));

    // A reconnect finds the copy and starts none.
    const std::size_t started = test::ProcessesStartedAsUser().size();
    log.Take();
    ASSERT_TRUE(test::DisconnectSession(3));
    ASSERT_TRUE(test::ConnectSession(3, WTS_PROTOCOL_TYPE_RDP, "10.0.0.9"));
    change(WTS_REMOTE_CONNECT, 3);
    EXPECT_TRUE(log.Has("DIG", "Process KestrovaDesktop.exe for session(3 exists)")) << log.Text();
    EXPECT_EQ(test::ProcessesStartedAsUser().size(), started);

    // A logon in another session starts a copy there, as that session's user.
    ASSERT_TRUE(test::LogOnSession(4, u"nobody", u""));
    change(WTS_SESSION_LOGON, 4);
    const auto all = test::ProcessesStartedAsUser();
    // Exactly one more entry means session 3 got no second copy, and that back() below is the
    // launch for session 4.
    ASSERT_EQ(all.size(), started + 1);
    EXPECT_EQ(all.back().session, 4u);
    EXPECT_EQ(all.back().user, u"nobody");
    EXPECT_EQ(all.back().desktop, u"winsta0\\default");
    EXPECT_EQ(ToLinuxPath(all.back().application), program);
    ASSERT_TRUE(kes::test::WaitUntil([] { return Running(4); }, 10s));
}

}  // namespace
