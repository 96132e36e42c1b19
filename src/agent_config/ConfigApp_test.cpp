#include "agent_config/ConfigApp.h"

#include "agent_config/RunningAgent_test.h"
#include "agent_config/ServiceControlCode.h"
#include "platform/security/Identity.h"
#include "platform/ui/MessageBox.h"
#include "support/ModalResponder.h"

#include <optional>

namespace kes::test {
namespace {

using namespace win;

class ConfigAppTest : public RunningAgent {
protected:
    void SetUp() override {
        RunningAgent::SetUp();
        m_app.emplace();
    }
    void TearDown() override {
        m_app.reset();
        RunningAgent::TearDown();
    }
    std::optional<CConfigApp> m_app;
};

TEST_F(ConfigAppTest, AControlCodeReachesOnlyARunningServiceAndAFailedOneIsShown) {
    // Stopped: nothing sent, nothing shown.
    EXPECT_FALSE(m_app->IsServiceInState(SERVICE_RUNNING));
    EXPECT_TRUE(m_app->IsServiceInState(SERVICE_STOPPED));
    EXPECT_FALSE(m_app->SendServiceControl(SERVICE_CONTROL_CHANGE_LISTENPORTS));
    EXPECT_TRUE(win::test::MessageBoxRecords().empty());
    EXPECT_EQ(m_app->m_hManager, nullptr);

    ASSERT_TRUE(StartAgent()) << AgentLog();
    EXPECT_TRUE(m_app->IsServiceInState(SERVICE_RUNNING));
    EXPECT_TRUE(m_app->SendServiceControl(SERVICE_CONTROL_CHANGE_LISTENPORTS));
    EXPECT_TRUE(AgentLogged("Handling SERVICE_CONTROL_CHANGE_LISTENPORTS")) << AgentLog();
    EXPECT_TRUE(win::test::MessageBoxRecords().empty());

    // A code the agent does not know.
    {
        ModalResponder answer([](const win::test::ModalFacts& facts) { win::test::PressButton(facts.hwnd, IDOK); });
        EXPECT_TRUE(m_app->SendServiceControl(138));
    }
    const auto boxes = win::test::MessageBoxRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Could not communicate with service, error 120");
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONWARNING);
    EXPECT_EQ(m_app->m_hManager, nullptr);
}

TEST_F(ConfigAppTest, TheStepsStopAndStartTheServiceAndRestartRunsThemInTheWaitDialog) {
    ASSERT_TRUE(StartAgent()) << AgentLog();
    bool done = true;
    ASSERT_TRUE(m_app->StopStep(true, done));
    EXPECT_FALSE(done);
    EXPECT_TRUE(WaitUntil([&] { return m_app->StopStep(false, done) && done; }, kBound));
    ASSERT_TRUE(m_app->StartStep(true, done));
    EXPECT_FALSE(done);
    EXPECT_TRUE(WaitUntil([&] { return m_app->StartStep(false, done) && done; }, kBound));
    // Starting a running service fails at once.
    EXPECT_FALSE(m_app->StartStep(true, done));

    ASSERT_TRUE(AgentLogged("Service started"));
    const auto startsBefore = Count("Service started");
    EXPECT_TRUE(m_app->RestartAgentService());
    EXPECT_TRUE(WaitUntil([&] { return Count("Service started") > startsBefore; }, kBound)) << AgentLog();
    EXPECT_TRUE(win::test::MessageBoxRecords().empty());
}

TEST_F(ConfigAppTest, AManagerRefusedToTheUserIsShownAndNothingIsDone) {
    {
        win::test::ScopedIdentity nina(win::test::MakeIdentity(u"nina", 1013, false));
        EXPECT_TRUE(m_app->IsServiceInState(SERVICE_STOPPED));   // reading is allowed
        ModalResponder answer([](const win::test::ModalFacts& facts) { win::test::PressButton(facts.hwnd, IDOK); });
        EXPECT_FALSE(m_app->StartAgentService());
    }
    const auto boxes = win::test::MessageBoxRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"You do not have the required permissions to run Kestrova Agent Configuration.");
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONERROR);
    EXPECT_TRUE(m_app->IsServiceInState(SERVICE_STOPPED));
}

}  // namespace
}  // namespace kes::test
