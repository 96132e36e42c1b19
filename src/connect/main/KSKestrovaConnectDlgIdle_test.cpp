// Idle time, the workstation lock, the end of the last connection and the presence events (XyLoc
// badges, proximity cards) of the main dialog, with the scripted managers at a time scale.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/session/Wts.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/DeviceNotify.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSUserConfig.h"
#include "support/ModalResponder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <optional>
#include <thread>
#include <string>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Drives the main dialog through a user's absence and return, then judges it by counted log lines,
// recorded workstation locks, posted messages and the flags of the connections. PresenceTest
// supplies the surroundings: it creates the dialog on demand, plants fake running connections
// whose threads block on one shared event, and hands the dialog a scripted badge manager. Helpers
// that poll also pump messages, because part of the dialog's reaction arrives as posted commands.
// A test sets its registry values and calls MakeApp before it first touches the dialog, and
// TearDown releases the threads before it takes the dialog apart.
constexpr auto kBound = 20s;

// Stands in for the body of a connection thread: it does nothing but stay alive until the fixture
// sets the event, so a connection counts as running for as long as a test needs it.
unsigned HoldUntilSet(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// Shared state is the release event, the duplicated thread handles and the scripted badge manager.
// The members are protected, so that the classes TEST_F derives from this one can reach them.
class PresenceTest : public kes::test::MainDialogTest {
protected:
    // The idle time-out of 60 s passes in 0.6 s.
    void SetUp() override {
        // The old value is copied into a string, because the pointer from getenv may no longer be
        // valid after the setenv that follows.
        if (const char* old = std::getenv("KESTROVA_TIME_SCALE")) m_oldScale = old;
        ::setenv("KESTROVA_TIME_SCALE", "100", 1);
        // The base fixture is set up only once the scale is in the environment, so whatever it
        // creates already runs under that scale.
        kes::test::MainDialogTest::SetUp();
        // Manual reset, initially unset: a single SetEvent lets go of all the holding threads and
        // the event stays set, so a thread that starts waiting late passes too.
        m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        // Must come before the waits below, since the threads in m_threads end only when this
        // event is set.
        SetEvent(m_release);
        if (m_dialog) {
            m_dialog->StopIdleTimeMonitor();
            for (HANDLE thread : m_threads) WaitForSingleObject(thread, 10000);
            // Contexts are marked done under the list's lock, the same lock the helpers use to
            // read them. A test may leave connections in STATE_RUNNING, and none may look alive
            // any longer when the event below is signalled.
            CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
            for (POSITION at = m_dialog->m_threadContexts.GetHeadPosition(); at;)
                m_dialog->m_threadContexts.GetNext(at)->m_state = CKSThreadContext::STATE_DONE;
            // Set before the event is signalled, so that emptying the list does not set off the
            // handling of the last connection, with its locks and logouts, in the middle of the
            // teardown.
            m_dialog->m_skipLastClose = true;
            SetEvent(m_dialog->m_hConnectionEvent);
        }
        // A second block, so that the lock above is already released. Waiting with it held would
        // shut out another thread that needs it to take entries off the list.
        if (m_dialog) {
            EXPECT_TRUE(Eventually([&] { return ListCount() == 0; }));
        }
        // These are the fixture's own duplicates, so closing them does not touch the handle stored
        // in a context.
        for (HANDLE thread : m_threads) CloseHandle(thread);
        DeleteDialog();
        // Released after the dialog is gone, because the dialog was given this same pointer.
        if (m_xyloc) m_xyloc->Release();
        CloseHandle(m_release);
        kes::test::MainDialogTest::TearDown();
        // An unset variable is not the same as an empty one, so the optional decides between
        // restoring the value and removing it. Otherwise the scale of 100 would leak into later
        // tests.
        if (m_oldScale)
            ::setenv("KESTROVA_TIME_SCALE", m_oldScale->c_str(), 1);
        else
            ::unsetenv("KESTROVA_TIME_SCALE");
    }
    // Writes a machine-wide setting. A failed ASSERT here returns from this helper only; the test
    // is marked as failed but runs on.
    static void Machine(const char16_t* name, DWORD value) {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(name, value));
    }
    // Created on first use rather than in SetUp, which leaves a test room to write settings and
    // call MakeApp before the dialog exists.
    CKSKestrovaConnectDlg& Dialog() {
        if (!m_dialog) MakeDialog();
        return *m_dialog;
    }
    // Idle time-outs allowed by the policy.
    void AllowIdle(std::int32_t policyDefault = 0) {
        Dialog().m_generalPolicy.m_flags |= CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT;
        // 60 has to be in the list of permitted values, as the tests choose it as the user's own
        // time-out.
        Dialog().m_generalPolicy.m_idleTimeouts.AddTail(60);
        // The default matters when the user's setting is -1. With 0 the monitor then has no
        // time-out to count, which the test of the options sheet relies on.
        Dialog().m_generalPolicy.m_defaultIdleTimeout = policyDefault;
    }
    // A running connection with a thread, as the connection monitor sees one.
    std::shared_ptr<CKSThreadContext> Running(const char16_t* session, const char16_t* resource) {
        auto context = std::make_shared<CKSThreadContext>();
        context->m_sessionId = session;
        context->m_resourceId = resource;
        context->m_state = CKSThreadContext::STATE_RUNNING;
        {
            // Held from the insertion until m_thread is filled in, so that code which walks the
            // list under this lock does not meet a running context without its thread.
            CKSAutoLock lock(Dialog().m_threadContexts.GetLock());
            Dialog().m_threadContexts.AddTail(context);
            const HANDLE thread =
                reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, HoldUntilSet, m_release, 0, nullptr));
            HANDLE own = nullptr;
            // The context's handle may be closed by whoever finishes the connection. The fixture
            // waits on a duplicate of its own, which stays valid until TearDown closes it.
            DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
            m_threads.push_back(own);
            context->m_thread = thread;
        }
        // List entry and count are both in place before the event is set, so whoever it wakes
        // finds them.
        ++Dialog().m_connectionCount;
        SetEvent(Dialog().m_hConnectionEvent);
        return context;
    }
    // A connection's flags as its connection thread reads them, under the list's lock.
    bool Stopped(const std::shared_ptr<CKSThreadContext>& context) {
        // Uses m_dialog and not Dialog(), so the dialog must already exist; Running() has seen to
        // that for a context it returned.
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        return context->m_stopRequested;
    }
    bool Abandoned(const std::shared_ptr<CKSThreadContext>& context) {
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        return context->m_abandoned;
    }
    int ListCount() {
        CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
        return m_dialog->m_threadContexts.GetCount();
    }
    static bool Eventually(const std::function<bool()>& condition) {
        // Pumps before each look at the condition. Commands posted to the dialog's window are
        // handled on this thread, so a plain sleep would wait for effects that could not happen.
        // Returns false once kBound has passed.
        return kes::test::WaitUntil(
            [&] {
                Pump();
                return condition();
            },
            kBound);
    }
    static void PressKey(WORD key) {
        // Key down and key up go in one call, so the press counts as input but leaves no key held
        // for the tests that follow.
        INPUT inputs[2]{};
        inputs[0].type = inputs[1].type = INPUT_KEYBOARD;
        inputs[0].ki.wVk = inputs[1].ki.wVk = key;
        inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(2, inputs, sizeof(INPUT));
    }
    // Gives 0 if the lookup fails, as the variable starts at 0.
    static DWORD OwnSession() {
        DWORD session = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        return session;
    }
    // The scripted XyLoc manager, initialised and handed to the dialog.
    kes::test::ScriptedXyLocManager& XyLoc() {
        if (!m_xyloc) {
            // Makes sure the dialog is there before m_dialogs is used and the manager is stored in
            // it.
            Dialog();
            m_xyloc = static_cast<kes::test::ScriptedXyLocManager*>(m_dialogs->CreateXyLocManager());
            // The result is scripted before Initialize is called. The dialog's logon prompt
            // ignores a manager that is not initialised, so the order decides whether the badge
            // paths are reached at all.
            m_xyloc->SetInitializeResult(true);
            m_xyloc->Initialize();
            Dialog().m_pXyLocManager = m_xyloc;
        }
        return *m_xyloc;
    }
    // The fixture holds a reference. A test that releases it early must set the pointer to null,
    // as the table of last connections does, or TearDown would release it a second time and
    // XyLoc() would hand out the old object.
    kes::test::ScriptedXyLocManager* m_xyloc = nullptr;

    std::optional<std::string> m_oldScale;
    HANDLE m_release = nullptr;
    // Duplicates made by Running(), one for each fake connection; TearDown waits on them and then
    // closes them.
    std::vector<HANDLE> m_threads;
};

