// The tray's resource commands against the test broker, scripted dialogs and answered message
// boxes: what each asks, what it calls at the broker, and what it changes in the user and thread
// contexts.
#include "connect/main/KSKestrovaConnectDlg.h"
#include "connect/main/EndConnections_test.h"

#include "connect/app/KSDisplayMessage.h"
#include "connect/app/KSKscFile.h"
#include "connect/app/KSUserContext.h"
#include "connect/launch/IKSRemoteViewer.h"
#include "connect/launch/KSHPRgsViewer.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSStatusWatcher.h"
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "platform/file/Path.h"
#include "platform/net/IpTables.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/process/Thread.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/CommDlg.h"
#include "platform/ui/window/ModalTest.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/FakeRgsReceiver.h"
#include "support/FakeViewer.h"
#include "support/HeadlessWindows.h"
#include "support/ModalResponder.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedDialogs.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace win;
using kes::test::RequestMember;

namespace {

// Turns the client's UTF-16 strings into UTF-8 so that a test can compare them with plain literals
// and a failure prints readable text.
std::string Narrow(const CKSString& text) { return Utf16ToUtf8(static_cast<const WCHAR*>(text)); }

// A viewer that only records what it was asked.
class RecordingViewer : public IKSRemoteViewer {
public:
    bool Initialize() override { return true; }
    bool IsType(const KSViewerType&) override { return false; }
    KSViewerType GetType() override { return KSViewerType(); }
    // Reports success without starting anything, in keeping with the null process handle, the
    // process id 0 and WAIT_NO_PROCESS below. A thread context can therefore hold this viewer
    // without a real process behind it.
    bool Start(KSCONNECTIONINFO&, CRITICAL_SECTION*) override { return true; }
    void Stop() override { ++stops; }
    void SignalStop() override {}
    bool WriteConfigFile(KSCONNECTIONINFO&, const WCHAR*) override { return true; }
    void DeleteConfigFile(KSCONNECTIONINFO&) override {}
    CKSVersion& GetVersion() override { return m_version; }
    CKSString GetViewerPath() override { return CKSString(); }
    CKSString GetViewerName() override { return CKSString(); }
    DWORD GetLastError() override { return 0; }
    HANDLE GetProcessHandle() override { return nullptr; }
    DWORD GetProcessId() override { return 0; }
    int WaitForExit(DWORD) override { return WAIT_NO_PROCESS; }
    void SetSilent(bool) override {}
    bool KeepsConfigFile() override { return false; }
    // Counts stops instead of keeping a flag, so a viewer stopped twice shows as 2 and fails a
    // check for 1. It is atomic because Stop may be called from a thread other than the test's.
    std::atomic<int> stops{0};

private:
    CKSVersion m_version;
};

// Answers message boxes from a queue (IDNO once it runs dry) and keeps their texts.
class Boxes {
public:
    // The handler runs once for each box the responder meets: it records the text and caption,
    // takes one answer, then presses the button. The facts are recorded before the press, so once
    // the command returns from its box the test can already read what was asked.
    Boxes()
        : m_responder([this](const test::ModalFacts& facts) {
              int answer = IDNO;
              {
                  // The lock covers the lists and the queue only and is let go before the button
                  // is pressed, so the command that continues after the press cannot meet a held
                  // lock.
                  std::lock_guard<std::mutex> hold(m_lock);
                  m_texts.push_back(Utf16ToUtf8(facts.text));
                  m_captions.push_back(Utf16ToUtf8(facts.caption));
                  if (!m_answers.empty()) {
                      answer = m_answers.front();
                      m_answers.pop_front();
                  }
              }
              // A warning has only OK.
              if (!test::PressButton(facts.hwnd, answer)) test::PressButton(facts.hwnd, IDOK);
          }) {}
    // Queues the answer to a box that is still to come, so it has to be called before the command
    // runs. Answers are used in order, one per box, and one that no box takes stays for the next
    // box.
    void Answer(int answer) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers.push_back(answer);
    }
    // Returns a copy taken under the lock, so the caller can compare it while the handler may
    // still be adding entries.
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_texts;
    }
    std::vector<std::string> Captions() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_captions;
    }

private:
    std::mutex m_lock;
    std::deque<int> m_answers;
    std::vector<std::string> m_texts, m_captions;
    // Declared last so that it is built after the lock, the queue and the lists its handler uses,
    // and destroyed before them. Moved further up, it could call the handler on members that do
    // not exist yet or are already gone.
    kes::test::ModalResponder m_responder;
};

using Command = void (CKSKestrovaConnectDlg::*)(UINT, const WCHAR*, const WCHAR*);

// The fixture joins a stub broker, the application object and the real dialog. A test adds user
// and thread contexts straight into the dialog's lists, scripts the broker's replies and the
// answers to boxes and dialogs, and calls a command by its member pointer. It then reads the
// outcome from the broker's requests, the captured log, the recorded dialogs and the contexts
// themselves. Building has a fixed order, because the dialog needs the application and its
// start-up must be over before the broker is connected.
class ResourceCommands : public kes::test::HeadlessWindows {
protected:
    // A failed ASSERT here leaves the later members null. The tests rely on the whole sequence
    // having run, since they use m_app and m_dialog without checking them.
    void SetUp() override {
        HeadlessWindows::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start({}, &error)) << error;
        kes::test::InstallStubSecrets(m_stub);
        {
            // The dialog's own start-up finds no broker and discovers none.
            CKSRegistry key(u"Software\\Kestrova\\Kestrova Connect", HKEY_LOCAL_MACHINE, true);
            // Must be written before the dialog is created, because its start-up is what reads the
            // setting. The key lives in its own block and is closed before the application object
            // is made.
            ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        }
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        // Captures the five log levels the tests look up by tag. It is created before the dialog,
        // so the lines of the dialog's start-up are captured too.
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf |
                                                         kes::Log::kDig | kes::Log::kTrc);
        m_dialog = std::make_unique<CKSKestrovaConnectDlg>();
        // Start-up has to finish before the communicator is pointed at the stub. Otherwise its own
        // calls could land among the stub's requests, and tests that expect an empty request list
        // or an exact count would fail.
        ASSERT_TRUE(kes::test::AwaitStartUp(*m_dialog));
        kes::test::AimAtStub(m_app->m_communicator, m_stub);
    }
    void TearDown() override {
        // Connections the commands started poll the broker until they are stopped; they end
        // before the dialog and the application go.
        CKSStatusWatcher::StopAll();
        // The dialog must still exist here, as its connections are ended through it. A connection
        // that does not end is reported as a failure of the test that started it.
        EXPECT_TRUE(kes::test::EndConnections(*m_dialog));
        CKSStatusWatcher::ClearClosing();
        // Taken down against the order of building: the dialog goes before the application it
        // uses, and the stub stops last, so nothing that might still call the broker outlives it.
        m_dialog.reset();
        m_log.reset();
        m_app.reset();
        m_stub.Stop();
        HeadlessWindows::TearDown();
    }

    // Fills in only what the commands look up or show: session, resource id, display name and
    // type. Other members keep their defaults, and a test that needs more, such as the release
    // flags, sets them on the result. It is static, which lets a lambda without captures call it.
    static CKSResourceContext Resource(const WCHAR* session, const WCHAR* id, const WCHAR* name,
                                       std::int32_t type = CKSResourceContext::TYPE_DESKTOP) {
        CKSResourceContext resource;
        resource.m_sessionId = session;
        resource.m_resourceInfo.m_resourceId = id;
        resource.m_displayName = name;
        resource.m_type = type;
        return resource;
    }
    // A ready user of the session with these resources; the list keeps the only reference.
    CKSUserContext* AddUser(const WCHAR* session, const WCHAR* user, std::uint32_t policy,
                            std::vector<CKSResourceContext> resources, const WCHAR* password = u"") {
        auto* context = new CKSUserContext(user, u"LAB", password);
        context->m_sessionId = session;
        // The flags count together with m_valid below. The policy is set here by hand, so no
        // broker call is needed to obtain it.
        context->m_userPolicy.m_flags = policy;
        context->m_userPolicy.m_valid = true;
        for (const auto& resource : resources) context->m_resources.AddTail(resource);
        context->SetLoginState(CKSUserContext::LOGIN_DONE);
        m_dialog->m_userContexts.Add(context);
        // Gives back the reference that came with new. The returned pointer is borrowed from then
        // on and is good only while the list holds the context, so a RemoveAll on the list ends
        // its use.
        context->Release();
        return context;
    }
    // Adds a connection that exists only as a record: no thread runs behind it and it has no
    // viewer until the caller sets one. The list and the caller share the object, so a test can
    // keep the pointer and watch m_state or m_stopRequested after a command.
    std::shared_ptr<CKSThreadContext> AddThread(const WCHAR* session, const WCHAR* id, std::int32_t state) {
        auto thread = std::make_shared<CKSThreadContext>();
        thread->m_sessionId = session;
        thread->m_resourceId = id;
        thread->m_state = state;
        // Taken only once the context is filled in, so other users of the list cannot see it
        // without its session, resource id and state.
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        m_dialog->m_threadContexts.AddTail(thread);
        return thread;
    }
    int ThreadCount() {
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        return m_dialog->m_threadContexts.GetCount();
    }
    // Copies a user's resources so that checks run without holding the context or its lock. An
    // unknown user gives an empty list, the same as a user without resources, so a test that must
    // tell them apart looks the context up itself.
    std::vector<CKSResourceContext> ResourcesOf(const WCHAR* user, const WCHAR* domain) {
        std::vector<CKSResourceContext> out;
        CKSUserContext* context = m_dialog->m_userContexts.Find(user, domain);
        if (!context) return out;
        {
            CKSAutoLock lock(context->GetLock());
            // GetNext returns the entry at the position and moves the position on; it becomes null
            // after the last entry, which ends the loop. An empty list starts with null.
            for (POSITION at = context->m_resources.GetHeadPosition(); at;) out.push_back(context->m_resources.GetNext(at));
        }
        // Find hands out a reference, which has to be given back on this path. The inner block has
        // already released the context's lock by now, so the lock is not used after the reference
        // is gone.
        context->Release();
        return out;
    }
    // Calls the handler directly on the test's thread, so it returns when the command itself is
    // done. Connection threads that the command starts may still be running then, and tests wait
    // for what those threads do.
    void Run(Command command, const WCHAR* session, const WCHAR* resource) {
        (m_dialog.get()->*command)(11125, session, resource);
    }
    bool Logged(const char* tag, const std::string& text) { return m_log->Has(tag, text); }
    // The method names in the order the stub holds the requests, so one comparison checks both
    // which calls were made and their sequence.
    std::vector<std::string> Methods() {
        std::vector<std::string> out;
        for (const auto& request : m_stub.Requests()) out.push_back(request["method"].Str());
        return out;
    }
    // Reads a request member's value as text, which is why numbers are compared as strings: a
    // chosen user id of 8 is expected as "8".
    static std::string Member(const kes::test::Json& request, const char* name) {
        return RequestMember(request, name)["value"].Str();
    }
    // Takes the inside of the methods object: each method name with a list of replies used in
    // order. Tests also count on the last reply serving further calls, as where one fault answers
    // get_invite_users in two runs. The ASSERT leaves only this helper, so after a bad scenario
    // the test itself goes on, already marked as failed.
    void Scenario(const std::string& methods) { ASSERT_TRUE(m_stub.SetScenario("{\"methods\": {" + methods + "}}")); }

    kes::test::BrokerStub m_stub;
    // AfxWinInit takes a writable pointer, so the command line is a string owned by the fixture
    // and not a literal.
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    std::unique_ptr<kes::test::CapturedLog> m_log;
    std::unique_ptr<CKSKestrovaConnectDlg> m_dialog;
    kes::test::ScriptedDialogs m_dialogs;
};

