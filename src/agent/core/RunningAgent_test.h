// The agent's listener running in the test process, for the tests that call its methods over
// TLS with the broker's client (tests/peers/agent_client.py).
#pragma once
#include "agent/core/KSAgent.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/Path.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSRegistry.h"
#include "support/AgentClient.h"
#include "support/CapturedLog.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace kes::test {

constexpr const win::WCHAR* kAgentParametersKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";

// A TCP port that nothing listens on at the moment, on any address, for the agent's listener.
inline std::uint16_t FreePort() { return ClosedPort("0.0.0.0"); }

// The service around the agent: settings of its own, never stopping.
class TestAgentHost : public IKSAgentHost {
public:
    TestAgentHost() : settings(std::make_unique<CKSServiceConfig>()) {}
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return false; }
    bool IsShuttingDown() override { return false; }
    win::DWORD GetServiceThreadId() override { return 0; }
    bool IsVirtualMachine() override { return false; }

    std::unique_ptr<CKSServiceConfig> settings;
    CKSString instanceId;
};

// The process state the listener uses (certificate, tokens, key store, module path, a captured
// log) set up and put back; the agent is made and started by the test through the helpers.
class RunningAgentTest : public TempRoot {
protected:
    static constexpr std::uint32_t kLogLevels =
        kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig;

    explicit RunningAgentTest(std::uint32_t logLevels = kLogLevels) : m_logLevels(logLevels) {}

    void SetUp() override {
        TempRoot::SetUp();
        ResetProcessState();
        win::test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
        SetUpBeforeLog();
        if (HasFatalFailure()) return;
        m_log = std::make_unique<CapturedLog>(m_logLevels);
    }
    void TearDown() override {
        if (m_agent) {
            m_agent->StopXmlRpcServices();
            m_agent.reset();
        }
        m_host.reset();
        m_log.reset();
        AfterAgentStopped();
        win::test::SetModuleFileName(u"");
        ResetProcessState();
        TempRoot::TearDown();
    }
    // What a test file sets up besides and keeps out of the captured log.
    virtual void SetUpBeforeLog() {}
    // What a test file set up besides, put back once the agent has stopped.
    virtual void AfterAgentStopped() {}

    // The agent as Start leaves it running, without the rest of Start.
    CKSAgent& MakeAgent() {
        m_host = std::make_unique<TestAgentHost>();
        m_agent = std::make_unique<CKSAgent>(*m_host);
        m_agent->m_state = KS_AGENT_RUNNING;
        return *m_agent;
    }
    // A free port in the settings, the listener's secrets written, the key store open (with the
    // key of the broker 10.1.2.1 the client signs with when asked) and the agent made; false
    // when a step failed.
    bool PrepareAgent(bool trustBroker = true) {
        m_port = FreePort();
        bool ok = m_port != 0;
        EXPECT_NE(m_port, 0);
        {
            CKSRegistry key(kAgentParametersKey, win::HKEY_LOCAL_MACHINE, true);
            ok = key.WriteDWORD(u"RpcPort", m_port) && ok;
            EXPECT_TRUE(ok);
        }
        const bool secrets = AgentClient::WriteSecrets();
        EXPECT_TRUE(secrets);
        const bool store = KSPublicKeyStore::Instance().Initialize(u"C:\\ProgramData\\Kestrova\\Keys");
        EXPECT_TRUE(store);
        ok = ok && secrets && store;
        if (trustBroker) {
            const bool trusted =
                KSPublicKeyStore::Instance().SetKey({u"10.1.2.1", CKSString(AgentClient::BrokerPublicKeyPem().c_str())});
            EXPECT_TRUE(trusted);
            ok = ok && trusted;
        }
        MakeAgent();
        return ok;
    }
    // The made agent's listener started; false when it does not listen.
    bool StartListening() {
        m_agent->StartXmlRpcServices();
        EXPECT_NE(m_agent->m_pListenSocket, nullptr);
        return m_agent->m_pListenSocket != nullptr;
    }

    std::uint16_t m_port = 0;
    std::unique_ptr<CapturedLog> m_log;
    std::unique_ptr<TestAgentHost> m_host;
    std::unique_ptr<CKSAgent> m_agent;

private:
    static void ResetProcessState() {
        ResetServerCertificate();
        ResetSecurityTokens();
        ResetPublicKeyStore();
    }
    std::uint32_t m_logLevels;
};

}  // namespace kes::test
