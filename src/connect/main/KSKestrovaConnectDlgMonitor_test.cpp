// The connection monitor over real connection threads, the stop operations and the broker's
// closed-connection notice, with the broker stub and the stand-in viewer running the fake viewer.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/launch/KSStandInViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/AfxState.h"
#include "platform/process/Thread.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/ModalTest.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/HeadlessWindows.h"
#include "support/ModalResponder.h"
#include "support/UsbRedirector.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace win;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 20s;
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";

// The test's stand-in for a connection thread: the body runs on a platform thread whose handle
// the context carries, as a connection thread's does.
struct Connection {
    std::shared_ptr<CKSThreadContext> context;
    std::function<void(CKSThreadContext&)> body;
};

unsigned RunConnection(void* p) {
    std::unique_ptr<Connection> connection(static_cast<Connection*>(p));
    if (connection->body) connection->body(*connection->context);
    return 0;
}

class ConnectionMonitorTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        SetEvent(m_release);
        StopMonitor();
        if (m_dialog) {
            // The connection threads end once released; the list goes with the dialog.
            for (HANDLE thread : m_threads) WaitForSingleObject(thread, 10000);
        }
        for (HANDLE thread : m_threads) CloseHandle(thread);
        m_dialog.reset();
        if (m_usb) m_usb->Release();
        m_app.reset();
        m_log.reset();
        KSSetViewerSettings(nullptr, nullptr);
        CloseHandle(m_release);
        m_stub.Stop();
        HeadlessWindows::TearDown();
    }

    // The application (its communicator at the stub when one runs) and the dialog.
    CKSKestrovaConnectDlg& Dialog() {
        if (!m_dialog) {
            m_app = std::make_unique<CKSKestrovaConnect>();
            if (m_stub.Running())
                m_app->m_communicator.SetAddress(Utf8ToUtf16(m_stub.Address()).c_str(), m_stub.Port(), 0, 0, false);
            m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf |
                                                             kes::Log::kDig | kes::Log::kTrc);
            m_dialog = std::make_unique<CKSKestrovaConnectDlg>();
        }
        return *m_dialog;
    }
    void StartStub(const std::string& scenario) {
        kes::test::BrokerStubOptions options;
        options.scenario = scenario;
        std::string error;
        ASSERT_TRUE(m_stub.Start(options, &error)) << error;
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str()));
    }
    void StartMonitor() {
        m_monitor = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, CKSKestrovaConnectDlg::_MonitorConnections, &Dialog(), 0, nullptr));
        ASSERT_NE(m_monitor, nullptr);
    }
    // Exits and waits for the monitor; its exit code, or -1 when it did not end.
    int StopMonitor() {
        if (!m_monitor) return -1;
        Dialog().ExitRoutine();
        SetEvent(Dialog().m_hConnectionEvent);
        int result = -1;
        if (WaitForSingleObject(m_monitor, 20000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeThread(m_monitor, &code);
            result = static_cast<int>(code);
        }
        CloseHandle(m_monitor);
        m_monitor = nullptr;
        return result;
    }

    // A context added as StartConnection adds one: counted, with its thread, the event set.
    std::shared_ptr<CKSThreadContext> Add(const char16_t* session, const char16_t* resource, std::int32_t state,
                                          std::function<void(CKSThreadContext&)> body = {},
                                          const char16_t* message = u"", bool managed = false) {
        CKSKestrovaConnectDlg& dialog = Dialog();
        auto context = std::make_shared<CKSThreadContext>();
        context->m_sessionId = session;
        context->m_resourceId = resource;
        context->m_state = state;
        context->m_statusText = message;
        context->m_managedOrInvited = managed;
        {
            CKSAutoLock lock(dialog.m_threadContexts.GetLock());
            dialog.m_threadContexts.AddTail(context);
            if (body) {
                auto* connection = new Connection{context, std::move(body)};
                const HANDLE thread =
                    reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunConnection, connection, 0, nullptr));
                // The monitor closes the context's handle; the test keeps its own.
                HANDLE own = nullptr;
                DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE,
                                DUPLICATE_SAME_ACCESS);
                m_threads.push_back(own);
                context->m_thread = thread;
            }
        }
        ++dialog.m_connectionCount;
        SetEvent(dialog.m_hConnectionEvent);
        return context;
    }
    // A body that runs until the test releases it, then sets the final state.
    std::function<void(CKSThreadContext&)> Held(std::int32_t finalState, const char16_t* message = u"") {
        const HANDLE release = m_release;
        CKSKestrovaConnectDlg* dialog = &Dialog();
        return [release, dialog, finalState, message](CKSThreadContext& context) {
            WaitForSingleObject(release, INFINITE);
            CKSAutoLock lock(dialog->m_threadContexts.GetLock());
            context.m_statusText = message;
            context.m_state = finalState;
        };
    }
    void SetState(CKSThreadContext& context, std::int32_t state, const char16_t* message = u"") {
        CKSAutoLock lock(Dialog().m_threadContexts.GetLock());
        context.m_statusText = message;
        context.m_state = state;
    }
    int ListCount() {
        CKSAutoLock lock(Dialog().m_threadContexts.GetLock());
        return Dialog().m_threadContexts.GetCount();
    }
    bool InList(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock lock(Dialog().m_threadContexts.GetLock());
        for (POSITION at = Dialog().m_threadContexts.GetHeadPosition(); at;)
            if (Dialog().m_threadContexts.GetNext(at) == context) return true;
        return false;
    }
    std::size_t Count(const std::string& text) { return m_log->Containing(text).size(); }
    std::string Log() { return m_log->Text(); }

    kes::test::BrokerStub m_stub;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    std::unique_ptr<kes::test::CapturedLog> m_log;
    std::unique_ptr<CKSKestrovaConnectDlg> m_dialog;
    std::unique_ptr<CKSConnectConfig> m_viewerSettings;
    USBManager* m_usb = nullptr;
    HANDLE m_monitor = nullptr;
    HANDLE m_release = nullptr;
    std::vector<HANDLE> m_threads;
};

