// The main dialog's frame: its tray icon and notifications after the start, the exit roads,
// the fixed commands and the small operations the flows share.
#include "connect/main/KSKestrovaConnectDlg_test.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/shell/NotifyIcon.h"
#include "platform/sysinfo/Shutdown.h"
#include "platform/ui/window/DeviceNotify.h"
#include "platform/ui/window/ForeignWindowTest.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "shared/devices/USBManager.h"
#include "shared/gui/KSMessageBox.h"
#include "support/PeerProcess.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <optional>
#include <thread>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Exercises the main dialog from its start to its exits and judges it by its log, its public state
// and the records the test platform keeps of icons, boxes, notifications and shutdown requests.
// Messages and commands are sent to the dialog's real window or its methods are called directly,
// and queued work is then seen through PumpUntilQuit or TakeMessage. Where the dialog would block
// in a modal box, a second thread opens or closes that box, and the test waits for the shared list
// of open boxes before it goes on. The fixture adds one helper to the common dialog fixture: a
// small visible window that stands for an open one.
class MainDialogFrame : public kes::test::MainDialogTest {
protected:
    // The window is created visible, so a later IsWindowVisible check tells whether the dialog hid
    // it or left it alone. The caller destroys it.
    HWND MakeVisibleWindow(const char16_t* title) {
        RegisterTestClass(u"KesFrameWindow", DefWindowProcW);
        return CreateWindowExW(0, u"KesFrameWindow", title, WS_POPUP | WS_VISIBLE, 0, 0, 60, 40, nullptr, nullptr,
                               TestModule(), nullptr);
    }
};

// Checks both ends of the dialog's life: one icon and two device registrations after the start,
// and no registration left once the dialog is deleted. The window handle is kept in a local
// because it serves as the lookup key after the dialog has gone.
TEST_F(MainDialogFrame, TheStartShowsTheTrayIconAndAsksForBothDeviceNotifications) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    const HWND window = dialog.GetSafeHwnd();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    const auto icons = test::NotifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].window, window);
    EXPECT_EQ(icons[0].id, 135u);
    EXPECT_EQ(icons[0].callbackMessage, 1524u);
    EXPECT_EQ(icons[0].tip, u"Kestrova Connect 2024.1");
    UINT item = 0;
    // Starts as TRUE so that the later EXPECT_FALSE proves the call wrote it: the default item is
    // set by command id, not by position.
    BOOL byPosition = TRUE;
    dialog.m_trayIcon.GetMenuDefaultItem(item, byPosition);
    EXPECT_EQ(item, 1122u);
    EXPECT_FALSE(byPosition);
    EXPECT_EQ(test::DeviceNotificationCount(window), 2);
    EXPECT_EQ(Count("Start command monitor"), 1) << Log();
    EXPECT_EQ(Count("Start connection monitor"), 1) << Log();
    DeleteDialog();
    EXPECT_EQ(test::DeviceNotificationCount(window), 0);
}

// The USB manager waits for a busy desktop as long as the client's setting says.
TEST_F(MainDialogFrame, TheUsbConnectionTimeoutIsTheManagersBusyWait) {
    // The first pass has no registry value and expects the default of 60000; the second writes
    // 1234 and expects exactly that.
    for (const std::optional<DWORD> setting : {std::optional<DWORD>(), std::optional<DWORD>(1234)}) {
        SCOPED_TRACE(setting.value_or(0));
        if (setting) {
            CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
            ASSERT_TRUE(key.WriteDWORD(u"UsbConnectionTimeout", *setting));
        }
        // App and dialog are made after the registry write, so the value is in place whichever of
        // them reads it. Both are torn down at the end of the pass, so the second one does not
        // inherit the first one's state.
        MakeApp();
        CKSKestrovaConnectDlg& dialog = MakeDialog();
        ASSERT_NE(dialog.m_pUSBManager, nullptr);
        EXPECT_EQ(dialog.m_pUSBManager->GetBusyWaitLimit(), setting.value_or(60000));
        DeleteDialog();
        m_app.reset();
        m_dialogs.reset();
    }
}