// Calls the hook procedure directly, without installing a hook. The table takes the ends of the
// swallowed ranges, 0x70 to 0x87 and 0xA6 to 0xB7, and their outside neighbours 0x6F, 0x88 and
// 0xB8, so a range that is off by one shows. Tab and Esc appear with and without Alt, since they
// are swallowed only in combination.
TEST(BlockKeys, TheKeysThatLeaveTheUnlockPromptAreSwallowed) {
    const struct {
        const char* name;
        DWORD vk;
        DWORD flags;
        bool swallowed;
    } cases[] = {
        {"Alt+Tab", VK_TAB, LLKHF_ALTDOWN, true},      {"Alt+Esc", VK_ESCAPE, LLKHF_ALTDOWN, true},
        {"left Windows", 0x5B, 0, true},               {"Applications", 0x5D, 0, true},
        {"F1", 0x70, 0, true},                         {"F24", 0x87, 0, true},
        {"browser back", 0xA6, 0, true},               {"launch app 2", 0xB7, 0, true},
        {"A", 'A', 0, false},                          {"plain Tab", VK_TAB, 0, false},
        {"divide", 0x6F, 0, false},                    {"0x88", 0x88, 0, false},
        {"0xB8", 0xB8, 0, false},                      {"plain Esc", VK_ESCAPE, 0, false},
    };
    for (const auto& c : cases) {
        KBDLLHOOKSTRUCT key{};
        key.vkCode = c.vk;
        key.flags = c.flags;
        const LRESULT result =
            CKSKestrovaConnectDlg::BlockKeysProc(HC_ACTION, WM_KEYDOWN, reinterpret_cast<LPARAM>(&key));
        // A low-level keyboard hook keeps a key from the system by returning a nonzero value; this
        // procedure uses 1 for that.
        EXPECT_EQ(result == 1, c.swallowed) << c.name;
    }
    // Another hook code passes everything on.
    KBDLLHOOKSTRUCT tab{};
    // Alt+Tab is chosen because the table shows it swallowed under HC_ACTION. With code 3 the same
    // key must get through, so the code alone makes the difference.
    tab.vkCode = VK_TAB;
    tab.flags = LLKHF_ALTDOWN;
    EXPECT_NE(CKSKestrovaConnectDlg::BlockKeysProc(3, WM_KEYDOWN, reinterpret_cast<LPARAM>(&tab)), 1);
}

