// The connection monitor over real connection threads, the stop operations and the broker's
// closed-connection notice, with the broker stub and the stand-in viewer running the fake viewer.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/launch/KSCCCraftViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "connect/main/KSKestrovaConnect.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/process/Thread.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/shell/NotifyIcon.h"
#include "platform/ui/window/ModalTest.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSUserConfig.h"
#include "support/BrokerStub.h"
#include "support/FakeViewer.h"
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "connect/main/KSStatusWatcher.h"
#include "support/ModalResponder.h"
#include "support/UsbRedirector.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Limit for the polled waits in this file. A wait returns as soon as its condition holds, so a
// generous value costs time only when a test fails.
constexpr auto kBound = 20s;
// StartStub writes the stub's CA file path below this key in HKEY_LOCAL_MACHINE.
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";

// The test's stand-in for a connection thread: the body runs on a platform thread whose handle
// the context carries, as a connection thread's does.
struct Connection {
    // Shared ownership keeps the context valid for the body even after the monitor has taken it
    // out of the dialog's list.
    std::shared_ptr<CKSThreadContext> context;
    // Gets the context by reference and may change its state, but only under the list's lock,
    // because the monitor reads the same fields.
    std::function<void(CKSThreadContext&)> body;
};

// Takes over the Connection that Add allocated with new. The unique_ptr frees it when the body
// returns, so nothing else may delete it once the thread has started.
unsigned RunConnection(void* p) {
    std::unique_ptr<Connection> connection(static_cast<Connection*>(p));
    if (connection->body) connection->body(*connection->context);
    return 0;
}

// Runs the real monitor of a real dialog against hand-made contexts. Add puts a context in the
// list and wakes the monitor, m_release lets the held connection threads end, and the tests read
// the outcome from the list, the counters and the log. The dialog is built on the first call of
// Dialog(), so whatever it needs at start-up has to be prepared before that call.
class ConnectionMonitorTest : public kes::test::MainDialogTest {
protected:
    void SetUp() override {
        kes::test::MainDialogTest::SetUp();
        // Manual reset, initially not signalled: one SetEvent lets go of all Held threads
        // together, and the event stays signalled until ResetEvent.
        m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        // Released first, because a test that failed early may have left Held threads blocked with
        // no time limit. Waiting before this would use up the ten seconds for each of them.
        SetEvent(m_release);
        // These are the test's own duplicates, so they are still valid after the monitor has
        // closed the contexts' handles. The threads have to be over before DeleteDialog, since
        // Held bodies use a plain pointer to the dialog.
        for (HANDLE thread : m_threads) WaitForSingleObject(thread, 10000);
        for (HANDLE thread : m_threads) CloseHandle(thread);
        if (m_dialog) {
            // What is left ends, so the monitor takes it out and closes its handles.
            {
                // Under the list's lock, as the monitor may be reading the same states. Setting
                // the final state also covers contexts whose thread ended in a state that isn't
                // final.
                CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
                for (POSITION at = m_dialog->m_threadContexts.GetHeadPosition(); at;)
                    m_dialog->m_threadContexts.GetNext(at)->m_state = CKSThreadContext::STATE_DONE;
            }
            // Keeps the handling that follows the last closed connection from running for this
            // clean-up.
            m_dialog->m_skipLastClose = true;
            SetEvent(m_dialog->m_hConnectionEvent);
            // Waiting through Eventually keeps this thread pumping, which a box shown by the
            // monitor would need in order to close.
            EXPECT_TRUE(Eventually([&] { return ListCount() == 0; }));
        }
        DeleteDialog();
        KSSetViewerSettings(nullptr, nullptr);
        // Closed only after the threads that wait on it have been waited for.
        CloseHandle(m_release);
        m_stub.Stop();
        kes::test::MainDialogTest::TearDown();
    }