// The warning boxes the monitor shows, answered at once and recorded.
class Boxes {
public:
    Boxes()
        : m_responder([this](const win::test::ModalFacts& facts) {
              {
                  std::lock_guard<std::mutex> hold(m_lock);
                  m_texts.push_back(facts.text);
              }
              if (m_hold) m_hold(facts);
              win::test::EndModal(facts.hwnd, IDOK);
          }) {}
    // Runs before each box is closed (on the responder's thread).
    void HoldWith(std::function<void(const win::test::ModalFacts&)> hold) { m_hold = std::move(hold); }
    std::vector<std::u16string> Texts() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_texts;
    }

private:
    std::mutex m_lock;
    std::vector<std::u16string> m_texts;
    std::function<void(const win::test::ModalFacts&)> m_hold;
    kes::test::ModalResponder m_responder;
};

TEST_F(ConnectionMonitorTest, AViewerThatEndsIsReportedToTheBrokerOnItsOwnThreadCountedAndRemoved) {
    // The broker answers late: the connection thread must not wait for it.
    StartStub(R"({"methods": {"Quillane.logout": [{"result": {"ERROR": 0}, "delay": 1}]}})");
    kes::test::FakeViewer fake(u"C:\\Viewers\\rdp-viewer.exe");
    ASSERT_TRUE(fake.Installed());
    CKSKestrovaConnectDlg& dialog = Dialog();
    m_viewerSettings = std::make_unique<CKSConnectConfig>();
    KSSetViewerSettings(m_viewerSettings.get(), nullptr);
    ASSERT_TRUE(m_viewerSettings->SetPath(u"RDP", u"C:\\Viewers\\rdp-viewer.exe"));
    KSViewerType type;
    type.m_type = 1;
    auto viewer = std::make_shared<CKSStandInViewer>(type);
    ASSERT_TRUE(viewer->Initialize());
    KSCONNECTIONINFO info;
    info.m_configFile = u"full address:s:desk1\n";
    ASSERT_TRUE(viewer->WriteConfigFile(info, u"Desk 1"));
    ASSERT_TRUE(viewer->Start(info, nullptr));
    ASSERT_TRUE(fake.WaitForStarts(1));
    StartMonitor();

    auto context = Add(u"S1", u"42", CKSThreadContext::STATE_RUNNING, [&dialog, viewer](CKSThreadContext& c) {
        viewer->WaitForExit(INFINITE);
        {
            CKSAutoLock lock(dialog.m_threadContexts.GetLock());
            c.m_state = CKSThreadContext::STATE_DONE;
        }
        dialog.NotifyBroker(c.m_sessionId, c.m_resourceId, true);
    });
    context->m_viewer = viewer;
    EXPECT_EQ(dialog.GetActiveConnectionCount(nullptr), 1);
    viewer->Stop();  // the user closes the viewer

    ASSERT_EQ(WaitForSingleObject(m_threads[0], 20000), WAIT_OBJECT_0);
    EXPECT_EQ(dialog.m_notificationCount.load(), 1) << "the notice is sent on a thread of its own";
    ASSERT_TRUE(kes::test::WaitUntil([&] { return ListCount() == 0; }, kBound)) << Log();
    EXPECT_EQ(dialog.m_connectionCount.load(), 0);
    EXPECT_GE(Count("Done processing all connections"), 1u) << Log();
    ASSERT_TRUE(m_stub.WaitForRequests(1, kBound));
    dialog.WaitForNotificationThreads(30000);
    EXPECT_EQ(dialog.m_notificationCount.load(), 0);
    const auto requests = m_stub.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.logout");
    EXPECT_EQ(kes::test::RequestMember(requests[0], "SESSION_ID")["value"].Str(), "S1");
    EXPECT_EQ(kes::test::RequestMember(requests[0], "RESOURCE_ID")["value"].Str(), "42");
    EXPECT_EQ(kes::test::RequestMember(requests[0], "CONNECTION_ID")["value"].Str(), "42");

    EXPECT_EQ(StopMonitor(), 1);
    EXPECT_EQ(Count("Exiting connection monitor thread"), 1u);
    EXPECT_FALSE(dialog.m_bWaitForConnections.load());
}

