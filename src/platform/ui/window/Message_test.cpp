/*
 * Runs the message queue, sent messages, timers and modal loops with real threads and small popup
 * windows of one class. Echo, the procedure of that class, records what it receives in the shared
 * MessageLog and gives WM_USER a predictable answer, so a test can tell from the answer or the log
 * whether a message was handled. Target puts such a window on a second thread that waits in a way
 * the test picks, while the test thread sends or posts to it. Events and joins order the steps
 * between threads.
 */
#include "platform/ui/window/Message.h"

#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/ui/window/ModalLoop.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"
#include "support/HeadlessWindows.h"
#include "support/MessageLog.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace win;
using kes::test::MessageLog;

// Milliseconds. Used as the limit where the awaited thing is expected to come, so its length costs
// nothing in a passing run; waits that should time out use 30 or 50 instead.
constexpr DWORD kBound = 10000;

HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x400000); }

// Pass it by reference: the destructor closes the handle.
struct Event {
    // Manual reset and unset at first: once set it stays set, so a Wait that starts after Set
    // still returns at once.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(h); }
    void Set() { SetEvent(h); }
    bool Wait(DWORD ms = kBound) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

// Answers WM_USER with wParam + 1 and logs everything.
LRESULT Echo(HWND h, UINT m, WPARAM w, LPARAM l) {
    MessageLog::Get().Add(h, m, w, l);
    if (m == WM_USER) return static_cast<LRESULT>(w + 1);
    return DefWindowProcW(h, m, w, l);
}

// The window belongs to the calling thread, so that thread has to handle its messages and destroy
// it.
HWND Make() {
    return CreateWindowExW(0, u"KesEcho", u"echo", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, Module(), nullptr);
}

class MessageTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // The log is shared between tests; an entry left by an earlier one could satisfy or spoil
        // a Saw check.
        MessageLog::Get().Clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Echo;
        wc.hInstance = Module();
        wc.lpszClassName = u"KesEcho";
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
};

// A thread with one window that waits in the way a test chooses until told to stop.
class Target {
public:
    // Returns once the window exists. The thread writes m_hwnd and m_tid before it sets m_ready,
    // so the test thread can read both without a lock afterwards.
    explicit Target(std::function<void(HWND, Event& stop)> wait) {
        m_thread = std::thread([this, wait] {
            m_hwnd = Make();
            m_tid = GetCurrentThreadId();
            m_ready.Set();
            wait(m_hwnd, m_stop);
            // Done here because only the thread that made a window can destroy it. The wait
            // function may have lost the window already, hence the check.
            if (IsWindow(m_hwnd)) DestroyWindow(m_hwnd);
        });
        EXPECT_TRUE(m_ready.Wait());
    }
    ~Target() { Stop(); }
    // May be called twice: the second call, from the destructor, finds nothing to join. A wait
    // function that ignores the stop event has to be ended another way first, such as with
    // WM_QUIT, or the join blocks.
    void Stop() {
        m_stop.Set();
        if (m_thread.joinable()) m_thread.join();
    }
    HWND hwnd() const { return m_hwnd; }
    DWORD tid() const { return m_tid; }

private:
    Event m_ready, m_stop;
    HWND m_hwnd = nullptr;
    DWORD m_tid = 0;
    std::thread m_thread;
};

// Pumps until the stop event or WM_QUIT.
void PumpWithGetMessage(HWND, Event& stop) {
    for (;;) {
        HANDLE h = stop.h;
        DWORD r = MsgWaitForMultipleObjects(1, &h, FALSE, kBound, QS_ALLINPUT);
        // With one handle, WAIT_OBJECT_0 is the stop event and WAIT_OBJECT_0 + 1 means messages. A
        // time-out leaves the loop too, so a forgotten target does not pump for ever.
        if (r != WAIT_OBJECT_0 + 1) return;
        MSG msg;
        // Empties the queue before waiting again, since the wait wakes for new messages and would
        // sleep past old ones left behind.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) return;
            DispatchMessageW(&msg);
        }
    }
}