// Walks through the conditions one at a time: one user alone, the policy flag without a running
// monitor, flag and monitor together, then two users with the flag off. Changing one condition per
// step shows which of them turns the answer.
TEST_F(MainDialogFrame, SwitchUserIsHiddenWithTwoUsersOrOneWithARunningCardReader) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    EXPECT_FALSE(dialog.IsSwitchUserHidden());
    AddUser(u"alice", u"S1");
    EXPECT_FALSE(dialog.IsSwitchUserHidden());
    dialog.m_generalPolicy.SetFlag(CKSGeneralPolicy::ALLOW_USERID_LOGIN, true);
    EXPECT_FALSE(dialog.IsSwitchUserHidden());  // the reader's monitor does not run
    ASSERT_NE(m_dialogs->RFIdeas(), nullptr);
    m_dialogs->RFIdeas()->SetReaderPresent(true);
    ASSERT_TRUE(m_dialogs->RFIdeas()->Initialize());
    ASSERT_TRUE(m_dialogs->RFIdeas()->StartMonitor(2000));
    EXPECT_TRUE(dialog.IsSwitchUserHidden());
    // Monitor and flag are both switched off before the second user is added, so the next result
    // can come only from the number of users.
    m_dialogs->RFIdeas()->StopMonitor();
    dialog.m_generalPolicy.SetFlag(CKSGeneralPolicy::ALLOW_USERID_LOGIN, false);
    AddUser(u"bob", u"S2");
    EXPECT_TRUE(dialog.IsSwitchUserHidden());
    // A user without a session does not count.
    CKSUserContext* pending = new CKSUserContext(u"carol", u"", u"");
    // The list keeps its own reference, so the test gives up the one from the constructor right
    // after adding.
    dialog.m_userContexts.Add(pending);
    pending->Release();
    // Two contexts remain after this, but one of them has an empty session id. The count that
    // matters is therefore one, and the item shows again.
    dialog.m_userContexts.Remove(dialog.m_userContexts.Find(u"bob", u"CORP"));
    EXPECT_FALSE(dialog.IsSwitchUserHidden());
}

TEST_F(MainDialogFrame, TheInstallersMessageWithItsPairEndsTheProgramWithoutWaiting) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    auto connection = std::make_shared<CKSThreadContext>();
    connection->m_sessionId = u"S1";
    // A running connection is what an ordinary exit would wait for. Without it, the later check
    // that no waiting was logged would prove nothing.
    connection->m_state = CKSThreadContext::STATE_RUNNING;
    dialog.m_threadContexts.AddTail(connection);
    const std::string name = "NMNdhwuyxKrhfy_1N55C2319N369s7a2QORY085F604WF3L";
    // Another pair first: ignored; then the installer's, broadcast from another process.
    EXPECT_EQ(kes::test::RunProgram({KES_MESSAGE_POSTER, "broadcast", name, "1234", "4322"}), 0);
    EXPECT_EQ(kes::test::RunProgram({KES_MESSAGE_POSTER, "broadcast", name, "1234", "4321"}), 0);
    ASSERT_TRUE(PumpUntilQuit()) << Log();
    // A count of exactly one also shows that the earlier pair, 1234 with 4322, started nothing:
    // both values must match, not just the first.
    EXPECT_EQ(Count("Kestrova Connect Setup initiated shutdown"), 1) << Log();
    EXPECT_EQ(Count("Running resources found, waiting for resources to end"), 0) << Log();
    EXPECT_TRUE(dialog.IsExiting());
    EXPECT_EQ(dialog.m_threadContexts.GetCount(), 0);
}

// Windows sends WM_ENDSESSION with a wParam of FALSE when the session is not ending after all, and
// the dialog must then carry on. Only the second message, with TRUE, may start the exit.
TEST_F(MainDialogFrame, TheEndOfTheDesktopSessionExitsOnlyWhenItReallyEnds) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    SendMessageW(dialog.GetSafeHwnd(), WM_ENDSESSION, FALSE, static_cast<LPARAM>(0x80000000u));
    EXPECT_FALSE(dialog.IsExiting());
    SendMessageW(dialog.GetSafeHwnd(), WM_ENDSESSION, TRUE, static_cast<LPARAM>(0x80000000u));
    EXPECT_TRUE(dialog.IsExiting());
    // The unsigned literal keeps the lParam from being sign-extended on a 64-bit build, so the
    // reason is logged with eight digits. The single entry also shows that the FALSE message
    // logged no ending.
    EXPECT_EQ(Count("Desktop session is being ended, reason 0x80000000"), 1) << Log();
    EXPECT_TRUE(PumpUntilQuit());
}