TEST_F(ConnectionMonitorTest, FailedConnectionsOfOneRoundShareOneBoxAndEachMessageIsShownOnce) {
    const struct {
        const char* name;
        bool withRunning;
        std::u16string box;
    } cases[] = {
        {"two failed", false, u"Desk1: Unable to start remote session.\nDesk2: Remote Viewer application not found."},
        {"one failed, one running", true, u"Desk1: Unable to start remote session."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog();
        m_log->Take();
        Boxes boxes;
        auto first = Add(u"S1", u"1", CKSThreadContext::STATE_ERROR, {}, u"Desk1: Unable to start remote session.");
        std::shared_ptr<CKSThreadContext> second;
        if (c.withRunning)
            second = Add(u"S1", u"2", CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_DONE));
        else
            second = Add(u"S1", u"2", CKSThreadContext::STATE_ERROR, {}, u"Desk2: Remote Viewer application not found.");
        StartMonitor();
        ASSERT_TRUE(kes::test::WaitUntil([&] { return !InList(first); }, kBound)) << Log();
        ASSERT_EQ(boxes.Texts().size(), 1u);
        EXPECT_EQ(boxes.Texts()[0], c.box);
        EXPECT_EQ(InList(second), c.withRunning);
        EXPECT_EQ(Count("Done processing all connections"), c.withRunning ? 0u : 1u);
        EXPECT_EQ(Count("OnLastConnectionClosed: enter"), c.withRunning ? 0u : 1u);
        EXPECT_EQ(Dialog().m_connectionCount.load(), c.withRunning ? 1 : 0);
        // Woken again, nothing is shown twice.
        SetEvent(Dialog().m_hConnectionEvent);
        ASSERT_TRUE(kes::test::WaitUntil([&] { return Count("Wait on connection events") >= 2; }, kBound));
        EXPECT_EQ(boxes.Texts().size(), 1u);

        SetEvent(m_release);
        EXPECT_EQ(StopMonitor(), 1);
        for (HANDLE thread : m_threads) {
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
        }
        m_threads.clear();
        ResetEvent(m_release);
        m_dialog.reset();
        m_app.reset();
        m_log.reset();
    }
}