// Runs the same two sends against four ways of waiting. Echo adds one, so 41 comes back as 42 and
// 6 as 7; a wait that did not handle sent messages would leave the first send blocked.
TEST_F(MessageTest, CrossThreadSendIsHandledWhereTheTargetLooksAtItsQueue) {
    struct Case {
        const char* name;
        std::function<void(HWND, Event&)> wait;
    };
    Case cases[] = {
        {"GetMessageW", [](HWND, Event&) {
             MSG msg;
             while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
         }},
        {"MsgWaitForMultipleObjects", PumpWithGetMessage},
        {"WaitMessage", [](HWND, Event&) {
             MSG msg;
             for (;;) {
                 // The sends are handled inside the wait or the peek and never come out as msg;
                 // the WM_QUIT posted at the end is what leaves this loop.
                 WaitMessage();
                 if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_QUIT) return;
             }
         }},
        {"modal loop", [](HWND h, Event&) {
             INT_PTR result = 0;
             RunModalLoop(h, nullptr, &result);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target t(c.wait);
        EXPECT_EQ(SendMessageW(t.hwnd(), WM_USER, 41, 0), 42);
        DWORD_PTR answer = 0;
        EXPECT_EQ(SendMessageTimeoutW(t.hwnd(), WM_USER, 6, 0, SMTO_NORMAL, kBound, &answer), 1);
        EXPECT_EQ(answer, 7u);
        // The modal loop ends on its flag or on the WM_QUIT below, whichever it meets first. The
        // result of the post is not checked, because this thread may be gone by then.
        if (std::string(c.name) == "modal loop") EndModalLoop(t.hwnd(), 0);
        PostThreadMessageW(t.tid(), WM_QUIT, 0, 0);
        t.Stop();
    }
}

TEST_F(MessageTest, ThreadBlockedInWaitForSingleObjectHandlesNoSentMessage) {
    Target t([](HWND, Event& stop) { stop.Wait(); });
    // Starts at a value the call must overwrite, so the 0 checked below was written by the
    // time-out.
    DWORD_PTR answer = 99;
    EXPECT_EQ(SendMessageTimeoutW(t.hwnd(), WM_USER, 1, 0, SMTO_NORMAL, 50, &answer), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(answer, 0u);
    // Joins before the log is read, so a late delivery during the target's shutdown would have
    // been recorded.
    t.Stop();
    // The timed-out message was withdrawn: the target never saw it.
    EXPECT_FALSE(MessageLog::Get().Saw(t.hwnd(), WM_USER));
}

// Puts one message of each kind in place before taking any, then checks the order: the sent
// WM_USER + 2, the posted WM_USER + 1, WM_QUIT with code 3, and last the timer with id 5.
TEST_F(MessageTest, SentBeforePostedBeforeTimerAndQuitLast) {
    HWND h = Make();
    ASSERT_NE(SetTimer(h, 5, 40, nullptr), 0u);
    // The timer falls due while the thread does not look at its queue.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, kBound, QS_TIMER), WAIT_OBJECT_0);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // Posted before the send, so once the send shows in the queue status the post is known to
        // be there as well.
        PostMessageW(h, WM_USER + 1, 0, 0);
        sent = true;
        SendMessageW(h, WM_USER + 2, 0, 0);
    });
    // Wait until the send is queued (bounded).
    auto until = GetTickCount64() + kBound;
    // The high word tells what is in the queue now, the low word what is new since the last call.
    // GetQueueStatus only reports, so the sent message stays unhandled until GetMessageW.
    while (!(HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) && GetTickCount64() < until)
        std::this_thread::yield();
    PostQuitMessage(3);
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_TRUE(MessageLog::Get().Saw(h, WM_USER + 2));   // handled inside GetMessageW, before the post
    // The join can finish because GetMessageW has answered the send that blocked this thread.
    sender.join();
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    // FALSE for WM_QUIT does not close the queue: the next call goes on and brings the timer that
    // was due all along.
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_EQ(msg.hwnd, h);
    // Coalesced: one message however many periods passed.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_TRUE(KillTimer(h, 5));
    EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(MessageTest, FiltersAndPeekWithoutRemoving) {
    HWND h = Make();
    MSG msg;
    // Removes whatever making the window queued, so that the checks below see just the two posts.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Called for its side effect: it marks everything so far as old, which makes the low word of
    // the next status count the two posts alone.
    GetQueueStatus(QS_ALLINPUT);
    PostMessageW(h, WM_USER + 5, 0, 0);
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    // Both words: in the queue, and new since the last look; the look makes them old.
    EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE | QS_TIMER), MAKELONG(QS_POSTMESSAGE, QS_POSTMESSAGE));
    // The same question again: nothing is new, so the low word is 0, while the high word still
    // shows the waiting posts.
    EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), MAKELONG(0, QS_POSTMESSAGE));
    // The range ends one below WM_USER + 5, and WM_APP lies higher still, so neither post matches.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 4, PM_REMOVE));
    // Skips the window's message although it was posted first. PM_NOREMOVE leaves WM_APP in place,
    // and it is found again after the window's message is taken.
    EXPECT_TRUE(PeekMessageW(&msg, HwndFromValue(-1), 0, 0, PM_NOREMOVE));   // thread messages only
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_TRUE(PeekMessageW(&msg, h, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(DestroyWindow(h));
    // Posted messages of a destroyed window go with it.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageTest, ErrorCodes) {
    MSG msg;
    // The third answer of GetMessageW: -1 is an error, distinct from the 0 of WM_QUIT, which is
    // why a loop tests for > 0 and not for nonzero.
    EXPECT_EQ(GetMessageW(&msg, HwndFromValue(0x7FFFFFF0), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    Event stop;
    DWORD tid = 0;
    Event started;
    // This thread makes no window and never looks for messages, so it has no queue to post to. It
    // stays alive until stop is set, which shows that the failure comes from the missing queue and
    // not from an ended thread.
    std::thread quiet([&] {
        tid = GetCurrentThreadId();
        started.Set();
        stop.Wait();
    });
    ASSERT_TRUE(started.Wait());
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), 1444u);
    stop.Set();
    quiet.join();
    EXPECT_FALSE(PostMessageW(HwndFromValue(0x7FFFFFF0), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessageTest, MsgWaitWakesForItsMaskOnly) {
    HWND h = Make();
    Event e;
    HANDLE handles[] = {e.h};
    // Joined before the wait starts, so the message is already queued and the time-out below
    // cannot be a matter of timing.
    std::thread poster([&] { PostMessageW(h, WM_USER, 0, 0); });
    poster.join();
    // A posted message does not wake a wait for timers only.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 30, QS_TIMER), WAIT_TIMEOUT);
    // The earlier wait did not use the message up, as it was outside its mask; here it still
    // counts as new.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, kBound, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // Looked at: the next wait sleeps until something new comes, here the event.
    std::thread setter([&] { e.Set(); });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, kBound, QS_ALLINPUT), WAIT_OBJECT_0);
    setter.join();
    // A sent message is handled inside the wait, which goes on waiting unless asked to wake for it.
    ResetEvent(e.h);
    // The event is set only after the send returns. WAIT_OBJECT_0 therefore proves that the wait
    // handled the message itself: otherwise the sender would stay blocked and the wait would run
    // to its limit.
    std::thread sender([&] {
        SendMessageW(h, WM_USER, 1, 0);
        e.Set();
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, kBound, QS_POSTMESSAGE), WAIT_OBJECT_0);
    sender.join();
    EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(MessageTest, TouchAndPointerBitsWidenAMaskButNoInputRaisesThem) {
    HWND h = Make();
    Event e;
    HANDLE handles[] = {e.h};
    std::thread poster([&] { PostMessageW(h, WM_USER, 0, 0); });
    poster.join();
    // The posted message is in neither bit, so this wait times out and leaves it new for the wider
    // mask below.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 30, QS_TOUCH | QS_POINTER), WAIT_TIMEOUT);
    EXPECT_EQ(QS_ALLINPUT | QS_TOUCH | QS_POINTER, 0x1CFFu);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, kBound, QS_ALLINPUT | QS_TOUCH | QS_POINTER),
              WAIT_OBJECT_0 + 1);
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(DestroyWindow(h));
}

