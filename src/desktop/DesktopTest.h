// The session program's tests: a platform root with the agent's side laid out (its settings,
// log folder, certificate and desktop settings block) and the broker stub standing in for the
// agent's listener on 127.0.0.1, serving the certificate of the agent's folder.
#pragma once
#include "agent/core/settings/KSDesktopSettings.h"
#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "platform/registry/Registry.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace kes::test {

constexpr const win::WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

class DesktopTest : public TempRoot {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/kes-desktop-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_folder = folder;
        TestPki pki(s_folder + "/pki");
        s_agent = pki.MakeLeaf("agent", "/CN=Kestrova", "DNS:kestrova-agent", {});
        s_other = pki.MakeLeaf("other", "/CN=127.0.0.1", "IP:127.0.0.1", {});
        s_agentPem = pki.MakeCombinedPem(s_agent, s_folder + "/agent.pem");
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }

    // The agent's settings (log into C:\logs with every level but dumps) and its certificate.
    void SetUp() override {
        TempRoot::SetUp();
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        CKSRegistry key(kAgentKey, win::HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x3F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        ASSERT_TRUE(key.WriteString(u"InstallLocation", u"C:\\Program Files\\Kestrova\\"));
        const std::string tpc = win::ToLinuxPath(u"C:\\Program Files\\Kestrova\\tpc");
        std::filesystem::create_directories(tpc);
        std::filesystem::copy_file(s_agentPem, tpc + "/agent.pem");
        // The public half the agent writes beside it, which the program pins.
        std::filesystem::copy_file(s_agent.certificate, tpc + "/agent.crt");
    }
    void TearDown() override {
        m_stub.reset();
        m_block.reset();
        TempRoot::TearDown();
    }

    // The stub as the agent, with the certificate of the agent's folder (or another), the
    // secrets file written from its secrets, and the block made with its port in the header.
    void StartAgentStub(const std::string& scenario, bool agentCertificate = true) {
        m_stub = std::make_unique<BrokerStub>();
        BrokerStubOptions options;
        options.scenario = scenario;
        options.certFile = agentCertificate ? s_agent.certificate : s_other.certificate;
        options.keyFile = agentCertificate ? s_agent.key : s_other.key;
        std::string error;
        ASSERT_TRUE(m_stub->Start(options, &error)) << error;
        WriteSecrets();
        MakeBlock(m_stub->Port());
    }
    void WriteSecrets() {
        const std::string path = win::PlatformRoot() + "/secrets/message-secrets";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        {
            std::ofstream out(path);
            for (const char* name :
                 {"token_prefix", "token_key", "token_iv", "password_prefix", "password_key", "password_iv"})
                out << name << "=" << m_stub->Secret(name) << "\n";
        }
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    void MakeBlock(win::WORD port) {
        m_block = std::make_unique<CKSDesktopSettings>(true);
        ASSERT_NE(m_block->GetBlock(), nullptr);
        CKSDesktopSettings::BlockLock lock(*m_block, u"test");
        m_block->GetBlock()->rpcPort = port;
    }

    // The agent's log, which the program writes.
    static std::string AgentLog() {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\KestrovaAgent.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool Logged(const std::string& tag, const std::string& text) {
        const std::string log = AgentLog();
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            const std::size_t start = log.rfind('\n', at);
            const std::string line = log.substr(start == std::string::npos ? 0 : start, at - (start == std::string::npos ? 0 : start));
            if (line.find(tag + ":") != std::string::npos) return true;
        }
        return false;
    }

    // "Agent.Register" answered with a fresh token and the agent's identifiers.
    static std::string RegisterReply(const std::string& token = R"({"$token": {"peer": "AGENT"}})") {
        return R"({"result": {"MEJXA77E479ZP7C6R": )" + token +
               R"(, "AGENT_VERSION": "2024.1.4.0", "AGENT_UUID": "00112233445566778899AABBCCDDEEFF",
                  "AGENT_INSTANCE_UUID": "FFEEDDCCBBAA99887766554433221100", "CAPABILITIES": 6, "ERROR": 0}})";
    }
    static std::string Scenario(const std::string& registerReplies, const std::string& notifyReplies = R"([{"result": {"ERROR": 0}}])") {
        return R"({"known_methods": ["Agent.Register", "Agent.SessionNotification"], "methods": {"Agent.Register": )" +
               registerReplies + R"(, "Agent.SessionNotification": )" + notifyReplies + "}}";
    }

    static inline std::string s_folder, s_agentPem;
    static inline TestCertificate s_agent, s_other;
    std::unique_ptr<BrokerStub> m_stub;
    std::unique_ptr<CKSDesktopSettings> m_block;
};

}  // namespace kes::test
