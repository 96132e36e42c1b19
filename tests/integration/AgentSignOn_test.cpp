// The agent's sign-on end to end: the broker's "TS.Desktop.Login" and "TS.Desktop.Unlock" to the
// real agent, its command through the shared block to the credential provider loaded by the
// logon screen in this process (as LocalSystem), and the answer back.
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/security/Credentials.h"
#include "platform/security/Lsa.h"
#include "platform/sync/FileMapping.h"
#include "platform/sysinfo/ComputerName.h"
#include "shared/foundation/CredProvBlock.h"
#include "support/LogonHost.h"
#include "support/ScopedEnv.h"
#include "support/SignOnAgent.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Plays the logon screen on the test thread while the real agent runs beside it. Start() must come
// first, because it creates both m_agent and m_host; Send() then issues the command in the
// background, since the agent answers only after the provider has acted or a wait has run out.
class AgentSignOn : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        std::filesystem::create_directories(ToLinuxPath(u"C:\\logs"));
        // The fake is shared by all tests, and a failure scripted in its `failures` by one test
        // would otherwise still be set in the next.
        kes::test::LogonHost::Fake().Reset();
        kes::test::LogonHost::RegisterProvider();
    }
    void TearDown() override {
        // The test's host has to let go of the provider first; a fresh host then checks that the
        // provider can be unloaded. The agent goes after that, and the base fixture last, the
        // reverse of the setup.
        m_host.reset();
        kes::test::LogonHost probe;
        EXPECT_TRUE(probe.Unload());
        m_agent.reset();
        TempRoot::TearDown();
    }
    // The agent running, and the logon screen showing the provider in the scenario.
    void Start(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const std::string& timeScale = "1") {
        m_agent = std::make_unique<kes::test::SignOnAgent>();
        ASSERT_TRUE(m_agent->Start(timeScale)) << kes::test::SignOnAgent::Log();
        m_host = std::make_unique<kes::test::LogonHost>();
        // Same order as a real logon screen. Advise gives the provider the events interface
        // through which it reports changed credentials, the signal each test waits for.
        ASSERT_EQ(m_host->SetScenario(scenario), S_OK);
        ASSERT_EQ(m_host->Advise(), S_OK);
        ASSERT_EQ(m_host->EnumerateFields(), S_OK);
        ASSERT_EQ(m_host->EnumerateTiles(), S_OK);
    }
    // Command() blocks until the agent answers, so it needs its own thread. The strings are
    // captured by copy because the parameters are gone when Send returns. The future's destructor
    // waits for the thread, so even a test that leaves early keeps m_agent alive until the call
    // ends.
    std::future<kes::test::Json> Send(const std::string& method, const std::string& user, const std::string& password,
                                      const std::string& domain) {
        return std::async(std::launch::async, [=, this] { return m_agent->Command(method, user, password, domain); });
    }
    // Taken by value because CredUnprotectW wants a writable pointer. The length passed includes
    // the terminator; the result has room for 127 characters and stays empty on failure.
    static std::u16string Unprotect(std::u16string sealed) {
        WCHAR back[128] = {};
        DWORD n = 128;
        EXPECT_TRUE(CredUnprotectW(FALSE, sealed.data(), static_cast<DWORD>(sealed.size() + 1), back, &n));
        return back;
    }
    static std::string ProviderLog() {
        std::ifstream in(ToLinuxPath(u"C:\\logs\\KSLogon.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<kes::test::SignOnAgent> m_agent;
    std::unique_ptr<kes::test::LogonHost> m_host;
};

TEST_F(AgentSignOn, LoginThroughTheRealAgent) {
    Start(CPUS_LOGON);
    auto reply = Send("TS.Desktop.Login", "daemon", "pass word", "CORP");
    ASSERT_TRUE(kes::test::WaitUntil([&] { return m_host->CredentialsChangedCount() == 1; }, 60s))
        << kes::test::SignOnAgent::Log();
    {
        // Taken out of the block at once; the agent still waits for the answer.
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, KS_CRED_PROV_MEMORY_BLOCK);
        ASSERT_NE(mapping, nullptr);
        const auto* block = static_cast<const CredProvBlock*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(block, nullptr);
        const auto* bytes = reinterpret_cast<const BYTE*>(block->password);
        // Counted byte by byte over the whole array, so a remnant behind the terminator would also
        // show.
        EXPECT_EQ(std::count(bytes, bytes + sizeof block->password, 0), static_cast<long>(sizeof block->password));
        EXPECT_EQ(std::u16string(block->user), u"daemon");
        UnmapViewOfFile(block);
        CloseHandle(mapping);
    }
    // A wait of zero only polls: the agent may not answer before the credential has been
    // serialized.
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(m_host->EnumerateTiles(), S_OK);
    EXPECT_EQ(m_host->count, 1u);
    EXPECT_EQ(m_host->defaultTile, 0u);
    // With one tile, chosen as default and marked for automatic logon, the logon screen submits it
    // without a click.
    EXPECT_EQ(m_host->autoLogon, TRUE);
    const kes::test::HostSerialization s = m_host->Serialize(0);
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_TRUE(IsEqualGUID(s.provider, kes::test::CLSID_KestrovaCredentialProvider));
    EXPECT_EQ(s.package, KES_NEGOTIATE_PACKAGE_ID);
    WCHAR user[64], password[256];
    DWORD un = 64, pn = 256;
    // Flags of 0 leave the password protected, hence Unprotect below. No domain buffer is passed,
    // so the user comes back as CORP\daemon in one string.
    ASSERT_TRUE(CredUnPackAuthenticationBufferW(0, const_cast<BYTE*>(s.bytes.data()), static_cast<DWORD>(s.bytes.size()),
                                                user, &un, nullptr, nullptr, password, &pn));
    EXPECT_EQ(std::u16string(user), u"CORP\\daemon");
    EXPECT_EQ(Unprotect(password), u"pass word");
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reply.get()["ERROR"].Int(), 0) << kes::test::SignOnAgent::Log();
    EXPECT_EQ(m_host->CredentialsChangedCount(), 1);
}