    // The application (its communicator at the stub when one runs) and the dialog, whose
    // construction starts the monitor.
    CKSKestrovaConnectDlg& Dialog() {
        // The application is created here too, and the stub's address is set only at that moment.
        // A test with a broker therefore calls StartStub before its first use of Dialog(), Add or
        // Held.
        if (!m_dialog) {
            MakeApp();
            if (m_stub.Running())
                m_app->m_communicator.SetAddress(Utf8ToUtf16(m_stub.Address()).c_str(), m_stub.Port(), 0, 0, false);
            MakeDialog();
        }
        return *m_dialog;
    }
    // An installed other client (wxRemote), found by its installation key: the path to place
    // the fake viewer at.
    static std::u16string InstallOtherClient() {
        // The returned path is the InstallLocation written here plus bin\wxRemote-client.exe, so
        // the two strings have to change together.
        CKSRegistry key(u"SOFTWARE\\Colorado Code Craft\\wxRemote Client", HKEY_LOCAL_MACHINE, true);
        EXPECT_TRUE(key.WriteString(u"InstallLocation", u"C:\\Viewers\\wx\\"));
        return u"C:\\Viewers\\wx\\bin\\wxRemote-client.exe";
    }
    static KSViewerType OtherClientType() {
        // Both tests that build a viewer of this type write the installation key with
        // InstallOtherClient before they call Initialize.
        KSViewerType type;
        type.m_type = 20;
        type.m_name = u"WXREMOTE";
        return type;
    }
    // The scenario is JSON that maps broker methods to canned answers. The function returns void
    // because the ASSERT macros leave it with a plain return.
    void StartStub(const std::string& scenario) {
        kes::test::BrokerStubOptions options;
        options.scenario = scenario;
        std::string error;
        ASSERT_TRUE(m_stub.Start(options, &error)) << error;
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        // The stub knows its CA file by a Linux path, while the client reads a Windows path from
        // the registry, hence the conversion.
        ASSERT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str()));
    }
    // The exit without connections left: it waits for the monitor, which ends.
    void Exit() {
        // Called with no connection left, ExitApplication has nothing to wait for but the monitor.
        // The tests with a running connection call it directly and let a second thread end the
        // wait.
        Dialog().ExitApplication(false);
        win::MSG quit{};
        EXPECT_TRUE(TakeMessage(nullptr, WM_QUIT, quit));
    }
    // Waits for the condition with a bound, the window thread pumping meanwhile (boxes the
    // monitor shows are owned by the dialog).
    static bool Eventually(const std::function<bool()>& condition) {
        // Each poll first handles the waiting messages and then tests the condition, both on the
        // calling thread. The result is false when the condition hasn't come true within kBound,
        // so callers assert on it.
        return kes::test::WaitUntil(
            [&] {
                Pump();
                return condition();
            },
            kBound);
    }
    // Removing the file restarts the numbers that Count gives, so a repeated scenario can expect
    // the same counts in each round.
    static void ClearLog() { std::filesystem::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log")); }

    // A context added as StartConnection adds one: counted, with its thread, the event set.
    std::shared_ptr<CKSThreadContext> Add(const char16_t* session, const char16_t* resource, std::int32_t state,
                                          std::function<void(CKSThreadContext&)> body = {},
                                          const char16_t* message = u"", bool managed = false) {
        // A test that gives no body for an active state gets a held thread: Add(u"S1", u"1",
        // STATE_RUNNING) stays in the list until m_release is set and then ends as done. Contexts
        // added as STATE_ERROR or STATE_DONE without a body have no thread at all.
        CKSKestrovaConnectDlg& dialog = Dialog();
        // The monitor takes out a context that is not final and has no thread.
        if (!body && state != CKSThreadContext::STATE_ERROR && state != CKSThreadContext::STATE_DONE)
            body = Held(CKSThreadContext::STATE_DONE);
        auto context = std::make_shared<CKSThreadContext>();
        context->m_sessionId = session;
        context->m_resourceId = resource;
        context->m_state = state;
        context->m_statusText = message;
        context->m_managedOrInvited = managed;
        {
            // Held from AddTail until m_thread is set. If the monitor could look in between, it
            // would find a context that is neither final nor has a thread, and would take it out.
            CKSAutoLock lock(dialog.m_threadContexts.GetLock());
            dialog.m_threadContexts.AddTail(context);
            if (body) {
                // Ownership goes to RunConnection with the thread's start.
                auto* connection = new Connection{context, std::move(body)};
                const HANDLE thread =
                    reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunConnection, connection, 0, nullptr));
                // The monitor closes the context's handle; the test keeps its own.
                HANDLE own = nullptr;
                DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE,
                                DUPLICATE_SAME_ACCESS);
                // Only contexts with a body add an entry, so m_threads.back() is the thread of the
                // latest Add that started one, and the index isn't the number of Add calls.
                m_threads.push_back(own);
                context->m_thread = thread;
            }
        }
        // Raised before the event is set, so the round that this event starts already finds the
        // connection counted.
        ++dialog.m_connectionCount;
        SetEvent(dialog.m_hConnectionEvent);
        return context;
    }
    // A body that runs until the test releases it, then sets the final state.
    std::function<void(CKSThreadContext&)> Held(std::int32_t finalState, const char16_t* message = u"") {
        // The lambda runs on another thread after Held has returned, so it captures copies. The
        // message is kept as a pointer, which means it has to outlive the thread, as a string
        // literal does.
        const HANDLE release = m_release;
        CKSKestrovaConnectDlg* dialog = &Dialog();
        return [release, dialog, finalState, message](CKSThreadContext& context) {
            // No time limit: such a thread ignores m_stopRequested and ends only when m_release is
            // set. That lets a test check the stop flag while the connection is still there.
            WaitForSingleObject(release, INFINITE);
            // Text and state change under one lock, so the monitor can't see the final state with
            // the old message.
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
    // A connection's flags as its connection thread reads them, under the list's lock.
    bool Stopped(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        return context->m_stopRequested;
    }
    bool Abandoned(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        return context->m_abandoned;
    }
    // Zero means that the monitor has taken the last context out, not that its round is over. What
    // it does after the removal needs a wait of its own, as in the managed connection test.
    int ListCount() {
        CKSAutoLock lock(Dialog().m_threadContexts.GetLock());
        return Dialog().m_threadContexts.GetCount();
    }
    // Compares the pointer and not the ids, so another context for the same resource isn't
    // mistaken for this one.
    bool InList(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock lock(Dialog().m_threadContexts.GetLock());
        for (POSITION at = Dialog().m_threadContexts.GetHeadPosition(); at;)
            if (Dialog().m_threadContexts.GetNext(at) == context) return true;
        return false;
    }
    kes::test::BrokerStub m_stub;
    HANDLE m_release = nullptr;
    // Duplicates owned by the test, closed in TearDown or by a test that then clears the vector.
    std::vector<HANDLE> m_threads;
};

// The warning boxes the monitor shows, answered at once and recorded.
class Boxes {
public:
    Boxes()
        : m_responder([this](const win::test::ModalFacts& facts) {
              {
                  // The callback runs on the responder's thread while the test reads the texts on
                  // its own.
                  std::lock_guard<std::mutex> hold(m_lock);
                  // Recorded before the hold runs, so a box that is still being held open already
                  // shows in Texts().
                  m_texts.push_back(facts.text);
              }
              // Called after m_lock is released: a hold may block for long or call Texts(), and
              // std::mutex can't be locked twice by one thread.
              if (m_hold) m_hold(facts);
              // The box stays on the screen until the hold returns, which is how a test makes
              // something happen while it is open.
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
    // Not guarded by m_lock, so it has to be set before a box can appear.
    std::function<void(const win::test::ModalFacts&)> m_hold;
    // Declared last, so it is constructed after the lock, the texts and the hold that its callback
    // uses, and destroyed before them.
    kes::test::ModalResponder m_responder;
};

// Covers the whole path of a viewer that ends by itself: the connection thread sees the exit, sets
// the done state and hands the notice over, while the monitor removes and counts the context. The
// delayed logout answer makes it visible whether the connection thread waited for the broker.
TEST_F(ConnectionMonitorTest, AViewerThatEndsIsReportedToTheBrokerOnItsOwnThreadCountedAndRemoved) {
    // The broker answers late: the connection thread must not wait for it.
    StartStub(R"({"methods": {"Quillane.logout": [{"result": {"ERROR": 0}, "delay": 1}]}})");
    kes::test::FakeViewer fake(InstallOtherClient());
    ASSERT_TRUE(fake.Installed());
    CKSKestrovaConnectDlg& dialog = Dialog();
    auto viewer = std::make_shared<CKSCCCraftViewer>(OtherClientType());
    ASSERT_TRUE(viewer->Initialize());
    KSCONNECTIONINFO info;
    info.m_configFile = u"full address:s:desk1\n";
    ASSERT_TRUE(viewer->WriteConfigFile(info, u"Desk 1"));
    ASSERT_TRUE(viewer->Start(info, nullptr));
    // The process has to be up before Stop is called, or there would be no running viewer whose
    // end could be reported.
    ASSERT_TRUE(fake.WaitForStarts(1));

    auto context = Add(u"S1", u"42", CKSThreadContext::STATE_RUNNING, [&dialog, viewer](CKSThreadContext& c) {
        // Blocks the connection thread until the Stop call below ends the viewer.
        viewer->WaitForExit(INFINITE);
        {
            CKSAutoLock lock(dialog.m_threadContexts.GetLock());
            c.m_state = CKSThreadContext::STATE_DONE;
        }
        // Outside the lock, so that handing the notice over doesn't hold up the monitor.
        dialog.NotifyBroker(c.m_sessionId, c.m_resourceId, true);
    });
    // The body captured the viewer itself, so its wait doesn't depend on this assignment having
    // been made.
    context->m_viewer = viewer;
    EXPECT_EQ(dialog.GetActiveConnectionCount(nullptr), 1);
    viewer->Stop();  // the user closes the viewer

    // The end of this thread means that NotifyBroker has returned.
    ASSERT_EQ(WaitForSingleObject(m_threads[0], 20000), WAIT_OBJECT_0);
    // The stub is still holding its answer back, so the count of one shows a notice under way
    // after the connection thread has gone.
    EXPECT_EQ(dialog.m_notificationCount.load(), 1) << "the notice is sent on a thread of its own";
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    EXPECT_EQ(dialog.m_connectionCount.load(), 0);
    EXPECT_GE(Count("Done processing all connections"), 1) << Log();
    // The counter falls to zero only when the notice's thread is through, and the stub's requests
    // are read after that.
    dialog.WaitForNotificationThreads(30000);
    EXPECT_EQ(dialog.m_notificationCount.load(), 0);
    // The start-up's own calls come first: the notice is the one logout among them.
    std::vector<kes::test::Json> requests;
    for (const auto& request : m_stub.Requests())
        if (request["method"].Str() == "Quillane.logout") requests.push_back(request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.logout");
    EXPECT_EQ(kes::test::RequestMember(requests[0], "SESSION_ID")["value"].Str(), "S1");
    EXPECT_EQ(kes::test::RequestMember(requests[0], "RESOURCE_ID")["value"].Str(), "42");
    // The connection id carries the resource id, so both members are 42 here.
    EXPECT_EQ(kes::test::RequestMember(requests[0], "CONNECTION_ID")["value"].Str(), "42");

    Exit();
    EXPECT_EQ(Count("Exiting connection monitor thread"), 1);
    // The monitor has to end because it was signalled, not because the exit gave up waiting and
    // terminated it.
    EXPECT_EQ(Count("Terminated connection monitor"), 0);
}

// The table runs one scenario with and without a connection that goes on. Two failures found in
// one round give one box with a line for each, and the handling after the last connection is due
// only when nothing is left.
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
        // After Dialog(), so that the lines of the start-up don't count.
        ClearLog();
        Boxes boxes;
        std::shared_ptr<CKSThreadContext> first, second;
        {
            // Both join the list before the monitor's next round.
            CKSAutoLock oneRound(Dialog().m_threadContexts.GetLock());
            // Add locks the list again on this thread, which works because the lock is re-entrant.
            // Its event may wake the monitor at once, but the monitor can't read the list before
            // the outer lock goes, so both contexts fall into the same round.
            first = Add(u"S1", u"1", CKSThreadContext::STATE_ERROR, {}, u"Desk1: Unable to start remote session.");
            if (c.withRunning)
                second = Add(u"S1", u"2", CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_DONE));
            else
                second = Add(u"S1", u"2", CKSThreadContext::STATE_ERROR, {},
                             u"Desk2: Remote Viewer application not found.");
        }
        // Waits for the first context only, since in the second case the other one is held and
        // stays in the list.
        ASSERT_TRUE(Eventually([&] { return !InList(first); })) << Log();
        ASSERT_EQ(boxes.Texts().size(), 1u);
        EXPECT_EQ(boxes.Texts()[0], c.box);
        EXPECT_EQ(InList(second), c.withRunning);
        // With one connection still running, neither the closing log line nor the last-connection
        // handling may appear yet, and the counter stays at 1.
        EXPECT_EQ(Count("Done processing all connections"), c.withRunning ? 0 : 1);
        EXPECT_EQ(Count("OnLastConnectionClosed: enter"), c.withRunning ? 0 : 1);
        EXPECT_EQ(Dialog().m_connectionCount.load(), c.withRunning ? 1 : 0);
        // Woken again, nothing is shown twice.
        SetEvent(Dialog().m_hConnectionEvent);
        // A second wait line in the log shows that the monitor went through another round after
        // the extra event.
        ASSERT_TRUE(Eventually([&] { return Count("Wait on connection events") >= 2; }));
        EXPECT_EQ(boxes.Texts().size(), 1u);

        SetEvent(m_release);
        ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
        Exit();
        // The same clean-up as in TearDown, needed here because each case builds its own
        // application and dialog. The threads must be over before the dialog they point to is
        // deleted.
        for (HANDLE thread : m_threads) {
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
        }
        // Emptied so that TearDown doesn't close the same handles again.
        m_threads.clear();
        // Still signalled from this case, the event would let the held thread of the next one run
        // straight through.
        ResetEvent(m_release);
        DeleteDialog();
        m_app.reset();
        m_dialogs.reset();  // the next round installs its own
    }
}

// Puts a failure into the time when the monitor is busy with a box. The late context must neither
// be lost nor join the message already shown: the result is two boxes in order, and one closing
// log line after the second.
TEST_F(ConnectionMonitorTest, AConnectionEndingWhileTheBoxIsOpenIsCountedInTheNextRound) {
    Dialog();  // its start-up's boxes come before these
    Boxes boxes;
    auto late = Add(u"S1", u"2", CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_ERROR, u"Desk2: late"));
    // Taken right after the Add that started it; the failed context added below has no thread.
    HANDLE lateThread = m_threads.back();
    boxes.HoldWith([&](const win::test::ModalFacts& facts) {
        // Lets the box of the late connection close without repeating the steps below.
        if (facts.text != u"Desk1: first") return;
        // The second connection fails and its thread ends while the first box is up.
        SetEvent(m_release);
        // Waits for the end of the thread and not just for the release, so the late failure is
        // complete before the first box closes.
        WaitForSingleObject(lateThread, 10000);
    });
    Add(u"S1", u"1", CKSThreadContext::STATE_ERROR, {}, u"Desk1: first");
    EXPECT_EQ(Dialog().m_connectionCount.load(), 2);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    const std::vector<std::u16string> expected = {u"Desk1: first", u"Desk2: late"};
    EXPECT_EQ(boxes.Texts(), expected);
    EXPECT_EQ(Dialog().m_connectionCount.load(), 0);
    EXPECT_EQ(Count("Done processing all connections"), 1) << Log();
}

