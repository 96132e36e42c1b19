// The connection thread against the test broker and the recording fake viewer, at a time
// scale: the road from the start call to the viewer, the failure texts and what reaches the
// broker, fail-overs, restarts, stops and the exit-on-connect policy.
#include "connect/main/ConnectDlgTest.h"

#include "connect/app/KSThreadParam.h"
#include "connect/app/KSUserContext.h"
#include "connect/launch/IKSRemoteViewer.h"
#include "platform/rt/Clock.h"
#include "platform/shell/Shell.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSAutoLock.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/WindowTest.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "support/FakeViewer.h"
#include "support/NetPeers.h"
#include "support/ScreenWindows.h"
#include "support/XrdpServer.h"
#include "support/XvncServer.h"
#include "shared/foundation/KSRegistry.h"
#include "support/ModalResponder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using kes::test::Json;
using kes::test::RequestMember;

// The Remote Desktop client the settings name: a copy of the recording fake viewer.
constexpr const char16_t* kViewerPath = u"C:\\Viewers\\rdp.exe";

// Turns the client's UTF-16 text into UTF-8, so that it compares with plain string literals and
// reads well in a failed expectation.
std::string Narrow(const CKSString& text) { return Utf16ToUtf8(static_cast<const WCHAR*>(text)); }

// Scenario parts.
const char* kStartProcessing = R"("Quillane.connection_start": [{"result": {"ERROR": 0, "STATUS": "PROCESSING"}}])";
// After this answer the thread goes straight to the configuration request; after PROCESSING it
// asks for the session status until that says DONE.
const char* kStartDone = R"("Quillane.connection_start": [{"result": {"ERROR": 0, "STATUS": "DONE"}}])";
// The text "rgs config" comes back in the "file" member of the fake viewer's record, which shows
// which configuration reached the viewer. TYPE names the settings path that SetUp fills in.
const char* kConfiguration = R"("Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "RDP",
    "CONFIG_FILE": {"$base64_text": "rgs config"}, "HOST_IP": "10.0.0.5", "HOST_ADDRESS": "desk1.corp"}}])";
// Scenarios in which no report is expected carry this answer too; there the test counts the
// requests for the method and expects none.
const char* kStatusReport = R"("Quillane.set_connection_status": [{"result": {"ERROR": 0}}])";

// Drives real connection threads from the test thread. Contexts are shared with those threads and
// with the monitor, so the helpers read them under the list's lock, and a test keeps its own
// shared pointer because the monitor may take a finished connection off the list at any moment.
class ConnectionTest : public kes::test::ConnectDlgTest {
protected:
    void SetUp() override {
        kes::test::ConnectDlgTest::SetUp();
        // Set before the dialog exists and taken back last in TearDown, so that the scale stays
        // the same for as long as a thread of the dialog may run.
        m_scale = std::make_unique<kes::test::ScopedEnv>("KESTROVA_TIME_SCALE", "10");
        // The fake viewer ends by itself after this time, which lets a connection go from RUNNING
        // to DONE without anyone stopping it.
        m_lifetime = std::make_unique<kes::test::ScopedEnv>("KES_FAKE_VIEWER_LIFETIME_MS", "1500");
        MakeDialog();
        UseStatusWindow();
        m_viewer = std::make_unique<kes::test::FakeViewer>(kViewerPath);
        // A fatal failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_TRUE(m_viewer->Installed());
        ASSERT_TRUE(m_app->m_settings.SetPath(u"RDP", kViewerPath));
        // The session must match the one Resource() writes into each resource, since user,
        // resource and context belong together by the ids "S1" and "17".
        m_user = AddUser(u"alice", u"S1");
        m_user->m_resources.AddTail(Resource(u"17", u"Desk1"));
        // Boxes shown on connection threads are answered and kept.
        m_boxes = std::make_unique<kes::test::ModalResponder>([this](const win::test::ModalFacts& facts) {
            {
                // The test thread may be reading the texts through Boxes() at the same time. The
                // lock ends with this block, before the button is pressed, so it is not held while
                // the box closes and its owner goes on.
                std::lock_guard<std::mutex> hold(m_boxLock);
                m_boxTexts.push_back(Utf16ToUtf8(facts.text));
            }
            // Pressed only after the text is kept: once the thread behind the box continues,
            // Boxes() already has the text. The fail-over test reads it right after its thread
            // ended and depends on this order.
            win::test::PressButton(facts.hwnd, IDOK);
        });
    }
    void TearDown() override {
        // The connection monitor shows the failures and removes every finished connection;
        // its boxes are answered and their owner's thread pumped until it is done.
        Pumped([&] {
            std::int32_t count = 0;
            {
                // Held only for the count. Pumping and the look at the open boxes happen without
                // it, so the monitor can take the lock and remove connections between two tries.
                CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
                count = m_dialog->m_threadContexts.GetCount();
            }
            // An empty list is not enough, because a box may still be open for a connection that
            // has already been removed.
            return count == 0 && win::test::ModalLoopWindows().empty();
        });
        // The dialog goes while boxes are still answered: its monitor may be showing one.
        if (m_dialog) {
            {
                // The result of the wait above is not checked. If its 60 seconds ran out, the
                // contexts still listed are dropped here, before the dialog that owns the list is
                // deleted.
                CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
                m_dialog->m_threadContexts.RemoveAll();
            }
            // The application's pointers go first, so that nothing reaches the dialog through them
            // while it is being deleted. The fixture's own pointer is cleared afterwards because
            // the base TearDown still follows.
            m_app->m_pMainDlg = nullptr;
            m_app->m_pMainWnd = nullptr;
            delete m_dialog;
            m_dialog = nullptr;
        }
        // Must be ended by hand. The callback uses m_boxLock and m_boxTexts, which are declared
        // after m_boxes and would therefore be destroyed before it.
        m_boxes.reset();
        m_viewer.reset();
        kes::test::ConnectDlgTest::TearDown();
        m_lifetime.reset();
        m_scale.reset();
    }
    // The user starts with the caller's reference. Add is relied on to take one of its own, so
    // after Release the dialog's list keeps the user alive, and the returned pointer is borrowed:
    // it is good only while the user is listed.
    CKSUserContext* AddUser(const char16_t* name, const char16_t* session, std::uint32_t policy = 0) {
        auto* user = new CKSUserContext(name, u"corp", u"");
        user->m_sessionId = session;
        user->m_userPolicy.m_flags = policy;
        m_dialog->m_userContexts.Add(user);
        user->Release();
        return user;
    }
    static CKSResourceContext Resource(const char16_t* id, const char16_t* name,
                                       std::int32_t type = CKSResourceContext::TYPE_DESKTOP) {
        CKSResourceContext resource;
        resource.m_resourceInfo.m_resourceId = id;
        resource.m_displayName = name;
        resource.m_sessionId = u"S1";
        resource.m_type = type;
        return resource;
    }
    // Joins the parts into one "methods" object, so {kStartDone, kConfiguration} becomes
    // {"methods": {start, configuration}}. Each method has a list of answers used in order; the
    // last one serves all later calls, as the test with seventeen fail-over answers shows. A
    // failed ASSERT here leaves only this helper, and the test goes on.
    void Scenario(const std::vector<std::string>& parts) {
        std::string json = R"({"methods": {)";
        for (std::size_t i = 0; i < parts.size(); ++i) json += (i ? ", " : "") + parts[i];
        ASSERT_TRUE(m_stub.SetScenario(json + "}}"));
    }
    // Starts the connection of the stored resource and answers its context.
    std::shared_ptr<CKSThreadContext> Start(const CKSResourceContext& resource) {
        // One lock covers the start and the look at the tail, so the tail is still the context
        // this start added: no other start can append behind it and the monitor cannot remove it
        // in between. The shared pointer is copied before the lock ends.
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        EXPECT_TRUE(m_dialog->StartConnection(resource, false));
        return m_dialog->m_threadContexts.GetTail();
    }
    // The failure message: still on the connection, or already shown by the connection monitor.
    bool Reported(const std::shared_ptr<CKSThreadContext>& context, const std::string& message) {
        // The monitor may take the connection between the thread's end and this look, so both
        // places are tried each time. On the context the text must be equal; in a box it need only
        // be contained, since the box may say more around it.
        return Pumped([&] {
            if (Message(context) == message) return true;
            for (const std::string& box : Boxes())
                if (box.find(message) != std::string::npos) return true;
            return false;
        });
    }
    // Waits for the condition, pumping meanwhile: boxes owned by the dialog reach this thread.
    static bool Pumped(const std::function<bool()>& done) {
        // Gives false after 60 seconds instead of hanging. Without the pumping, a box owned by the
        // dialog would wait for this thread while this thread waited for the connection behind the
        // box.
        return kes::test::WaitUntil(
            [&] {
                Pump();
                return done();
            },
            std::chrono::seconds(60));
    }
    // Connection threads that have ended.
    bool Ended(std::size_t count) {
        // Counts exit lines in the log, which add up over the whole test: the second connection of
        // a test is awaited with 2, not 1. Tests read the state right after this, so a thread must
        // set its final state before it logs the line.
        return Pumped([&] { return Count("ProcessConnection: exit") >= count; });
    }
    // A context's fields as its thread leaves them, read under the list's lock.
    std::int32_t State(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        return context->m_state;
    }
    std::string Message(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        return Narrow(context->m_statusText);
    }
    std::string ResourceId(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        return Narrow(context->m_resourceId);
    }
    // A copy of the user's first offered resource, under the user's lock.
    CKSResourceContext Stored() {
        CKSAutoLock hold(m_user->GetLock());
        // The copy is made before the lock ends, so the caller may keep it while a connection
        // thread rewrites the stored offer.
        return m_user->m_resources.GetHead();
    }
    std::vector<std::string> Boxes() {
        // Answers a copy, since the responder may add a text while the caller is still going
        // through the list.
        std::lock_guard<std::mutex> hold(m_boxLock);
        return m_boxTexts;
    }
    // The count the status window was last given, as text. With no such window recorded, at(0)
    // throws and the test fails rather than reading past the end.
    std::string StatusCount() { return m_dialogs->Calls("status").at(0).given.at("count"); }

