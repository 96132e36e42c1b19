/*
 * Runs CKSHPRgsViewer against a fake receiver and judges it by two traces: the calls the fake
 * recorded and the text of the captured log. A typical test scripts the events that answer a
 * connect, initialises and starts a viewer, then ends it with Stop and WaitForExit.
 * State().Reset() clears the recorded calls between cases, while the log keeps growing for the
 * whole test, which decides how the log counts are written. After each test the fixture checks
 * that no receiver object or process is left.
 */
#include "connect/launch/KSHPRgsViewer.h"

#include "connect/launch/KSViewerSettings.h"
#include "connect/launch/KSViewers.h"
#include "platform/com/Com.h"
#include "platform/resources/Resources.h"
#include "support/CapturedLog.h"
#include "support/FakeRgsReceiver.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The receiver's stand-in registered, the viewer's waits at a time scale (the 90 s connect wait
// is 900 ms).
class RgsViewerTest : public kes::test::ViewerSettingsTest {
protected:
    void SetUp() override {
        ViewerSettingsTest::SetUp();
        m_scale = std::make_unique<kes::test::ScopedEnv>("KESTROVA_TIME_SCALE", "100");
        m_log = std::make_unique<kes::test::CapturedLog>();
        m_receiver = std::make_unique<kes::test::FakeRgsReceiver>();
        ASSERT_TRUE(m_receiver->Ready());
    }
    void TearDown() override {
        {
            // The checks run while the fake still exists, and the lock's scope ends before the
            // reset below destroys the state that owns it. Viewers are locals of the test bodies,
            // so their destructors have already given back what they held.
            std::lock_guard<std::mutex> hold(m_receiver->State().lock);
            EXPECT_EQ(m_receiver->State().liveObjects, 0) << "every receiver object is given back";
            EXPECT_EQ(m_receiver->State().receiverPid, 0u) << "the receiver process ends with its application";
        }
        m_receiver.reset();
        win::CoFreeUnusedLibraries();
        m_log.reset();
        m_scale.reset();
        ViewerSettingsTest::TearDown();
    }
    // Sets a host address and a different IP address, which is what makes a DNS failure retryable;
    // a test that wants no retry makes the two equal.
    static KSCONNECTIONINFO Connection(const char16_t* config = u"") {
        KSCONNECTIONINFO info;
        info.m_configFile = config;
        info.m_userName = u"alice";
        info.m_password = u"S3cr3t!";
        info.m_domain = u"corp";
        info.m_hostAddress = u"desk1.corp";
        info.m_hostIp = u"10.0.0.5";
        info.m_windowsDesktop = false;
        return info;
    }
    std::unique_ptr<CKSHPRgsViewer> Viewer() {
        auto viewer = std::make_unique<CKSHPRgsViewer>();
        EXPECT_TRUE(viewer->Initialize());
        return viewer;
    }
    // Counts in everything logged since the test began. A text also counts inside longer ones: "HP
    // receiver process exited" is found in the line of an abnormal exit too.
    size_t Count(const std::string& text) const {
        const std::string log = m_log->Text();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    Lines Records(const std::string& prefix) { return m_receiver->Records(prefix); }
    // The viewer connected and its wait running on a thread of its own; a wait left running
    // by a failed check is stopped.
    struct Waiting {
        // A std::thread destroyed while joinable ends the program, so the wait is stopped and
        // joined first. Declare a Waiting after its viewer: it is then destroyed before the
        // viewer, and the pointer still holds here.
        ~Waiting() {
            if (!thread.joinable()) return;
            viewer->Stop();
            thread.join();
        }
        CKSHPRgsViewer* viewer = nullptr;
        std::thread thread;
        std::atomic<int> result{0};
    };
    // The thread's lambda holds references to both arguments, so they must stay in place until the
    // thread is joined.
    void Wait(CKSHPRgsViewer& viewer, Waiting& waiting) {
        waiting.viewer = &viewer;
        waiting.thread = std::thread([&] { waiting.result = viewer.WaitForExit(win::INFINITE); });
    }
    // How many process handles of the receiver running this process holds (each is a pidfd, whose
    // fdinfo names the process): one more than the fake's own once the viewer's wait opened it.
    int ReceiverHandles() {
        win::DWORD pid = 0;
        {
            std::lock_guard<std::mutex> hold(m_receiver->State().lock);
            pid = m_receiver->State().receiverPid;
        }
        if (pid == 0) return 0;
        // The closing line break makes the number match whole: without it process 12 would also be
        // found in the entry of process 123.
        const std::string line = "Pid:\t" + std::to_string(pid) + "\n";
        int n = 0;
        std::error_code error;
        // With the error argument a directory that cannot be opened gives an empty walk, and so a
        // count of 0, instead of an exception.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo", error)) {
            // A descriptor closed meanwhile fails its read: it holds nothing.
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[512];
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            ::close(fd);
            if (got > 0 && std::string(buffer, static_cast<std::size_t>(got)).find(line) != std::string::npos) ++n;
        }
        return n;
    }
    // Gives the wait 20 seconds to return. Joining here leaves nothing joinable, so the destructor
    // of Waiting sends no further Stop.
    bool Ended(Waiting& waiting) {
        const bool ended = kes::test::WaitUntil([&] { return waiting.result != 0; }, 20s);
        if (waiting.thread.joinable()) waiting.thread.join();
        return ended;
    }

