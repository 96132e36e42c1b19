/*
 * Checks how a command line becomes a command, from parsing to the built object, and how the
 * message-box viewer treats silence. A recording factory replaces only the viewer, so the switch
 * map under test is the program's own. Commands are built and inspected but not initialised or
 * executed, which keeps the service control manager out of these tests.
 */
#include "agent/core/cmdline/BuildFactoryWindows.h"

#include "agent/core/cmdline/ServiceCmdBrokerWindows.h"
#include "agent/core/cmdline/ServiceCmdHelpWindows.h"
#include "agent/core/cmdline/ServiceCmdStartWindows.h"
#include "agent/core/cmdline/ServiceCmdStopWindows.h"
#include "agent/core/cmdline/ServiceViewerWindows.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "support/TempRoot.h"

#include <typeindex>

namespace {

// The program's factory with a viewer that keeps what it was asked to show and the silent flag.
class RecordingViewer : public ServiceViewer {
public:
    explicit RecordingViewer(bool silent) : silent(silent) {}
    void Show(const win::WCHAR* caption, const win::WCHAR* text) override { shown.emplace_back(caption, text); }
    bool silent;
    std::vector<std::pair<std::u16string, std::u16string>> shown;
};

class RecordingFactory : public BuildFactoryWindows {
public:
    // A null wrapper is enough here: builders and commands only store it, and nothing in these
    // tests calls a method that would use it.
    RecordingFactory() : BuildFactoryWindows(nullptr) {}
    std::shared_ptr<ServiceViewer> CreateViewer(bool silent) override {
        // Build creates its viewer through this override, so after a Build call the member holds
        // the viewer that call used.
        viewer = std::make_shared<RecordingViewer>(silent);
        return viewer;
    }
    std::shared_ptr<RecordingViewer> viewer;
};

// Each row gives a line, the expected command type and the three flags. In /broker /stop both
// switches name commands, and broker wins because it sorts first; /debug /start gives one start
// command with both flags set.
TEST(BuildFactory, TheFirstCommandSwitchInMapOrderChoosesTheCommand) {
    const std::type_index help = typeid(ServiceCmdHelpWindows), start = typeid(ServiceCmdStartWindows),
                          stop = typeid(ServiceCmdStopWindows), broker = typeid(ServiceCmdBrokerWindows);
    const struct {
        const char16_t* line;
        std::type_index command;
        bool debug, start, silent;
    } cases[] = {
        {u"/help", help, false, false, false},
        {u"/? /silent", help, false, false, true},
        {u"/broker /stop", broker, false, false, false},
        {u"/stop", stop, false, false, false},
        {u"/stop /start", start, false, true, false},       // "start" precedes "stop"
        {u"/service /start", start, false, true, false},
        {u"/debug /start", start, true, true, false},
        {u"/debug", start, true, false, false},
        {u"/service", start, false, false, false},
        {u"/stop /help", help, false, false, false},
    };
    for (const auto& c : cases) {
        // Narrowing each code unit to a char is enough for the trace, as the lines are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line)));
        // A new factory for each row keeps the viewer's records from carrying over.
        RecordingFactory factory;
        const auto command = factory.Build(factory.CreateParser()->Parse(c.line));
        ASSERT_NE(command, nullptr);
        // ServiceCmd has virtual methods, so typeid on the dereferenced pointer gives the class
        // actually built.
        EXPECT_EQ(std::type_index(typeid(*command)), c.command);
        EXPECT_EQ(command->IsDebug(), c.debug);
        EXPECT_EQ(command->IsStart(), c.start);
        EXPECT_EQ(factory.viewer->silent, c.silent);
        EXPECT_TRUE(factory.viewer->shown.empty());
    }
}

TEST(BuildFactory, NoCommandSwitchShowsTheInvalidCommandMessage) {
    // Each line fails differently: no text, a known switch that names no command, wrong case, an
    // unknown name, and a name without a mark. Even for /silent the viewer is asked to show the
    // message; suppressing it is left to the viewer.
    for (const char16_t* line : {u"", u"/silent", u"/STOP", u"/unknown", u"start"}) {
        RecordingFactory factory;
        EXPECT_EQ(factory.Build(factory.CreateParser()->Parse(line)), nullptr);
        ASSERT_EQ(factory.viewer->shown.size(), 1u);
        EXPECT_EQ(factory.viewer->shown[0].first, u"KestrovaAgent");
        EXPECT_EQ(factory.viewer->shown[0].second,
                  u"Invalid command line, please use /help or /? to get a list of available commands.");
    }
}

class ServiceViewerWindowsTest : public kes::test::TempRoot {};

TEST_F(ServiceViewerWindowsTest, ShowsAnInformationBoxUnlessSilent) {
    testing::internal::CaptureStderr();
    ServiceViewerWindows(true).Show(u"KestrovaAgent", u"quiet");
    ServiceViewerWindows(false).Show(u"KestrovaAgent", u"Kestrova Agent is started");
    testing::internal::GetCapturedStderr();
    const auto boxes = win::test::MessageBoxRecords();
    // Two calls leave one record, so the silent viewer opened no box.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, u"KestrovaAgent");
    EXPECT_EQ(boxes[0].text, u"Kestrova Agent is started");
    EXPECT_EQ(boxes[0].style, win::MB_ICONINFORMATION);
    EXPECT_EQ(boxes[0].owner, 0u);
}

}  // namespace