    std::unique_ptr<kes::test::ScopedEnv> m_scale, m_lifetime;
    std::unique_ptr<kes::test::FakeViewer> m_viewer;
    // Borrowed from the dialog's user list, which holds the reference; it must not be used once
    // TearDown has deleted the dialog.
    CKSUserContext* m_user = nullptr;
    std::unique_ptr<kes::test::ModalResponder> m_boxes;
    std::mutex m_boxLock;
    std::vector<std::string> m_boxTexts;
};

// The first connection is told to wait and polls the status; the second gets DONE at once and
// skips the polling. Both run in one dialog, so log counts and viewer starts add up across the two
// halves.
TEST_F(ConnectionTest, TheRoadFromTheStartCallToTheViewerAndBack) {
    Scenario({kStartProcessing, R"("Quillane.Session.Status": [{"result": {"ERROR": 0, "STATUS": "PROCESSING"}},
        {"result": {"ERROR": 0, "STATUS": "PROCESSING"}}, {"result": {"ERROR": 0, "STATUS": "DONE"}}])",
              kConfiguration, kStatusReport});
    const auto context = Start(Stored());
    EXPECT_EQ(State(context), CKSThreadContext::STATE_PROCESSING);
    // Counts connections still in their starting phase. It rises with the start call and must be
    // back at 0 once the phase is left, whether the viewer ran or the start failed.
    EXPECT_EQ(m_dialog->m_startingCount.load(), 1);
    // Running while the viewer runs, done once it ended.
    EXPECT_TRUE(Pumped([&] { return State(context) == CKSThreadContext::STATE_RUNNING; }));
    // The state alone does not show that the process came up; the fake viewer's own record does.
    ASSERT_TRUE(m_viewer->WaitForStarts(1));
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(State(context), CKSThreadContext::STATE_DONE);
    EXPECT_TRUE(Message(context).empty());
    EXPECT_EQ(m_dialog->m_startingCount.load(), 0);

    EXPECT_EQ(Requests("Quillane.connection_start").size(), 1u);
    // One request for each of PROCESSING, PROCESSING and DONE: the polling stops at the first
    // DONE.
    EXPECT_EQ(Requests("Quillane.Session.Status").size(), 3u);
    const auto configuration = Requests("Quillane.get_resource_configuration");
    ASSERT_EQ(configuration.size(), 1u);
    EXPECT_EQ(RequestMember(configuration[0], "RESOURCE_ID")["value"].Str(), "17");
    // A connection that succeeds sends no status report.
    EXPECT_TRUE(Requests("Quillane.set_connection_status").empty());
    const auto starts = m_viewer->Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["file"].Str(), "rgs config");
    // The stored offer keeps the configuration with its time.
    const CKSResourceContext stored = Stored();
    // The configuration offers both an address and an IP; the address is the one kept, not
    // 10.0.0.5.
    EXPECT_EQ(Narrow(stored.m_address), "desk1.corp");
    // The lease is measured from this time; the lease tests further down set the same field to
    // choose between a running and an expired one.
    EXPECT_NE(stored.m_configurationTime, 0u);
    EXPECT_TRUE(stored.m_assigned);
    EXPECT_EQ(StatusCount(), "0") << "every Show has its Hide";
    EXPECT_EQ(Count("Requested remote viewer: RDP"), 1u);

    // A broker that answers the start with DONE is not asked for the status.
    Scenario({kStartDone, kConfiguration});
    // The stub keeps every request since it began. Passing this position to Requests leaves out
    // those of the first connection.
    const std::size_t before = m_stub.Requests().size();
    const auto again = Start(Stored());
    ASSERT_TRUE(Ended(2));
    EXPECT_EQ(State(again), CKSThreadContext::STATE_DONE);
    EXPECT_EQ(Requests("Quillane.connection_start", before).size(), 1u);
    EXPECT_TRUE(Requests("Quillane.Session.Status", before).empty());
    // Two in all, one for each half, as the viewer's record is not emptied in between.
    EXPECT_EQ(m_viewer->Starts().size(), 2u);
}

