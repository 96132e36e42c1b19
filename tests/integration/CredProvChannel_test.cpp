// The agent's credential-provider commands answered by a provider listener in another process
// (kes_credprov_peer), which reads the block as the credential provider does.
#include "agent/core/KSAgent.h"
#include "agent/core/KSAgentHost.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/foundation/CredProvBlock.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/PeerProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;

// MakeAgent writes SignOnEnabled here, and DisableCAD under the two keys below, before it builds
// the agent.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kWinlogonKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const WCHAR* kPolicyKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
// The tests append the command's number in decimal, so a new agent's first command uses the event
// whose name ends in _1.
const std::u16string kPrefix = u"Global\\KESTROVA_CREDPROV_RESULT_EVENT_";

// The least an agent needs from its host: default settings, an empty instance id, and no stop or
// shutdown that could cut a wait short.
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

// Tells whether the process's main thread is in interruptible sleep. The command name in the stat
// line is in parentheses and may itself contain spaces or a ")", so the state letter is found from
// the last one: in "12 (a) b) S 1" it is two characters further on. If the process is gone the
// line stays empty and the answer is false.
bool Sleeping(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Reads up to the first zero, so the field must be terminated; whatever follows the terminator
// goes unseen.
std::u16string Text(const WCHAR* field) { return std::u16string(field); }

// A test calls MakeAgent, then StartProvider, then AwaitProvider(n) before it sends command n.
// Read(n) afterwards shows what the other process saw, while Block() shows what is left in the
// agent's own view.
class CredProvChannel : public kes::test::TempRoot {
protected:
    void TearDown() override {
        // Members would otherwise be destroyed only after TempRoot::TearDown had run. The agent
        // goes before the host because it was built on a reference to it, and the log outlives
        // both.
        m_peer.reset();
        m_agent.reset();
        m_host.reset();
        m_log.reset();
        m_scale.reset();
        TempRoot::TearDown();
    }
    // The agent with sign-on and a console nobody is logged on to, waiting for every answer.
    CKSAgent& MakeAgent(const char* scale) {
        // Set before the agent is built, so the scale is already in place for whatever reads it
        // during construction.
        m_scale = std::make_unique<kes::test::ScopedEnv>("KESTROVA_TIME_SCALE", scale);
        // Trace and dump levels are captured too, because the search for passwords in the log must
        // cover more than errors.
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kTrc |
                                                         kes::Log::kDig | kes::Log::kDmp);
        for (const WCHAR* key : {kWinlogonKey, kPolicyKey}) {
            CKSRegistry k(key, HKEY_LOCAL_MACHINE, true);
            EXPECT_TRUE(k.WriteDWORD(u"DisableCAD", 1));
        }
        {
            CKSRegistry k(kAgentKey, HKEY_LOCAL_MACHINE, true);
            EXPECT_TRUE(k.WriteDWORD(u"SignOnEnabled", 1));
        }
        m_host = std::make_unique<Host>();
        m_agent = std::make_unique<CKSAgent>(*m_host);
        // ASSERT_ macros need a function returning void, so a failure here is recorded and the
        // test runs on. Block() relies on this view.
        EXPECT_NE(m_agent->m_credProvBlock.m_pView, nullptr);
        return *m_agent;
    }
    CredProvBlock& Block() { return *static_cast<CredProvBlock*>(m_agent->m_credProvBlock.m_pView); }
    // The script holds one answer per command, separated by commas: a code and, after a colon, an
    // optional text. "none" leaves the command unanswered. A failed ASSERT here leaves only this
    // helper, not the test.
    void StartProvider(const std::string& script) {
        m_folder = (std::filesystem::path(RootPath()) / "provider").string();
        std::filesystem::create_directories(m_folder);
        m_peer = std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{KES_CREDPROV_PEER, m_folder, script});
        ASSERT_TRUE(m_peer->Started());
    }
    // Until the provider waits for command n.
    void AwaitProvider(int n) {
        // The printed line alone does not show that the provider is already blocked, so the next
        // step also waits until its main thread sleeps.
        ASSERT_TRUE(m_peer->WaitForOutput("waiting " + std::to_string(n), 60s)) << m_peer->Output();
        ASSERT_TRUE(kes::test::WaitUntil([&] { return Sleeping(m_peer->Pid()); }, 60s));
    }
    // The block as the provider read it for command n.
    CredProvBlock Read(int n) {
        // Zeroed first, so a missing or short file gives empty fields next to the failed size
        // check. The file is the raw structure, so both programs must agree on its layout.
        CredProvBlock block{};
        std::ifstream in(m_folder + "/block-" + std::to_string(n), std::ios::binary);
        in.read(reinterpret_cast<char*>(&block), sizeof block);
        EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(sizeof block));
        return block;
    }
    // Once the provider let go of it too, the result event is gone: nobody holds a handle.
    static bool EventGone(const std::u16string& name) {
        // Each try closes the handle it got, or the probe itself would keep the event alive. Only
        // ERROR_FILE_NOT_FOUND counts as gone; after another error the polling goes on.
        return kes::test::WaitUntil(
            [&] {
                HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
                if (h) CloseHandle(h);
                return !h && GetLastError() == ERROR_FILE_NOT_FOUND;
            },
            60s);
    }

    std::unique_ptr<kes::test::ScopedEnv> m_scale;
    std::unique_ptr<kes::test::CapturedLog> m_log;
    std::unique_ptr<Host> m_host;
    std::unique_ptr<CKSAgent> m_agent;
    std::unique_ptr<kes::test::PeerProcess> m_peer;
    std::string m_folder;
};

