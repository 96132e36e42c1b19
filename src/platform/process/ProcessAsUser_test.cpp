/*
 * Tests CreateProcessAsUserW with a token for the account "nobody" in session 3, made anew for
 * each test. One test starts real children, which needs root, and checks them through /proc and
 * the list of recorded starts. The other checks the refusals: wrong caller, wrong token type, too
 * few token rights.
 */
#include "platform/process/ProcessAsUser.h"

#include "platform/process/Thread.h"
#include "platform/security/EnvironmentBlock.h"
#include "platform/security/Identity.h"
#include "platform/security/UserToken.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace win;

namespace {

class ProcessAsUser : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        detail::Identity nobody;
        // A fatal failure in SetUp skips the test body, so no test runs without a token.
        ASSERT_TRUE(detail::AccountIdentity(u"nobody", nobody));
        m_uid = nobody.uid;
        m_token = detail::NewUserToken(nobody, 3);
    }
    void TearDown() override {
        CloseHandle(m_token);
        TempRoot::TearDown();
    }
    // Reads in binary and whole, so the null bytes between the entries of environ are kept. A file
    // that cannot be opened gives an empty string.
    static std::string ProcFile(DWORD pid, const char* name) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    HANDLE m_token = nullptr;
    unsigned m_uid = 0;
};

TEST_F(ProcessAsUser, RunsAsTheTokensAccountInItsSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another account";
    // Makes this process look like a service, so that the absence of the name in the child proves
    // it was filtered out.
    kes::test::ScopedEnv service("KESTROVA_SERVICE_NAME", "KestrovaAgent");
    LPVOID block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, m_token, TRUE));
    // The first pass hands over the token's own block, the second null, which gives the child this
    // process's environment.
    for (LPVOID environment : {block, static_cast<LPVOID>(nullptr)}) {
        std::u16string commandLine = u"sleep 30";
        std::u16string desktop = u"winsta0\\default";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.lpDesktop = desktop.data();
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessAsUserW(m_token, u"Z:\\usr\\bin\\sleep", commandLine.data(), nullptr, nullptr, FALSE,
                                         NORMAL_PRIORITY_CLASS | DETACHED_PROCESS |
                                             (environment ? CREATE_UNICODE_ENVIRONMENT : 0),
                                         environment, nullptr, &si, &pi))
            << GetLastError();
        const std::string status = ProcFile(pi.dwProcessId, "status");
        const std::string uid = std::to_string(m_uid);
        // The Uid line starts with the real, effective and saved ids, and all three must have
        // changed. For uid 65534 the text sought is "Uid:" and three times 65534, separated by
        // tabs.
        EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid), std::string::npos) << status;
        DWORD session = 0;
        EXPECT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &session));
        EXPECT_EQ(session, 3u);
        const std::string environ = ProcFile(pi.dwProcessId, "environ");
        EXPECT_EQ(environ.find("KESTROVA_SERVICE_NAME="), std::string::npos);
        // The leading null byte makes USER the start of an entry, so a longer name ending in USER
        // does not match. The entry is expected exactly when the block was given.
        EXPECT_EQ(environ.find(std::string(1, '\0') + "USER=nobody") != std::string::npos, environment != nullptr);
        EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // Starts are appended in order, so the last record is this pass's child, even though it
        // has ended.
        const auto started = test::ProcessesStartedAsUser();
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.back().processId, pi.dwProcessId);
        EXPECT_EQ(started.back().desktop, u"winsta0\\default");
        EXPECT_EQ(started.back().session, 3u);
        EXPECT_EQ(started.back().user, u"nobody");
    }
    DestroyEnvironmentBlock(block);
}

// Each call is refused before Spawn, so this test needs no root and can share one si and pi.
TEST_F(ProcessAsUser, OnlyLocalSystemWithAPrimaryToken) {
    std::u16string commandLine = u"sleep 30";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    {
        // The token is good here, so the refusal can come only from the caller. The block ends
        // this identity before SYSTEM takes over.
        test::ScopedIdentity as(test::MakeIdentity(u"grace", 1007, true));
        EXPECT_FALSE(CreateProcessAsUserW(m_token, u"Z:\\usr\\bin\\sleep", commandLine.data(), nullptr, nullptr, FALSE,
                                          0, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    }
    test::ScopedIdentity system(test::MakeIdentity(u"SYSTEM", 0, true));
    HANDLE impersonation = nullptr;
    // The type is tested after the rights, so ERROR_BAD_TOKEN_TYPE also shows that the duplicate
    // had the rights needed.
    ASSERT_TRUE(DuplicateTokenEx(m_token, 0, nullptr, SecurityImpersonation, TokenImpersonation, &impersonation));
    EXPECT_FALSE(CreateProcessAsUserW(impersonation, u"Z:\\usr\\bin\\sleep", commandLine.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);
    CloseHandle(impersonation);
    HANDLE queryOnly = nullptr;
    // The type is right this time but two of the three rights are absent, so the token lookup
    // itself fails.
    ASSERT_TRUE(DuplicateTokenEx(m_token, TOKEN_QUERY, nullptr, SecurityAnonymous, TokenPrimary, &queryOnly));
    EXPECT_FALSE(CreateProcessAsUserW(queryOnly, u"Z:\\usr\\bin\\sleep", commandLine.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(queryOnly);
}

}  // namespace