// Each row runs one connection into a failure. Faults the broker answered itself are shown to the
// person but not sent back; the missing viewer and the VPN, which only the client can know of, go
// to the broker as one ERROR report.
TEST_F(ConnectionTest, FailuresLeaveOneMessageAndOnlyTheClientsOwnReachTheBroker) {
    const struct {
        const char* name;
        std::vector<std::string> scenario;
        // Whether the RDP viewer path is set. It is cleared for the row that asks for VNC, so that
        // no viewer at all is configured there.
        bool configured;
        const char* message;
        // The report carries the bare text while the person's message has the resource name in
        // front: "Desk1: Remote Viewer application not found." is reported as "Remote Viewer
        // application not found."
        const char* reported;  // STATUS_TEXT of the status report, or null when none is sent
    } cases[] = {
        {"start fault without text", {R"("Quillane.connection_start": [{"result": {"ERROR": 7}}])", kStatusReport}, true,
         "Desk1: Unable to start remote session.", nullptr},
        {"start fault with text",
         {R"("Quillane.connection_start": [{"result": {"ERROR": 7, "ERROR_TEXT": "no pool"}}])", kStatusReport}, true,
         "Desk1: Unable to start remote session. no pool.", nullptr},
        {"status fault", {kStartProcessing, R"("Quillane.Session.Status": [{"result": {"ERROR": 9, "ERROR_TEXT": "lost"}}])",
                          kStatusReport}, true,
         "Desk1: Unable to retrieve configuration file. lost.", nullptr},
        // A protocol of which no viewer is installed.
        {"no viewer", {kStartDone, R"("Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "VNC",
            "CONFIG_FILE": {"$base64_text": "x"}, "HOST_IP": "10.0.0.5"}}])", kStatusReport}, false,
         "Desk1: Remote Viewer application not found.", "Remote Viewer application not found."},
        {"a VPN", {kStartDone, R"("Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "RDP",
            "CONFIG_FILE": {"$base64_text": "x"}, "HOST_IP": "10.0.0.5", "VPN": {"TYPE": "CISCO", "USERNAME": "v"}}}])", kStatusReport}, true,
         "Desk1: Unable to connect to Desktop. VPN tunnel could not be established.",
         "Unable to connect to Desktop. VPN tunnel could not be established."},
        {"configuration fault", {kStartDone, R"("Quillane.get_resource_configuration": [{"result": {"ERROR": 12,
            "ERROR_TEXT": "no config"}}])", kStatusReport}, true,
         "Desk1: Unable to retrieve the Remote Desktop Viewer configuration file.\r\nno config", nullptr},
    };
    // No Cisco client is installed, and the person cancels the prompt for its folder.
    win::test::SetFolderBrowserAnswer([](const std::u16string&) { return std::optional<std::u16string>(); });
    // The rows share one dialog and one log, so the number of ended threads to wait for grows by
    // one with each row, from 1 to 6.
    std::size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew in every round, because an earlier row may have cleared it: the "no viewer" row
        // does, and the VPN row after it needs the path again.
        ASSERT_TRUE(m_app->m_settings.SetPath(u"RDP", c.configured ? kViewerPath : u""));
        Scenario(c.scenario);
        const std::size_t before = m_stub.Requests().size();
        const auto context = Start(Stored());
        ASSERT_TRUE(Ended(++ended));
        EXPECT_EQ(State(context), CKSThreadContext::STATE_ERROR);
        EXPECT_TRUE(Reported(context, c.message)) << Message(context);
        // Only requests since this row began count; otherwise the report of the "no viewer" row
        // would be seen again in the rows behind it.
        const auto reports = Requests("Quillane.set_connection_status", before);
        if (c.reported) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(RequestMember(reports[0], "STATUS")["value"].Str(), "ERROR");
            EXPECT_EQ(RequestMember(reports[0], "STATUS_TEXT")["value"].Str(), c.reported);
            EXPECT_EQ(RequestMember(reports[0], "RESOURCE_ID")["value"].Str(), "17");
        } else {
            EXPECT_TRUE(reports.empty());
        }
        // A failing start must leave the starting phase too, or the count would stay raised for
        // the rest of the dialog's life.
        EXPECT_EQ(m_dialog->m_startingCount.load(), 0);
        // The record is not emptied between rows, so this also says that no earlier row started a
        // viewer.
        EXPECT_TRUE(m_viewer->Starts().empty());
        EXPECT_EQ(StatusCount(), "0");
    }
    // The answer was set through a free function and does not end with the fixture, so it is taken
    // back here for the tests that follow in this process.
    win::test::SetFolderBrowserAnswer(nullptr);
}

TEST_F(ConnectionTest, ABrokerGoneDuringTheConfigurationGivesTheContactMessageWithoutItsDetail) {
    // The stub ends inside the call itself: stopped from here, the call's own time limit could
    // end it first, with the stub still listening for the port check.
    Scenario({kStartDone, R"("Quillane.get_resource_configuration": [{"gone": true}])"});
    const auto context = Start(Stored());
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(State(context), CKSThreadContext::STATE_ERROR);
    EXPECT_TRUE(Reported(context, "Desk1: Unable to contact the Connection Broker. ")) << Message(context);
    // The failed call leads to a single check of the broker's port. It fails because the stub has
    // stopped listening, and that is what turns the failure into the contact message.
    EXPECT_EQ(Count("Port check failed, address: " + m_stub.Address() + ":" + std::to_string(m_stub.Port())), 1u)
        << m_log->Text();
    // With the stub gone, a report could not show up among its requests. An attempt to send one
    // would appear only as this line in the log.
    EXPECT_EQ(Count("Unable to send connection status"), 0u) << "the broker error says the broker knows";
}