// The hook structure has a flag for Alt but none for Ctrl, so the procedure has to look up the
// state of Ctrl. That is why the test presses a real Ctrl through SendInput instead of filling in
// a field.
TEST_F(PresenceTest, CtrlEscIsSwallowedWhileCtrlIsDown) {
    KBDLLHOOKSTRUCT escape{};
    escape.vkCode = VK_ESCAPE;
    INPUT ctrl{};
    ctrl.type = INPUT_KEYBOARD;
    ctrl.ki.wVk = VK_CONTROL;
    SendInput(1, &ctrl, sizeof ctrl);
    EXPECT_EQ(CKSKestrovaConnectDlg::BlockKeysProc(HC_ACTION, WM_KEYDOWN, reinterpret_cast<LPARAM>(&escape)), 1);
    // The release serves as the counter-check, Esc alone passing, and also leaves Ctrl up for
    // later tests.
    ctrl.ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(1, &ctrl, sizeof ctrl);
    EXPECT_NE(CKSKestrovaConnectDlg::BlockKeysProc(HC_ACTION, WM_KEYDOWN, reinterpret_cast<LPARAM>(&escape)), 1);
}

// The time of the last input is a 32-bit tick count. Idle time taken as a plain difference against
// a wrapped or 64-bit tick would come out huge and trigger at once, so the test places the wrap
// between the key press and the start of the monitor.
TEST_F(PresenceTest, IdleTimeLocksOncePerIdlePeriodAndInputResetsIt) {
    MakeApp();
    ASSERT_TRUE(CKSUserConfig(false).SetIdleTimeout(60));
    // Action 0x4 shows here as a workstation lock; the next test uses 0x2, which closes the
    // resources.
    ASSERT_TRUE(CKSUserConfig(false).SetActionsOnIdle(0x4));
    AllowIdle();
    // The last input just before the 32-bit tick wraps; 8192 ms later the tick reads 0x1000.
    test::AdvanceTicks((0xFFFFF000u - GetTickCount()) & 0xFFFFFFFFu);
    PressKey('A');
    test::AdvanceTicks(8192);
    // 8192 ms of idleness have already passed at this point, so the trigger is due about 51808 ms
    // from here. With 3000 ms allowed for polling, the check below accepts nothing earlier than
    // 48808 ms.
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(Dialog().StartIdleTimeMonitor());
    ASSERT_TRUE(Eventually([&] { return Count("Idle time triggered, locked workstation") == 1; })) << Log();
    // Not before the time-out counted across the wrap (less a poll interval).
    EXPECT_GE(GetTickCount64() - start, 60000u - 8192u - 3000u);
    // Awaited separately from the log line: the lock is carried out by a posted command, which
    // runs only when the polling pumps it.
    ASSERT_TRUE(Eventually([&] { return test::WorkstationLocks().size() == 1; })) << "WM_COMMAND 6129 locks";

    // New input ends the idle period. Only after that may a second trigger come, so the counts
    // must go from 1 to 2 for the log line and for the locks alike.
    PressKey('B');
    ASSERT_TRUE(Eventually([&] { return Count("Idle timeout is reset") == 1; })) << Log();
    ASSERT_TRUE(Eventually([&] { return Count("Idle time triggered, locked workstation") == 2; })) << Log();
    ASSERT_TRUE(Eventually([&] { return test::WorkstationLocks().size() == 2; }));
    Dialog().StopIdleTimeMonitor();
    EXPECT_EQ(Count("Stopped idle time monitor"), 1);
}

