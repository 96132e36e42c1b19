/*
 * Exercises CConfigApp against the agent service that the RunningAgent fixture provides, and the
 * VMware detection against registry keys and files made for the test. The service tests judge by
 * three things: the service's state, the agent's log and the message boxes recorded on the way.
 * Where a box is expected, a ModalResponder is set up first, because the call under test does not
 * return until the box is answered.
 */
#include "agent_config/ConfigApp.h"

#include "agent_config/RunningAgent_test.h"
#include "agent/core/settings/ServiceControlCode.h"
#include "platform/security/Identity.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "support/ModalResponder.h"

#include <filesystem>
#include <fstream>
#include <optional>

namespace kes::test {
namespace {

using namespace win;

class ConfigAppTest : public RunningAgent {
protected:
    void SetUp() override {
        RunningAgent::SetUp();
        // Built only after the base fixture is ready, because the constructor loads the settings.
        m_app.emplace();
    }
    void TearDown() override {
        // Destroyed before the base fixture goes; the destructor still waits for discovery and
        // closes its handles.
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
    // Whatever the outcome, an operation must not leave the manager handle open.
    EXPECT_EQ(m_app->m_hManager, nullptr);

    ASSERT_TRUE(StartAgent()) << AgentLog();
    EXPECT_TRUE(m_app->IsServiceInState(SERVICE_RUNNING));
    EXPECT_TRUE(m_app->SendServiceControl(SERVICE_CONTROL_CHANGE_LISTENPORTS));
    EXPECT_TRUE(AgentLogged("Handling SERVICE_CONTROL_CHANGE_LISTENPORTS")) << AgentLog();
    EXPECT_TRUE(win::test::MessageBoxRecords().empty());

    // A code the agent does not know.
    {
        ModalResponder answer([](const win::test::ModalFacts& facts) { win::test::PressButton(facts.hwnd, IDOK); });
        // 138 lies in the user-defined range 128 to 255, so the manager passes it on and the
        // refusal comes from the agent. The result is still true, because the failure has been
        // shown.
        EXPECT_TRUE(m_app->SendServiceControl(138));
    }
    const auto boxes = win::test::MessageBoxRecords();
    ASSERT_EQ(boxes.size(), 1u);
    // 120 is ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(boxes[0].text, u"Could not communicate with service, error 120");
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONWARNING);
    EXPECT_EQ(m_app->m_hManager, nullptr);
}

TEST_F(ConfigAppTest, TheStepsStopAndStartTheServiceAndRestartRunsThemInTheWaitDialog) {
    ASSERT_TRUE(StartAgent()) << AgentLog();
    // Starts as true so that the reset by the first call shows.
    bool done = true;
    ASSERT_TRUE(m_app->StopStep(true, done));
    EXPECT_FALSE(done);
    EXPECT_TRUE(WaitUntil([&] { return m_app->StopStep(false, done) && done; }, kBound));
    ASSERT_TRUE(m_app->StartStep(true, done));
    EXPECT_FALSE(done);
    EXPECT_TRUE(WaitUntil([&] { return m_app->StartStep(false, done) && done; }, kBound));
    // Starting a running service fails at once.
    EXPECT_FALSE(m_app->StartStep(true, done));

    // The line of the earlier start must be in the log before counting; written late, it would
    // pass for the restart's.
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
        // The start asks for SC_MANAGER_ALL_ACCESS, where the state check above asked only to
        // read.
        EXPECT_FALSE(m_app->StartAgentService());
    }
    const auto boxes = win::test::MessageBoxRecords();
    // The one box comes from OpenAgentService; StartAgentService shows none of its own.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"You do not have the required permissions to run Kestrova Agent Configuration.");
    EXPECT_EQ(boxes[0].style & MB_ICONMASK, MB_ICONERROR);
    EXPECT_TRUE(m_app->IsServiceInState(SERVICE_STOPPED));
}

TEST_F(ConfigAppTest, TheStartTypeIsReadFromTheCacheAndChangedWithTheDisplayName) {
    EXPECT_EQ(m_app->GetServiceStartType(true), SERVICE_DEMAND_START);
    m_app->SetServiceStartType(SERVICE_DISABLED);
    // Without refresh the new type can only come from the cache, which proves that the change
    // renewed it.
    EXPECT_EQ(m_app->GetServiceStartType(false), SERVICE_DISABLED);
    const QUERY_SERVICE_CONFIGW* config = m_app->QueryAgentServiceConfig(false);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"Kestrova Agent");
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(m_app->m_hManager, nullptr);
}

TEST_F(ConfigAppTest, VMwareIsFoundByItsProgramsPathWhenItsComServerIsNotThere) {
    // Needed for the loop below: with the COM server absent, IsVMwareAvailable must agree with
    // IsVMwareInstalled in each case.
    EXPECT_FALSE(IsVMwareComServerAvailable());
    ASSERT_TRUE(std::filesystem::create_directories(win::ToLinuxPath(u"C:\\VMware")));
    // The content is irrelevant, since only the file's existence is checked.
    std::ofstream(win::ToLinuxPath(u"C:\\VMware\\vmware.exe")) << "x";
    // A null value is not written, and with both null the key is not created at all.
    struct Case {
        const char* name;
        const char16_t* defaultValue;   // null: none
        const char16_t* pathValue;
        bool installed;
    } cases[] = {
        {"no key", nullptr, nullptr, false},
        {"the program named", u"C:\\VMware\\vmware.exe", nullptr, true},
        {"a folder only", u"C:\\VMware\\", nullptr, true},
        {"the Path value", nullptr, u"C:\\VMware\\", true},
        {"a program that is not there", u"C:\\Other\\vmware.exe", nullptr, false},
    };
    constexpr const char16_t* kKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vmware.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case wrote, so that its values cannot satisfy this one.
        CKSRegistry::DeleteKey(u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths", u"vmware.exe", true,
                               HKEY_LOCAL_MACHINE);
        if (c.defaultValue != nullptr || c.pathValue != nullptr) {
            CKSRegistry key(kKey, HKEY_LOCAL_MACHINE, true);
            if (c.defaultValue != nullptr) {
                ASSERT_TRUE(key.WriteString(nullptr, c.defaultValue));
            }
            if (c.pathValue != nullptr) {
                ASSERT_TRUE(key.WriteString(u"Path", c.pathValue));
            }
        }
        EXPECT_EQ(IsVMwareInstalled(), c.installed);
        EXPECT_EQ(IsVMwareAvailable(), c.installed);
    }
}

}  // namespace
}  // namespace kes::test