// Every command that names its missing record logs that line and asks, calls and changes nothing.
TEST_F(ResourceCommands, AMissingRecordIsLoggedAndChangesNothing) {
    // Both rights are granted, so a command for USB or invitations cannot stop at the policy
    // before it looks for the record.
    AddUser(u"S1", u"ann", CKSUserPolicy::USB_ENABLED | CKSUserPolicy::ALLOW_INVITATIONS,
            {Resource(u"S1", u"R1", u"Lab desk")});
    Boxes boxes;
    const struct {
        Command command;
        const WCHAR* session;
        const char* line;
    } cases[] = {
        {&CKSKestrovaConnectDlg::ConnectMenuCommand, u"S9", "Invalid user session(S9) specified)"},
        {&CKSKestrovaConnectDlg::ConnectMenuCommand, u"S1",
         "Unable to start resource, missing context for session(S1), resource(R9)"},
        {&CKSKestrovaConnectDlg::RestartMenuCommand, u"S1",
         "Unable to restart resource, missing context for session(S1), resource(R9)"},
        {&CKSKestrovaConnectDlg::ConfigureMenuCommand, u"S1",
         "Unable to configure, missing context for session(S1), resource(R9)"},
        {&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1",
         "Unable to invite users, missing context for session(S1), resource(R9)"},
        {&CKSKestrovaConnectDlg::SaveAsMenuCommand, u"S1",
         "Unable to save resource, missing context for session(S1), resource(R9)"},
        {&CKSKestrovaConnectDlg::RGSUSBMenuCommand, u"S1",
         "Unable to enable USB redirect for RGS, missing context for session(S1), resource(R9)"},
    };
    for (const auto& c : cases) {
        Run(c.command, c.session, u"R9");
        EXPECT_TRUE(Logged("ERR", c.line)) << c.line;
    }
    // Those that say nothing about a missing record.
    for (Command quiet : {&CKSKestrovaConnectDlg::DisconnectMenuCommand, &CKSKestrovaConnectDlg::ReleaseMenuCommand,
                          &CKSKestrovaConnectDlg::AttachMenuCommand, &CKSKestrovaConnectDlg::DetachMenuCommand})
        Run(quiet, u"S1", u"R9");
    // A record of another session with the same resource id is not the target either.
    Run(&CKSKestrovaConnectDlg::ConnectMenuCommand, u"S1", u"r1");
    // The session does have R1, and r1 still finds nothing: resource ids are compared with regard
    // to case.
    EXPECT_TRUE(Logged("ERR", "Unable to start resource, missing context for session(S1), resource(r1)"));

    // The checks cover the ways a command could have acted: a question, a broker call, a dialog, a
    // new connection, or a change to ann's single resource.
    EXPECT_TRUE(boxes.Texts().empty());
    EXPECT_TRUE(m_stub.Requests().empty());
    EXPECT_TRUE(m_dialogs.Calls().empty());
    EXPECT_EQ(ThreadCount(), 0);
    EXPECT_EQ(ResourcesOf(u"ann", u"LAB").size(), 1u);
}

// Turning USB on for an RGS resource hands the receiver's USB session to that connection's viewer.
TEST_F(ResourceCommands, TurningRgsUsbOnMakesTheConnectionsViewerTheActiveOne) {
    kes::test::FakeRgsReceiver receiver;
    // The receiver has to be up before the viewers initialize, since they connect to it then.
    ASSERT_TRUE(receiver.Ready());
    auto first = std::make_shared<CKSHPRgsViewer>();
    auto second = std::make_shared<CKSHPRgsViewer>();
    ASSERT_TRUE(first->Initialize());
    ASSERT_TRUE(second->Initialize());
    AddUser(u"S1", u"ann", CKSUserPolicy::USB_ENABLED,
            {Resource(u"S1", u"R1", u"One"), Resource(u"S1", u"R2", u"Two"), Resource(u"S1", u"R3", u"Three")});
    AddThread(u"S1", u"R1", CKSThreadContext::STATE_RUNNING)->m_viewer = first;
    AddThread(u"S1", u"R2", CKSThreadContext::STATE_RUNNING)->m_viewer = second;
    // R3 is running like the others but gets no viewer, which sets up the last step of the test.
    AddThread(u"S1", u"R3", CKSThreadContext::STATE_RUNNING);
    // Of the two initialized viewers the first holds the USB session at the start. Without this
    // check, the later one on the second viewer would not prove that the command moved it.
    ASSERT_TRUE(CKSHPRgsViewer::IsActiveViewer(first.get()));

    Run(&CKSKestrovaConnectDlg::RGSUSBMenuCommand, u"S1", u"R2");
    EXPECT_TRUE(Logged("TRC", "Turn on USB on RGS resource(Two)"));
    // The whole record list is compared, so the command must set this property exactly once. The
    // count of 1 after the R3 run then shows that a connection without a viewer sends nothing.
    EXPECT_EQ(receiver.Records("SetProperty"), std::vector<std::string>{"SetProperty Rgreceiver.Usb.ActiveSession=0"});
    EXPECT_TRUE(CKSHPRgsViewer::IsActiveViewer(second.get()));
    EXPECT_FALSE(CKSHPRgsViewer::IsActiveViewer(first.get()));
    // A connection without a viewer changes nothing.
    Run(&CKSKestrovaConnectDlg::RGSUSBMenuCommand, u"S1", u"R3");
    EXPECT_FALSE(Logged("TRC", "Turn on USB on RGS resource(Three)"));
    EXPECT_EQ(receiver.Records("SetProperty").size(), 1u);
    EXPECT_TRUE(CKSHPRgsViewer::IsActiveViewer(second.get()));
    {
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        // The contexts share ownership of the viewers. Dropping them here lets the viewers be
        // destroyed at the end of the test, before the receiver, which was declared first and so
        // goes last. Left in the list, they would live on until the fixture's TearDown.
        m_dialog->m_threadContexts.RemoveAll();
    }
}