// The flag belongs to one end only. After the first connection the closing line is logged but the
// handling is left out and the flag falls back to false; the second connection ends with the
// handling, giving two closing lines and one OnLastConnectionClosed.
TEST_F(ConnectionMonitorTest, TheSkipFlagSkipsTheEndHandlingOnceThenItRunsAgain) {
    auto held = Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_DONE));
    // The second argument is what sets m_skipLastClose; the session test below passes false and
    // finds the flag unset.
    Dialog().StopAllRunningResources(u"", true);
    EXPECT_TRUE(Stopped(held));
    EXPECT_TRUE(Dialog().m_skipLastClose.load());
    EXPECT_EQ(Count("Stopping all running connections"), 1);
    EXPECT_EQ(Count("Stopping resource(1)"), 1);
    // The stop is only a request. The held thread doesn't look at it, so the context stays until
    // this release.
    SetEvent(m_release);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    EXPECT_EQ(Count("Done processing all connections"), 1);
    EXPECT_EQ(Count("OnLastConnectionClosed: enter"), 0);
    EXPECT_FALSE(Dialog().m_skipLastClose.load());

    // Without a body and already done, this context has no thread and is final when the monitor
    // first sees it.
    Add(u"S1", u"2", CKSThreadContext::STATE_DONE);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    EXPECT_EQ(Count("Done processing all connections"), 2);
    EXPECT_EQ(Count("OnLastConnectionClosed: enter"), 1);
}