TEST_F(ConnectionMonitorTest, AConnectionEndingWhileTheBoxIsOpenIsCountedInTheNextRound) {
    Boxes boxes;
    auto late = Add(u"S1", u"2", CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_ERROR, u"Desk2: late"));
    HANDLE lateThread = m_threads.back();
    boxes.HoldWith([&](const win::test::ModalFacts& facts) {
        if (facts.text != u"Desk1: first") return;
        // The second connection fails and its thread ends while the first box is up.
        SetEvent(m_release);
        WaitForSingleObject(lateThread, 10000);
    });
    Add(u"S1", u"1", CKSThreadContext::STATE_ERROR, {}, u"Desk1: first");
    EXPECT_EQ(Dialog().m_connectionCount.load(), 2);
    StartMonitor();
    ASSERT_TRUE(kes::test::WaitUntil([&] { return ListCount() == 0; }, kBound)) << Log();
    const std::vector<std::u16string> expected = {u"Desk1: first", u"Desk2: late"};
    EXPECT_EQ(boxes.Texts(), expected);
    EXPECT_EQ(Dialog().m_connectionCount.load(), 0);
    EXPECT_EQ(Count("Done processing all connections"), 1u) << Log();
}

TEST_F(ConnectionMonitorTest, TheSkipFlagSkipsTheEndHandlingOnceThenItRunsAgain) {
    auto held = Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_DONE));
    StartMonitor();
    Dialog().StopAllRunningResources(u"", true);
    EXPECT_TRUE(held->m_stopRequested);
    EXPECT_TRUE(Dialog().m_skipLastClose.load());
    EXPECT_EQ(Count("Stopping all running connections"), 1u);
    EXPECT_EQ(Count("Stopping resource(1)"), 1u);
    SetEvent(m_release);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return ListCount() == 0; }, kBound)) << Log();
    EXPECT_EQ(Count("Done processing all connections"), 1u);
    EXPECT_EQ(Count("OnLastConnectionClosed: enter"), 0u);
    EXPECT_FALSE(Dialog().m_skipLastClose.load());

    Add(u"S1", u"2", CKSThreadContext::STATE_DONE);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return ListCount() == 0; }, kBound)) << Log();
    EXPECT_EQ(Count("Done processing all connections"), 2u);
    EXPECT_EQ(Count("OnLastConnectionClosed: enter"), 1u);
}

TEST_F(ConnectionMonitorTest, MoreConnectionsThanOneWaitTakesAreAllCountedAndRemoved) {
    StartMonitor();
    std::vector<std::u16string> ids;
    for (int i = 0; i < 70; ++i) ids.push_back(Utf8ToUtf16(std::to_string(i)));
    for (const auto& id : ids) Add(u"S1", id.c_str(), CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_DONE));
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Count("Total(70), Running(70)") >= 1; }, kBound)) << Log();
    SetEvent(m_release);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return ListCount() == 0; }, kBound)) << Log();
    EXPECT_EQ(Dialog().m_connectionCount.load(), 0);
    EXPECT_EQ(StopMonitor(), 1);
}

TEST_F(ConnectionMonitorTest, StoppingAllSkipsInactiveConnectionsAndOnlyTouchesTheSession) {
    auto other = Add(u"S2", u"1", CKSThreadContext::STATE_RUNNING);
    auto mine = Add(u"S1", u"1", CKSThreadContext::STATE_PROCESSING);
    auto restarting = Add(u"S1", u"2", CKSThreadContext::STATE_RESTARTING);
    Dialog().StopAllRunningResources(u"S1", false);
    EXPECT_TRUE(mine->m_stopRequested);
    EXPECT_FALSE(other->m_stopRequested);
    EXPECT_FALSE(restarting->m_stopRequested);
    EXPECT_EQ(Count("Stopping running connections for session(S1)"), 1u);
    EXPECT_EQ(Count("Skipping resource(2), status(4), session(S1)"), 1u) << Log();
    EXPECT_FALSE(Dialog().m_skipLastClose.load());
}