TEST_F(ResourceCommands, ConnectIgnoresARunningOrStartingResource) {
    AddUser(u"S1", u"ann", CKSUserPolicy::USB_ENABLED, {Resource(u"S1", u"R1", u"One"), Resource(u"S1", u"R2", u"Two")});
    // With this option a USB user's desktop would be offered the device list on connecting. The
    // empty dialog list below therefore shows that the command stopped before that point, not that
    // there was nothing to offer.
    ASSERT_TRUE(m_app->m_settings.m_userConfig.SetUSBOnConnectOption(1));
    AddThread(u"S1", u"R1", CKSThreadContext::STATE_RUNNING);
    AddThread(u"S1", u"R2", CKSThreadContext::STATE_PROCESSING);
    Run(&CKSKestrovaConnectDlg::ConnectMenuCommand, u"S1", u"R1");
    Run(&CKSKestrovaConnectDlg::ConnectMenuCommand, u"S1", u"R2");
    EXPECT_TRUE(Logged("TRC", "Ignore attempt to connect a running resource(R1)"));
    EXPECT_TRUE(Logged("TRC", "Ignore attempt to connect a running resource(R2)"));
    EXPECT_TRUE(m_dialogs.Calls().empty());
    // Still the two contexts added above: no second connection was registered for either resource.
    EXPECT_EQ(ThreadCount(), 2);
}

// The device list is offered by USBOnConnectOption 1 only, for a desktop of a USB user.
TEST_F(ResourceCommands, ConnectOffersTheDeviceListByTheUsbOption) {
    // The first row meets the three conditions. Each later row changes one of them, first the
    // option, then the type, then the policy, so a list shown there points at the condition that
    // was not checked.
    const struct {
        std::uint32_t policy;
        DWORD option;
        std::int32_t type;
        bool listShown;
    } cases[] = {
        {CKSUserPolicy::USB_ENABLED, 1, CKSResourceContext::TYPE_DESKTOP, true},
        {CKSUserPolicy::USB_ENABLED, 2, CKSResourceContext::TYPE_DESKTOP, false},
        {CKSUserPolicy::USB_ENABLED, 1, CKSResourceContext::TYPE_APPLICATION, false},
        {0, 1, CKSResourceContext::TYPE_DESKTOP, false},
    };
    // Counts what should have been shown so far, because the recorded calls add up over the loop.
    // The first case brings it to 1, and the other three must leave the number of calls at 1.
    int shown = 0;
    for (const auto& c : cases) {
        // Drops the previous case's user. Without this, two contexts would share session S1 and
        // the lookup could find the one with the old policy.
        m_dialog->m_userContexts.RemoveAll();
        AddUser(u"S1", u"ann", c.policy, {Resource(u"S1", u"R1", u"One", c.type)});
        ASSERT_TRUE(m_app->m_settings.m_userConfig.SetUSBOnConnectOption(c.option));
        m_dialogs.Answer("deviceList", IDCANCEL);
        Run(&CKSKestrovaConnectDlg::ConnectMenuCommand, u"S1", u"R1");
        const auto calls = m_dialogs.Calls("deviceList");
        if (c.listShown) ++shown;
        ASSERT_EQ(static_cast<int>(calls.size()), shown) << c.option << " " << c.type;
        if (c.listShown) {
            EXPECT_EQ(calls.back().given.at("mode"), "2");
            EXPECT_EQ(calls.back().given.at("resources"), "1");
            EXPECT_EQ(calls.back().runs, 1);
        }
    }
}

TEST_F(ResourceCommands, DisconnectAsksForAnActiveDesktopOnly) {
    AddUser(u"S1", u"ann", 0,
            {Resource(u"S1", u"R1", u"Lab desk"), Resource(u"S1", u"R2", u"Idle desk"),
             Resource(u"S1", u"A1", u"Editor", CKSResourceContext::TYPE_APPLICATION)});
    // Kept so the test can see whether the command asked this connection to stop.
    const auto desk = AddThread(u"S1", u"R1", CKSThreadContext::STATE_RUNNING);
    AddThread(u"S1", u"A1", CKSThreadContext::STATE_RUNNING);
    AddThread(u"S1", u"R2", CKSThreadContext::STATE_DONE);
    Boxes boxes;
    boxes.Answer(IDNO);
    Run(&CKSKestrovaConnectDlg::DisconnectMenuCommand, u"S1", u"R1");
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Do you wish to disconnect from 'Lab desk'?"});
    // After a No the connection must be untouched: no stop request and no log line saying that the
    // user disconnected.
    EXPECT_FALSE(desk->m_stopRequested);
    EXPECT_FALSE(Logged("INF", "User manually disconnected"));

    boxes.Answer(IDYES);
    Run(&CKSKestrovaConnectDlg::DisconnectMenuCommand, u"S1", u"R1");
    EXPECT_EQ(boxes.Texts().size(), 2u);
    EXPECT_TRUE(Logged("INF", "User manually disconnected from resource(R1), Lab desk"));

    // The application is running and is still refused, with the log line for a non-running
    // resource: this command accepts desktops only. R2 is a desktop but its connection is done, so
    // it is refused as well.
    Run(&CKSKestrovaConnectDlg::DisconnectMenuCommand, u"S1", u"A1");
    Run(&CKSKestrovaConnectDlg::DisconnectMenuCommand, u"S1", u"R2");
    // Two boxes in total, both for R1. The runs for A1 and R2 must return before the question.
    EXPECT_EQ(boxes.Texts().size(), 2u);
    EXPECT_TRUE(Logged("TRC", "Ignore attempt to disconnect a non-running resource(A1)"));
    EXPECT_TRUE(Logged("TRC", "Ignore attempt to disconnect a non-running resource(R2)"));
}

// Disconnect all stops what runs or starts, each after the one question, and passes over the rest.
TEST_F(ResourceCommands, DisconnectAllStopsRunningAndStartingResourcesAfterOneQuestion) {
    // The managed user has an empty session id while its resources carry S1 and S2. Connections
    // must thus be found by each resource's own session, since a lookup by the user's session
    // would match none.
    AddUser(u"", u"Managed Resources", 0,
            {Resource(u"S1", u"R1", u"Run"), Resource(u"S2", u"R2", u"Start"), Resource(u"S1", u"R3", u"Restart"),
             Resource(u"S1", u"R4", u"Never"), Resource(u"S1", u"R5", u"Done")});
    // The entries run parallel to the ids below. The -1 is the test's own mark for a resource that
    // was never connected: R4 gets no thread context, and its viewer stays unattached.
    const std::int32_t states[] = {CKSThreadContext::STATE_RUNNING, CKSThreadContext::STATE_PROCESSING,
                                   CKSThreadContext::STATE_RESTARTING, -1, CKSThreadContext::STATE_DONE};
    const WCHAR* sessions[] = {u"S1", u"S2", u"S1", u"S1", u"S1"};
    const WCHAR* ids[] = {u"R1", u"R2", u"R3", u"R4", u"R5"};
    std::vector<std::shared_ptr<CKSThreadContext>> threads;
    std::vector<std::shared_ptr<RecordingViewer>> viewers;
    for (int i = 0; i < 5; ++i) {
        viewers.push_back(std::make_shared<RecordingViewer>());
        if (states[i] < 0) {
            threads.push_back(nullptr);
            continue;
        }
        threads.push_back(AddThread(sessions[i], ids[i], states[i]));
        threads.back()->m_viewer = viewers.back();
    }
    Boxes boxes;
    boxes.Answer(IDNO);
    Run(&CKSKestrovaConnectDlg::DisconnectAllMenuCommand, u"", u"");
    // A No applies to the whole set, so not one viewer may have been stopped.
    for (const auto& viewer : viewers) EXPECT_EQ(viewer->stops, 0);

    boxes.Answer(IDYES);
    Run(&CKSKestrovaConnectDlg::DisconnectAllMenuCommand, u"", u"");
    // One question per run, two runs, two equal texts. Asking once for each connected resource
    // would make the list longer.
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>(2, "Do you wish to disconnect all managed resources?")));
    // Only the running and the starting connection are stopped. The restarting one is passed over
    // like the finished one, so its restart goes on.
    const bool stopped[] = {true, true, false, false, false};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(viewers[i]->stops, stopped[i] ? 1 : 0) << i;
        // R4 has no thread context, so only its viewer can be checked.
        if (threads[i]) {
            EXPECT_EQ(threads[i]->m_stopRequested, stopped[i]) << i;
        }
    }
    EXPECT_TRUE(Logged("DIG", "Disconnecting resource(R1)"));
    EXPECT_TRUE(Logged("DIG", "Disconnecting resource(R2)"));

    boxes.Answer(IDYES);
    // No user has session S7, so the command logs an error and has no resources to go through.
    Run(&CKSKestrovaConnectDlg::DisconnectAllMenuCommand, u"S7", u"");
    EXPECT_TRUE(Logged("ERR", "Invalid user context specified"));
}