// With an empty domain the provider fills in the computer name. The test reads the packed buffer
// directly to see this.
TEST_F(AgentSignOn, UnlockWithoutADomain) {
    Start(CPUS_UNLOCK_WORKSTATION);
    auto reply = Send("TS.Desktop.Unlock", "daemon", "pw", "");
    ASSERT_TRUE(kes::test::WaitUntil([&] { return m_host->CredentialsChangedCount() == 1; }, 60s))
        << kes::test::SignOnAgent::Log();
    ASSERT_EQ(m_host->EnumerateTiles(), S_OK);
    const kes::test::HostSerialization s = m_host->Serialize(0);
    ASSERT_EQ(s.hr, S_OK);
    ASSERT_GE(s.bytes.size(), 64u);
    DWORD type = 0;
    std::memcpy(&type, s.bytes.data(), 4);
    EXPECT_EQ(type, 7u);
    UNICODE_STRING domain{};
    std::memcpy(&domain, s.bytes.data() + 8, sizeof domain);
    // In the serialized form Buffer is an offset from the start of the bytes, not a pointer. The
    // domain text comes first after the 64-byte header.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(domain.Buffer), 64u);
    WCHAR computer[32];
    DWORD size = 32;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    // Length counts bytes, so it is halved for characters: 8 bytes are 4 characters.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(s.bytes.data() + 64), domain.Length / 2),
              std::u16string(computer));
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reply.get()["ERROR"].Int(), 0);
}

// The first command stays pending (the agent's wait for it runs out at a time scale); the second
// is refused at once and the agent answers 136 with the provider's text.
TEST_F(AgentSignOn, ASecondCommandWhileOneIsPending) {
    Start(CPUS_LOGON, "100");
    auto first = Send("TS.Desktop.Login", "daemon", "one", "CORP");
    ASSERT_TRUE(kes::test::WaitUntil([&] { return m_host->CredentialsChangedCount() == 1; }, 60s));
    // Nobody calls Serialize here, so the first command ends by timeout, yet the provider still
    // holds it.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.get()["ERROR"].Int(), 133);
    const kes::test::Json second = m_agent->Command("TS.Desktop.Login", "other", "two", "CORP");
    EXPECT_EQ(second["ERROR"].Int(), 136);
    EXPECT_EQ(second["ERROR_TEXT"].Str(), "A new operation started while an old one was still in progress");
    // The refused command raised no second notice to the logon screen.
    EXPECT_EQ(m_host->CredentialsChangedCount(), 1);
}

TEST_F(AgentSignOn, PackingAndTheWrappedTileFailing) {
    Start(CPUS_LOGON);
    auto reply = Send("TS.Desktop.Login", "daemon", "pw", "CORP");
    ASSERT_TRUE(kes::test::WaitUntil([&] { return m_host->CredentialsChangedCount() == 1; }, 60s));
    ASSERT_EQ(m_host->EnumerateTiles(), S_OK);
    win::test::FailCredentialPacking(true);
    kes::test::LogonHost::Fake().failures["GetSerialization"] = E_FAIL;
    // EXPECT rather than ASSERT, so that the line switching packing back on is reached even if
    // this check fails; the switch is process-wide.
    EXPECT_EQ(m_host->Serialize(0).hr, E_FAIL);
    win::test::FailCredentialPacking(false);
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    const kes::test::Json answer = reply.get();
    EXPECT_EQ(answer["ERROR"].Int(), 132);
    EXPECT_EQ(answer["ERROR_TEXT"].Str(), "Unable to automatically logon user");
}

}  // namespace