TEST_F(ConnectionMonitorTest, AManagedConnectionsEndRemovesItsEntryAndTheLastEntryThePseudoUser) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    CKSUserContext* managed = new CKSUserContext(u"Managed Resources", u"", nullptr);
    for (const char16_t* id : {u"1", u"2"}) {
        CKSResourceContext resource;
        resource.m_sessionId = u"S1";
        resource.m_resourceInfo.m_resourceId = id;
        managed->m_resources.AddTail(resource);
    }
    dialog.m_userContexts.Add(managed);
    managed->Release();
    StartMonitor();

    Add(u"S1", u"1", CKSThreadContext::STATE_DONE, {}, u"", true);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return ListCount() == 0; }, kBound)) << Log();
    CKSUserContext* found = dialog.m_userContexts.Find(u"Managed Resources", u"");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->m_resources.GetCount(), 1);
    found->Release();
    EXPECT_EQ(Count("Removed user("), 0u);

    Add(u"S1", u"2", CKSThreadContext::STATE_ERROR, {}, u"", true);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return dialog.m_userContexts.GetCount() == 0; }, kBound)) << Log();
    EXPECT_EQ(Count("Removed user(Managed Resources)"), 1u);
}

TEST_F(ConnectionMonitorTest, EndedThreadsOfOtherStatesAreRemovedUncountedAndQueriesCountOnlyActiveOnes) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    auto restarting = Add(u"S1", u"4", CKSThreadContext::STATE_RESTARTING, [](CKSThreadContext&) {});
    for (const auto& [session, resource, state] : std::vector<std::tuple<const char16_t*, const char16_t*, int>>{
             {u"S1", u"0", 0}, {u"S1", u"2", 2}, {u"S1", u"3", 3}, {u"S2", u"2", 2}, {u"S2", u"5", 5}, {u"S2", u"1", 1}})
        Add(session, resource, state, Held(CKSThreadContext::STATE_DONE));
    ASSERT_EQ(WaitForSingleObject(m_threads[0], 10000), WAIT_OBJECT_0);

    EXPECT_EQ(dialog.GetActiveConnectionCount(nullptr), 3);
    EXPECT_EQ(dialog.GetActiveConnectionCount(u"S1"), 2);
    EXPECT_EQ(dialog.GetActiveConnectionCount(u"S2"), 1);
    EXPECT_TRUE(dialog.IsConnectionRestarting(nullptr, u"4"));
    EXPECT_TRUE(dialog.IsConnectionRestarting(u"S1", u"4"));
    EXPECT_FALSE(dialog.IsConnectionRestarting(u"S2", u"4"));
    EXPECT_FALSE(dialog.IsConnectionRestarting(nullptr, u"2"));
    const struct {
        const char16_t* session;
        const char16_t* resource;
        bool active;
    } lookups[] = {{nullptr, u"2", true}, {u"S2", u"2", true}, {u"S1", u"3", true}, {u"S2", u"3", false},
                   {nullptr, u"0", false}, {nullptr, u"5", false}, {nullptr, u"4", false}, {nullptr, u"9", false}};
    for (const auto& l : lookups)
        EXPECT_EQ(dialog.m_threadContexts.IsConnectionActive(l.session, l.resource), l.active)
            << Utf16ToUtf8(l.resource);
    EXPECT_THROW(dialog.m_threadContexts.IsConnectionActive(u"S1", nullptr), std::invalid_argument);

    StartMonitor();
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !InList(restarting); }, kBound)) << Log();
    EXPECT_EQ(ListCount(), 4) << "the done and failed ones are removed, the others with live threads stay";
    EXPECT_EQ(dialog.m_connectionCount.load(), 7 - 2);
    EXPECT_EQ(Count("Errors(1), Done(1)"), 1u) << Log();
}