TEST_F(ConnectionMonitorTest, MoreConnectionsThanOneWaitTakesAreAllCountedAndRemoved) {
    std::vector<std::u16string> ids;
    // A Win32 wait takes at most 64 handles (MAXIMUM_WAIT_OBJECTS), so 70 threads can't be covered
    // by one call.
    for (int i = 0; i < 70; ++i) ids.push_back(Utf8ToUtf16(std::to_string(i)));
    for (const auto& id : ids) Add(u"S1", id.c_str(), CKSThreadContext::STATE_RUNNING, Held(CKSThreadContext::STATE_DONE));
    // Released only after a round has seen the 70 connections running together; otherwise early
    // ones could be gone before the last is added.
    ASSERT_TRUE(Eventually([&] { return Count("Total(70), Running(70)") >= 1; })) << Log();
    SetEvent(m_release);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    EXPECT_EQ(Dialog().m_connectionCount.load(), 0);
}

TEST_F(ConnectionMonitorTest, StoppingAllSkipsInactiveConnectionsAndOnlyTouchesTheSession) {
    // Has the same resource id as the next context in another session, so a stop that compared
    // resource ids alone would be caught.
    auto other = Add(u"S2", u"1", CKSThreadContext::STATE_RUNNING);
    auto mine = Add(u"S1", u"1", CKSThreadContext::STATE_PROCESSING);
    auto restarting = Add(u"S1", u"2", CKSThreadContext::STATE_RESTARTING);
    Dialog().StopAllRunningResources(u"S1", false);
    EXPECT_TRUE(Stopped(mine));
    EXPECT_FALSE(Stopped(other));
    // The restarting connection belongs to the session but isn't active, so it is skipped and
    // logged with its state number, 4.
    EXPECT_FALSE(Stopped(restarting));
    EXPECT_EQ(Count("Stopping running connections for session(S1)"), 1);
    EXPECT_EQ(Count("Skipping resource(2), status(4), session(S1)"), 1) << Log();
    EXPECT_FALSE(Dialog().m_skipLastClose.load());
}