// Ends a thread that still owns a window while another thread sends to it, once for each way of
// starting a thread. The window must be destroyed, with WM_DESTROY reaching its procedure, and the
// sender must get 0 long before its own time-out.
TEST_F(MessageTest, EndingThreadDestroysItsWindowsOnItAndSendersGetZeroAtOnce) {
    struct Case {
        const char* name;
        bool platformThread;
    };
    for (Case c : {Case{"CreateThread", true}, Case{"std::thread", false}}) {
        SCOPED_TRACE(c.name);
        // Both rounds look for WM_DESTROY by window handle, so entries of the first must not be
        // there to match in the second.
        MessageLog::Get().Clear();
        struct Shared {
            HWND hwnd = nullptr;
            DWORD tid = 0;
            Event ready, stop;
        } s;
        auto body = [](Shared& sh) {
            sh.hwnd = Make();
            sh.tid = GetCurrentThreadId();
            sh.ready.Set();
            sh.stop.Wait();   // handles no sent message
        };
        HANDLE thread = nullptr;
        std::thread foreign;
        if (c.platformThread) {
            // CreateThread takes a plain function, which cannot capture; the shared state travels
            // through the void pointer instead.
            thread = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
                auto& sh = *static_cast<Shared*>(p);
                sh.hwnd = Make();
                sh.tid = GetCurrentThreadId();
                sh.ready.Set();
                sh.stop.Wait();
                return 0;
            }, &s, 0, nullptr);
        } else {
            foreign = std::thread(body, std::ref(s));
        }
        ASSERT_TRUE(s.ready.Wait());
        std::atomic<int> phase{0};
        // Starts at -1 so that the 0 expected below has to come from the call.
        LRESULT ok = -1;
        DWORD error = 0;
        std::thread sender([&] {
            phase = 1;
            DWORD_PTR answer = 5;
            // The limit of 30000 ms is far beyond the test's other waits; the error code then
            // tells a destroyed window from a time-out.
            ok = SendMessageTimeoutW(s.hwnd, WM_USER, 0, 0, SMTO_NORMAL, kBound * 3, &answer);
            // Read on this thread, since the last error is kept per thread.
            error = GetLastError();
            phase = 2;
        });
        // Phase 1 means the sender is about to send. If the window goes first, the send fails on a
        // dead handle, which gives the same answer and error.
        auto until = GetTickCount64() + kBound;
        while (phase == 0 && GetTickCount64() < until) std::this_thread::yield();
        s.stop.Set();
        if (thread) {
            EXPECT_EQ(WaitForSingleObject(thread, kBound), WAIT_OBJECT_0);
            // The handle signals after the windows are gone.
            EXPECT_FALSE(IsWindow(s.hwnd));
            CloseHandle(thread);
        } else {
            foreign.join();
        }
        sender.join();
        EXPECT_FALSE(IsWindow(s.hwnd));
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);   // not a time-out: answered when the window went
        bool destroyedOnItsThread = false;
        for (auto& e : MessageLog::Get().Entries())
            if (e.hwnd == s.hwnd && e.message == WM_DESTROY) destroyedOnItsThread = true;
        EXPECT_TRUE(destroyedOnItsThread);
        // The thread's queue ended with it, so its id no longer accepts posts.
        EXPECT_FALSE(PostThreadMessageW(s.tid, WM_USER, 0, 0));
    }
}