// The first configuration answer names desktop 43 instead of a configuration, so the thread shows
// the prompt, starts again with the new id and gets the real configuration from the second answer.
TEST_F(ConnectionTest, AFailOverWithAPromptContinuesOnTheReplacementDesktop) {
    Scenario({kStartDone, R"("Quillane.get_resource_configuration": [
        {"result": {"ERROR": 0, "FAILOVER": {"CONNECTION": {"RESOURCE_ID": "43", "DISPLAY_NAME": "Desk2",
                    "TYPE": "DESKTOP"}, "CLIENT_PROMPT": true}}},
        {"result": {"ERROR": 0, "TYPE": "RDP", "CONFIG_FILE": {"$base64_text": "desk2"}, "HOST_IP": "10.0.0.6"}}])"});
    const auto context = Start(Stored());
    ASSERT_TRUE(Ended(1));
    // Must be fatal, since the next line reads the first element.
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes()[0], "The desktop (Desk1) you attempted to start is unavailable. A replacement desktop (Desk2) "
                          "has been provided for you.");
    const auto configuration = Requests("Quillane.get_resource_configuration");
    ASSERT_EQ(configuration.size(), 2u);
    EXPECT_EQ(RequestMember(configuration[1], "RESOURCE_ID")["value"].Str(), "43");
    EXPECT_EQ(State(context), CKSThreadContext::STATE_DONE);
    // The context moves over to the replacement, so a search for "17" no longer finds this
    // connection.
    EXPECT_EQ(ResourceId(context), "43");
    {
        CKSAutoLock hold(m_user->GetLock());
        // The offer is replaced, not added: the user had one resource, 17, and still has one, now
        // 43.
        EXPECT_EQ(m_user->m_resources.GetCount(), 1);
    }
    EXPECT_EQ(Narrow(Stored().m_resourceInfo.m_resourceId), "43");
    EXPECT_EQ(Narrow(Stored().m_displayName), "Desk2");
    ASSERT_EQ(m_viewer->Starts().size(), 1u);
    EXPECT_EQ(m_viewer->Starts()[0]["file"].Str(), "desk2");
    EXPECT_EQ(StatusCount(), "0");
}

// The only configuration answer is a fail-over to 43, given again on each call. Without a bound
// the thread would go round for ever.
TEST_F(ConnectionTest, ABrokerThatAlwaysFailsOverIsLeftAfterSixteen) {
    Scenario({kStartDone, kStatusReport, R"("Quillane.get_resource_configuration": [
        {"result": {"ERROR": 0, "FAILOVER": {"CONNECTION": {"RESOURCE_ID": "43", "DISPLAY_NAME": "Desk2"}}}}])"});
    const auto context = Start(Stored());
    ASSERT_TRUE(Ended(1));
    // The first try and sixteen fail-overs make 17 rounds, and each round sends one start and one
    // configuration request.
    EXPECT_EQ(Requests("Quillane.get_resource_configuration").size(), 17u);
    EXPECT_EQ(Requests("Quillane.connection_start").size(), 17u);
    EXPECT_EQ(State(context), CKSThreadContext::STATE_ERROR);
    EXPECT_TRUE(Reported(context,
                         "Desk2: Unable to retrieve the Remote Desktop Viewer configuration file.\r\ntoo many fail-overs"));
    const auto reports = Requests("Quillane.set_connection_status");
    // Giving up is the client's own decision, which no broker answer told, so it is reported. The
    // report and the message name the replacement, 43 and Desk2, not the resource first asked for.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(RequestMember(reports[0], "RESOURCE_ID")["value"].Str(), "43");
    EXPECT_EQ(m_dialog->m_startingCount.load(), 0);
}

// Both connections have the same session and resource id, so only the context tells them apart. A
// thread that stored its result by the ids alone could write its failure into the other one's
// context.
TEST_F(ConnectionTest, OfTwoConnectionsOfOneApplicationOnlyTheFailedOneHasTheMessage) {
    // It has to be an application: a second start of a desktop that is already connected is
    // refused, as a later test shows.
    m_user->m_resources.AddTail(Resource(u"30", u"App", CKSResourceContext::TYPE_APPLICATION));
    Scenario({R"("Quillane.connection_start": [{"result": {"ERROR": 7, "ERROR_TEXT": "busy"}},
        {"result": {"ERROR": 0, "STATUS": "DONE"}}])", kConfiguration});
    const CKSResourceContext app = m_user->m_resources.GetTail();
    const auto first = Start(app);
    const auto second = Start(app);
    ASSERT_TRUE(Ended(2));
    // Which thread sends its request first is not fixed, so either may get the ERROR 7. Should
    // neither have failed, "failed" refers to the second connection and the next state check
    // reports it.
    const bool firstFailed = State(first) == CKSThreadContext::STATE_ERROR;
    const auto& failed = firstFailed ? first : second;
    const auto& done = firstFailed ? second : first;
    EXPECT_EQ(State(failed), CKSThreadContext::STATE_ERROR);
    EXPECT_TRUE(Reported(failed, "App: Unable to start remote session. busy."));
    EXPECT_EQ(State(done), CKSThreadContext::STATE_DONE);
    EXPECT_TRUE(Message(done).empty());
}

// The connection is run directly on the test thread, with a context built by hand. It has returned
// by the time the states are read, so no waiting is needed.
TEST_F(ConnectionTest, ARestartWaitsForTheBrokerAndStartsNoViewer) {
    Scenario({R"("Quillane.connection_restart": [{"result": {"ERROR": 0, "STATUS": "PROCESSING"}}])",
              R"("Quillane.Session.Status": [{"result": {"ERROR": 0, "STATUS": "PROCESSING"}},
                 {"result": {"ERROR": 0, "STATUS": "DONE"}}])", kConfiguration});
    auto context = std::make_shared<CKSThreadContext>();
    context->m_sessionId = u"S1";
    context->m_resourceId = u"17";
    // This state makes the thread send the restart call in place of the start call, and end once
    // the session is DONE.
    context->m_state = CKSThreadContext::STATE_RESTARTING;
    m_dialog->m_threadContexts.AddTail(context);
    EXPECT_TRUE(m_dialog->ProcessConnection(u"S1", u"17", context, false, CKSList<DWORD>()));
    EXPECT_EQ(State(context), CKSThreadContext::STATE_DONE);
    EXPECT_EQ(Requests("Quillane.connection_restart").size(), 1u);
    // One request for PROCESSING and one for DONE.
    EXPECT_EQ(Requests("Quillane.Session.Status").size(), 2u);
    EXPECT_TRUE(Requests("Quillane.connection_start").empty());
    // The scenario holds a configuration answer, so this shows that the restart does not ask for
    // it, not merely that it got none.
    EXPECT_TRUE(Requests("Quillane.get_resource_configuration").empty());
    EXPECT_TRUE(m_viewer->Starts().empty());
    EXPECT_EQ(Count("Session(S1), resource(17), Desk1 restarting"), 1u);
    {
        // TearDown waits until this list is empty, so a context put in by hand is also taken out
        // by hand.
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        m_dialog->m_threadContexts.RemoveAll();  // never the monitor's: no thread was started
    }
}

