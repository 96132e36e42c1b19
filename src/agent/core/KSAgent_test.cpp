// The agent core's lifecycle, each test in a platform root of its own with a small host in
// place of the service module.
#include "agent/core/KSAgent.h"

#include "agent/core/settings/KSServiceConfig.h"
#include "shared/foundation/KSThreadPool.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace win;

// The service module's part: the settings, the instance id and the stop flags.
class TestHost : public IKSAgentHost {
public:
    TestHost() : settings(std::make_unique<CKSServiceConfig>()) {}
    CKSServiceConfig& GetSettings() override { return *settings; }
    CKSString& GetInstanceId() override { return instanceId; }
    bool IsStopRequested() override { return stopRequested; }
    bool IsShuttingDown() override { return shuttingDown; }
    DWORD GetServiceThreadId() override { return serviceThread; }
    bool IsVirtualMachine() override { return false; }

    std::unique_ptr<CKSServiceConfig> settings;
    CKSString instanceId;
    bool stopRequested = false;
    bool shuttingDown = false;
    DWORD serviceThread = 0;
};

class AgentTest : public kes::test::TempRoot {};

TEST_F(AgentTest, ConstructionMakesTheOneAgentAndDestructionClearsIt) {
    kes::test::CapturedLog log;
    TestHost host;
    {
        CKSAgent agent(host);
        EXPECT_EQ(CKSAgent::GetInstance(), &agent);
        EXPECT_EQ(agent.GetState(), KS_AGENT_STOPPED);
        EXPECT_TRUE(agent.m_pTaskQueue);
        EXPECT_TRUE(agent.m_pRegisteredBrokers);
        EXPECT_TRUE(log.Has("INF", "Started Task Queue"));
    }
    EXPECT_EQ(CKSAgent::GetInstance(), nullptr);
}

}  // namespace