TEST_F(ResourceCommands, ReleaseAsksThenReleasesAtTheBrokerAndClearsTheAssignment) {
    CKSResourceContext desk = Resource(u"S1", u"R1", u"Lab desk");
    // The assigned mark is what the test follows: it has to survive the refusal and be cleared by
    // the accepted release.
    desk.m_allowRelease = desk.m_assigned = true;
    AddUser(u"S1", u"ann", 0, {desk});
    Boxes boxes;

    // Declined: nothing reaches the broker.
    boxes.Answer(IDNO);
    Run(&CKSKestrovaConnectDlg::ReleaseMenuCommand, u"S1", u"R1");
    EXPECT_EQ(boxes.Texts().back(), "Do you wish to release 'Lab desk'?");
    EXPECT_TRUE(m_stub.Requests().empty());

    // Refused by the broker: still assigned, nothing shown.
    Scenario(R"("Quillane.release": [{"result": {"ERROR": 3, "ERROR_TEXT": "Not yours"}}, {"result": {"ERROR": 0}}])");
    // With a running connection the question names both effects, and a Yes disconnects before it
    // releases. The disconnect stands even though the broker then refuses the release.
    const auto running = AddThread(u"S1", u"R1", CKSThreadContext::STATE_RUNNING);
    boxes.Answer(IDYES);
    Run(&CKSKestrovaConnectDlg::ReleaseMenuCommand, u"S1", u"R1");
    EXPECT_EQ(boxes.Texts().back(), "Do you wish to disconnect and release 'Lab desk'?");
    EXPECT_TRUE(Logged("INF", "User manually disconnected from resource(R1), Lab desk"));
    EXPECT_TRUE(Logged("ERR", "Unable to release connection, error 0, Not yours"));
    // One box for the declined run and one for this question. The refusal goes to the log and
    // opens no third box.
    EXPECT_EQ(boxes.Texts().size(), 2u);
    EXPECT_TRUE(ResourcesOf(u"ann", u"LAB").at(0).m_assigned);

    // Accepted.
    running->m_state = CKSThreadContext::STATE_DONE;
    boxes.Answer(IDYES);
    Run(&CKSKestrovaConnectDlg::ReleaseMenuCommand, u"S1", u"R1");
    const auto requests = m_stub.Requests();
    // Three runs but two requests, because the declined one stopped at the question.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request["method"].Str(), "Quillane.release");
        EXPECT_EQ(Member(request, "SESSION_ID"), "S1");
        EXPECT_EQ(Member(request, "RESOURCE_ID"), "R1");
    }
    EXPECT_FALSE(ResourcesOf(u"ann", u"LAB").at(0).m_assigned);
    EXPECT_EQ(boxes.Texts().size(), 3u);
}

TEST_F(ResourceCommands, RestartAsksAndRegistersARestartingConnection) {
    AddUser(u"S1", u"ann", 0,
            {Resource(u"S1", u"R1", u"Lab desk"), Resource(u"S1", u"R2", u"Busy desk"),
             Resource(u"S1", u"A1", u"Editor", CKSResourceContext::TYPE_APPLICATION)});
    Boxes boxes;

    // A restarting connection ends the command before any question, which the empty box list below
    // confirms.
    AddThread(u"S1", u"R2", CKSThreadContext::STATE_RESTARTING);
    Run(&CKSKestrovaConnectDlg::RestartMenuCommand, u"S1", u"R2");
    EXPECT_TRUE(Logged("TRC", "Resource(R2), 'Busy desk' is already restarting, session(S1)"));
    EXPECT_TRUE(boxes.Texts().empty());

    boxes.Answer(IDNO);
    Run(&CKSKestrovaConnectDlg::RestartMenuCommand, u"S1", u"R1");
    EXPECT_EQ(boxes.Texts().back(), "Do you wish to restart 'Lab desk'?");
    EXPECT_TRUE(Logged("INF", "User cancelled restart request, resource(R1), Lab desk"));
    // The one context is R2's from above. The cancelled restart must not register one for R1.
    EXPECT_EQ(ThreadCount(), 1);

    boxes.Answer(IDYES);
    // A1 has no connection yet, so there is nothing to stop first: after the Yes the command adds
    // a context of its own and starts a thread for it. Applications can be restarted, although the
    // disconnect command refuses them.
    Run(&CKSKestrovaConnectDlg::RestartMenuCommand, u"S1", u"A1");
    EXPECT_TRUE(Logged("INF", "User manually restarted resource(A1), Editor"));
    const auto restarted = m_dialog->m_threadContexts.Find(u"S1", u"A1");
    ASSERT_TRUE(restarted);
    HANDLE thread = nullptr;
    {
        // The connection's thread is already running and uses the same context, so type and handle
        // are read under the list's lock. The handle is copied out and only compared with null
        // afterwards.
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        EXPECT_EQ(restarted->m_type, CKSResourceContext::TYPE_APPLICATION);
        thread = restarted->m_thread;
    }
    ASSERT_NE(thread, nullptr);
    // Its thread, seeing a restarting context, asks the broker for a restart.
    ASSERT_TRUE(m_stub.WaitForRequests(1, std::chrono::seconds(30)));
    const auto requests = m_stub.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.connection_restart");
    EXPECT_EQ(Member(requests[0], "SESSION_ID"), "S1");
    EXPECT_EQ(Member(requests[0], "RESOURCE_ID"), "A1");

    // An active one asks whether to stop it first.
    AddThread(u"S1", u"R1", CKSThreadContext::STATE_RUNNING);
    boxes.Answer(IDNO);
    Run(&CKSKestrovaConnectDlg::RestartMenuCommand, u"S1", u"R1");
    EXPECT_EQ(boxes.Texts().back(), "Do you wish to restart? This will disconnect your 'Lab desk' session?");
    EXPECT_TRUE(Logged("INF", "User cancelled stop during restart request, resource(R1), Lab desk"));
    const auto kept = m_dialog->m_threadContexts.Find(u"S1", u"R1");
    ASSERT_TRUE(kept);
    // Held to the end of the test, so the state and the stop request are read as one picture. It
    // is released before TearDown, which has to end the connections.
    CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
    EXPECT_EQ(kept->m_state, CKSThreadContext::STATE_RUNNING);
    EXPECT_FALSE(kept->m_stopRequested);
}