TEST_F(MainDialogFrame, AnExitWithoutConnectionsClosesWindowsAndBoxesAndGivesTheKeysBack) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    const HWND open = MakeVisibleWindow(u"Select");
    KSAddOpenDialog(134, open);
    std::atomic<int> boxAnswer{0};
    // KSMessageBox returns only when its box is closed, so it runs on a thread of its own while
    // this thread sends the exit command.
    std::thread worker([&] { boxAnswer = KSMessageBox(nullptr, u"Working", u"Kestrova Connect", MB_OK); });
    // The box must be in the shared list before the exit starts. An exit that ran earlier would
    // find nothing to close, and the join below would wait for a box that nobody answers.
    ASSERT_TRUE(kes::test::WaitUntil(
        [] {
            std::lock_guard<std::mutex> hold(KSOpenMessageBoxesLock);
            return KSOpenMessageBoxes.GetCount() == 1;
        },
        10s));
    // 1123 is the command of the exit. SendMessageW handles it before returning, so the window
    // checks that follow need no pumping.
    SendMessageW(dialog.GetSafeHwnd(), WM_COMMAND, 1123, 0);
    worker.join();
    // The special answer tells a box closed by the program from one that the user answered with
    // OK.
    EXPECT_EQ(boxAnswer.load(), KSMSGBOX_CLOSED);
    EXPECT_FALSE(IsWindowVisible(open));
    EXPECT_TRUE(dialog.IsExiting());
    // The Connect key is free again.
    EXPECT_TRUE(RegisterHotKey(dialog.GetSafeHwnd(), 1, MOD_CONTROL | MOD_SHIFT, 'C'));
    // The registration above was only a probe: Windows refuses a hot key that is already held, so
    // its success shows that the dialog had let go. The probe's own key is returned here.
    UnregisterHotKey(dialog.GetSafeHwnd(), 1);
    EXPECT_TRUE(PumpUntilQuit());
    EXPECT_EQ(Count("Starting exiting process"), 1) << Log();
    // A second exit only says so.
    dialog.ExitApplication(false);
    EXPECT_EQ(Count("Already exiting"), 1) << Log();
    KSRemoveOpenDialog(134);
    DestroyWindow(open);
}

// Sends the expired-session message with a user context, closes the resulting box from another
// thread, and checks the context's session id and reference count. A second message without a
// context must only log.
TEST_F(MainDialogFrame, TheExpiredSessionBoxClosedByTheProgramPromptsForNothing) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    auto* context = new CKSUserContext(u"alice", u"CORP", u"");
    context->m_sessionId = u"S1";
    context->AddRef();  // the test's own, to look at it afterwards
    // The SendMessageW below stays inside the handler while its box is open, so another thread has
    // to close it. It waits for the box to be listed first, since closing before that would miss
    // it.
    std::thread closer([&] {
        kes::test::WaitUntil(
            [] {
                std::lock_guard<std::mutex> hold(KSOpenMessageBoxesLock);
                return KSOpenMessageBoxes.GetCount() == 1;
            },
            10s);
        dialog.CloseMessageBoxes();
    });
    SendMessageW(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_INVALID_SESSION, 0,
                 reinterpret_cast<LPARAM>(context));
    closer.join();
    int expired = 0;
    // Counts by text because other boxes may be on record too; exactly one with the expiry text is
    // expected.
    for (const auto& box : test::MessageBoxRecords())
        expired += box.text == u"Your session has expired. Please login again." ? 1 : 0;
    EXPECT_EQ(expired, 1);
    EXPECT_TRUE(context->m_sessionId.IsEmpty());
    // Two references existed: the constructor's, which travelled with the message, and the test's.
    // A result of zero here means the handler released its own exactly once; a missed release
    // would give one.
    EXPECT_EQ(context->Release(), 0);  // the handler released the message's reference
    SendMessageW(dialog.GetSafeHwnd(), CKSKestrovaConnectDlg::WM_KS_INVALID_SESSION, 0, 0);
    EXPECT_EQ(Count("Invalid session message generated, but not user context specified"), 1) << Log();
}

TEST_F(MainDialogFrame, UnknownMenuIdsAndASwitchWithTwoUsersOnlyLog) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    SendMessageW(dialog.GetSafeHwnd(), WM_COMMAND, 11200, 0);
    // An id with no start menu entry behind it must end in a log line and nothing more.
    EXPECT_EQ(Count("Resource id for start menu item(11200) not found"), 1) << Log();
    AddUser(u"alice", u"S1");
    AddUser(u"bob", u"S2");
    SendMessageW(dialog.GetSafeHwnd(), WM_COMMAND, 1122, 0);
    EXPECT_EQ(Count("Switch user menu item enabled, when there is more than 1 user session"), 1) << Log();
    // The login mode still has its initial zero, so the refused switch did not begin a logon.
    EXPECT_EQ(dialog.m_loginMode.load(), 0);
}