// Managed connections have entries under a pseudo user. Each end, done or failed, has to remove
// its own entry, and the user itself may go only with the last one.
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
    // The list holds its own reference after Add, so the one from the construction is given up
    // here.
    managed->Release();

    Add(u"S1", u"1", CKSThreadContext::STATE_DONE, {}, u"", true);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    // Find hands out a reference, which is released below once the entry count has been checked.
    CKSUserContext* found = dialog.m_userContexts.Find(u"Managed Resources", u"");
    ASSERT_NE(found, nullptr);
    // The monitor takes the entry out after the ended thread, under the user's lock.
    EXPECT_TRUE(Eventually([&] {
        CKSAutoLock lock(found->GetLock());
        return found->m_resources.GetCount() == 1;
    })) << Log();
    found->Release();
    EXPECT_EQ(Count("Removed user("), 0);

    // Ends as failed instead of done, to show that a failure clears its entry too.
    Add(u"S1", u"2", CKSThreadContext::STATE_ERROR, {}, u"", true);
    ASSERT_TRUE(Eventually([&] { return dialog.m_userContexts.GetCount() == 0; })) << Log();
    EXPECT_EQ(Count("Removed user(Managed Resources)"), 1);
}

// Seven contexts hold the states 0 to 5, state 2 twice. Only 2 and 3 count as active, so the
// queries find three in total, two for S1 and one for S2.
TEST_F(ConnectionMonitorTest, EndedThreadsOfOtherStatesAreRemovedUncountedAndQueriesCountOnlyActiveOnes) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    std::shared_ptr<CKSThreadContext> restarting;
    {
        // The monitor waits while the list is looked at.
        CKSAutoLock hold(dialog.m_threadContexts.GetLock());
        // Its thread ends without a final state, as it writes the restarting state again. Such a
        // context is removed when the thread is over but not subtracted from the connection count.
        restarting = Add(u"S1", u"4", CKSThreadContext::STATE_RESTARTING, Held(CKSThreadContext::STATE_RESTARTING));
        for (const auto& [session, resource, state] : std::vector<std::tuple<const char16_t*, const char16_t*, int>>{
                 {u"S1", u"0", 0}, {u"S1", u"2", 2}, {u"S1", u"3", 3}, {u"S2", u"2", 2}, {u"S2", u"5", 5}, {u"S2", u"1", 1}})
            Add(session, resource, state);

        EXPECT_EQ(dialog.GetActiveConnectionCount(nullptr), 3);
        EXPECT_EQ(dialog.GetActiveConnectionCount(u"S1"), 2);
        EXPECT_EQ(dialog.GetActiveConnectionCount(u"S2"), 1);
        // A null session matches any session, while a given one has to be the context's own.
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
        // A null session is allowed, but a null resource id is refused with an exception by both
        // queries.
        EXPECT_THROW(dialog.m_threadContexts.IsConnectionActive(u"S1", nullptr), std::invalid_argument);
        EXPECT_THROW(dialog.IsConnectionRestarting(u"S1", nullptr), std::invalid_argument);
    }
    // One failed and one done context have no threads and leave in the first round, so 7 - 2 = 5
    // remain.
    ASSERT_TRUE(Eventually([&] { return Count("Errors(1), Done(1)") == 1; })) << Log();
    EXPECT_EQ(ListCount(), 5) << "the done and failed ones go, those with running threads stay";
    // Every thread ends; the restarting one leaves state 4 and is never counted.
    SetEvent(m_release);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    // Seven were added and six subtracted; the restarting one is the remainder.
    EXPECT_EQ(dialog.m_connectionCount.load(), 1);
}