TEST_F(ConnectionTest, ARunningDesktopIsNotStartedTwiceButAnApplicationIs) {
    auto running = std::make_shared<CKSThreadContext>();
    running->m_sessionId = u"S1";
    running->m_resourceId = u"17";
    running->m_state = CKSThreadContext::STATE_RUNNING;
    m_dialog->m_threadContexts.AddTail(running);
    // The answer is true although nothing is started: a desktop that already runs counts as
    // success for the caller.
    EXPECT_TRUE(m_dialog->StartConnection(m_user->m_resources.GetHead(), false, nullptr, true));
    EXPECT_EQ([&] { CKSAutoLock hold(m_dialog->m_threadContexts.GetLock()); return m_dialog->m_threadContexts.GetCount(); }(), 1);
    EXPECT_EQ(Count("Desktop connection already started"), 1u);
    // The refusal comes before the broker is asked anything, and before the starting count is
    // raised.
    EXPECT_TRUE(m_stub.Requests().empty());
    EXPECT_EQ(m_dialog->m_startingCount.load(), 0);

    // A running application starts once more.
    CKSResourceContext app = Resource(u"30", u"App", CKSResourceContext::TYPE_APPLICATION);
    m_user->m_resources.AddTail(app);
    auto runningApp = std::make_shared<CKSThreadContext>();
    runningApp->m_sessionId = u"S1";
    runningApp->m_resourceId = u"30";
    runningApp->m_type = CKSResourceContext::TYPE_APPLICATION;
    runningApp->m_state = CKSThreadContext::STATE_RUNNING;
    m_dialog->m_threadContexts.AddTail(runningApp);
    // A start fault ends the connection quickly. That it reaches the broker at all is what matters
    // here.
    Scenario({R"("Quillane.connection_start": [{"result": {"ERROR": 7}}])"});
    EXPECT_TRUE(m_dialog->StartConnection(app, false, nullptr, true));
    // One exit line in all: the application had a thread, the refused desktop had none.
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(Count("Session(S1), resource(30), App starting"), 1u);
}

// The stop falls between two status requests. The next answer would be DONE and lead on to the
// configuration, so the empty lists below show that the thread looks at the flag before it goes
// on.
TEST_F(ConnectionTest, AStopWhilePollingEndsQuietly) {
    Scenario({kStartProcessing, R"("Quillane.Session.Status": [{"result": {"ERROR": 0, "STATUS": "PROCESSING"}},
        {"result": {"ERROR": 0, "STATUS": "DONE"}}])", kConfiguration, kStatusReport});
    const auto context = Start(Stored());
    ASSERT_TRUE(m_stub.WaitForRequests(2, std::chrono::seconds(30)));  // the start and the first status
    {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        // Written under the list's lock, which also guards the context's other fields against the
        // connection thread.
        context->m_stopRequested = true;
    }
    ASSERT_TRUE(Ended(1));
    // A wanted stop ends as DONE with no message and no report; ERROR is kept for failures.
    EXPECT_EQ(State(context), CKSThreadContext::STATE_DONE);
    EXPECT_TRUE(Message(context).empty());
    EXPECT_TRUE(Requests("Quillane.get_resource_configuration").empty());
    EXPECT_TRUE(Requests("Quillane.set_connection_status").empty());
    EXPECT_TRUE(m_viewer->Starts().empty());
    EXPECT_EQ(m_dialog->m_startingCount.load(), 0);
}

// The exit, on this thread as from the tray; an exit still waiting after the bound is aborted,
// so that a fault shows as a failure rather than a test that never ends.
class ExitTest : public ConnectionTest {
protected:
    // Runs the exit on the calling thread, which blocks until the connections have ended. A second
    // thread aborts it after 60 seconds. The result is true if no further abort was logged, so a
    // hanging exit gives false.
    bool ExitWithoutAbort() {
        // Earlier aborts are still in the log, so the number is compared with the one before and
        // not with zero.
        const int aborted = static_cast<int>(Count("Aborted exiting process"));
        // Written by this thread and read by the watchdog, hence atomic.
        std::atomic<bool> returned{false};
        std::thread watchdog([&] {
            if (!kes::test::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(60)))
                m_dialog->AbortExit();
        });
        m_dialog->ExitApplication(false);
        returned = true;
        // The watchdog refers to locals of this function, so it must have ended before they go
        // away. It sees the flag and returns without aborting if the exit came back in time.
        watchdog.join();
        return static_cast<int>(Count("Aborted exiting process")) == aborted;
    }
};

TEST_F(ExitTest, AnExitCutsAConnectionWhoseConfigurationReplyHangsHalfWay) {
    // The reply's status line and part of its header, then nothing.
    Scenario({kStartDone, R"("Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "RDP"},
        "stop_after": 40}])"});
    const auto context = Start(Stored());
    // Two requests, the start and the configuration, mean that the thread is now waiting for the
    // rest of the reply, which is where the exit has to reach it.
    ASSERT_TRUE(m_stub.WaitForRequests(2, std::chrono::seconds(30)));
    ASSERT_EQ(Requests("Quillane.get_resource_configuration").size(), 1u);
    EXPECT_TRUE(ExitWithoutAbort()) << m_log->Text();
    // The exit did find the connection and wait for it; it did not simply come too late or too
    // early.
    EXPECT_EQ(Count("Running resources found, waiting for resources to end"), 1u);
    ASSERT_TRUE(Ended(1));
    // Being cut in the middle of a call is a failure of that call, unlike the stop between two
    // polls, which ends as DONE.
    EXPECT_EQ(State(context), CKSThreadContext::STATE_ERROR);
    EXPECT_TRUE(m_viewer->Starts().empty());
}

// The counterpart of the test before: a connection past its broker calls must be waited for and
// not cut.
TEST_F(ExitTest, AnExitStillWaitsForAConnectionWhoseViewerRuns) {
    Scenario({kStartDone, kConfiguration});
    const auto context = Start(Stored());
    ASSERT_TRUE(Pumped([&] {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        // Both are needed: the exit must meet a connection that has reached its viewer, not one
        // still on its way there.
        return context->m_state == CKSThreadContext::STATE_RUNNING && context->m_viewer;
    }));
    EXPECT_TRUE(ExitWithoutAbort()) << m_log->Text();
    // The viewer ran to its own end: the connection is done, not failed, and was never cut.
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(State(context), CKSThreadContext::STATE_DONE);
    EXPECT_FALSE(context->m_callCut->IsCut());
    EXPECT_EQ(m_viewer->Starts().size(), 1u);
}