// The restart of a running desktop, at a time scale: its thread lets the stopped connection's
// thread end and its closing notice reach the broker first, waiting no longer than its bound.
class RestartCommand : public ResourceCommands {
protected:
    void SetUp() override {
        // Set before the base SetUp so that the application and the dialog run under the scale
        // from the start. TearDown removes it only after the base has ended the connections, so no
        // thread sees the scale change while it waits.
        m_scale = std::make_unique<kes::test::ScopedEnv>("KESTROVA_TIME_SCALE", "10");
        ResourceCommands::SetUp();
    }
    void TearDown() override {
        ResourceCommands::TearDown();
        m_scale.reset();
    }
    // The thread context of the resource, once its connection runs a viewer process.
    std::shared_ptr<CKSThreadContext> Running(const WCHAR* session, const WCHAR* id) {
        std::shared_ptr<CKSThreadContext> found;
        // Each poll takes the list's lock for one lookup and lets it go again, so the connection's
        // thread can go on between polls. The process id has to be non-zero as well, because a
        // viewer object alone does not show that its process was started.
        const bool running = kes::test::WaitUntil(
            [&] {
                CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
                found = m_dialog->m_threadContexts.Find(session, id);
                return found && found->m_state == CKSThreadContext::STATE_RUNNING && found->m_viewer &&
                       found->m_viewer->GetProcessId() != 0;
            },
            std::chrono::seconds(30));
        // The context may have been found without reaching the wanted state. After a timeout the
        // caller gets null, not a half-started connection.
        return running ? found : nullptr;
    }
    // Picks out the requests for one method, since connecting, closing and restarting put
    // different calls in the same list.
    std::vector<kes::test::Json> RequestsOf(const std::string& method) {
        std::vector<kes::test::Json> out;
        for (const auto& request : m_stub.Requests())
            if (request["method"].Str() == method) out.push_back(request);
        return out;
    }

    std::unique_ptr<kes::test::ScopedEnv> m_scale;
};

TEST_F(RestartCommand, TheStoppedConnectionsClosingNoticeReachesTheBrokerBeforeTheRestart) {
    // The notice is answered a second late: a restart that did not wait for it would come first.
    Scenario(R"("Quillane.connection_start": [{"result": {"ERROR": 0, "STATUS": "DONE"}}],
        "Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "RDP",
            "CONFIG_FILE": {"$base64_text": "full address:s:10.0.0.5\r\n"}, "HOST_ADDRESS": "10.0.0.5"}}],
        "Quillane.logout": [{"result": {"ERROR": 0}, "delay": 1}],
        "Quillane.connection_restart": [{"result": {"ERROR": 0, "STATUS": "DONE"}}])");
    kes::test::FakeViewer fake(u"C:\\Viewers\\rdp-viewer.exe");
    ASSERT_TRUE(fake.Installed());
    // Points the RDP viewer setting at the fake program, matching the TYPE the scripted
    // configuration returns.
    ASSERT_TRUE(m_app->m_settings.SetPath(u"RDP", fake.WindowsPath().c_str()));
    // The viewer's connection to the desktop is up at once.
    MIB_TCPROW row{};
    row.dwState = MIB_TCP_STATE_ESTAB;
    row.dwLocalAddr = inet_addr("127.0.0.1");
    row.dwLocalPort = htons(50000);
    row.dwRemoteAddr = inet_addr("10.0.0.5");
    row.dwRemotePort = htons(3389);
    // Has to be in place before the connect command, or the connection would not be seen as up
    // when the client looks for it.
    win::test::SetTcpRows({row});
    AddUser(u"S1", u"ann", 0, {Resource(u"S1", u"R1", u"Lab desk")});
    Boxes boxes;
    Run(&CKSKestrovaConnectDlg::ConnectMenuCommand, u"S1", u"R1");
    ASSERT_TRUE(fake.WaitForStarts(1, 30000));
    // Keeps the first connection's context. The restart registers another for the same resource,
    // and a later lookup might find that one instead.
    const auto first = Running(u"S1", u"R1");
    ASSERT_TRUE(first) << m_log->Text();
    // Stopped once it waits for the viewer's end, as a running connection does.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Logged("DIG", "Wait for resource(R1: Lab desk) to end"); },
                                     std::chrono::seconds(30)))
        << m_log->Text();

    boxes.Answer(IDYES);
    Run(&CKSKestrovaConnectDlg::RestartMenuCommand, u"S1", u"R1");
    EXPECT_EQ(boxes.Texts().back(), "Do you wish to restart? This will disconnect your 'Lab desk' session?");
    EXPECT_TRUE(Logged("INF", "User manually disconnected from resource(R1), Lab desk"));
    // The restart request is sent by a thread, so the test waits for it before comparing the two
    // lists.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !RequestsOf("Quillane.connection_restart").empty(); },
                                     std::chrono::seconds(30)))
        << m_log->Text();
    const auto closed = RequestsOf("Quillane.logout");
    const auto restart = RequestsOf("Quillane.connection_restart");
    // Exactly one notice, so the times can be compared without doubt. The stub answers it after 1
    // second. A restart that waited for the answer is thus received about 1 second after the
    // notice, and the bound of 0.9 leaves a little room; one that did not wait would show a gap
    // near 0.
    ASSERT_EQ(closed.size(), 1u) << m_log->Text();
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(Member(closed[0], "RESOURCE_ID"), "R1");
    EXPECT_EQ(Member(restart[0], "RESOURCE_ID"), "R1");
    // Received after the notice was answered, not merely after it was sent.
    EXPECT_GE(restart[0]["time"].Number() - closed[0]["time"].Number(), 0.9);
    // The warning belongs to a wait that ran into its bound. Its absence shows that the restart
    // went on because the old connection had ended.
    EXPECT_FALSE(Logged("WRN", "Restarting resource(R1) before its stopped connection ended"));
    {
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        EXPECT_TRUE(first->m_stopRequested);
    }
    // The rows are set through free functions and not held by the fixture, so they are cleared
    // here and do not reach the next test.
    win::test::ClearNetTableRows();
}

TEST_F(RestartCommand, AStoppedConnectionThatDoesNotEndHoldsTheRestartOnlyForItsBound) {
    Scenario(R"("Quillane.connection_restart": [{"result": {"ERROR": 0, "STATUS": "DONE"}}])");
    AddUser(u"S1", u"ann", 0, {Resource(u"S1", u"R1", u"Lab desk")});
    // A connection whose thread does not end when asked to stop, until the test lets it.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(release, nullptr);
    // A real thread stands in for the connection's. The restart waits on its handle, which becomes
    // signalled only when the thread function returns.
    HANDLE held = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0, [](void* event) -> unsigned { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); },
        release, 0, nullptr));
    ASSERT_NE(held, nullptr);
    {
        // Held over the call so that the handle is in place before anyone else can look at the new
        // context. AddThread takes the same lock again inside, so it must be one that a thread can
        // enter twice.
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        AddThread(u"S1", u"R1", CKSThreadContext::STATE_RUNNING)->m_thread = held;  // the monitor closes it
    }
    Boxes boxes;
    boxes.Answer(IDYES);
    Run(&CKSKestrovaConnectDlg::RestartMenuCommand, u"S1", u"R1");
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !RequestsOf("Quillane.connection_restart").empty(); },
                                     std::chrono::seconds(30)))
        << m_log->Text();
    EXPECT_TRUE(Logged("WRN", "Restarting resource(R1) before its stopped connection ended"));
    // A wait of 0 only asks for the present state. WAIT_TIMEOUT proves that the thread is still
    // running, so the restart went out because its bound had passed and not because the connection
    // ended.
    EXPECT_EQ(WaitForSingleObject(held, 0), static_cast<DWORD>(WAIT_TIMEOUT));   // still held
    SetEvent(release);
    // With the thread released, the contexts must be removed from the list. The test waits for
    // that before it closes the event, so the held thread is not left waiting on a closed handle.
    // The thread's own handle is not closed here, as the monitor does that.
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ThreadCount() == 0; }, std::chrono::seconds(30)));
    CloseHandle(release);
}