TEST_F(PresenceTest, WithoutAnActionOrATimeOutNothingTriggersUntilTheOptionsChangeThem) {
    MakeApp();
    ASSERT_TRUE(CKSUserConfig(false).SetIdleTimeout(60));
    ASSERT_TRUE(CKSUserConfig(false).SetActionsOnIdle(0));
    AllowIdle();
    ASSERT_TRUE(Dialog().StartIdleTimeMonitor());
    ASSERT_TRUE(Eventually([&] { return Count("Idle timeout is set, but no event is selected") == 1; })) << Log();
    Dialog().StopIdleTimeMonitor();

    // -1 takes the policy's time-out of 0: the monitor waits until the options sheet wakes it.
    ASSERT_TRUE(CKSUserConfig(false).SetIdleTimeout(0xFFFFFFFF));
    // An action is selected this time, so the missing time-out is the only thing that holds the
    // monitor back.
    ASSERT_TRUE(CKSUserConfig(false).SetActionsOnIdle(0x2));
    ASSERT_TRUE(Dialog().StartIdleTimeMonitor());
    ASSERT_TRUE(Eventually([&] { return Count("Using policy specified idle timeout: 0 sec") == 1; })) << Log();
    // Added before the time-out changes, so that the trigger has a connection to stop.
    auto running = Running(u"S1", u"1");
    ASSERT_TRUE(CKSUserConfig(false).SetIdleTimeout(60));
    Dialog().OnOptions();  // the sheet's end wakes the monitor
    ASSERT_EQ(m_dialogs->Calls("options").size(), 1u);
    ASSERT_TRUE(Eventually([&] { return Count("Idle timeout changed to: 60 sec") == 1; })) << Log();
    ASSERT_TRUE(Eventually([&] { return Count("Idle time triggered, closed all resources") == 1; })) << Log();
    EXPECT_TRUE(Stopped(running));
    EXPECT_EQ(Count("Idle time triggered, closed all resources"), 1);
}