// The connection is already over, so no stop may be requested or logged. Its USB devices are still
// given back, provided that the user's setting asks for it.
TEST_F(ConnectionMonitorTest, StopConnectionOnADoneContextStopsNothingButGivesTheDevicesBack) {
    kes::test::InstallUsbRedirector();
    kes::test::InstallUsbRedirectorService();
    kes::test::WriteUsbOverride(
        "device id=3 vendor=0001 product=0002 class=08 subclass=06 protocol=50 state=4 first=\"Stick\" "
        "instance=\"USB\\VID_0001&PID_0002\\S3\"\n");
    CKSKestrovaConnectDlg& dialog = Dialog();  // its USB manager sees the redirector
    USBManager* usb = dialog.m_pUSBManager;
    ASSERT_NE(usb, nullptr);
    ASSERT_TRUE(usb->Initialize(20020, true));
    bool changed = false;
    // Fills the cache from the override written above, so that FindDevice(3) below finds the
    // device.
    ASSERT_TRUE(usb->UpdateUSBCache(&changed, true));
    // Marks the device as belonging to a connection: entry 1 holds the session id and entry 2 the
    // resource id, the same pair that StopConnection gets below.
    CKSMap<int, CKSString> tag;
    tag[1] = u"S1";
    tag[2] = u"7";
    usb->FindDevice(3)->SetUserData(tag);

    auto done = Add(u"S1", u"7", CKSThreadContext::STATE_DONE);
    const struct {
        bool disconnectOnTermination;
        bool unshared;
    } cases[] = {{false, false}, {true, true}};
    // The case without unsharing comes first, so a call made by the other case can't be read as
    // its own.
    for (const auto& c : cases) {
        ASSERT_TRUE(CKSUserConfig(false).SetUSBDisconnectOnTermination(c.disconnectOnTermination));
        dialog.StopConnection(u"S1", u"7");
        EXPECT_FALSE(Stopped(done));
        bool called = false;
        // The search starts and ends at position 0, so it matches lines that begin with this call
        // for device 3.
        for (const std::string& line : kes::test::UsbCalls())
            if (line.rfind("urUnshareDevice 3", 0) == 0) called = true;
        EXPECT_EQ(called, c.unshared) << c.disconnectOnTermination;
    }
    EXPECT_EQ(Count("Stopping resource("), 0);
    usb->Uninitialize();
    kes::test::StopUsbRedirectorService();
}