TEST_F(ResourceCommands, ConfigureAsksTheBrokerForThePageAndWarnsWhenItFails) {
    AddUser(u"S1", u"ann", 0, {Resource(u"S1", u"R1", u"Lab desk")});
    // The first run gets a page and the second an error, so one resource shows both outcomes.
    Scenario(R"("Quillane.configure_connection": [{"result": {"ERROR": 0, "MESSAGE_URL": {"$base64_text": "https://broker/cfg"}}},
                {"result": {"ERROR": 9, "ERROR_TEXT": "No such desktop"}}])");
    Boxes boxes;
    Run(&CKSKestrovaConnectDlg::ConfigureMenuCommand, u"S1", u"R1");
    EXPECT_TRUE(boxes.Texts().empty());
    // The page opens in the message window, with the address already decoded from the reply's
    // base64 text.
    const auto shown = m_dialogs.Calls("displayMessage");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].given.at("address"), "https://broker/cfg");
    EXPECT_EQ(shown[0].given.at("template"), "137");
    EXPECT_EQ(shown[0].given.at("resizable"), "0");
    EXPECT_EQ(shown[0].given.at("placement"), "");
    EXPECT_EQ(shown[0].given.at("delegates"), "null");
    Run(&CKSKestrovaConnectDlg::ConfigureMenuCommand, u"S1", u"R1");
    // The box joins a fixed opening, the broker's ERROR_TEXT and a closing full stop. The error
    // number goes to the log only.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Unable to configure resource. No such desktop."});
    EXPECT_TRUE(Logged("ERR", "Unable to get configuration URL, error 9, No such desktop"));
    const auto requests = m_stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"].Str(), "Quillane.configure_connection");
    EXPECT_EQ(Member(requests[0], "RESOURCE_ID"), "R1");
    // Both runs send the same request. The first one is looked at for the resource and for the
    // flag that asks for the web component.
    EXPECT_EQ(Member(requests[0], "WEB_COMPONENT"), "1");
}