TEST_F(PresenceTest, AnAbortedExitRestartsTheMonitorsOnlyWhenTheyRanBefore) {
    MakeApp();
    ASSERT_TRUE(CKSUserConfig(false).SetIdleTimeout(60));
    AllowIdle();
    auto running = Running(u"S1", u"1");
    // Runs an exit that waits for the running connection and aborts it once it waits.
    auto abortedExit = [&] {
        // The log keeps growing through the test, so the helper waits for one line more than there
        // were before. On the second call it would otherwise match the line of the first and abort
        // too early.
        const int waits = Count("Running resources found, waiting for resources to end");
        bool aborted = false;
        // ExitApplication waits on the calling thread while a connection runs, so the abort has to
        // come from another one.
        std::thread other([&] {
            if (kes::test::WaitUntil(
                    [&] { return Count("Running resources found, waiting for resources to end") == waits + 1; },
                    kBound))
                aborted = Dialog().AbortExit();
        });
        Dialog().ExitApplication(false);
        // The result is read only after the join, so the plain bool needs no lock of its own.
        other.join();
        return aborted;
    };

    // Both ran: both run again.
    ASSERT_TRUE(Dialog().StartIdleTimeMonitor());
    ASSERT_TRUE(XyLoc().StartMonitoring([](std::int32_t, std::int32_t) { return 0; }));
    ASSERT_TRUE(abortedExit());
    // One start comes from the test itself and the second from the aborted exit.
    EXPECT_EQ(Count("Started idle time monitor"), 2) << Log();
    EXPECT_TRUE(XyLoc().IsMonitoring());

    // Neither ran: neither starts.
    Dialog().StopIdleTimeMonitor();
    XyLoc().StopMonitoring();
    ASSERT_TRUE(abortedExit());
    // The count stays at the 2 of the first half, which shows that the second abort did not even
    // attempt a start.
    EXPECT_EQ(Count("Start monitoring idle time"), 2);
    EXPECT_FALSE(XyLoc().IsMonitoring());
    EXPECT_FALSE(Stopped(running));
}

// AllowIdle() is not called, so the policy lacks ALLOW_IDLE_TIMEOUT. Stopping a monitor that never
// started must do no more than log.
TEST_F(PresenceTest, WithoutThePolicyNoMonitorStarts) {
    EXPECT_FALSE(Dialog().StartIdleTimeMonitor());
    Dialog().StopIdleTimeMonitor();
    EXPECT_EQ(Count("Idle time monitoring is not running"), 1);
}

TEST_F(PresenceTest, LockWorkstationLocksTheSessionOutsideShellMode) {
    // The process's own session has to be in the scripted table, or there would be no entry whose
    // locked flag could be checked.
    ASSERT_TRUE(test::AddSession(test::MakeSession(OwnSession(), u"Console", WTSActive, u"alice", u"CORP", 0)));
    Dialog().OnLockWorkstation();
    EXPECT_EQ(test::WorkstationLocks().size(), 1u);
    auto table = test::Sessions();
    const auto* session = table.Find(OwnSession());
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->locked);
    EXPECT_EQ(m_dialog->m_hKeyboardHook, nullptr);
}

TEST_F(PresenceTest, LockWorkstationInShellModeHidesTheWindowsBlocksKeysAndPromptsToUnlock) {
    // Written before MakeApp, so that the application is created with shell mode on.
    Machine(u"RunAsShell", 1);
    MakeApp();
    CKSKestrovaConnectDlg& dialog = Dialog();
    // A visible top-level window of this process gives the lock something to hide and to remember
    // in m_hiddenWindows.
    const HWND visible = CreateWindowExW(0, u"STATIC", u"a window", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                         nullptr, nullptr, nullptr);
    ASSERT_NE(visible, nullptr);
    dialog.OnLockWorkstation();
    EXPECT_FALSE(win::IsWindowVisible(visible));
    bool listed = false;
    for (POSITION at = dialog.m_hiddenWindows.GetHeadPosition(); at;)
        if (dialog.m_hiddenWindows.GetNext(at) == visible) listed = true;
    EXPECT_TRUE(listed);
    EXPECT_NE(dialog.m_hKeyboardHook, nullptr);
    // Mode 3 is what the login flow takes for an unlock when it runs as the shell. The system's
    // own lock must stay unused here, which the next check confirms.
    EXPECT_EQ(dialog.m_loginMode.load(), 3);
    EXPECT_TRUE(test::WorkstationLocks().empty());
    MSG prompt{};
    ASSERT_TRUE(TakeMessage(dialog.m_hWnd, WM_COMMAND, prompt));
    EXPECT_EQ(prompt.wParam, CKSKestrovaConnectDlg::kCommandSwitchUser);
    // A completed logon would normally remove the hook and show the windows. None happens in this
    // test, so it cleans up itself and clears the handle, which keeps it from being unhooked
    // twice.
    UnhookWindowsHookEx(dialog.m_hKeyboardHook);
    dialog.m_hKeyboardHook = nullptr;
    DestroyWindow(visible);
}