// A waiting thread watches the starts and posts the Exit command to the dialog if one of them
// runs. Its enter and exit lines in the log tell the test when its decision has been made.
TEST_F(ConnectionTest, ExitOnConnectOnceAConnectionRunsAndNeverWhenAllFailed) {
    m_user->m_userPolicy.m_flags = CKSUserPolicy::ON_CONNECT_EXIT;
    const HWND window = m_dialog->GetSafeHwnd();
    ASSERT_NE(window, nullptr);
    MSG msg;
    // All failed: no exit.
    Scenario({R"("Quillane.connection_start": [{"result": {"ERROR": 7}}])"});
    Start(Stored());
    m_dialog->ProcessConnectionStartedPolicy(m_user);
    ASSERT_TRUE(Ended(1));
    // An absent message proves something only after the waiting thread has ended; before that it
    // might still come.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Count("WaitForConnectionStartDone: exit") == 1; },
                                     std::chrono::seconds(60)));
    EXPECT_FALSE(PeekMessageW(&msg, window, WM_COMMAND, WM_COMMAND, PM_REMOVE));

    // One runs: Exit is posted once, after the start.
    {
        // Drops what may be left of the failed connection, so that the second half is decided by
        // the new one alone.
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        m_dialog->m_threadContexts.RemoveAll();
    }
    ASSERT_TRUE(m_app->m_settings.SetPath(u"RDP", kViewerPath));
    Scenario({kStartDone, kConfiguration});
    // The viewer runs until the test ends it: a loaded machine's start can outlast a short life,
    // and a viewer that ended before the start was done is no running connection.
    kes::test::ScopedEnv longer("KES_FAKE_VIEWER_LIFETIME_MS", "60000");
    Start(Stored());
    m_dialog->ProcessConnectionStartedPolicy(m_user);
    // Waits without pumping. Pump would dispatch the posted command, and the check below would no
    // longer find it in the queue.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Count("WaitForConnectionStartDone: exit") == 2; },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(PeekMessageW(&msg, window, WM_COMMAND, WM_COMMAND, PM_REMOVE));
    EXPECT_EQ(msg.wParam, CKSKestrovaConnectDlg::kCommandExit);
    // The first look took its message out of the queue, so a second one here would mean that Exit
    // was posted twice.
    EXPECT_FALSE(PeekMessageW(&msg, window, WM_COMMAND, WM_COMMAND, PM_REMOVE));
    ASSERT_TRUE(m_viewer->WaitForStarts(1));
    EXPECT_EQ(m_viewer->Starts().size(), 1u);
    ::kill(static_cast<pid_t>(m_viewer->Starts()[0]["pid"].Int()), SIGTERM);
    // The signal just sent is what ends the viewer in time: left alone it would live 60 seconds,
    // as long as this wait lasts.
    ASSERT_TRUE(Ended(2));

    // Without the policy nothing waits.
    {
        // The monitor reads the user's policy under the user's lock.
        CKSAutoLock own(m_user->GetLock());
        // Neither a user without the policy nor a null user starts a waiting thread, so the number
        // of enter lines stays at the 2 from above.
        m_user->m_userPolicy.m_flags = 0;
    }
    m_dialog->ProcessConnectionStartedPolicy(m_user);
    m_dialog->ProcessConnectionStartedPolicy(nullptr);
    EXPECT_EQ(Count("WaitForConnectionStartDone: enter"), 2u);
}

TEST_F(ConnectionTest, AnExpiredLeaseTakesTheWholeRoad) {
    CKSResourceContext& stored = m_user->m_resources.GetHead();
    stored.m_lease = 60000;
    // Puts the time 120 seconds back against a lease of 60: at an uptime of 300000 ms it becomes
    // 180000, so the lease ran out 60000 ms ago. The tick count is unsigned, so with less than
    // 120000 the subtraction would wrap to a huge value; 1 is used then.
    stored.m_configurationTime = GetTickCount64() > 120000 ? GetTickCount64() - 120000 : 1;
    stored.m_connectionInfo.m_viewerType.m_type = 1;
    // Differs from the broker's "rgs config", so the viewer's record shows which of the two was
    // used.
    stored.m_connectionInfo.m_configFile = u"stale";
    Scenario({kStartDone, kConfiguration});
    Start(stored);
    ASSERT_TRUE(Ended(1));
    // An expired lease is not even checked with the broker; the connection starts as if nothing
    // were stored.
    EXPECT_TRUE(Requests("Quillane.validate_session").empty());
    EXPECT_EQ(Requests("Quillane.connection_start").size(), 1u);
    ASSERT_EQ(m_viewer->Starts().size(), 1u);
    EXPECT_EQ(m_viewer->Starts()[0]["file"].Str(), "rgs config");
}

TEST_F(ConnectionTest, ARunningLeaseReusesTheStoredConfigurationOnceTheSessionIsValid) {
    {
        CKSAutoLock hold(m_user->GetLock());
        CKSResourceContext& stored = m_user->m_resources.GetHead();
        stored.m_lease = 600000;
        // The lease begins now and lasts ten minutes, so it is still running for both connections
        // of this test.
        stored.m_configurationTime = GetTickCount64();
        stored.m_connectionInfo.m_viewerType.m_type = 1;
        stored.m_connectionInfo.m_configFile = u"kept";
    }
    // The start and configuration answers are there although the first connection must not ask for
    // them; the managed one in the second half does.
    Scenario({R"("Quillane.validate_session": [{"result": {"ERROR": 0}}])", kStartDone, kConfiguration});
    const std::size_t before = m_stub.Requests().size();
    const auto context = Start(Stored());
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(State(context), CKSThreadContext::STATE_DONE);
    EXPECT_EQ(Requests("Quillane.validate_session", before).size(), 1u);
    // One call to validate the session replaces both the start and the configuration request, and
    // the stored "kept" goes to the viewer.
    EXPECT_TRUE(Requests("Quillane.connection_start", before).empty());
    EXPECT_TRUE(Requests("Quillane.get_resource_configuration", before).empty());
    ASSERT_EQ(m_viewer->Starts().size(), 1u);
    EXPECT_EQ(m_viewer->Starts()[0]["file"].Str(), "kept");

    // A managed start never reuses it.
    {
        CKSAutoLock hold(m_user->GetLock());
        // Only the kind changes. The lease and its time still allow reuse, so the different road
        // below comes from the kind alone.
        m_user->m_resources.GetHead().m_kind = CKSResourceContext::KIND_MANAGED;
    }
    const std::size_t again = m_stub.Requests().size();
    Start(Stored());
    ASSERT_TRUE(Ended(2));
    EXPECT_TRUE(Requests("Quillane.validate_session", again).empty());
    const auto starts = Requests("Quillane.connection_start", again);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(RequestMember(starts[0], "MANAGE")["type"].Str(), "boolean") << "sent only for a managed start";
}