TEST_F(ResourceCommands, InviteSendsTheChosenInvitation) {
    AddUser(u"S1", u"ann", CKSUserPolicy::ALLOW_INVITATIONS, {Resource(u"S1", u"R1", u"Lab desk")});
    Scenario(R"("Quillane.get_invite_users": [{"result": {"ERROR": 0,
                   "INVITE_USERS": [{"USER_ID": 7, "USERNAME": "joe"}, {"USER_ID": 8, "USERNAME": "john"}],
                   "INVITE_EXPIRATION_INTERVALS": [{"INTERVAL": 24, "DISPLAY": "One day"}],
                   "ALLOW_GENERATE_EMAIL": "YES"}}])");
    // Cancelling the dialog must leave the user list as the only call, with no invitation sent.
    m_dialogs.Answer("invite", IDCANCEL);
    Run(&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1", u"R1");
    EXPECT_EQ(Methods(), std::vector<std::string>{"Quillane.get_invite_users"});

    m_dialogs.Answer("invite", IDOK);
    // The choice is made before the command runs, as the scripted dialog hands it back at once.
    // The values 8 and 24 are the ids the broker listed for john and One day.
    m_dialogs.ChooseInvite(8, 24, u"See you at ten", true);
    Run(&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1", u"R1");
    const auto calls = m_dialogs.Calls("invite");
    ASSERT_EQ(calls.size(), 2u);
    // The dialog gets each name paired with its id. The request sends the ids back, so a mix-up
    // between the two users would show here.
    EXPECT_EQ(calls[1].given.at("users"), "joe=7,john=8");
    EXPECT_EQ(calls[1].given.at("intervals"), "One day=24");
    EXPECT_EQ(calls[1].given.at("allowEmail"), "1");
    const auto requests = m_stub.Requests();
    // One list from the cancelled run, then a list and the invitation from this one. The
    // invitation is therefore at index 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2]["method"].Str(), "Quillane.collaboration_request");
    EXPECT_EQ(Member(requests[2], "SESSION_ID"), "S1");
    EXPECT_EQ(Member(requests[2], "RESOURCE_ID"), "R1");
    EXPECT_EQ(Member(requests[2], "INVITE_USER_ID"), "8");
    EXPECT_EQ(Member(requests[2], "EXPIRATION_INTERVAL"), "24");
    EXPECT_EQ(Member(requests[2], "INVITE_NOTES"), "See you at ten");
    EXPECT_EQ(Member(requests[2], "DISPLAY_NAME"), "Lab desk");

    // Nothing chosen goes as -1 and 0.
    m_dialogs.Answer("invite", IDOK);
    m_dialogs.ChooseInvite(-1, 0, u"", false);
    Run(&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1", u"R1");
    const auto last = m_stub.Requests().back();
    EXPECT_EQ(Member(last, "INVITE_USER_ID"), "-1");
    EXPECT_EQ(Member(last, "EXPIRATION_INTERVAL"), "0");
}

TEST_F(ResourceCommands, InviteFailuresAndTheBrokersOwnPage) {
    AddUser(u"S1", u"ann", CKSUserPolicy::ALLOW_INVITATIONS, {Resource(u"S1", u"R1", u"Lab desk")});
    Boxes boxes;
    // A broker without the user list: its invitation page instead of the dialog.
    Scenario(R"("Quillane.get_invite_users": [{"fault": {"code": -506, "string": "Unknown method"}}],
                "Quillane.invite_users": [{"result": {"ERROR": 0, "MESSAGE_URL": {"$base64_text": "https://b/i"}}},
                                          {"result": {"ERROR": 4, "ERROR_TEXT": "No page"}}])");
    Run(&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1", u"R1");
    EXPECT_EQ(Methods(), (std::vector<std::string>{"Quillane.get_invite_users", "Quillane.invite_users"}));
    EXPECT_TRUE(m_dialogs.Calls("invite").empty());
    EXPECT_TRUE(boxes.Texts().empty());
    Run(&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1", u"R1");
    EXPECT_TRUE(Logged("ERR", "Unable to get invitation URL, error 4, No page"));
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Unable to invite users. No page."});

    // Here the method exists and answers with an error. Unlike the fault above, this does not lead
    // to the broker's page: the failure is logged, the user is told, and the dialog stays closed.
    Scenario(R"("Quillane.get_invite_users": [{"result": {"ERROR": 5, "ERROR_TEXT": "Nobody to invite"}}])");
    Run(&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1", u"R1");
    EXPECT_TRUE(Logged("ERR", "Unable to retrieve invite user list, error 5, Nobody to invite"));
    EXPECT_EQ(boxes.Texts().back(), "Unable to invite users. Nobody to invite.");
    EXPECT_TRUE(m_dialogs.Calls("invite").empty());
}

// The collaboration codes the user is told about, and the one that shows nothing.
TEST_F(ResourceCommands, InviteShowsTheTextOfAKnownCollaborationFailure) {
    AddUser(u"S1", u"ann", CKSUserPolicy::ALLOW_INVITATIONS, {Resource(u"S1", u"R1", u"Lab desk")});
    // A row without a text is a code that is logged but not shown to the user.
    const struct {
        int code;
        const char* shown;
    } cases[] = {
        {20, "User does not have proper role to collaborate"},
        {30, "An invitation already exists"},
        {40, "SMTP is not properly configured"},
        {50, "Email is not allowed"},
        {60, "Error due to problem with data"},
        {70, nullptr},
    };
    Boxes boxes;
    // Boxes add up over the loop, so this holds the number expected so far: 1 to 5 for the first
    // five codes, and still 5 after code 70.
    std::size_t shown = 0;
    for (const auto& c : cases) {
        // The scenario is replaced in each round to carry that round's code. The user and interval
        // lists are empty, which does not stop the request from being sent once the dialog is
        // accepted.
        Scenario(R"("Quillane.get_invite_users": [{"result": {"ERROR": 0, "INVITE_USERS": [], "INVITE_EXPIRATION_INTERVALS": []}}],
                    "Quillane.collaboration_request": [{"result": {"ERROR": )" +
                 std::to_string(c.code) + R"(, "ERROR_TEXT": "broker says no"}}])");
        m_dialogs.Answer("invite", IDOK);
        Run(&CKSKestrovaConnectDlg::InviteMenuCommand, u"S1", u"R1");
        EXPECT_TRUE(Logged("ERR", "Unable to send collaboration request, error " + std::to_string(c.code) +
                                      ", broker says no"));
        if (c.shown) ++shown;
        const auto texts = boxes.Texts();
        ASSERT_EQ(texts.size(), shown) << c.code;
        if (c.shown) {
            // The box shows the client's own wording for the code. The broker's text, the same in
            // each round, goes to the log only.
            EXPECT_EQ(texts.back(), c.shown);
        }
    }
}

TEST_F(ResourceCommands, SaveAsWritesTheConnectionFileWithAProtectedPassword) {
    AddUser(u"S1", u"ann", 0, {Resource(u"S1", u"R1", u"Lab desk")}, u"Secret1");
    const std::filesystem::path folder = ToLinuxPath(u"C:\\Saved");
    // The folder is created under the Linux path that the Windows name maps to, because the
    // command writes to the chosen path and expects the folder to exist.
    std::filesystem::create_directories(folder);

    // The answer must be waiting before the command runs, since the file dialog is answered from
    // this queue.
    test::QueueSaveFileAnswer(std::u16string(u"C:\\Saved\\lab.ksc"));
    Run(&CKSKestrovaConnectDlg::SaveAsMenuCommand, u"S1", u"R1");
    auto requests = test::TakeSaveFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, u"Save Lab desk As");
    // Before any save, the proposal is the install folder followed by the display name and the
    // .ksc extension. The answer above uses another folder and name, so the file is checked at the
    // chosen path and not at the proposed one.
    EXPECT_EQ(requests[0].initialFile, std::u16string(static_cast<const WCHAR*>(m_app->m_settings.GetInstallFolder())) +
                                           u"Lab desk.ksc");

    CKSKscFile file(u"C:\\Saved\\lab.ksc");
    ASSERT_TRUE(file.Load());
    // The five values compared below and the password make six, so an extra or missing entry is
    // noticed even though it is not named.
    EXPECT_EQ(file.GetCount(), 6u);
    // A missing key comes back as null. Turning that into a marker text gives a readable mismatch
    // where reading through the pointer would crash the test.
    const auto value = [&](const WCHAR* key) {
        const CKSString* found = file.GetValue(key);
        return found ? Narrow(*found) : std::string("<missing>");
    };
    EXPECT_EQ(value(CKSKscFile::KEY_BROKER_ADDRESS), m_stub.Address());
    EXPECT_EQ(value(CKSKscFile::KEY_USERNAME), "ann");
    EXPECT_EQ(value(CKSKscFile::KEY_DOMAIN), "LAB");
    EXPECT_EQ(value(CKSKscFile::KEY_RESOURCE_ID), "R1");
    EXPECT_EQ(value(CKSKscFile::KEY_DESKTOP_NAME), "Lab desk");
    CKSString password;
    // Reads the password back the way the client would, which shows that the protected form can be
    // undone.
    ASSERT_TRUE(KSGetConnectionFilePassword(file, password));
    EXPECT_EQ(Narrow(password), "Secret1");
    // Read in binary so that the line ends stay as written; the header is compared with its \r\n.
    std::ifstream in(folder / "lab.ksc", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A search from the back that may only match at position 0 is a test for how the file begins.
    // The next check looks for the plain password in the whole file and must not find it.
    EXPECT_EQ(bytes.rfind("# Kestrova Connect generated configuration file\r\n", 0), 0u);
    EXPECT_EQ(bytes.find("Secret1"), std::string::npos);

    // The next save proposes the folder used last; a cancelled one writes nothing.
    test::QueueSaveFileAnswer(std::nullopt);
    Run(&CKSKestrovaConnectDlg::SaveAsMenuCommand, u"S1", u"R1");
    requests = test::TakeSaveFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].initialFile, u"C:\\Saved\\Lab desk.ksc");
    EXPECT_TRUE(Logged("ERR", "Failed to prompt to to save configuration file, error"));
    // The name looked for is the one just proposed, in the folder that holds the first save, where
    // a wrongly written file would end up.
    EXPECT_FALSE(std::filesystem::exists(folder / "Lab desk.ksc"));
}

TEST_F(ResourceCommands, ManageHandsTheKeptStateToTheDialogAndKeepsWhatItLeaves) {
    AddUser(u"S1", u"ann", CKSUserPolicy::ALLOW_MANAGE_RESOURCES,
            {Resource(u"S1", u"R1", u"One"), Resource(u"S1", u"R2", u"Two")});
    // No context: a warning, and the next command still works.
    Run(&CKSKestrovaConnectDlg::ManageMenuCommand, u"S9", u"");
    EXPECT_TRUE(Logged("WRN", "Unable to find user context for session(S9)"));
    EXPECT_TRUE(m_dialogs.Calls("manageResource").empty());

    m_dialogs.Answer("manageResource", IDCANCEL);
    // The function changes the state as a user would while the dialog is open, by going to bob at
    // location L2 and loading one resource. The dialog is then cancelled, and the changes must be
    // kept all the same.
    m_dialogs.ChangeManageState([](KSMANAGERESOURCESTATE& state) {
        state.m_userName = u"bob";
        state.m_locationId = u"L2";
        state.m_resources.RemoveAll();
        state.m_resources.AddTail(Resource(u"S1", u"B1", u"Bob's desk"));
    });
    Run(&CKSKestrovaConnectDlg::ManageMenuCommand, u"S1", u"");
    auto calls = m_dialogs.Calls("manageResource");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].given.at("sessionId"), "S1");
    EXPECT_EQ(calls[0].given.at("userName"), "ann");
    EXPECT_EQ(calls[0].given.at("domain"), "LAB");
    EXPECT_EQ(calls[0].given.at("resources"), "2");
    // The first opening shows the session's own user, ann of LAB, with her two resources.
    EXPECT_EQ(calls[0].given.at("loadOnOpen"), "0");

    // The next one opens where the last left off; another user's resource joins Managed Resources.
    CKSResourceList chosen;
    chosen.AddTail(Resource(u"S1", u"B1", u"Bob's desk"));
    m_dialogs.SelectResources(chosen);
    // Removes the change function. What the second dialog receives is then only what the command
    // kept from the first.
    m_dialogs.ChangeManageState(nullptr);
    m_dialogs.Answer("manageResource", IDOK);
    Run(&CKSKestrovaConnectDlg::ManageMenuCommand, u"S1", u"");
    calls = m_dialogs.Calls("manageResource");
    ASSERT_EQ(calls.size(), 2u);
    // The user, the location and the single resource are those left behind by the cancelled
    // dialog, not ann's.
    EXPECT_EQ(calls[1].given.at("userName"), "bob");
    EXPECT_EQ(calls[1].given.at("locationId"), "L2");
    EXPECT_EQ(calls[1].given.at("resources"), "1");
    // B1 belongs to bob and not to ann, so it is placed under the separate user Managed Resources,
    // which has an empty domain and is created on demand.
    const auto managed = ResourcesOf(u"Managed Resources", u"");
    ASSERT_EQ(managed.size(), 1u);
    EXPECT_EQ(Narrow(managed[0].m_resourceInfo.m_resourceId), "B1");
    EXPECT_EQ(managed[0].m_kind, CKSResourceContext::KIND_MANAGED);
    // Find adds a reference, given back below. The managed user counts as logged in but has no
    // session of its own; its resources carry theirs.
    CKSUserContext* pseudo = m_dialog->m_userContexts.Find(u"Managed Resources", u"");
    ASSERT_NE(pseudo, nullptr);
    EXPECT_EQ(pseudo->GetLoginState(), CKSUserContext::LOGIN_DONE);
    EXPECT_TRUE(pseudo->m_sessionId.IsEmpty());
    pseudo->Release();

    // While another client window is open nothing is shown.
    m_app->m_bOptionsOpen = true;
    Run(&CKSKestrovaConnectDlg::ManageMenuCommand, u"S1", u"");
    m_app->m_bOptionsOpen = false;
    // Still the two earlier openings; the blocked command adds none.
    EXPECT_EQ(m_dialogs.Calls("manageResource").size(), 2u);
}

TEST_F(ResourceCommands, AChosenInvitationStartsFromItsInvitedUsersContext) {
    AddUser(u"S1", u"ann", CKSUserPolicy::ALLOW_INVITATIONS, {});
    Scenario(R"("Quillane.get_invite_list": [{"result": {"ERROR": 0, "INVITES": [
                   {"INVITE_ID": 5, "INVITED_USERNAME": "guest", "DESKTOP_NAME": "Shared desk", "RESOURCE_ID": 34},
                   {"INVITE_ID": 6, "INVITED_USERNAME": "guest", "DESKTOP_NAME": "Other", "RESOURCE_ID": 35}]}}])");
    // A default record stands for accepting the dialog with nothing selected. The command must
    // then start nothing and create no user, which the count of 1 checks.
    KSINVITATIONINFO none;
    m_dialogs.ChooseInvitation(none);
    m_dialogs.Answer("viewInvitations", IDOK);
    Run(&CKSKestrovaConnectDlg::ViewInvitationsMenuCommand, u"S1", u"");
    auto calls = m_dialogs.Calls("viewInvitations");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].given.at("userName"), "ann");
    EXPECT_EQ(calls[0].given.at("invitations"), "2");
    EXPECT_EQ(m_dialog->m_userContexts.GetCount(), 1);

    KSINVITATIONINFO chosen;
    // The values match the first invitation in the broker's list. The resource id is a number here
    // and becomes the text "34" in the resource context.
    chosen.nInviteId = 5;
    chosen.strInvitedUserName = u"guest";
    chosen.strDesktopName = u"Shared desk";
    chosen.nResourceId = 34;
    m_dialogs.ChooseInvitation(chosen);
    m_dialogs.Answer("viewInvitations", IDOK);
    Run(&CKSKestrovaConnectDlg::ViewInvitationsMenuCommand, u"S1", u"");
    // The invitation is placed under a new user named after the invited one, with an empty domain.
    // The resource keeps session S1, the session it was listed through.
    const auto invited = ResourcesOf(u"guest", u"");
    ASSERT_EQ(invited.size(), 1u);
    EXPECT_EQ(Narrow(invited[0].m_resourceInfo.m_resourceId), "34");
    EXPECT_EQ(Narrow(invited[0].m_displayName), "Shared desk");
    EXPECT_EQ(Narrow(invited[0].m_sessionId), "S1");
    EXPECT_EQ(invited[0].m_kind, CKSResourceContext::KIND_INVITED);
    EXPECT_EQ(invited[0].m_type, CKSResourceContext::TYPE_DESKTOP);
}