// The options sheet asks for itself again while it runs, as a second click would.
class ReenteringDialogs : public kes::test::ScriptedDialogs {
public:
    // Counts how many sheets are asked for. The sheet returned shows no window: its DoModal calls
    // back into the dialog at the moment a real sheet would be open.
    std::unique_ptr<IKSOptionsDialog> CreateOptionsDialog(CKSMruComboBox& addresses, mfc::CWnd* parent) override {
        ++made;
        struct Sheet : IKSOptionsDialog {
            // The sheet refers back to the set that made it, so the set must outlive it. It does,
            // because the fixture owns the set for the whole test.
            ReenteringDialogs& set;
            explicit Sheet(ReenteringDialogs& s) : set(s) {}
            INT_PTR DoModal() override {
                UINT item = 0;
                BOOL byPosition = FALSE;
                set.dialog->m_trayIcon.GetMenuDefaultItem(item, byPosition);
                // Recorded now and checked by the test later, because the dialog puts the default
                // item back once the sheet has returned.
                set.defaultWhileOpen = item;
                // The nested call must return without making a second sheet. If it did make one,
                // that sheet's DoModal would call OnOptions again and the recursion would not end.
                set.dialog->OnOptions();
                set.dialog->OnConnect();  // a window is open: it only comes forward
                return IDOK;
            }
        };
        (void)addresses;
        (void)parent;
        return std::make_unique<Sheet>(*this);
    }
    CKSKestrovaConnectDlg* dialog = nullptr;
    int made = 0;
    UINT defaultWhileOpen = 0;
};

TEST_F(MainDialogFrame, OptionsAndConnectAreNotEnteredAgainWhileTheirWindowIsOpen) {
    auto dialogs = std::make_unique<ReenteringDialogs>();
    // A plain pointer is kept because the fixture takes ownership through its own member, while
    // the test still needs the counters of this class.
    ReenteringDialogs* set = dialogs.get();
    m_dialogs = std::move(dialogs);
    m_app = std::make_unique<CKSKestrovaConnect>();
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    // Must be set before OnOptions runs, since the sheet's DoModal uses this pointer without
    // checking it.
    set->dialog = &dialog;
    dialog.OnOptions();
    EXPECT_EQ(set->made, 1);
    // While the sheet is open the tray icon's default command is 1124; afterwards it is 1122
    // again.
    EXPECT_EQ(set->defaultWhileOpen, 1124u);
    UINT item = 0;
    BOOL byPosition = FALSE;
    dialog.m_trayIcon.GetMenuDefaultItem(item, byPosition);
    EXPECT_EQ(item, 1122u);  // restored
    EXPECT_TRUE(m_dialogs->Calls("status").empty());  // the inner Connect refreshed nothing
    EXPECT_FALSE(m_app->m_bOptionsOpen.load());
}

// Gives three sessions one connection each, in different states, and asks per session and for all
// of them. Only the processing one counts here; done and restarting do not.
TEST_F(MainDialogFrame, ActiveConnectionsAreThoseRunningOrProcessing) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    const struct {
        const char16_t* session;
        std::int32_t state;
    } connections[] = {{u"S1", CKSThreadContext::STATE_DONE}, {u"S2", CKSThreadContext::STATE_PROCESSING},
                       {u"S3", CKSThreadContext::STATE_RESTARTING}};
    for (const auto& c : connections) {
        auto connection = std::make_shared<CKSThreadContext>();
        connection->m_sessionId = c.session;
        connection->m_state = c.state;
        dialog.m_threadContexts.AddTail(connection);
    }
    EXPECT_FALSE(dialog.HasActiveConnections(u"S1"));
    EXPECT_TRUE(dialog.HasActiveConnections(u"S2"));
    EXPECT_FALSE(dialog.HasActiveConnections(u"S3"));
    // A null or empty session id asks about all sessions. The answer is true because of S2 alone.
    EXPECT_TRUE(dialog.HasActiveConnections(nullptr));
    EXPECT_TRUE(dialog.HasActiveConnections(u""));
}