TEST_F(ConnectionMonitorTest, StopConnectionOnADoneContextStopsNothingButGivesTheDevicesBack) {
    kes::test::InstallUsbRedirector();
    kes::test::InstallUsbRedirectorService();
    kes::test::WriteUsbOverride(
        "device id=3 vendor=0001 product=0002 class=08 subclass=06 protocol=50 state=4 first=\"Stick\" "
        "instance=\"USB\\VID_0001&PID_0002\\S3\"\n");
    m_usb = USBManager::GetInstance();
    ASSERT_TRUE(m_usb->Initialize(20020, true));
    bool changed = false;
    ASSERT_TRUE(m_usb->UpdateUSBCache(&changed, true));
    CKSMap<int, CKSString> tag;
    tag[1] = u"S1";
    tag[2] = u"7";
    m_usb->FindDevice(3)->SetUserData(tag);

    CKSKestrovaConnectDlg& dialog = Dialog();
    dialog.m_pUSBManager = m_usb;
    auto done = Add(u"S1", u"7", CKSThreadContext::STATE_DONE);
    const struct {
        bool disconnectOnTermination;
        bool unshared;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(m_app->m_settings.m_userConfig.SetUSBDisconnectOnTermination(c.disconnectOnTermination));
        dialog.StopConnection(u"S1", u"7");
        EXPECT_FALSE(done->m_stopRequested);
        bool called = false;
        for (const std::string& line : kes::test::UsbCalls())
            if (line.rfind("urUnshareDevice 3", 0) == 0) called = true;
        EXPECT_EQ(called, c.unshared) << c.disconnectOnTermination;
    }
    EXPECT_EQ(Count("Stopping resource("), 0u);
    dialog.m_pUSBManager = nullptr;
    m_usb->Uninitialize();
    kes::test::StopUsbRedirectorService();
}

TEST_F(ConnectionMonitorTest, StopConnectionAndAbandonTellTheViewer) {
    kes::test::FakeViewer fake(u"C:\\Viewers\\rdp-viewer.exe");
    ASSERT_TRUE(fake.Installed());
    m_viewerSettings = std::make_unique<CKSConnectConfig>();
    KSSetViewerSettings(m_viewerSettings.get(), nullptr);
    ASSERT_TRUE(m_viewerSettings->SetPath(u"RDP", u"C:\\Viewers\\rdp-viewer.exe"));
    KSViewerType type;
    type.m_type = 1;
    std::shared_ptr<CKSStandInViewer> viewers[2];
    for (auto& viewer : viewers) {
        viewer = std::make_shared<CKSStandInViewer>(type);
        ASSERT_TRUE(viewer->Initialize());
        KSCONNECTIONINFO info;
        info.m_configFile = u"x\n";
        ASSERT_TRUE(viewer->WriteConfigFile(info, u"Desk"));
        ASSERT_TRUE(viewer->Start(info, nullptr));
    }
    ASSERT_TRUE(fake.WaitForStarts(2));
    auto stopped = Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING);
    stopped->m_viewer = viewers[0];
    std::atomic<int> waited{0};
    auto abandoned = Add(u"S2", u"2", CKSThreadContext::STATE_RUNNING,
                         [&waited, viewer = viewers[1]](CKSThreadContext&) { waited = viewer->WaitForExit(INFINITE); });
    abandoned->m_viewer = viewers[1];

    ASSERT_TRUE(m_app->m_settings.m_userConfig.SetUSBDisconnectOnTermination(false));
    Dialog().StopConnection(nullptr, u"1");
    EXPECT_TRUE(stopped->m_stopRequested);
    EXPECT_EQ(viewers[0]->WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    // The connection thread's wait may not have begun yet: abandon until it ends.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            Dialog().AbandonConnections(u"S2");
            return WaitForSingleObject(m_threads[0], 20) == WAIT_OBJECT_0;
        },
        kBound));
    EXPECT_TRUE(abandoned->m_abandoned);
    EXPECT_FALSE(stopped->m_abandoned);
    EXPECT_EQ(waited.load(), IKSRemoteViewer::WAIT_STOP_SIGNALLED);
    EXPECT_GE(Count("Abandoning resource(2)"), 1u);
    EXPECT_EQ(Count("Abandoning resource(1)"), 0u);
    const std::int64_t pid = static_cast<std::int64_t>(viewers[1]->GetProcessId());
    EXPECT_EQ(fake.WaitForEnd(fake.Starts()[1]["pid"].Int(), 200), "") << "an abandoned viewer runs on";
    for (const auto& start : fake.Starts()) ::kill(static_cast<pid_t>(start["pid"].Int()), SIGTERM);
    (void)pid;
}

}  // namespace