// lParam carries the address of an Event in the same process. The handler answers first and then
// waits for that event, which the sender sets only after its send has returned; without the early
// answer the wait would run out and fail.
LRESULT ReplyEarly(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) {
        EXPECT_TRUE(InSendMessage());
        EXPECT_TRUE(ReplyMessage(42));
        // The sender runs on; it lets this handler finish.
        auto* done = reinterpret_cast<Event*>(l);
        EXPECT_TRUE(done->Wait());
        // Too late to matter: the sender has already received 42.
        return 7;
    }
    return DefWindowProcW(h, m, w, l);
}

TEST_F(MessageTest, ReplyMessageFreesTheSenderEarly) {
    Event done;   // outlives the target, whose handler waits on it
    Target t([](HWND h, Event& stop) {
        // The target reports ready before this line runs, but a sent message waits until the
        // thread looks at its queue, so the new procedure is in place before the first one is
        // handled.
        SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ReplyEarly));
        PumpWithGetMessage(h, stop);
    });
    EXPECT_EQ(SendMessageW(t.hwnd(), WM_USER, 0, reinterpret_cast<LPARAM>(&done)), 42);
    done.Set();
    t.Stop();
    EXPECT_FALSE(ReplyMessage(1));   // not inside a sent message
}

LRESULT SendBack(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Sends to the window that sent this: its thread is blocked in its own send.
    if (m == WM_USER + 9) return SendMessageW(reinterpret_cast<HWND>(l), WM_USER, w, 0) * 2;
    return DefWindowProcW(h, m, w, l);
}