TEST_F(CredProvChannel, TheProviderReadsEachCommandAndItsAnswerComesBack) {
    CKSAgent& agent = MakeAgent("1");
    const std::string multiple = "A new operation started while an old one was still in progress";
    StartProvider("0,1:x,2:" + multiple + ",7:odd");
    const struct {
        DWORD command;
        const char16_t* user;
        const char16_t* domain;
        const char16_t* password;
        // Empty for the provider's code 0. Otherwise the agent's own code and the provider's text:
        // 1 becomes 132, 2 becomes 136, and 7, which is logged as UNKNOWN, becomes 132 as well.
        std::optional<std::pair<int, std::string>> reply;
    } cases[] = {
        {CREDPROV_LOGIN, u"alice", u"CORP", u"s3cret", std::nullopt},
        {CREDPROV_UNLOCK, u"bob", nullptr, u"pa55", std::make_pair(132, std::string("x"))},
        {CREDPROV_LOGIN, u"", u"", u"", std::make_pair(136, multiple)},
        {CREDPROV_LOGIN, u"carol", u"CORP", u"w0rd", std::make_pair(132, std::string("odd"))},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SCOPED_TRACE(n);
        AwaitProvider(n);
        const auto reply = agent.SendCommandToCredProv(c.command, c.user, c.domain, c.password);
        ASSERT_EQ(reply.has_value(), c.reply.has_value());
        if (reply) {
            EXPECT_EQ(reply->code, c.reply->first);
            EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(reply->text)), c.reply->second);
        }
        const CredProvBlock read = Read(n);
        EXPECT_EQ(read.userPresent, 1);
        EXPECT_EQ(Text(read.user), c.user);
        EXPECT_EQ(read.passwordPresent, 1);
        EXPECT_EQ(Text(read.password), c.password);
        // Only a null domain counts as absent: bob's gives 0, while the empty string in the third
        // case still gives 1.
        EXPECT_EQ(read.domainPresent, c.domain ? 1 : 0);
        EXPECT_EQ(Text(read.domain), c.domain ? c.domain : u"");
        EXPECT_EQ(read.command, c.command);
        const std::u16string name = kPrefix + Utf8ToUtf16(std::to_string(n));
        EXPECT_EQ(Text(read.resultEventName), name);
        // The previous command's answer must not be left over: command 3 follows one answered with
        // 1 and "x", yet the provider finds both fields empty.
        EXPECT_EQ(read.result, 0u);
        EXPECT_EQ(Text(read.message), u"");
        // The password is wiped from the shared block by the time the call returns. Each character
        // is checked, since Text would stop at the first zero.
        EXPECT_TRUE(std::all_of(std::begin(Block().password), std::end(Block().password), [](WCHAR w) { return w == 0; }));
        EXPECT_TRUE(EventGone(name));
    }
    EXPECT_EQ(m_peer->WaitForExit(60s), 0) << m_peer->Output();
    EXPECT_TRUE(m_log->Has("ERR", "Kestrova Credential Provider failed, error(MULTIPLE_OPERATION_ERROR), " + multiple));
    EXPECT_TRUE(m_log->Has("ERR", "Kestrova Credential Provider failed, error(UNKNOWN), odd"));
    for (const char* secret : {"s3cret", "pa55", "w0rd"}) EXPECT_TRUE(m_log->Containing(secret).empty()) << secret;
}