TEST_F(ResourceCommands, ViewInvitationsFallsBackToTheBrokersPage) {
    AddUser(u"S1", u"ann", CKSUserPolicy::ALLOW_INVITATIONS, {});
    Boxes boxes;
    // The list's one fault serves each run, so both fall back to the page. The page method answers
    // first with an address and then with an error.
    Scenario(R"("Quillane.get_invite_list": [{"fault": {"code": -506, "string": "Unknown method"}}],
                "Quillane.view_invitations": [{"result": {"ERROR": 0, "MESSAGE_URL": {"$base64_text": "https://b/v"}}},
                                              {"result": {"ERROR": 2, "ERROR_TEXT": "Gone"}}])");
    Run(&CKSKestrovaConnectDlg::ViewInvitationsMenuCommand, u"S1", u"");
    auto requests = m_stub.Requests();
    ASSERT_EQ(requests.size(), 2u) << ::testing::PrintToString(Methods());
    EXPECT_EQ(requests[1]["method"].Str(), "Quillane.view_invitations");
    EXPECT_EQ(Member(requests[1], "SESSION_ID"), "S1");
    // Invitations are viewed for the session as a whole, so the request carries no resource id.
    EXPECT_TRUE(RequestMember(requests[1], "RESOURCE_ID").IsNull());
    EXPECT_TRUE(m_dialogs.Calls("viewInvitations").empty());
    const auto page = m_dialogs.Calls("displayMessage");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].given.at("address"), "https://b/v");
    // This page is opened with two named callbacks, unlike the configuration page, which is opened
    // without any.
    EXPECT_EQ(page[0].given.at("delegateNames"), "invite,total_invites");
    EXPECT_TRUE(boxes.Texts().empty());

    Run(&CKSKestrovaConnectDlg::ViewInvitationsMenuCommand, u"S1", u"");
    EXPECT_TRUE(Logged("ERR", "Unable to get view invitations URL, error 2, Gone"));
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Unable to view invitations. Gone."});

    // The page without a user context to serve.
    Scenario(R"("Quillane.get_invite_list": [{"fault": {"code": -506, "string": "Unknown method"}}],
                "Quillane.view_invitations": [{"result": {"ERROR": 0, "MESSAGE_URL": {"$base64_text": "https://b/v"}}}])");
    Run(&CKSKestrovaConnectDlg::ViewInvitationsMenuCommand, u"S7", u"");
    EXPECT_TRUE(Logged("ERR", "Missing user context for session(S7), resource()"));
    // The page depends on a user context. Without one the reason is shown after the same opening
    // as a broker error, and the resource in it is blank because the command was given none.
    EXPECT_EQ(boxes.Texts().back(), "Unable to view invitations. Missing user context for session(S7), resource().");
}

// How the client shows a broker message, directly and through the main window's message.
TEST_F(ResourceCommands, MessagesGoToABoxOrTheMessageWindowWithTheBrokersTrust) {
    // The trust settings come from the machine's registry key and are written before the first
    // message is shown. They are checked further down, when a message reaches the window.
    CKSRegistry machine(u"Software\\Kestrova\\Kestrova Connect", HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(machine.WriteString(u"BrokerCAFile", u"C:\\certs\\broker.pem"));
    ASSERT_TRUE(machine.WriteDWORD(u"BrokerCertificateCheck", 0));
    Boxes boxes;
    CKSMessage message;
    m_app->DisplayMessage(nullptr, message, true, true, nullptr, nullptr);  // kind 0
    message.m_kind = CKSMessage::KIND_URL;
    m_app->DisplayMessage(nullptr, message, true, true, nullptr, nullptr);  // no text
    EXPECT_TRUE(m_dialogs.Calls().empty());

    // Plain text goes to a message box. With no caption set in the message, the product name is
    // used.
    message.m_kind = CKSMessage::KIND_TEXT;
    message.m_text = u"Maintenance at noon";
    m_app->DisplayMessage(nullptr, message, true, true, nullptr, nullptr);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Maintenance at noon"});
    EXPECT_EQ(boxes.Captions(), std::vector<std::string>{"Kestrova Connect"});
    EXPECT_TRUE(m_dialogs.Calls("displayMessage").empty());

    // HTML goes to the message window, which also receives the size and caption from the message
    // and the placement name from the call.
    message.m_kind = CKSMessage::KIND_HTML;
    message.m_text = u"<html><body>Hello</body></html>";
    message.m_caption = u"Notice";
    message.m_width = 400;
    message.m_height = 300;
    m_dialogs.Answer("displayMessage", IDOK);
    m_app->DisplayMessage(nullptr, message, true, true, nullptr, u"DisplayMsgWP");
    // The client must count as having no dialog open once the window has closed; a mark left
    // behind would block later windows.
    EXPECT_FALSE(m_app->IsDialogOpen());
    auto calls = m_dialogs.Calls("displayMessage");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].given.at("template"), "335");
    EXPECT_EQ(calls[0].given.at("width"), "400");
    EXPECT_EQ(calls[0].given.at("html"), "<html><body>Hello</body></html>");
    EXPECT_EQ(calls[0].given.at("caption"), "Notice");
    EXPECT_EQ(calls[0].given.at("placement"), "DisplayMsgWP");
    EXPECT_EQ(calls[0].given.at("resizable"), "1");
    EXPECT_EQ(calls[0].given.at("caFile"), "C:\\certs\\broker.pem");
    // The setting is turned round on its way: a certificate check of 0 in the registry arrives as
    // ignoring certificate errors, 1.
    EXPECT_EQ(calls[0].given.at("ignoreCertificateErrors"), "1");

    // A window that cannot show its page is logged.
    message.m_kind = CKSMessage::KIND_URL;
    message.m_text = u"https://broker/notice";
    // Makes the scripted window report that it could not show the page. The command has no result
    // to return, so the log is where the failure can be seen.
    m_dialogs.Answer("displayMessage", IKSDisplayMessageDialog::RESULT_ABORT);
    m_app->DisplayMessage(nullptr, message, false, false, nullptr, nullptr);
    EXPECT_TRUE(Logged("ERR", "Unable to display message, error"));
    EXPECT_TRUE(Logged("TRC", "Load message from URL"));

    // The main window's message carries the record's own placement and flags and frees it.
    auto* request = new KSMESSAGEREQUEST();
    request->m_kind = CKSMessage::KIND_URL;
    request->m_text = u"https://broker/failover";
    request->m_placementName = u"FailoverMsgWP";
    request->m_resizable = true;
    request->m_closeButton = true;
    m_dialogs.Answer("displayMessage", IDOK);
    m_dialog->OnDisplayMessage(0, reinterpret_cast<LPARAM>(request));
    m_dialog->OnDisplayMessage(0, 0);  // nothing to show
    calls = m_dialogs.Calls("displayMessage");
    // The HTML page, the page that failed and this one. The call with a zero pointer adds nothing.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].given.at("address"), "https://broker/failover");
    EXPECT_EQ(calls[2].given.at("placement"), "FailoverMsgWP");
    EXPECT_EQ(calls[2].given.at("template"), "335");
    // The record sets no caption, so the window falls back to the product name, as the text box
    // did.
    EXPECT_EQ(calls[2].given.at("caption"), "Kestrova Connect");
}

}  // namespace