TEST_F(MessageTest, SendersHandleMessagesSentToThemWhileTheyWait) {
    HWND mine = Make();
    Target t([](HWND h, Event& stop) {
        SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SendBack));
        PumpWithGetMessage(h, stop);
    });
    // This thread handles the message sent back while it is blocked here: wParam 20 goes to Echo
    // on `mine`, which answers 21, and SendBack doubles it to 42. If a blocked sender handled
    // nothing, both threads would wait for each other.
    EXPECT_EQ(SendMessageW(t.hwnd(), WM_USER + 9, 20, reinterpret_cast<LPARAM>(mine)), 42);
    // SendNotifyMessageW does not wait for the answer.
    EXPECT_TRUE(SendNotifyMessageW(t.hwnd(), WM_NULL, 0, 0));
    t.Stop();
    EXPECT_TRUE(DestroyWindow(mine));
}

std::atomic<int> g_ticks{0};
// A timer procedure is a plain function with no room for test state, so it counts in a global that
// the test resets first.
void CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_ticks; }

TEST_F(MessageTest, ThreadTimersWithProceduresAndTheMinimumPeriod) {
    g_ticks = 0;
    ULONGLONG start = GetTickCount64();
    // Without a window the id passed in is not used; the returned one identifies the timer in the
    // message and for KillTimer.
    UINT_PTR id = SetTimer(nullptr, 0, 1, CountTick);   // 1 ms runs at 10
    ASSERT_NE(id, 0u);
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    // One less than the period of 10, to allow for the rounding of the tick count.
    EXPECT_GE(GetTickCount64() - start, 9u);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.wParam, id);
    // The message has no window, so dispatching it calls the procedure given to SetTimer.
    DispatchMessageW(&msg);
    EXPECT_EQ(g_ticks, 1);
    // A forged WM_TIMER does not reach an arbitrary procedure.
    MSG forged{nullptr, WM_TIMER, id + 1, reinterpret_cast<LPARAM>(&CountTick), 0, {}};
    DispatchMessageW(&forged);
    EXPECT_EQ(g_ticks, 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_FALSE(KillTimer(nullptr, id));
}

TEST_F(MessageTest, TimersRunOnThePlatformClock) {
    // Set before the timer and the first clock reading, so that both run at the same scale.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "1000");
    HWND h = Make();
    ULONGLONG start = GetTickCount64();
    ASSERT_EQ(SetTimer(h, 3, 20000, nullptr), 3u);   // 20 platform seconds: 20 ms here
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_TIMER);
    // Measured on the scaled clock as well: 19000 instead of 20000 allows 1000 platform
    // milliseconds, which is 1 ms of real time.
    EXPECT_GE(GetTickCount64() - start, 19000u);
    EXPECT_TRUE(DestroyWindow(h));
    // The window's timers went with it.
    EXPECT_FALSE(KillTimer(h, 3));
}