    std::unique_ptr<kes::test::ScopedEnv> m_scale;
    std::unique_ptr<kes::test::CapturedLog> m_log;
    std::unique_ptr<kes::test::FakeRgsReceiver> m_receiver;
};

TEST_F(RgsViewerTest, ConfigurationLinesBecomePropertiesAndOnlyTheActiveViewerTakesTheUsbSession) {
    // Seven lines with mixed line endings, of which four become properties: the comment, the blank
    // line and the line without an equals sign drop out. The lone carriage return after abc checks
    // that it ends a line without a line feed.
    const char16_t* config =
        u"  # Rgreceiver.Comment=1\r\n"
        u"Rgreceiver.Plain=value one\r\n"
        u"\r\n"
        u"\"Rgreceiver.Quoted\" = \"quoted value\"\n"
        u"no equals sign\n"
        u"\tRgreceiver.Session.{SESSION}.Name = abc\r"
        u"Rgreceiver.Usb.IsEnabled={USB_SESSION}\n";
    auto first = Viewer();
    auto second = Viewer();
    EXPECT_TRUE(CKSHPRgsViewer::IsActiveViewer(first.get()));
    EXPECT_FALSE(CKSHPRgsViewer::IsActiveViewer(second.get()));
    EXPECT_FALSE(first->KeepsConfigFile());

    KSCONNECTIONINFO info = Connection(config);
    ASSERT_TRUE(first->WriteConfigFile(info, u"Desk"));
    EXPECT_TRUE(info.m_connectionFile.IsEmpty()) << "no file is written";
    EXPECT_EQ(Records("SetProperty"), (Lines{"SetProperty Rgreceiver.Plain=value one",
                                             "SetProperty Rgreceiver.Quoted=quoted value",
                                             "SetProperty Rgreceiver.Session.0.Name=abc",
                                             "SetProperty Rgreceiver.Usb.IsEnabled=0"}));
    EXPECT_EQ(Count("Set RGS property Rgreceiver.Session.0.Name to ***"), 1u);
    EXPECT_EQ(Count("Set RGS property Rgreceiver.Usb.IsEnabled to 0"), 1u);

    // A second viewer skips the USB session until the command that turns USB on picks it.
    m_receiver->State().Reset();
    ASSERT_TRUE(second->WriteConfigFile(info, u"Desk"));
    // Three instead of four: the line with {USB_SESSION} is skipped because the first viewer still
    // holds the role.
    EXPECT_EQ(Records("SetProperty").size(), 3u);
    EXPECT_EQ(Count("Skipping RGS property(Rgreceiver.Usb.IsEnabled), session not selected for USB redirection"), 1u);
    second->SetActiveUsbSession();
    EXPECT_EQ(Records("SetProperty").back(), "SetProperty Rgreceiver.Usb.ActiveSession=0");
    EXPECT_TRUE(CKSHPRgsViewer::IsActiveViewer(second.get()));
    EXPECT_FALSE(CKSHPRgsViewer::IsActiveViewer(first.get()));
    ASSERT_TRUE(second->WriteConfigFile(info, u"Desk"));
    EXPECT_EQ(Records("SetProperty").back(), "SetProperty Rgreceiver.Usb.IsEnabled=0");

    // A property the receiver refuses is logged without its value and fails nothing else.
    m_receiver->Fail("SetProperty", win::E_INVALIDARG);
    ASSERT_TRUE(first->WriteConfigFile(info, u"Desk"));
    EXPECT_EQ(Count("RGS SetProperty(Rgreceiver.Plain), value(***) failed, error 0x80070057"), 1u);
    second->SetActiveUsbSession();  // refused: the role stays
    EXPECT_TRUE(CKSHPRgsViewer::IsActiveViewer(second.get()));
    first->SetActiveUsbSession();
    EXPECT_FALSE(CKSHPRgsViewer::IsActiveViewer(first.get()));

    // The sets are numbered; no value reaches the log.
    EXPECT_EQ(Count("Setting RGS properties for session("), 4u);
    for (const char* value : {"value one", "quoted value", "abc", "S3cr3t!"})
        EXPECT_EQ(Count(value), 0u) << value;
    // An empty text sets nothing.
    KSCONNECTIONINFO empty = Connection();
    const std::size_t before = Records("SetProperty").size();
    EXPECT_TRUE(first->WriteConfigFile(empty, u"Desk"));
    EXPECT_EQ(Records("SetProperty").size(), before);

    // The active viewer's end leaves no viewer active.
    second.reset();
    // The role does not pass to the first viewer, though it is the only one left: only a
    // construction or SetActiveUsbSession hands it on.
    EXPECT_FALSE(CKSHPRgsViewer::IsActiveViewer(first.get()));
}