// Shows the difference between the two operations: a stop ends the viewer process, while an
// abandon only ends the connection thread's wait and leaves the viewer running.
TEST_F(ConnectionMonitorTest, StopConnectionAndAbandonTellTheViewer) {
    kes::test::FakeViewer fake(InstallOtherClient());
    ASSERT_TRUE(fake.Installed());
    std::shared_ptr<CKSCCCraftViewer> viewers[2];
    for (auto& viewer : viewers) {
        viewer = std::make_shared<CKSCCCraftViewer>(OtherClientType());
        ASSERT_TRUE(viewer->Initialize());
        KSCONNECTIONINFO info;
        info.m_configFile = u"x\n";
        ASSERT_TRUE(viewer->WriteConfigFile(info, u"Desk"));
        ASSERT_TRUE(viewer->Start(info, nullptr));
    }
    ASSERT_TRUE(fake.WaitForStarts(2));
    auto stopped = Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING);
    stopped->m_viewer = viewers[0];
    // Written on the connection thread and read here. It starts at 0 and gets the reason for which
    // the wait ended.
    std::atomic<int> waited{0};
    auto abandoned = Add(u"S2", u"2", CKSThreadContext::STATE_RUNNING,
                         [&waited, viewer = viewers[1]](CKSThreadContext&) { waited = viewer->WaitForExit(INFINITE); });
    abandoned->m_viewer = viewers[1];
    const HANDLE abandonedThread = m_threads.back();

    // Keeps the USB hand-back out of this test.
    ASSERT_TRUE(CKSUserConfig(false).SetUSBDisconnectOnTermination(false));
    // With a null session the connection is found by its resource id alone.
    Dialog().StopConnection(nullptr, u"1");
    EXPECT_TRUE(Stopped(stopped));
    EXPECT_EQ(viewers[0]->WaitForExit(10000), IKSRemoteViewer::WAIT_PROCESS_ENDED);
    // The connection thread's wait may not have begun yet: abandon until it ends.
    ASSERT_TRUE(Eventually(
        [&] {
            // Repeated in each poll, which is why the log may hold more than one abandon line and
            // is checked with at least one.
            Dialog().AbandonConnections(u"S2");
            return WaitForSingleObject(abandonedThread, 20) == WAIT_OBJECT_0;
        }));
    EXPECT_TRUE(Abandoned(abandoned));
    EXPECT_FALSE(Abandoned(stopped));
    EXPECT_EQ(waited.load(), IKSRemoteViewer::WAIT_STOP_SIGNALLED);
    EXPECT_GE(Count("Abandoning resource(2)"), 1);
    EXPECT_EQ(Count("Abandoning resource(1)"), 0);
    const std::int64_t pid = static_cast<std::int64_t>(viewers[1]->GetProcessId());
    // An empty result after the short wait means that no end was recorded for this process.
    EXPECT_EQ(fake.WaitForEnd(fake.Starts()[1]["pid"].Int(), 200), "") << "an abandoned viewer runs on";
    // The abandoned viewer would otherwise outlive the test.
    for (const auto& start : fake.Starts()) ::kill(static_cast<pid_t>(start["pid"].Int()), SIGTERM);
    (void)pid;
}

// Looks at the latest icon. With no icon at all the answer is false, so a missing icon doesn't
// pass for a hidden one.
bool TrayIconHidden() {
    const auto icons = win::test::NotifyIcons();
    return !icons.empty() && (icons.back().state & win::NIS_HIDDEN) != 0;
}