// Runs three loops in turn on the same dialog, ended by the flag, by WM_QUIT and by destruction.
// All happens on one thread, so whatever ends a loop must be queued before RunModalLoop is called.
TEST_F(MessageTest, ModalLoopDisablesTheOwnerEndsOnItsFlagAndPassesQuitOn) {
    HWND owner = Make();
    HWND dialog = CreateWindowExW(0, u"KesEcho", u"modal", WS_POPUP, 0, 0, 5, 5, owner, nullptr, Module(), nullptr);
    ASSERT_NE(dialog, nullptr);
    // Ends on its flag, from a message handled inside the loop.
    PostMessageW(dialog, WM_USER, 0, 0);
    struct Ender {
        // Runs from inside the loop, the one moment when the disabled owner and the list of modal
        // windows can be checked. Ending the loop does not destroy the dialog, so the next two
        // runs can use it.
        static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
            if (m == WM_USER) {
                EXPECT_FALSE(IsWindowEnabled(GetWindow(h, GW_OWNER)));
                EXPECT_EQ(test::ModalLoopWindows(), std::vector<HWND>{h});
                EndModalLoop(h, 77);
                return 0;
            }
            return Echo(h, m, w, l);
        }
    };
    SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Ender::Proc));
    INT_PTR result = 0;
    EXPECT_TRUE(RunModalLoop(dialog, owner, &result));
    EXPECT_EQ(result, 77);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_TRUE(test::ModalLoopWindows().empty());

    // WM_QUIT ends the loop and is there again for the loop outside.
    PostQuitMessage(9);
    // The loop takes the quit message, enables the owner and posts it again with its code, so the
    // peek below finds 9.
    EXPECT_FALSE(RunModalLoop(dialog, owner, &result));
    EXPECT_TRUE(IsWindowEnabled(owner));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 9u);

    // A window destroyed inside its loop ends it with ERROR_INVALID_WINDOW_HANDLE.
    struct Closer {
        static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
            if (m == WM_USER) {
                DestroyWindow(h);
                return 0;
            }
            return DefWindowProcW(h, m, w, l);
        }
    };
    SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Closer::Proc));
    PostMessageW(dialog, WM_USER, 0, 0);
    EXPECT_FALSE(RunModalLoop(dialog, owner, &result));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_TRUE(IsWindowEnabled(owner));
    // The dialog is already gone, so only the owner is left to destroy.
    EXPECT_TRUE(DestroyWindow(owner));
}

TEST_F(MessageTest, RegisteredMessagesAreOneNumberPerNameIgnoringCase) {
    UINT a = RegisterWindowMessageW(u"TaskbarCreated");
    // Registered messages are numbered from 0xC000 to 0xFFFF, above WM_USER and WM_APP, so they
    // cannot collide with those used here.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageW(u"TASKBARCREATED"), a);
    UINT b = RegisterWindowMessageW(u"TabletInputPanelDeskBandClicked");
    EXPECT_NE(b, a);
    EXPECT_GE(b, 0xC000u);
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
}

TEST_F(MessageTest, FindersWaitForAWindowOfAnotherThread) {
    Event stop;
    // May run after the search has begun, which is what WaitForWindow is for. The thread handles
    // no messages while it waits for stop, so finding and reading its window must work without its
    // help.
    std::thread maker([&] {
        HWND h = CreateWindowExW(0, u"KesEcho", u"Later", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, Module(), nullptr);
        stop.Wait();
        DestroyWindow(h);
    });
    test::WindowQuery q;
    // Lower case on purpose: the window has "KesEcho" and "Later", and both still match.
    q.className = u"kesecho";
    q.text = u"later";
    HWND found = test::WaitForWindow(q, kBound);
    ASSERT_NE(found, nullptr);
    auto facts = test::ReadWindow(found);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->processId, GetCurrentProcessId());
    EXPECT_NE(facts->threadId, GetCurrentThreadId());
    EXPECT_EQ(facts->text, u"Later");
    q.threadId = facts->threadId;
    EXPECT_EQ(test::FindWindows(q), std::vector<HWND>{found});
    stop.Set();
    maker.join();
    // The join guarantees that the window is destroyed, so a single look with no waiting must find
    // nothing.
    EXPECT_EQ(test::WaitForWindow(q, 0), nullptr);
}

}  // namespace