TEST_F(RgsViewerTest, TheUserNameTakesTheDomainOnAWindowsDesktopOnly) {
    // The rows cover how the sent name is built: a plain domain goes in front with a backslash,
    // one with a dot goes behind an @ after its blanks are trimmed, and a name that already
    // contains either sign is sent unchanged. A blank domain, or a desktop that is not Windows,
    // leaves the name bare.
    const struct {
        const char16_t* user;
        const char16_t* domain;
        bool windows;
        const char* sent;
        bool qualified;  // logged as already fully qualified
    } cases[] = {
        {u"alice", u"corp", true, "corp\\alice", false},
        {u"alice", u" corp.example ", true, "alice@corp.example", false},
        {u"corp\\bob", u"other", true, "corp\\bob", true},
        {u"bob@x.org", u"other", true, "bob@x.org", true},
        {u"alice", u"corp", false, "alice", false},
        {u"alice", u"  ", true, "alice", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        m_receiver->State().Reset();
        m_receiver->OnConnect({"connecting", "credentials", "connected"});
        auto viewer = Viewer();
        KSCONNECTIONINFO info = Connection();
        info.m_userName = c.user;
        info.m_domain = c.domain;
        info.m_windowsDesktop = c.windows;
        // A baseline is needed because the log runs on through all six rows; each row may add one
        // such line or none.
        const std::size_t qualified = Count("appears to be fully qualified");
        ASSERT_TRUE(viewer->Start(info, nullptr));
        EXPECT_EQ(Records("Connect"), Lines{"Connect desk1.corp:42966"});
        EXPECT_EQ(Records("credentials"), Lines{std::string("credentials 1 ") + c.sent + " S3cr3t!"});
        EXPECT_EQ(Count("appears to be fully qualified"), qualified + (c.qualified ? 1 : 0));
        EXPECT_TRUE(Records("ShowAuthenticationDialogs").empty()) << "credentials given: the receiver asks nothing";
        // Stop may come before the wait: the flag and the event keep the request, so the unlimited
        // wait returns at once with the session disconnected.
        viewer->Stop();
        EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    }
    EXPECT_EQ(Count("RGS prompt using: username(corp\\alice), password(***)"), 1u);
    EXPECT_EQ(Count("S3cr3t!"), 0u);
}

TEST_F(RgsViewerTest, PromptsAreAnsweredWithTheUserNameAndThePasswordInTurn) {
    // The answers to style 1 prompts alternate between name and password, so the order of this
    // script is what is tested. The first three prompts take name, password, name; the style 2
    // prompt takes the name; the last prompt then still gets the password.
    m_receiver->OnConnect({"connecting", "authenticating", "pam 1 Login:", "pam 1 Password:", "pam 1 Login:",
                           "pam 2 Name:", "pam 1 Password:", "credentials", "authenticated", "credentials", "authorizing",
                           "authorized", "ok", "warning", "connected"});
    auto viewer = Viewer();
    KSCONNECTIONINFO info = Connection();
    ASSERT_TRUE(viewer->Start(info, nullptr));
    // A prompt shown with echo on never gets the password, and leaves the turn as it was.
    EXPECT_EQ(Records("pam"), (Lines{"pam 1 alice", "pam 1 S3cr3t!", "pam 1 alice", "pam 2 alice", "pam 1 S3cr3t!"}));
    // Authenticated: the password is gone.
    EXPECT_EQ(Records("credentials"), (Lines{"credentials 1 alice S3cr3t!", "credentials 1 alice "}));
    EXPECT_EQ(Count("PAM Response event, style(2), Name:"), 1u);
    EXPECT_EQ(Count("RGS pam password(***)"), 2u);
    EXPECT_EQ(Count("RGS prompt using: username(alice), password(<none>)"), 1u);
    for (const char* event : {"RGS: Connecting event", "RGS: Authenticating event", "RGS: Authenticated event",
                              "RGS: Authorizing event", "RGS: Authorized event", "RGS: Connection OK event",
                              "RGS: Connection warning event", "RGS: Connected event"})
        EXPECT_EQ(Count(event), 1u) << event;
    EXPECT_EQ(Count("RGS opened authentication dialog"), 0u);
    EXPECT_EQ(Count("Successfully connected RGS receiver to desk1.corp"), 1u);
    EXPECT_EQ(Count("S3cr3t!"), 0u);
    viewer->Stop();
    EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);

    // Without a password the receiver shows its own dialogs.
    m_receiver->State().Reset();
    m_receiver->OnConnect({"authenticating", "connected"});
    auto asking = Viewer();
    info = Connection();
    // An empty password is enough for Start to switch on the receiver's own dialogs, even with a
    // user name given.
    info.m_password.Empty();
    ASSERT_TRUE(asking->Start(info, nullptr));
    EXPECT_EQ(Records("ShowAuthenticationDialogs"), Lines{"ShowAuthenticationDialogs 1"});
    EXPECT_EQ(Records("HideAuthenticationDialogs"), Lines{"HideAuthenticationDialogs 0"});
    EXPECT_EQ(Count("RGS opened authentication dialog"), 1u);
    asking->Stop();
    EXPECT_EQ(asking->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
}

TEST_F(RgsViewerTest, ConnectFailuresCarryTheirStrings) {
    // The row order counts for the log checks: AUTHENTICATION_FAILED is also the start of the name
    // for code 2, so row 1 must be checked before row 2 is logged. The same holds for codes 3 and
    // 4.
    const struct {
        int code;
        win::DWORD id;
        const char* name;
    } cases[] = {
        {0, 330, "UNKNOWN_CONNECT_ERROR"},
        {1, 331, "AUTHENTICATION_FAILED"},
        {2, 332, "AUTHENTICATION_FAILED_PASSWORD_EXPIRED"},
        {3, 333, "AUTHORIZATION_FAILED"},
        {4, 334, "AUTHORIZATION_FAILED_ACCOUNT_LOCKED_OUT"},
        {5, 335, "ILO_REMOTE_CONSOLE_ENABLED"},
        {6, 336, "DNS_LOOKUP_FAILED"},  // no other address to try
        {7, 337, "CONNECT_TIMEOUT"},
        {20, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        m_receiver->State().Reset();
        m_receiver->OnConnect({"connecting", "failed " + std::to_string(c.code)});
        auto viewer = Viewer();
        KSCONNECTIONINFO info = Connection();
        // With both addresses equal Start has nothing else to try, so even code 6 ends after one
        // connect and reports 336.
        info.m_hostIp = info.m_hostAddress;
        EXPECT_FALSE(viewer->Start(info, nullptr));
        EXPECT_EQ(viewer->GetLastError(), c.id);
        EXPECT_EQ(Records("Connect").size(), 1u);
        // A code without a table row is logged as a number and leaves the last error at 0.
        if (c.name)
            EXPECT_EQ(Count(std::string("Unable to open RGS connection, error: ") + c.name), 1u);
        else
            EXPECT_EQ(Count("Unable to open RGS connection, error 20"), 1u);
        EXPECT_EQ(Records("Stop").size(), 1u) << "the session is stopped";
        EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_NO_PROCESS) << "and the receiver let go";
    }
    // Each code's string is in the client's table.
    win::WCHAR text[512] = {};
    ASSERT_GT(win::LoadStringW(nullptr, 336, text, 512), 0);
    EXPECT_EQ(std::u16string(text),
              u"Unable to start the HP RGS receiver. The hostname has not been resolved by the DNS server.");
    for (win::UINT id = 330; id <= 337; ++id) EXPECT_GT(win::LoadStringW(nullptr, id, text, 512), 0) << id;
}

TEST_F(RgsViewerTest, ALostDnsLookUpIsRetriedOnceByIpAddress) {
    const struct {
        const char* name;
        // One script of events for each expected connect, paired by index with the result that
        // connect returns. An empty script means that no event follows.
        std::vector<std::vector<std::string>> scripts;
        std::vector<win::HRESULT> results;
        bool started;
        Lines connects;
        win::DWORD error;
    } cases[] = {
        {"found by address", {{"failed 6"}, {"connected"}}, {win::S_OK, win::S_OK}, true,
         {"Connect desk1.corp:42966", "Connect 10.0.0.5:42966"}, 0},
        {"lost twice", {{"failed 6"}, {"failed 6"}}, {win::S_OK, win::S_OK}, false,
         {"Connect desk1.corp:42966", "Connect 10.0.0.5:42966"}, 336},
        {"the retry refused", {{"failed 6"}, {}}, {win::S_OK, win::E_FAIL}, false,
         {"Connect desk1.corp:42966", "Connect 10.0.0.5:42966"}, 0},
        // A receiver that takes no second connect is started afresh.
        {"restarted", {{"failed 6"}, {}, {"connected"}}, {win::S_OK, win::E_PENDING, win::S_OK}, true,
         {"Connect desk1.corp:42966", "Connect 10.0.0.5:42966", "Connect 10.0.0.5:42966"}, 0},
        {"restarted and refused", {{"failed 6"}, {}, {}}, {win::S_OK, win::E_PENDING, win::E_FAIL}, false,
         {"Connect desk1.corp:42966", "Connect 10.0.0.5:42966", "Connect 10.0.0.5:42966"}, 0},
    };
    // In "lost twice" the second error 6 arrives after two connects, so it is reported as 336 and
    // not retried. In "the retry refused" no error event follows the refused call, so the last
    // error stays 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_receiver->State().Reset();
        for (std::size_t i = 0; i < c.scripts.size(); ++i) m_receiver->OnConnect(c.scripts[i], c.results[i]);
        const std::size_t restarts = Count("Restarting RGS receiver");
        auto viewer = Viewer();
        KSCONNECTIONINFO info = Connection();
        EXPECT_EQ(viewer->Start(info, nullptr), c.started);
        EXPECT_EQ(Records("Connect"), c.connects);
        EXPECT_EQ(viewer->GetLastError(), c.error);
        // Three connects happen only when the receiver was restarted: by name, by IP address
        // answered with E_PENDING, and by IP address again on the new instance, which also makes
        // CreateInstance appear twice.
        const bool restarted = c.connects.size() == 3;
        EXPECT_EQ(Count("Restarting RGS receiver"), restarts + (restarted ? 1 : 0));
        EXPECT_EQ(Records("CreateInstance").size(), restarted ? 2u : 1u);
        if (c.started) {
            viewer->Stop();
            EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        }
    }
    EXPECT_EQ(Count("Unable to open RGS connection by address, retrying by ip"), 5u);
}