// Calls the thread entry on the test thread with a parameter that lacks its context, which makes
// the connection throw. The entry must swallow the exception, since it is the outermost function
// of its thread.
TEST_F(ConnectionTest, AnExceptionLeavesTheErrorStateAndLeavesTheStartingPhaseOnce) {
    auto listed = std::make_shared<CKSThreadContext>();
    listed->m_sessionId = u"S1";
    listed->m_resourceId = u"17";
    m_dialog->m_threadContexts.AddTail(listed);
    // Raised by hand, as the start call would have done. Ending at 0 shows that the failing thread
    // lowers it exactly once: 1 would mean not at all, -1 twice.
    m_dialog->m_startingCount = 1;
    auto* param = new KSTHREADPARAM;  // freed by the entry
    param->m_dialog = m_dialog;
    param->m_sessionId = u"S1";
    param->m_resourceId = u"17";      // and no thread context: a programming error
    EXPECT_EQ(CKSKestrovaConnectDlg::_ProcessConnection(param), 0u);
    // The parameter has no context, so the error can reach this one only through its session and
    // resource id.
    EXPECT_EQ(State(listed), CKSThreadContext::STATE_ERROR);
    EXPECT_EQ(Count("CKSKestrovaConnectDlg::ProcessConnection exited abnormally!"), 1u);
    EXPECT_EQ(m_dialog->m_startingCount.load(), 0);
    EXPECT_THROW(m_dialog->SetThreadContextState(u"S1", nullptr, 5, nullptr), std::invalid_argument);
    {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        m_dialog->m_threadContexts.RemoveAll();  // never the monitor's: no thread was started
    }
}

// With one offer the connection starts without a dialog; with three the selection dialog is shown
// and only what was picked in it is connected.
TEST_F(ConnectionTest, OneOfferedResourceIsConnectedAtOnceAndTheConnectDialogsPicksOtherwise) {
    Scenario({R"("Quillane.connection_start": [{"result": {"ERROR": 7}}])"});
    EXPECT_TRUE(m_dialog->ConnectResources(m_user));
    EXPECT_TRUE(m_dialogs->Calls("selectResource").empty());
    ASSERT_TRUE(Ended(1));
    auto starts = Requests("Quillane.connection_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(RequestMember(starts[0], "RESOURCE_ID")["value"].Str(), "17");

    m_user->m_resources.AddTail(Resource(u"18", u"Desk2"));
    m_user->m_resources.AddTail(Resource(u"19", u"Desk3"));
    CKSResourceList picked;
    picked.AddTail(Resource(u"19", u"Desk3"));
    // Prepares what the dialog will hand back; the OK answer is what makes the pick count.
    m_dialogs->SelectResources(picked);
    m_dialogs->Answer("selectResource", IDOK);
    EXPECT_TRUE(m_dialog->ConnectResources(m_user));
    EXPECT_EQ(m_dialogs->Calls("selectResource").size(), 1u);
    ASSERT_TRUE(Ended(2));
    starts = Requests("Quillane.connection_start");
    // Requests of both halves are counted here, so the new one is at index 1. It asks for 19 only,
    // neither 17 nor 18.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(RequestMember(starts[1], "RESOURCE_ID")["value"].Str(), "19");
}

// The client's own connection thread drives Debian's xfreerdp, standing in for the system's
// Remote Desktop client, to xrdp on a screen of its own.
class ConnectionScreenTest : public kes::test::ConnectDlgTestOn<kes::test::ScreenWindows> {
protected:
    // Sets no time scale and no fake viewer: the tests on this fixture run real viewers against
    // real servers, so their waits are in real seconds.
    void SetUp() override {
        ConnectDlgTestOn::SetUp();
        MakeDialog();
    }
};

TEST_F(ConnectionScreenTest, ConnectingAnRdpResourceReachesXrdpAndDisconnectEndsTheViewer) {
    if (!kes::test::InstallXfreerdpAsRdpClient()) GTEST_SKIP() << "xfreerdp is not installed";
    const std::string folder = ToLinuxPath(u"C:\\xrdp");
    const std::string address = kes::test::PrivateLoopback(112);
    kes::test::XrdpServer server(address, folder);
    if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
    // The viewer is a child process and inherits the environment, which is how it comes up on the
    // test's own screen.
    kes::test::ScopedEnv display("DISPLAY", Server().Display().c_str());
    // The viewer gets a home of its own. With /cert:tofu it accepts an unknown certificate at the
    // first connection and remembers it in the home folder, so an entry from elsewhere could
    // otherwise get in the way.
    std::filesystem::create_directories(folder + "/home");
    kes::test::ScopedEnv home("HOME", (folder + "/home").c_str());

    const std::string file = "full address:s:" + address + "\\r\\ndesktopwidth:i:800\\r\\ndesktopheight:i:600\\r\\n";  // JSON escapes
    ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.connection_start": [{"result": {"ERROR": 0,
        "STATUS": "DONE"}}], "Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "RDP",
        "CONFIG_FILE": {"$base64_text": ")" + file + R"("}, "HOST_ADDRESS": ")" + address + R"(",
        "CMD_PARAM": "/cert:tofu"}}], "Quillane.logout": [{"result": {"ERROR": 0}}]}})"));
    auto* user = new CKSUserContext(u"alice", u"corp", u"");
    user->m_sessionId = u"S1";
    CKSResourceContext resource;
    resource.m_resourceInfo.m_resourceId = u"17";
    resource.m_displayName = u"Lab desktop";
    resource.m_sessionId = u"S1";
    user->m_resources.AddTail(resource);
    m_dialog->m_userContexts.Add(user);
    user->Release();

    // The one offered resource is connected without a question.
    ASSERT_TRUE(m_dialog->ConnectResources(user));
    EXPECT_TRUE(m_dialogs->Calls("selectResource").empty());
    std::shared_ptr<CKSThreadContext> context;
    {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        // The lambda takes the list's lock again while this thread already holds it, so the lock
        // has to allow re-entry by its owner.
        ASSERT_EQ([&] { CKSAutoLock hold(m_dialog->m_threadContexts.GetLock()); return m_dialog->m_threadContexts.GetCount(); }(), 1);
        context = m_dialog->m_threadContexts.GetHead();
    }
    // The server's log shows that the session got as far as the login window. A started viewer
    // process alone would not prove that.
    EXPECT_TRUE(server.WaitForLog({"TLS connection established from 127.0.0.1", "draw login window"}, 20000))
        << server.Log();
    const std::string title = "FreeRDP: " + address;
    std::string window;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            // Emptied before every try, so that a window id from an earlier try cannot pass for a
            // new one.
            window.clear();
            return Tool({"xdotool", "search", "--name", "^" + title + "$"}, &window) == 0 && !window.empty();
        },
        std::chrono::seconds(20)));
    // xdotool prints one window id per line; the first is used.
    window = window.substr(0, window.find('\n'));
    std::string geometry, pid;
    Tool({"xdotool", "getwindowgeometry", window}, &geometry);
    // The size comes from the connection file, 800 by 600, which shows that the viewer read the
    // file the broker delivered.
    EXPECT_NE(geometry.find("Geometry: 800x600"), std::string::npos) << geometry;
    std::shared_ptr<IKSRemoteViewer> viewer;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
            // The shared pointer is copied under the lock and keeps the viewer usable for the rest
            // of the test, even after the connection thread lets go of it.
            viewer = context->m_viewer;
            return context->m_state == CKSThreadContext::STATE_RUNNING && viewer && viewer->GetProcessId() != 0;
        },
        std::chrono::seconds(20)));
    Tool({"xdotool", "getwindowpid", window}, &pid);
    // The window must belong to the very process that the connection started and not to some other
    // viewer on the screen.
    EXPECT_EQ(std::stoul(pid), viewer->GetProcessId());
    EXPECT_EQ(viewer->GetType().m_type, 1);
    EXPECT_TRUE(kes::test::WaitUntil([&] { return m_dialog->m_startingCount.load() == 0; }, std::chrono::seconds(20)));
    // The connection file went once the viewer started.
    WCHAR temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    bool fileLeft = false;
    // The file is written to the temporary folder for the viewer and must not stay there. Any .rdp
    // file left in the folder fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(ToLinuxPath(temp)))
        if (entry.path().extension() == ".rdp") fileLeft = true;
    EXPECT_FALSE(fileLeft);

    // A disconnect stops the viewer; the thread sees its process end.
    viewer->Stop();
    // The stop only ends the process. The thread has to notice that on its own, leave with DONE as
    // after a normal end, and log its exit.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            Pump();
            return Count("ProcessConnection: exit") == 1;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(Count("Connection to resource(17: Lab desktop) ended"), 1u);
    {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        EXPECT_EQ(context->m_state, CKSThreadContext::STATE_DONE);
    }
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            std::string out;
            // xdotool search returns a nonzero code when no window matches, so either that or an
            // empty output means the window is gone.
            return Tool({"xdotool", "search", "--name", "^" + title + "$"}, &out) != 0 || out.empty();
        },
        std::chrono::seconds(20)));
    CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
    m_dialog->m_threadContexts.RemoveAll();
}