TEST_F(MainDialogFrame, CredentialsComeFromTheCommandLineThenTheSettings) {
    {
        CKSRegistry user(kClientKey, HKEY_CURRENT_USER, true);
        // This marker stands for "no user name". It is written with a capital letter to show that
        // the comparison ignores case.
        ASSERT_TRUE(user.WriteString(u"Username", u"{Blank}"));
        ASSERT_TRUE(user.WriteString(u"Domain", u"HOME"));
    }
    MakeApp(u"-u CORP\\user1 -p s3cret");
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    // The start-up thread took the line's credentials already: they are put back as parsed.
    KSCOMMANDPARAMS& params = m_app->m_commandLine.m_params;
    // Seven characters are the six of the password and its terminating zero.
    std::char_traits<char16_t>::copy(params.m_password, u"s3cret", 7);
    auto* fromLine = new CKSUserContext();
    dialog.FillUserCredentials(fromLine);
    // The line's single argument with a backslash has been split: the part before it is the
    // domain, the part after it the user name.
    EXPECT_EQ(std::u16string(fromLine->m_userName), u"user1");
    EXPECT_EQ(std::u16string(fromLine->m_domain), u"CORP");
    CKSString password;
    fromLine->GetPassword(password);
    EXPECT_EQ(std::u16string(password), u"s3cret");
    password.SecureEmpty();
    EXPECT_EQ(m_app->m_commandLine.m_params.m_password[0], 0);  // the clear copy is gone
    fromLine->Release();

    // With the name and domain from the line wiped, the next call has to fall back to the registry
    // values. The password needs no wiping, because the first call already cleared it.
    std::memset(m_app->m_commandLine.m_params.m_userName, 0, sizeof m_app->m_commandLine.m_params.m_userName);
    std::memset(m_app->m_commandLine.m_params.m_domain, 0, sizeof m_app->m_commandLine.m_params.m_domain);
    auto* fromSettings = new CKSUserContext();
    dialog.FillUserCredentials(fromSettings);
    EXPECT_TRUE(fromSettings->m_userName.IsEmpty());  // "{blank}" in any case
    EXPECT_EQ(std::u16string(fromSettings->m_domain), u"HOME");
    EXPECT_FALSE(fromSettings->HasPassword());
    fromSettings->Release();
}

TEST_F(MainDialogFrame, LoggingOffPostsTheExitAndAFailureSaysWhy) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    // One injected error makes just the first request fail; the second finds none left and
    // succeeds.
    test::InjectShutdownErrors({ERROR_ACCESS_DENIED});
    EXPECT_FALSE(dialog.LogoffUser());
    EXPECT_EQ(Count("Unable to log user out, error 5"), 1) << Log();
    EXPECT_TRUE(dialog.LogoffUser());
    EXPECT_EQ(Count("Logout user"), 1) << Log();
    MSG message{};
    // The exit is posted, not run inside LogoffUser, so it is still in the queue here and can be
    // taken out and inspected.
    ASSERT_TRUE(TakeMessage(dialog.GetSafeHwnd(), WM_COMMAND, message));
    EXPECT_EQ(message.wParam, 1123u);
    const auto requests = test::ShutdownRecords();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().flags, EWX_LOGOFF);
}

// The function follows the convention of a window enumeration callback: TRUE goes on to the next
// window, FALSE ends the walk.
TEST_F(MainDialogFrame, AProcessWindowComesForwardAndTheWalkStopsThere) {
    MakeDialog();
    const HWND mine = MakeVisibleWindow(u"Viewer");
    // A process id that does not own the window: it is passed over and the walk goes on.
    EXPECT_TRUE(CKSKestrovaConnectDlg::ActivateProcessWindow(mine, GetCurrentProcessId() + 1));
    EXPECT_FALSE(CKSKestrovaConnectDlg::ActivateProcessWindow(mine, GetCurrentProcessId()));
    EXPECT_EQ(GetForegroundWindow(), mine);
    EXPECT_TRUE(CKSKestrovaConnectDlg::KSCanResolveHostW(u"localhost"));
    EXPECT_FALSE(CKSKestrovaConnectDlg::KSCanResolveHostW(nullptr));
    DestroyWindow(mine);
}

TEST_F(MainDialogFrame, ANewBrokerAddressDropsTheUsersAndThePolicy) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    AddUser(u"alice", u"S1");
    dialog.m_generalPolicy.SetFlag(CKSGeneralPolicy::AUTO_REFRESH, true);
    dialog.m_generalPolicy.m_valid = true;
    // The call goes through the interface, as it does for the communicator that reports a new
    // address.
    CKSRpcCommunicator::IKSCallback& callback = dialog;
    callback.OnAddressChanged(u"10.0.0.9", 443);
    EXPECT_EQ(dialog.m_userContexts.GetCount(), 0);
    EXPECT_FALSE(dialog.m_generalPolicy.m_valid);
    EXPECT_EQ(dialog.m_generalPolicy.m_flags, 0u);
    IKSSmartCardCallback& cards = dialog;
    // With the users dropped by the address change, an inserted card is reported as not handled.
    EXPECT_FALSE(cards.OnCardInserted());
}

}  // namespace