TEST_F(RgsViewerTest, StartsThatFailStopTheSessionAndLetTheReceiverGo) {
    // A row may name the receiver method that returns E_FAIL. Hiding the dialogs is the one
    // failure here that does not stop the start.
    const struct {
        const char* name;
        const char* failing;  // method failing with E_FAIL, or null
        bool address;
        bool events;
        bool started;
        const char* line;
    } cases[] = {
        {"no address", nullptr, false, true, false, "Unable to open RGS connection, desktop address unspecified"},
        {"start", "Start", true, true, false, "Receiver application start failed, error 0x80004005"},
        {"session", "CreateSession", true, true, false, "RGS session creation failed, error 0x80004005"},
        {"sink", "AddEventSink", true, true, false, "RGS failed to create session event handler, error 0x80004005"},
        {"hidden dialogs", "HideAuthenticationDialogs", true, true, true,
         "RGS unable to hide authentication dialogs, error 0x80004005"},
        {"connect", "Connect", true, true, false, "RGS connect failed, error 0x80004005"},
        {"no event", nullptr, true, false, false, "RGS timeout waiting for connection to start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_receiver->State().Reset();
        if (c.failing) m_receiver->Fail(c.failing, win::E_FAIL);
        m_receiver->OnConnect(c.events ? Lines{"connected"} : Lines{});
        auto viewer = Viewer();
        KSCONNECTIONINFO info = Connection();
        // Both must be empty, since Start falls back to the IP address when only the host address
        // is missing.
        if (!c.address) info.m_hostAddress.Empty(), info.m_hostIp.Empty();
        EXPECT_EQ(viewer->Start(info, nullptr), c.started);
        EXPECT_EQ(Count(c.line), 1u);
        // None of these failures comes with a receiver error code, so the last error stays at the
        // 0 that Start sets.
        EXPECT_EQ(viewer->GetLastError(), 0u);
        if (c.started) {
            viewer->Stop();
            EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        } else {
            EXPECT_EQ(viewer->WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_NO_PROCESS);
        }
    }
    // Without Initialize there is no application object at all, and both calls must report that
    // instead of using it. The lower bound of 2 allows for the same line logged by the failed rows
    // above.
    CKSHPRgsViewer uninitialised;
    KSCONNECTIONINFO info = Connection();
    EXPECT_FALSE(uninitialised.Start(info, nullptr));
    EXPECT_EQ(uninitialised.WaitForExit(win::INFINITE), IKSRemoteViewer::WAIT_NO_PROCESS);
    EXPECT_GE(Count("RGS handler not initialized"), 2u);
}

TEST_F(RgsViewerTest, TheWaitEndsWithTheSessionAndSurvivesAReplacedReceiver) {
    // The user disconnects: the receiver's event ends the wait.
    {
        m_receiver->State().Reset();
        m_receiver->OnConnect({"connected"});
        auto viewer = Viewer();
        KSCONNECTIONINFO info = Connection();
        ASSERT_TRUE(viewer->Start(info, nullptr));
        // The timed-out wait leaves the session open, so a second wait can follow on the same
        // viewer. It also logs no termination line, which is why only one is counted below.
        EXPECT_EQ(viewer->WaitForExit(20), IKSRemoteViewer::WAIT_FAILED_OR_TIMEOUT);
        Waiting waiting;
        Wait(*viewer, waiting);
        ASSERT_TRUE(m_receiver->State().Fire("disconnect"));
        ASSERT_TRUE(Ended(waiting));
        EXPECT_EQ(waiting.result.load(), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        EXPECT_EQ(Count("RGS connection terminated"), 1u);
        EXPECT_TRUE(Records("Disconnect").empty());
    }
    // A stop from another thread disconnects.
    {
        m_receiver->State().Reset();
        m_receiver->OnConnect({"connected"});
        auto viewer = Viewer();
        KSCONNECTIONINFO info = Connection();
        ASSERT_TRUE(viewer->Start(info, nullptr));
        Waiting waiting;
        Wait(*viewer, waiting);
        // The other thread may not have reached its wait yet; the event stays set until it does,
        // so the outcome is the same.
        viewer->Stop();
        ASSERT_TRUE(Ended(waiting));
        EXPECT_EQ(waiting.result.load(), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        EXPECT_EQ(Count("Stopping RGS connection"), 1u);
        EXPECT_EQ(Records("Disconnect").size(), 1u);
        EXPECT_EQ(Records("Stop").size(), 1u);
    }
    // A receiver process replaced by a new one keeps the wait; one that vanishes ends it.
    {
        m_receiver->State().Reset();
        m_receiver->OnConnect({"connected"});
        auto viewer = Viewer();
        KSCONNECTIONINFO info = Connection();
        ASSERT_TRUE(viewer->Start(info, nullptr));
        // The process must be running before its handles are counted, as the number taken next is
        // the base that shows when the wait has opened its own.
        ASSERT_TRUE(m_receiver->ReceiverProgram().WaitForStarts(1));
        const int before = ReceiverHandles();
        ASSERT_GE(before, 1);
        Waiting waiting;
        Wait(*viewer, waiting);
        // Replaced once the wait holds the first (finding it by name can take a while).
        ASSERT_TRUE(kes::test::WaitUntil([&] { return ReceiverHandles() > before; }, 30s)) << m_log->Text();
        ASSERT_TRUE(m_receiver->State().ReplaceReceiverProcess());
        ASSERT_TRUE(kes::test::WaitUntil([&] { return Count("HP receiver process exited") >= 1; }, 30s))
            << m_log->Text();
        EXPECT_EQ(waiting.result.load(), 0) << "the wait goes on";
        // No process of that name is left this time, so reopening fails and the wait closes the
        // session. An exit during the viewer's short pause is noticed as well, since a handle to
        // an ended process stays signalled.
        ASSERT_TRUE(m_receiver->State().EndReceiverProcess());
        ASSERT_TRUE(Ended(waiting));
        EXPECT_EQ(waiting.result.load(), IKSRemoteViewer::WAIT_PROCESS_ENDED);
        EXPECT_EQ(Count("HP receiver process exited abnormally, closing RGS connection"), 1u);
        EXPECT_EQ(Records("Stop").size(), 1u);
    }
}

TEST_F(RgsViewerTest, TheReceiverIsCreatedThroughItsClassFactoryWithA32BitRetry) {
    // A 32-bit server is asked for first; the class registered otherwise serves on the retry.
    win::test::FailClassObjectContext(win::CLSCTX_LOCAL_SERVER | win::CLSCTX_ACTIVATE_32_BIT_SERVER,
                                      win::REGDB_E_CLASSNOTREG);
    auto retried = Viewer();
    win::test::FailClassObjectContext(win::CLSCTX_LOCAL_SERVER | win::CLSCTX_ACTIVATE_32_BIT_SERVER, win::S_OK);
    EXPECT_EQ(Count("RGS 32bit class factory instance not found, retrying"), 1u);
    EXPECT_EQ(retried->GetVersion().ToString().ToStdString(), "7.7.2.19577");
    EXPECT_EQ(Count("Created RGS receiver app, version 7.7.2.19577"), 1u);
    EXPECT_EQ(Records("DisableSplashScreen").size(), 1u);
    // The viewer must go before the rows below reset the fake's state, because its destructor
    // still stops the session on the receiver's application.
    retried.reset();

    // Of these failures only the missing instance makes Initialize fail; without a version, or
    // with the splash screen left on, the viewer still initialises.
    const struct {
        const char* failing;
        bool initialized;
        const char* line;
    } cases[] = {
        {"CreateInstance", false, "RGS unable to create receiver app instance, error 0x80004005"},
        {"GetVersion", true, "RGS unable to get version, error 0x80004005"},
        {"DisableSplashScreen", true, "RGS unable to disable splash, error 0x80004005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        m_receiver->State().Reset();
        m_receiver->Fail(c.failing, win::E_FAIL);
        CKSHPRgsViewer viewer;
        EXPECT_EQ(viewer.Initialize(), c.initialized);
        EXPECT_EQ(Count(c.line), 1u);
    }
    // Not registered at all.
    m_receiver.reset();
    // With the fake gone its class is no longer registered, and 0x80040154 is REGDB_E_CLASSNOTREG.
    // Initialize reports this by returning false.
    CKSHPRgsViewer missing;
    EXPECT_FALSE(missing.Initialize());
    EXPECT_EQ(Count("RGS unable to create receiver class factory, error 0x80040154"), 1u);
    // TearDown reads the fake's state through this pointer, so a new one has to be in place.
    m_receiver = std::make_unique<kes::test::FakeRgsReceiver>();
}

TEST_F(RgsViewerTest, DiscoveryListsTheReceiverWithItsVersion) {
    CKSList<KSVIEWERINFO> viewers;
    KSFindViewers(viewers);
    std::vector<std::string> rows;
    for (POSITION p = viewers.GetHeadPosition(); p;) {
        const KSVIEWERINFO& info = viewers.GetNext(p);
        rows.push_back(info.type.ToStdString() + "|" + info.name.ToStdString() + "|" + info.version.ToStdString() + "|" +
                       info.path.ToStdString());
    }
    // The closing bar shows an empty path: the receiver is listed by name and version, without a
    // program path.
    EXPECT_EQ(rows, std::vector<std::string>{"HPRGS|HP RGS Receiver|7.7.2.19577|"});
    EXPECT_EQ(Count("HPRGS: yes"), 1u);
    // The factory makes the class for type 10, whatever the settings say.
    KSViewerType type;
    type.m_type = 10;
    // No Initialize is needed here: the constructor alone fixes the type and the name.
    auto viewer = KSGetViewerForType(type, false);
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->IsType(type));
    EXPECT_EQ(viewer->GetViewerName().ToStdString(), "HP RGS Receiver");
}

}  // namespace