// Runs seven cases, with an application, a dialog and, where needed, a badge manager built anew
// for each, because shell mode and the badge state must not carry over. The case for a logout has
// a user whose policy asks for it; the last has neither shell, badge nor such a user.
TEST_F(PresenceTest, TheLastConnectionsEndByItsCases) {
    const struct {
        const char* name;
        bool shell;
        int xyloc;  // 0 none, 1 unlocked, 2 locked
        bool logout;
        const char* line;
        std::size_t locks;
    } cases[] = {
        {"shell without XyLoc", true, 0, false, "All connections done, running as shell, display logon window", 0},
        {"shell, XyLoc locked", true, 2, false, "All connections done, running as shell with XyLoc, already locked", 0},
        {"shell, XyLoc unlocked", true, 1, false, "All connections done, running as shell with XyLoc, lock workstation", 1},
        {"XyLoc locked", false, 2, false, "All connections done, running with XyLoc, already locked", 0},
        {"XyLoc unlocked", false, 1, false, "All connections done, running with XyLoc, lock workstation", 1},
        {"logout on disconnect", false, 0, true, "All connections done, logout user session(S1) on disconnect", 0},
        {"nothing to do", false, 0, false, "All connections done", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine(u"RunAsShell", c.shell ? 1 : 0);
        MakeApp();
        CKSKestrovaConnectDlg& dialog = Dialog();
        if (c.xyloc) XyLoc().SetLockedState(c.xyloc == 2);
        if (c.logout) {
            CKSUserContext* user = AddUser(u"alice", u"S1");
            user->m_userPolicy.m_flags |= CKSUserPolicy::ON_DISCONNECT_LOGOUT;
        }
        dialog.m_connectionCount = 1;  // the connection ended by itself
        // Recorded locks add up over the rounds, so each round compares the difference with its
        // expected number.
        const std::size_t locksBefore = test::WorkstationLocks().size();
        // An empty log at the start of a round keeps the count exact. "All connections done" is
        // also the beginning of the other expected lines, so leftovers would be counted in the
        // last case.
        std::filesystem::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
        dialog.OnLastConnectionClosed();
        EXPECT_EQ(Count(c.line), 1) << Log();
        EXPECT_EQ(test::WorkstationLocks().size() - locksBefore, c.locks);
        dialog.m_connectionCount = 0;
        DeleteDialog();
        if (m_xyloc) m_xyloc->Release();
        // Cleared so that the next XyLoc() call makes a new manager and TearDown does not release
        // this one again.
        m_xyloc = nullptr;
        m_app.reset();
        m_dialogs.reset();
    }
}

TEST_F(PresenceTest, AnExitThatGoesOnSkipsTheLastConnectionsHandling) {
    CKSKestrovaConnectDlg& dialog = Dialog();
    CKSUserContext* user = AddUser(u"alice", u"S1");
    user->m_userPolicy.m_flags |= CKSUserPolicy::ON_DISCONNECT_LOGOUT;
    dialog.ExitApplication(false);  // nothing runs: the exit goes through
    MSG quit{};
    // Takes the quit message of the finished exit off the thread's queue, where later message
    // handling could come across it.
    TakeMessage(nullptr, WM_QUIT, quit);
    // Bob is added after the exit, so a session that asks for logout is there when the handling is
    // called. Without one, a count of zero logouts would prove nothing.
    AddUser(u"bob", u"S2")->m_userPolicy.m_flags |= CKSUserPolicy::ON_DISCONNECT_LOGOUT;
    dialog.OnLastConnectionClosed();
    EXPECT_EQ(Count("Skipping last connection closed handling, exiting"), 1) << Log();
    EXPECT_EQ(Count("logout user session"), 0);
}

TEST_F(PresenceTest, AXyLocLockStopsConnectionsAtOnceOrAfterItsTimeOutUnlessTheBadgeReturns) {
    // No connection: no lock thread.
    XyLoc();
    // The first argument is 1 for a lock and 0 for an unlock, the second the trigger: the log
    // shows 2 as Key Timeout and 4 as Manual Locked.
    ASSERT_TRUE(Dialog().OnXyLocEvent(1, 2));
    EXPECT_EQ(Count("Lock event, trigger: Key Timeout"), 1);
    EXPECT_EQ(Count("Not starting lock thread, no running connections"), 1);

    // Time-out 0: stopped at once.
    auto first = Running(u"S1", u"1");
    ASSERT_TRUE(Dialog().OnXyLocEvent(1, 4));
    EXPECT_TRUE(Stopped(first));
    EXPECT_EQ(Dialog().m_connectionCount.load(), 0);
    EXPECT_EQ(Count("Lock event, trigger: Manual Locked"), 1);
}

TEST_F(PresenceTest, AXyLocLockWithATimeOutStopsAfterItUnlessTheSameBadgeReturns) {
    // A time-out no loaded machine outruns between the lock and the badge's return.
    Machine(u"DisconnectOnLockTimeout", 3000);
    // 3000 s still leave about 30 s of real time at the scale of 100, while the second half's 30 s
    // pass in 0.3 s.
    MakeApp();
    XyLoc().SetAuthenticatedUser(u"alice", u"CORP", u"pw");
    XyLoc().UpdatePassword(u"pw");
    // The logged-in user has the same name as the badge user, which makes the unlock below a
    // return and not a switch.
    AddUser(u"alice", u"S1");
    auto running = Running(u"S1", u"1");

    // The badge returns within the time-out: nothing is stopped.
    ASSERT_TRUE(Dialog().OnXyLocEvent(1, 1));
    EXPECT_EQ(Count("Starting lock thread"), 1);
    ASSERT_TRUE(Dialog().OnXyLocEvent(0, 9));
    EXPECT_EQ(Count("Terminated lock thread"), 1);
    EXPECT_EQ(Count("Unlocked user(alice) already has running resources"), 1) << Log();
    // Less than a minute lay between lock and unlock, so the list is not fetched again.
    EXPECT_EQ(Count("refreshing resource list"), 0);
    EXPECT_FALSE(Stopped(running));

    // It stays away: the resources stop after 30 s.
    Machine(u"DisconnectOnLockTimeout", 30);
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(Dialog().OnXyLocEvent(1, 2));
    ASSERT_TRUE(Eventually([&] { return Stopped(running); })) << Log();
    EXPECT_GE(GetTickCount64() - start, 30000u);
    EXPECT_EQ(Count("Disconnect on Lock timeout, stopping are resources"), 1);
}

TEST_F(PresenceTest, AnUnlockAfterAMinuteRefreshesTheOfferAndAnotherBadgeUserSwitches) {
    // The refresh finds no broker here: its box is answered.
    kes::test::ModalResponder answers([](const win::test::ModalFacts& facts) { win::test::EndModal(facts.hwnd, IDOK); });
    XyLoc().SetAuthenticatedUser(u"alice", u"CORP", u"pw");
    XyLoc().UpdatePassword(u"pw");
    AddUser(u"alice", u"S1");
    ASSERT_TRUE(Dialog().OnXyLocEvent(1, 0));
    EXPECT_EQ(Count("Lock event, trigger: Unknown"), 1);
    // Moves the clock just past the one-minute limit without waiting; the return within the limit
    // is covered by the test before this one.
    test::AdvanceTicks(61000);
    ASSERT_TRUE(Dialog().OnXyLocEvent(0, 10));
    EXPECT_EQ(Count("Unlock event, trigger: Manual Override"), 1);
    EXPECT_EQ(Count("1 minute has elapsed since XyLoc lock event, refreshing resource list"), 1) << Log();
    EXPECT_EQ(Count("Unlocked user(alice) has no running connections, reconnecting"), 1);

    // Another badge user: everything stops, skipping the end handling, and bob logs in.
    auto running = Running(u"S1", u"1");
    XyLoc().SetAuthenticatedUser(u"bob", u"CORP", u"pw");
    ASSERT_TRUE(Dialog().OnXyLocEvent(0, 9));
    EXPECT_TRUE(Stopped(running));
    // With this flag set the stopped connections do not run the last-connection handling, which
    // could lock the station that bob has just unlocked.
    EXPECT_TRUE(Dialog().m_skipLastClose.load());
    EXPECT_EQ(Count("Switching to new XyLoc user(bob), domain(CORP), password(***)"), 1) << Log();
    EXPECT_EQ(Dialog().m_connectionCount.load(), 0);
}

TEST_F(PresenceTest, UnreadableBadgeCredentialsStopEverything) {
    XyLoc();  // no user scripted: the credentials cannot be read
    auto running = Running(u"S1", u"1");
    EXPECT_FALSE(Dialog().OnXyLocEvent(0, 9));
    EXPECT_TRUE(Stopped(running));
    EXPECT_EQ(Count("Unable to get unlocked user credentials, stopping all running resources"), 1) << Log();
}

TEST_F(PresenceTest, ProximityCardsByWhoseCardItIs) {
    MakeApp();
    // The reader belongs to the application, which is why MakeApp comes first; the cast reaches
    // the scripting calls of the test double.
    auto* reader = static_cast<kes::test::ScriptedRFIdeasManager*>(m_app->m_pRFIdeas);
    ASSERT_NE(reader, nullptr);
    reader->SetReaderPresent(true);
    reader->Initialize();
    CKSKestrovaConnectDlg& dialog = Dialog();
    // The reader arrives: its monitor starts and tells the dialog of cards.
    dialog.OnRFIdDeviceChange(DBT_DEVICEARRIVAL, 0);
    ASSERT_TRUE(reader->IsRunning());
    EXPECT_EQ(Count("OnRFIdDeviceChange(DBT_DEVICEARRIVAL)"), 1);

    // Nobody logged in: the logon is asked for.
    ASSERT_TRUE(reader->PresentCard(u"111"));
    MSG prompt{};
    ASSERT_TRUE(TakeMessage(dialog.m_hWnd, WM_COMMAND, prompt));
    EXPECT_EQ(prompt.wParam, CKSKestrovaConnectDlg::kCommandSwitchUser);
    EXPECT_EQ(Count("RFIdeas card detected, user logged out, prompt for login"), 1);

    CKSUserContext* alice = AddUser(u"alice", u"S1");
    // Card 111 now belongs to alice, so the same card that asked for a logon above has to be
    // treated as her logging out.
    alice->m_cardUserId = u"111";
    auto mine = Running(u"S1", u"1");
    // A connection of a second session, to tell stopping one session apart from stopping
    // everything: alice's card must spare it, the unknown card must not.
    auto other = Running(u"S2", u"2");
    // Neither flag: only windows close.
    ASSERT_TRUE(reader->PresentCard(u"111"));
    EXPECT_EQ(Count("RFIdeas card detected, user logged in, logout"), 1);
    EXPECT_FALSE(Stopped(mine));
    // SC_REMOVE_CLOSE_ALL: the session's connections stop.
    alice->m_userPolicy.m_flags |= CKSUserPolicy::SC_REMOVE_CLOSE_ALL;
    ASSERT_TRUE(reader->PresentCard(u"111"));
    EXPECT_TRUE(Stopped(mine));
    EXPECT_FALSE(Stopped(other));
    // A card nobody here logged in with: everything stops.
    ASSERT_TRUE(reader->PresentCard(u"222"));
    EXPECT_TRUE(Stopped(other));
    EXPECT_EQ(Count("RFIdeas detected different id, user switched, prompt for login"), 1);

    // A logon on screen is shown again for the reader's presence.
    m_app->m_bLoginOpen = true;
    // The removal stops the reader's monitor, drops the open logon and posts a new prompt, so that
    // a logon created for the reader is not left on screen.
    dialog.OnRFIdDeviceChange(DBT_DEVICEREMOVECOMPLETE, 0);
    EXPECT_FALSE(reader->IsRunning());
    EXPECT_FALSE(m_app->m_bLoginOpen.load());
    EXPECT_EQ(Count("OnRFIdDeviceChange(DBT_DEVICEREMOVECOMPLETE), ignoring"), 1);
    ASSERT_TRUE(TakeMessage(dialog.m_hWnd, WM_COMMAND, prompt));
    EXPECT_EQ(prompt.wParam, CKSKestrovaConnectDlg::kCommandSwitchUser);
}

}  // namespace