// ExitApplication blocks this thread, pumping messages, until the last connection has ended. The
// steps that happen meanwhile therefore come from a second thread, which uses the log to know how
// far the exit has got.
TEST_F(ConnectionMonitorTest, AnExitWaitsForRunningConnectionsWithTheTrayIconHiddenThenExits) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING);
    ASSERT_FALSE(TrayIconHidden());
    // While the exit waits (pumping on this thread): a second Exit, then the viewer ends.
    bool hiddenWhileWaiting = false;
    std::thread user([&] {
        if (!kes::test::WaitUntil([&] { return Count("Running resources found, waiting for resources to end") == 1; },
                                  kBound))
            return;
        hiddenWhileWaiting = TrayIconHidden();
        // Posted, so the command is handled by the pump inside the waiting ExitApplication, on the
        // window's thread, as a click in the menu would be.
        PostMessageW(dialog.m_hWnd, WM_COMMAND, CKSKestrovaConnectDlg::kCommandExit, 0);
        // The connection is released only after the second exit has been turned away; released
        // earlier, the first exit could be over before the command is handled.
        kes::test::WaitUntil([&] { return Count("Already exiting") == 1; }, kBound);
        SetEvent(m_release);
    });
    dialog.ExitApplication(false);
    // The join also makes it valid to read hiddenWhileWaiting, a plain bool that the other thread
    // wrote.
    user.join();
    EXPECT_TRUE(hiddenWhileWaiting);
    EXPECT_EQ(Count("Already exiting"), 1);
    EXPECT_EQ(Count("Exiting connection monitor thread"), 1) << Log();
    EXPECT_EQ(Count("Connection monitor thread termination signaled"), 1);
    EXPECT_EQ(ListCount(), 0);
    win::MSG quit{};
    EXPECT_TRUE(TakeMessage(nullptr, WM_QUIT, quit));
}

// Abandoning the exit has to undo what it began: the icon is back, the exiting state is gone and
// the running connection hasn't been told to stop. A later exit must still work.
TEST_F(ConnectionMonitorTest, AnAbortedExitShowsTheIconAgainAndLeavesTheClientUsable) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    auto running = Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING);
    bool aborted = false;
    // AbortExit is called from here because the main thread is inside ExitApplication until the
    // abort makes it return.
    std::thread other([&] {
        if (kes::test::WaitUntil([&] { return Count("Running resources found, waiting for resources to end") == 1; },
                                 kBound))
            aborted = dialog.AbortExit();
    });
    dialog.ExitApplication(false);
    other.join();
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(TrayIconHidden());
    EXPECT_FALSE(dialog.IsExiting());
    EXPECT_FALSE(Stopped(running));
    EXPECT_EQ(Count("Aborted exiting process"), 1);
    // The monitor still runs: a connection that ends is counted and removed.
    SetEvent(m_release);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    EXPECT_EQ(dialog.m_connectionCount.load(), 0);
    Exit();
    EXPECT_EQ(Count("Exiting connection monitor thread"), 1);
}

// The exit stops every status watch and keeps new ones from starting; an abort lets them start
// again, an exit that goes through leaves them stopped.
TEST_F(ConnectionMonitorTest, TheExitStopsStatusWatchesUntilItIsAborted) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING);
    ASSERT_FALSE(CKSStatusWatcher::IsClosing());
    bool closingWhileWaiting = false;
    std::thread other([&] {
        if (!kes::test::WaitUntil([&] { return Count("Running resources found, waiting for resources to end") == 1; },
                                  kBound))
            return;
        // Read during the wait, before the abort takes the closing state back.
        closingWhileWaiting = CKSStatusWatcher::IsClosing();
        dialog.AbortExit();
    });
    dialog.ExitApplication(false);
    other.join();
    EXPECT_TRUE(closingWhileWaiting);
    EXPECT_FALSE(CKSStatusWatcher::IsClosing());
    EXPECT_EQ(Count("Aborted exiting process"), 1);

    // Ends the connection first, so the second exit has nothing to wait for and goes through.
    SetEvent(m_release);
    ASSERT_TRUE(Eventually([&] { return ListCount() == 0; })) << Log();
    dialog.ExitApplication(false);
    EXPECT_TRUE(CKSStatusWatcher::IsClosing());
    win::MSG quit{};
    EXPECT_TRUE(TakeMessage(nullptr, WM_QUIT, quit));
}

// The setup's message takes a shorter way than ExitApplication(false): active connections of both
// sessions are asked to stop, and the quit message is there while their threads are still held.
TEST_F(ConnectionMonitorTest, TheInstallersExitMessageStopsEveryRunningConnectionWithoutWaiting) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    auto first = Add(u"S1", u"1", CKSThreadContext::STATE_RUNNING);
    auto second = Add(u"S2", u"2", CKSThreadContext::STATE_PROCESSING);
    // The two constants together mark the message as the one sent by the setup.
    dialog.OnShutdownMessage(CKSKestrovaConnectDlg::kSetupShutdownWParam, CKSKestrovaConnectDlg::kSetupShutdownLParam);
    EXPECT_TRUE(Stopped(first));
    EXPECT_TRUE(Stopped(second));
    EXPECT_EQ(Count("Stopping all running connections"), 1);
    // This line is logged by an exit that waits for its connections, so it must be missing here.
    EXPECT_EQ(Count("Running resources found"), 0);
    win::MSG quit{};
    EXPECT_TRUE(TakeMessage(nullptr, WM_QUIT, quit));
}

}  // namespace