// The same road as the RDP test with another viewer type: the broker's text is a TigerVNC
// configuration that names the server with its port and the authority to check its certificate
// against.
TEST_F(ConnectionScreenTest, ConnectingATigerVncResourceReachesXvnc) {
    if (!kes::test::InstallTigerVncViewer()) GTEST_SKIP() << "tigervnc-viewer is not installed";
    const std::string folder = ToLinuxPath(u"C:\\xvnc");
    const std::string address = kes::test::PrivateLoopback(113);
    // The server has its own port, which goes into the configuration after "::", the way TigerVNC
    // tells a port from a display number.
    kes::test::XvncServer server(address, folder);
    if (!server.Skip().empty()) GTEST_SKIP() << server.Skip();
    kes::test::ScopedEnv display("DISPLAY", Server().Display().c_str());
    std::filesystem::create_directories(folder + "/home");
    kes::test::ScopedEnv home("HOME", (folder + "/home").c_str());

    // JSON escapes for the line ends; the switch without a vncviewer equivalent is dropped.
    const std::string text = "TigerVNC Configuration file Version 1.0\\nServerName=" + address + "::" +
                             std::to_string(server.Port()) + "\\nSecurityTypes=X509None\\nX509CA=" +
                             server.AuthorityPath() + "\\n";
    ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.connection_start": [{"result": {"ERROR": 0,
        "STATUS": "DONE"}}], "Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "TIGER_VNC",
        "CONFIG_FILE": {"$base64_text": ")" + text + R"("}, "HOST_IP": ")" + address + R"(",
        "CMD_PARAM": "-password x"}}]}})"));
    auto* user = new CKSUserContext(u"alice", u"corp", u"");
    user->m_sessionId = u"S1";
    CKSResourceContext resource;
    resource.m_resourceInfo.m_resourceId = u"18";
    resource.m_displayName = u"Lab";
    resource.m_sessionId = u"S1";
    resource.m_resourceInfo.m_os = u"UBUNTU";
    user->m_resources.AddTail(resource);
    m_dialog->m_userContexts.Add(user);
    user->Release();

    // Starts the resource directly, without going through the choice among the user's offers.
    ASSERT_TRUE(m_dialog->StartConnection(resource, false));
    std::shared_ptr<CKSThreadContext> context;
    {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        context = m_dialog->m_threadContexts.GetHead();
    }
    // The security type in the server's log is the one the configuration asked for, so the file
    // was honoured and not just opened.
    EXPECT_TRUE(server.WaitForLog({"Connections: accepted: 127.0.0.1::", "Client requests security type X509None"},
                                  20000))
        << server.Log();
    std::string window;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            window.clear();
            return Tool({"xdotool", "search", "--name", "^Kestrova test - TigerVNC$"}, &window) == 0 && !window.empty();
        },
        std::chrono::seconds(20)))
        << server.Log();
    window = window.substr(0, window.find('\n'));
    std::shared_ptr<IKSRemoteViewer> viewer;
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
            viewer = context->m_viewer;
            // The state, the viewer object and its process id may appear one after the other, so
            // all three are awaited before the id is compared.
            return context->m_state == CKSThreadContext::STATE_RUNNING && viewer && viewer->GetProcessId() != 0;
        },
        std::chrono::seconds(20)));
    std::string pid;
    Tool({"xdotool", "getwindowpid", window}, &pid);
    EXPECT_EQ(std::stoul(pid), viewer->GetProcessId());
    // The type number tells the viewers apart: 7 here, where the RDP connection has 1.
    EXPECT_EQ(viewer->GetType().m_type, 7);

    viewer->Stop();
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            Pump();
            return Count("ProcessConnection: exit") == 1;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(Count("Connection to resource(18: Lab) ended"), 1u);
    {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        EXPECT_EQ(context->m_state, CKSThreadContext::STATE_DONE);
    }
    {
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        m_dialog->m_threadContexts.RemoveAll();
    }
}

}  // namespace