TEST_F(CredProvChannel, ConcurrentCommandsEachGetTheirOwnAnswer) {
    CKSAgent& agent = MakeAgent("1");
    StartProvider("0,1:second");
    AwaitProvider(1);
    // Each thread writes its own element and both are joined before the reads, so no lock is
    // needed.
    std::optional<CKSAgent::CredProvReply> replies[2];
    std::thread first([&] { replies[0] = agent.SendCommandToCredProv(CREDPROV_LOGIN, u"alice", u"", u"one"); });
    std::thread second([&] { replies[1] = agent.SendCommandToCredProv(CREDPROV_LOGIN, u"bob", u"", u"two"); });
    first.join();
    second.join();
    EXPECT_EQ(m_peer->WaitForExit(60s), 0) << m_peer->Output();
    // Whichever came first got the first answer, and the other the second.
    const int failed = replies[0].has_value() ? 0 : 1;
    // If both commands had succeeded, failed would be 1 and the next check would stop the test; if
    // both had failed, it would be 0 and this one would.
    ASSERT_FALSE(replies[1 - failed].has_value());
    ASSERT_TRUE(replies[failed].has_value());
    EXPECT_EQ(replies[failed]->code, 132);
    EXPECT_EQ(replies[failed]->text, CKSString(u"second"));
    const CredProvBlock one = Read(1), two = Read(2);
    EXPECT_EQ(Text(one.resultEventName), kPrefix + u"1");
    EXPECT_EQ(Text(two.resultEventName), kPrefix + u"2");
    EXPECT_EQ(std::set<std::u16string>({Text(one.user), Text(two.user)}), std::set<std::u16string>({u"alice", u"bob"}));
    // Each command's block was whole: its password went with its user.
    EXPECT_EQ(Text(one.password), Text(one.user) == u"alice" ? u"one" : u"two");
    // Block 2 belongs to the command that was answered with the error, and replies[0] is alice's.
    EXPECT_EQ(Text(two.user), failed == 0 ? u"alice" : u"bob");
}

TEST_F(CredProvChannel, AnUnansweredCommandTimesOut) {
    // The scale shortens the agent's bounds, so the timeout comes quickly.
    CKSAgent& agent = MakeAgent("1000");
    StartProvider("none");
    AwaitProvider(1);
    const auto reply = agent.SendCommandToCredProv(CREDPROV_UNLOCK, u"alice", u"CORP", u"s3cret");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 133);
    EXPECT_EQ(reply->text, CKSString(u"Timeout waiting for command"));
    // The agent gave up without hearing from the provider, so only the provider's exit shows that
    // its block file is complete.
    EXPECT_EQ(m_peer->WaitForExit(60s), 0) << m_peer->Output();
    EXPECT_EQ(Text(Read(1).user), u"alice");
    // A timeout must not leave the event open on either side.
    EXPECT_TRUE(EventGone(kPrefix + u"1"));
}

}  // namespace
