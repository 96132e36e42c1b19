/*
 * Checks the input path from injected events to the messages, key state, cursor and hooks that a
 * program sees. A test creates windows whose procedure logs to MessageLog, injects input through
 * the win::test drivers or SendInput, pumps the queue, and compares the log with the expected
 * order. The log is shared, so tests clear it after creating windows and before the input they
 * care about. State that follows input at once is read before pumping, and state that follows
 * message retrieval after it.
 */
#include "platform/ui/input/Input.h"

#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/MessageLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace win;
using kes::test::MessageLog;
using Seen = std::vector<std::pair<HWND, UINT>>;

// Packs a point as mouse messages carry it. The WORD casts keep negative coordinates intact, so
// -40,-30 becomes 0xFFD8 in the low word and 0xFFE2 in the high word.
LPARAM Pt(int x, int y) { return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(x), static_cast<WORD>(y))); }

// Registers two logging classes that differ only in CS_DBLCLKS, and supplies helpers to create
// windows, convert points and search the log. The ASSERTs in SetUp keep a test body from running
// without its classes.
class InputTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        MessageLog::Get().Clear();
        ASSERT_NE(RegisterTestClass(u"KesInput", MessageLog::Proc), 0);
        ASSERT_NE(RegisterTestClass(u"KesInputDbl", MessageLog::Proc, CS_DBLCLKS), 0);
    }
    // A visible window of 400 by 300. At the default place it covers 100 to 500 across and 100 to
    // 400 down, so tests needing a second window or a point outside it pick coordinates beyond
    // that.
    HWND Top(const char16_t* cls = u"KesInput", int x = 100, int y = 100) {
        return CreateWindowExW(0, cls, u"top", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, 400, 300, nullptr, nullptr,
                               TestModule(), nullptr);
    }
    HWND Child(HWND parent, int id, const char16_t* cls = u"KesInput") {
        return CreateWindowExW(0, cls, u"child", WS_CHILD | WS_VISIBLE, 10, 20, 100, 50, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), TestModule(), nullptr);
    }
    // Client coordinates in, screen coordinates out, because the drivers aim at the screen.
    static POINT OnScreen(HWND h, int x, int y) {
        POINT p{x, y};
        ClientToScreen(h, &p);
        return p;
    }
    // Returns the nth matching entry, counted from 0, or null when there are fewer. The entries
    // are copied into one static vector that the next call replaces, so use the result before
    // calling Find again.
    static const MessageLog::Entry* Find(HWND h, UINT message, int nth = 0) {
        static std::vector<MessageLog::Entry> copy;
        copy = MessageLog::Get().Entries();
        // The counter drops only on a match, as the && stops earlier for other entries.
        for (auto& e : copy)
            if (e.hwnd == h && e.message == message && nth-- == 0) return &e;
        return nullptr;
    }
};

// One click makes three rounds of messages: the move, the press and the release, each hit-tested
// on its own. WM_MOUSEACTIVATE is in the filter but not in the expected list, because the window
// is already active.
TEST_F(InputTest, AClickOnAChildIsHitTestedNotifiedAndGivenInClientCoordinates) {
    HWND top = Top();
    HWND child = Child(top, 7);
    ASSERT_NE(child, nullptr);
    POINT at = OnScreen(child, 5, 6);
    // Takes what creating the windows queued, so that the log holds only the click after the
    // clear.
    Pump();
    MessageLog::Get().Clear();
    test::Click(at.x, at.y);
    Pump();
    auto seen = MessageLog::Get().Only({WM_NCHITTEST, WM_PARENTNOTIFY, WM_MOUSEACTIVATE, WM_SETCURSOR, WM_MOUSEMOVE,
                                        WM_LBUTTONDOWN, WM_LBUTTONUP});
    Seen want = {
        {child, WM_NCHITTEST}, {child, WM_SETCURSOR}, {top, WM_SETCURSOR}, {child, WM_MOUSEMOVE},      // the move
        {child, WM_NCHITTEST}, {top, WM_PARENTNOTIFY}, {child, WM_SETCURSOR}, {top, WM_SETCURSOR},
        {child, WM_LBUTTONDOWN},                                                                        // the press
        {child, WM_NCHITTEST}, {child, WM_SETCURSOR}, {top, WM_SETCURSOR}, {child, WM_LBUTTONUP},       // the release
    };
    EXPECT_EQ(seen, want);
    // Index 0 belongs to the move, so index 1 is the hit test of the press.
    const auto* hit = Find(child, WM_NCHITTEST, 1);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->lParam, Pt(at.x, at.y));   // screen
    const auto* down = Find(child, WM_LBUTTONDOWN);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->lParam, Pt(5, 6));
    EXPECT_EQ(down->wParam, MK_LBUTTON);
    EXPECT_EQ(Find(child, WM_LBUTTONUP)->wParam, 0u);
    // Again the entry of the press. WM_SETCURSOR carries the hit-test code in the low word and the
    // mouse message that caused it in the high word.
    const auto* cursor = Find(child, WM_SETCURSOR, 1);
    EXPECT_EQ(cursor->lParam, static_cast<LPARAM>(MAKELONG(static_cast<WORD>(HTCLIENT), static_cast<WORD>(WM_LBUTTONDOWN))));
    const auto* notify = Find(top, WM_PARENTNOTIFY);
    EXPECT_EQ(LOWORD(notify->wParam), WM_LBUTTONDOWN);
    // 10 + 5 across and 20 + 6 down.
    EXPECT_EQ(notify->lParam, Pt(15, 26));   // the child sits at 10,20 in the parent's client area
    EXPECT_TRUE(DestroyWindow(top));
}

// Pins the order around an activating press: the parent is notified, the child and then its parent
// are asked about activation, the old window is deactivated, the new one activated, and only then
// is the press delivered.
TEST_F(InputTest, APressOnAnInactiveWindowActivatesItByMouse) {
    HWND first = Top();
    HWND child = Child(first, 7);
    // Placed at 700 so that it takes the activation without covering the child to be clicked.
    HWND second = Top(u"KesInput", 700, 100);
    ASSERT_EQ(GetActiveWindow(), second);
    MessageLog::Get().Clear();
    POINT at = OnScreen(child, 5, 5);
    test::Click(at.x, at.y);
    Pump();
    auto seen = MessageLog::Get().Only({WM_PARENTNOTIFY, WM_MOUSEACTIVATE, WM_ACTIVATE, WM_LBUTTONDOWN});
    Seen want = {{first, WM_PARENTNOTIFY}, {child, WM_MOUSEACTIVATE}, {first, WM_MOUSEACTIVATE},
                 {second, WM_ACTIVATE},   {first, WM_ACTIVATE},      {child, WM_LBUTTONDOWN}};
    EXPECT_EQ(seen, want);
    // The question names the top-level window that would be activated, even when a child is asked.
    EXPECT_EQ(Find(child, WM_MOUSEACTIVATE)->wParam, reinterpret_cast<WPARAM>(first));
    EXPECT_EQ(LOWORD(Find(first, WM_ACTIVATE)->wParam), WA_CLICKACTIVE);
    EXPECT_EQ(GetActiveWindow(), first);
    EXPECT_EQ(GetForegroundWindow(), first);
    EXPECT_TRUE(DestroyWindow(second));
    EXPECT_TRUE(DestroyWindow(first));
}

// Each row sends press, release, move, press, release and names the message expected for the
// second press. The rows sit on both sides of the limits: 501 ms is just past the default 500, and
// 2 pixels still count while 3 do not.
TEST_F(InputTest, DoubleClicksComeOnlyForClassesThatAskAndWithinTimeAndPlace) {
    struct Case {
        const char16_t* cls;
        DWORD gap;   // ms between the presses
        int moved;   // pixels between them
        UINT second;
    };
    const Case cases[] = {
        {u"KesInputDbl", 100, 0, WM_LBUTTONDBLCLK},
        {u"KesInputDbl", 100, 2, WM_LBUTTONDBLCLK},
        {u"KesInput", 100, 0, WM_LBUTTONDOWN},
        {u"KesInputDbl", 501, 0, WM_LBUTTONDOWN},
        {u"KesInputDbl", 100, 3, WM_LBUTTONDOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gap " << c.gap << " moved " << c.moved);
        HWND h = Top(c.cls);
        POINT at = OnScreen(h, 50, 50);
        // Puts the cursor on the window beforehand, so the five events need only the small
        // relative move between the presses.
        SetCursorPos(at.x, at.y);
        Pump();
        MessageLog::Get().Clear();
        DWORD t = GetTickCount();
        INPUT in[5]{};
        for (auto& i : in) i.type = INPUT_MOUSE;
        // The time stamps are set in the events, so a gap of 501 ms needs no waiting.
        in[0].mi = {0, 0, 0, MOUSEEVENTF_LEFTDOWN, t, 0};
        in[1].mi = {0, 0, 0, MOUSEEVENTF_LEFTUP, t, 0};
        in[2].mi = {c.moved, 0, 0, MOUSEEVENTF_MOVE, t, 0};
        in[3].mi = {0, 0, 0, MOUSEEVENTF_LEFTDOWN, t + c.gap, 0};
        in[4].mi = {0, 0, 0, MOUSEEVENTF_LEFTUP, t + c.gap, 0};
        EXPECT_EQ(SendInput(5, in, sizeof(INPUT)), 5u);
        Pump();
        auto seen = MessageLog::Get().Only({WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
        Seen want = {{h, WM_LBUTTONDOWN}, {h, WM_LBUTTONUP}, {h, c.second}, {h, WM_LBUTTONUP}};
        EXPECT_EQ(seen, want);
        EXPECT_TRUE(DestroyWindow(h));
    }
    // The driver's double click is one in time.
    HWND h = Top(u"KesInputDbl");
    MessageLog::Get().Clear();
    POINT at = OnScreen(h, 20, 20);
    test::DoubleClick(at.x, at.y);
    Pump();
    EXPECT_TRUE(MessageLog::Get().Saw(h, WM_LBUTTONDBLCLK));
    EXPECT_TRUE(DestroyWindow(h));
}

struct HookSeen {
    WPARAM message;
    POINT pt;
    DWORD flags;
};
// Shared by the tests that install SwallowClicks; each clears it before installing the hook.
std::vector<HookSeen> g_mouseHook;
// Records every event before deciding, so swallowed clicks are in the list too. Returning 1 stops
// the left press and release, and everything else goes on to the next hook.
LRESULT SwallowClicks(int code, WPARAM wParam, LPARAM lParam) {
    auto* s = reinterpret_cast<MSLLHOOKSTRUCT*>(lParam);
    g_mouseHook.push_back({wParam, s->pt, s->flags});
    if (code == HC_ACTION && (wParam == WM_LBUTTONDOWN || wParam == WM_LBUTTONUP)) return 1;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Sends a driver click and then a SendInput move through one hook, four events in all. The first
// three must look like a person's input and the fourth must carry the injected flag.
TEST_F(InputTest, AMouseHookSeesMovesAndSwallowsAClick) {
    HWND h = Top();
    g_mouseHook.clear();
    HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, SwallowClicks, nullptr, 0);
    ASSERT_NE(hook, nullptr);
    POINT at = OnScreen(h, 30, 40);
    MessageLog::Get().Clear();
    test::Click(at.x, at.y);
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi = {1, 0, 0, MOUSEEVENTF_MOVE, 0, 0};
    ASSERT_EQ(SendInput(1, &move, sizeof move), 1u);
    Pump();
    ASSERT_EQ(g_mouseHook.size(), 4u);
    EXPECT_EQ(g_mouseHook[0].message, WM_MOUSEMOVE);
    EXPECT_EQ(g_mouseHook[0].pt.x, at.x);
    EXPECT_EQ(g_mouseHook[0].pt.y, at.y);
    EXPECT_EQ(g_mouseHook[0].flags, 0u);   // a person's move
    EXPECT_EQ(g_mouseHook[1].message, WM_LBUTTONDOWN);
    EXPECT_EQ(g_mouseHook[2].message, WM_LBUTTONUP);
    EXPECT_EQ(g_mouseHook[3].pt.x, at.x + 1);
    EXPECT_EQ(g_mouseHook[3].flags, LLMHF_INJECTED);
    EXPECT_TRUE(MessageLog::Get().Saw(h, WM_MOUSEMOVE));
    EXPECT_FALSE(MessageLog::Get().Saw(h, WM_LBUTTONDOWN));
    EXPECT_FALSE(MessageLog::Get().Saw(h, WM_LBUTTONUP));
    // A swallowed press must not show in the asynchronous key state either.
    EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON), 0);
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
    EXPECT_TRUE(DestroyWindow(h));
}

// Atomic because the hook writes them on its owner's thread while the test reads them on another.
std::atomic<DWORD> g_hookThread{0};
std::atomic<DWORD> g_hookFlags{0};
// Runs for press and release alike, and the later call overwrites the flags. After a full Escape
// stroke they are those of the release.
LRESULT SwallowEscape(int code, WPARAM wParam, LPARAM lParam) {
    auto* k = reinterpret_cast<KBDLLHOOKSTRUCT*>(lParam);
    if (k->vkCode == static_cast<DWORD>(VK_ESCAPE)) {
        g_hookThread = GetCurrentThreadId();
        g_hookFlags = k->flags;
        return 1;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The hook belongs to a second thread that does nothing but run a message loop. The thread id it
// records shows that it is called there and not on the sending thread.
TEST_F(InputTest, AKeyboardHookRunsOnItsOwnThreadThroughItsMessageLoop) {
    HWND h = Top();
    std::promise<DWORD> installed;
    std::thread owner([&] {
        HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, SwallowEscape, nullptr, 0);
        // Tells the test that the hook is in place before any key is sent; 0 reports that
        // installing failed.
        installed.set_value(hook ? GetCurrentThreadId() : 0);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        UnhookWindowsHookEx(hook);
    });
    auto f = installed.get_future();
    // A limited wait makes a stuck thread a test failure instead of a hang.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    DWORD ownerTid = f.get();
    ASSERT_NE(ownerTid, 0u);
    MessageLog::Get().Clear();
    INPUT keys[2]{};
    keys[0].type = keys[1].type = INPUT_KEYBOARD;
    keys[0].ki = {VK_ESCAPE, 0, 0, 0, 0};
    keys[1].ki = {VK_ESCAPE, 0, KEYEVENTF_KEYUP, 0, 0};
    EXPECT_EQ(SendInput(2, keys, sizeof(INPUT)), 2u);
    EXPECT_EQ(g_hookThread.load(), ownerTid);   // answered before SendInput returned
    EXPECT_EQ(g_hookFlags.load(), LLKHF_INJECTED | LLKHF_UP);
    test::PressKey('Q');   // passed on
    Pump();
    ASSERT_NE(Find(h, WM_KEYDOWN), nullptr);
    EXPECT_EQ(Find(h, WM_KEYDOWN)->wParam, static_cast<WPARAM>('Q'));   // the first key to arrive
    EXPECT_EQ(Find(h, WM_KEYDOWN, 1), nullptr);
    EXPECT_EQ(GetAsyncKeyState(VK_ESCAPE), 0);
    // WM_QUIT makes GetMessageW return 0, so the owner leaves its loop and removes the hook on its
    // own thread before the join.
    PostThreadMessageW(ownerTid, WM_QUIT, 0, 0);
    owner.join();
    EXPECT_TRUE(DestroyWindow(h));
}

// The records give no scan code, yet the messages must carry the one for Escape in bits 16 to 23.
// The release adds bits 30 and 31 to the same value.
TEST_F(InputTest, SendInputEscapeDownAndUpReachTheFocusWithTheirKeyData) {
    HWND h = Top();
    ASSERT_EQ(GetFocus(), h);
    INPUT keys[2]{};
    keys[0].type = keys[1].type = INPUT_KEYBOARD;
    keys[0].ki = {VK_ESCAPE, 0, 0, 0, 0};
    keys[1].ki = {VK_ESCAPE, 0, KEYEVENTF_KEYUP, 0, 0};
    // A wrong structure size rejects the whole array: nothing is sent and the count is 0.
    EXPECT_EQ(SendInput(2, keys, 12), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    MessageLog::Get().Clear();
    EXPECT_EQ(SendInput(2, keys, sizeof(INPUT)), 2u);
    Pump();
    auto seen = MessageLog::Get().Only({WM_KEYDOWN, WM_KEYUP, WM_CHAR});
    Seen want = {{h, WM_KEYDOWN}, {h, WM_CHAR}, {h, WM_KEYUP}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(Find(h, WM_KEYDOWN)->wParam, static_cast<WPARAM>(VK_ESCAPE));
    EXPECT_EQ(Find(h, WM_KEYDOWN)->lParam, static_cast<LPARAM>(0x00010001));   // scan code 1, one press
    EXPECT_EQ(Find(h, WM_KEYUP)->lParam, static_cast<LPARAM>(0xC0010001u));   // released, was down
    EXPECT_EQ(Find(h, WM_CHAR)->wParam, 0x1Bu);
    EXPECT_TRUE(DestroyWindow(h));
}

// Follows one Shift press through both states. The asynchronous state changes as soon as the key
// is injected, while GetKeyState changes only when this thread removes the message. A negative
// value means down, as the high bit is set.
TEST_F(InputTest, KeyStateFollowsRetrievalWhileAsyncStateFollowsInput) {
    HWND h = Top();
    test::KeyDown(VK_SHIFT);
    EXPECT_LT(GetAsyncKeyState(VK_SHIFT), 0);
    EXPECT_GE(GetKeyState(VK_SHIFT), 0);   // not taken yet
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_NOREMOVE));
    EXPECT_GE(GetKeyState(VK_SHIFT), 0);   // looked at, still in the queue
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE));
    EXPECT_EQ(m.wParam, static_cast<WPARAM>(VK_SHIFT));
    EXPECT_LT(GetKeyState(VK_SHIFT), 0);
    EXPECT_LT(GetKeyState(VK_LSHIFT), 0);
    EXPECT_EQ(GetKeyState(VK_SHIFT) & 1, 1);   // toggled by the press
    // The release shows the same lag the other way: up at once for the asynchronous state, still
    // down for the thread until Pump takes the message.
    test::KeyUp(VK_SHIFT);
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
    EXPECT_LT(GetKeyState(VK_SHIFT), 0);
    Pump();
    EXPECT_GE(GetKeyState(VK_SHIFT), 0);
    // Another thread's key state is its own.
    SHORT there = 0;
    // The new thread has taken no key messages, so its state is blank. The join makes the result
    // ready to read.
    std::thread([&] { there = GetKeyState(VK_SHIFT); }).join();
    EXPECT_EQ(there, 0);
    EXPECT_TRUE(DestroyWindow(h));
}

// Each row types something and collects the characters of one message kind from the log, in order.
// Ctrl+A must give the control character 1, and Alt+F a lower-case f as WM_SYSCHAR, since Shift is
// not held.
TEST_F(InputTest, KeysBecomeCharactersOfTheUsLayout) {
    struct Case {
        const char* name;
        std::function<void()> type;
        UINT charMessage;
        std::u16string chars;
    };
    const Case cases[] = {
        {"typed text", [] { test::TypeText(u"aZ1! ;\""); }, WM_CHAR, u"aZ1! ;\""},
        {"outside the layout", [] { test::TypeText(u"\u00e9\u20ac"); }, WM_CHAR, u"\u00e9\u20ac"},
        {"Ctrl+A", [] { test::PressKeys({VK_CONTROL, 'A'}); }, WM_CHAR, u"\x01"},
        {"Alt+F", [] { test::PressKeys({VK_MENU, 'F'}); }, WM_SYSCHAR, u"f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HWND h = Top();
        MessageLog::Get().Clear();
        c.type();
        Pump();
        std::u16string got;
        for (auto& e : MessageLog::Get().Entries())
            if (e.message == c.charMessage) got += static_cast<char16_t>(e.wParam);
        EXPECT_EQ(got, c.chars);
        EXPECT_TRUE(DestroyWindow(h));
    }
    // Characters outside the layout come as VK_PACKET; Alt makes system keys.
    HWND h = Top();
    MessageLog::Get().Clear();
    test::TypeText(u"\u00e9");
    test::PressKeys({VK_MENU, 'F'});
    Pump();
    EXPECT_EQ(LOWORD(Find(h, WM_KEYDOWN)->wParam), static_cast<WORD>(VK_PACKET));
    // Alt itself is the first system key press, so index 1 is F.
    ASSERT_NE(Find(h, WM_SYSKEYDOWN, 1), nullptr);
    EXPECT_EQ(Find(h, WM_SYSKEYDOWN, 1)->wParam, static_cast<WPARAM>('F'));
    // Bit 29 says that Alt was held during the press.
    EXPECT_NE(Find(h, WM_SYSKEYDOWN, 1)->lParam & (1 << 29), 0);
    EXPECT_TRUE(DestroyWindow(h));
}

// Asks for hover and leave together and checks that each ends by itself: hover once it is sent,
// leave once the cursor has gone.
TEST_F(InputTest, HoverAndLeaveFollowTrackMouseEvent) {
    HWND h = Top();
    POINT in = OnScreen(h, 60, 70);
    test::MoveMouse(in.x, in.y);
    Pump();
    MessageLog::Get().Clear();
    // A hover time of 1 ms keeps the wait short.
    TRACKMOUSEEVENT tme{sizeof tme, TME_HOVER | TME_LEAVE, h, 1};
    ASSERT_TRUE(TrackMouseEvent(&tme));
    // Hover comes from time passing and not from an input event, so the test pumps until it shows
    // up.
    ASSERT_TRUE(PumpUntil([&] { return MessageLog::Get().Saw(h, WM_MOUSEHOVER); }));
    EXPECT_EQ(Find(h, WM_MOUSEHOVER)->lParam, Pt(60, 70));
    TRACKMOUSEEVENT query{sizeof query, TME_QUERY, nullptr, 0};
    ASSERT_TRUE(TrackMouseEvent(&query));
    EXPECT_EQ(query.dwFlags, TME_LEAVE);   // hover is over once sent
    EXPECT_FALSE(MessageLog::Get().Saw(h, WM_MOUSELEAVE));
    test::MoveMouse(in.x + 1, in.y);   // still inside
    Pump();
    EXPECT_FALSE(MessageLog::Get().Saw(h, WM_MOUSELEAVE));
    test::MoveMouse(1500, 900);   // off the window
    Pump();
    auto leaves = MessageLog::Get().Only({WM_MOUSELEAVE});
    EXPECT_EQ(leaves.size(), 1u);
    // Asked while the cursor is elsewhere, the leave comes at once.
    MessageLog::Get().Clear();
    // The cursor is still at 1500,900 from the move above.
    TRACKMOUSEEVENT again{sizeof again, TME_LEAVE, h, HOVER_DEFAULT};
    ASSERT_TRUE(TrackMouseEvent(&again));
    Pump();
    EXPECT_TRUE(MessageLog::Get().Saw(h, WM_MOUSELEAVE));
    EXPECT_TRUE(DestroyWindow(h));
}

// The moves aim at client row 200, below the child, which ends at 70, so they belong to the top
// window.
TEST_F(InputTest, MovesCoalesceAndTheWheelGoesToTheFocusThenUp) {
    HWND top = Top();
    HWND child = Child(top, 4);
    MessageLog::Get().Clear();
    // No pumping inside the loop, since a move taken in between could not be merged with the next.
    for (int x : {10, 20, 30}) {
        POINT p = OnScreen(top, x, 200);
        test::MoveMouse(p.x, p.y);
    }
    Pump();
    auto moves = MessageLog::Get().Only({WM_MOUSEMOVE});
    ASSERT_EQ(moves.size(), 1u);   // one message for the moves nobody took meanwhile
    EXPECT_EQ(Find(top, WM_MOUSEMOVE)->lParam, Pt(30, 200));

    // The cursor still rests over the top window, so a wheel message arriving at the child shows
    // that focus decides and not the position.
    SetFocus(child);
    MessageLog::Get().Clear();
    test::Wheel(-2);
    Pump();
    auto wheel = MessageLog::Get().Only({WM_MOUSEWHEEL});
    Seen want = {{child, WM_MOUSEWHEEL}, {top, WM_MOUSEWHEEL}};   // unhandled by the child: its parent
    EXPECT_EQ(wheel, want);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(Find(child, WM_MOUSEWHEEL)->wParam), -2 * WHEEL_DELTA);
    POINT cursor;
    GetCursorPos(&cursor);
    EXPECT_EQ(Find(child, WM_MOUSEWHEEL)->lParam, Pt(cursor.x, cursor.y));   // screen coordinates
    EXPECT_TRUE(DestroyWindow(top));
}

// A captured click outside the window arrives in client coordinates, which are then negative, and
// without a hit test. Capture then passes to another window and is released, and each loser is
// told.
TEST_F(InputTest, CaptureTakesTheMouseAnywhere) {
    HWND h = Top();
    MessageLog::Get().Clear();
    EXPECT_EQ(SetCapture(h), nullptr);
    EXPECT_EQ(GetCapture(), h);
    POINT origin = OnScreen(h, 0, 0);
    test::Click(origin.x - 40, origin.y - 30);   // outside the window
    Pump();
    ASSERT_NE(Find(h, WM_LBUTTONDOWN), nullptr);
    EXPECT_EQ(Find(h, WM_LBUTTONDOWN)->lParam, Pt(-40, -30));
    EXPECT_FALSE(MessageLog::Get().Saw(h, WM_NCHITTEST));
    HWND other = Top(u"KesInput", 900, 500);
    EXPECT_EQ(SetCapture(other), h);
    // Nothing was pumped since SetCapture, so the message must have been sent during the call and
    // not queued.
    EXPECT_TRUE(MessageLog::Get().Saw(h, WM_CAPTURECHANGED));
    EXPECT_EQ(Find(h, WM_CAPTURECHANGED)->lParam, reinterpret_cast<LPARAM>(other));
    EXPECT_TRUE(ReleaseCapture());
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_TRUE(MessageLog::Get().Saw(other, WM_CAPTURECHANGED));
    EXPECT_TRUE(DestroyWindow(other));
    EXPECT_TRUE(DestroyWindow(h));
}

// Relies on a fresh 1920 by 1080 screen: the cursor starts at half of each size, and positions are
// held within 0 to 1919 and 0 to 1079.
TEST_F(InputTest, TheCursorStaysOnTheScreenAndTakesTheClassCursorOverTheClient) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MessageLog::Proc;
    wc.hInstance = TestModule();
    // Not a loaded cursor; the test only compares the handle.
    wc.hCursor = reinterpret_cast<HCURSOR>(0x1234);
    wc.lpszClassName = u"KesInputCursor";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND h = Top(u"KesInputCursor");
    POINT p;
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 960);   // at rest in the middle of the primary monitor
    EXPECT_EQ(p.y, 540);
    POINT in = OnScreen(h, 10, 10);
    test::MoveMouse(in.x, in.y);
    Pump();
    EXPECT_EQ(GetCursor(), wc.hCursor);
    // SetCursor returns the cursor it replaces.
    EXPECT_EQ(SetCursor(nullptr), wc.hCursor);
    // Both coordinates are off the screen: -100 is held at 0, and 5000 at 1079, the last row.
    SetCursorPos(-100, 5000);
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 1079);
    // ShowCursor returns a display count: hiding takes it from 0 to -1 and showing brings it back.
    EXPECT_EQ(ShowCursor(FALSE), -1);
    EXPECT_EQ(ShowCursor(TRUE), 0);
    EXPECT_TRUE(DestroyWindow(h));
}

// The last input time starts at 0 and must stay there through a cursor set by the program and a
// press swallowed by a hook. The first move that the hook passes on sets it.
TEST_F(InputTest, IdleTimeCountsOnlyInputThatWentThrough) {
    // The 123 shows that the call really writes the field.
    LASTINPUTINFO li{sizeof li, 123};
    ASSERT_TRUE(GetLastInputInfo(&li));
    EXPECT_EQ(li.dwTime, 0u);
    SetCursorPos(10, 10);   // not input
    g_mouseHook.clear();
    HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, SwallowClicks, nullptr, 0);
    test::MouseDown();   // swallowed
    ASSERT_TRUE(GetLastInputInfo(&li));
    EXPECT_EQ(li.dwTime, 0u);
    EXPECT_TRUE(g_mouseHook.size() == 1 && g_mouseHook[0].message == WM_LBUTTONDOWN);
    test::MoveMouse(20, 20);
    ASSERT_TRUE(GetLastInputInfo(&li));
    EXPECT_NE(li.dwTime, 0u);
    EXPECT_LE(li.dwTime, GetTickCount());
    // A structure size of 0 is refused.
    LASTINPUTINFO bad{0, 0};
    EXPECT_FALSE(GetLastInputInfo(&bad));
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
}

// Compares three lookups at the same points. ChildWindowFromPoint also finds hidden and disabled
// children, while the other two pass over them and give the top window. Where no child lies, the
// answer is the top window itself, and outside its client area it is null.
TEST_F(InputTest, WindowsAtAPoint) {
    HWND top = Top();
    HWND child = Child(top, 3);
    HWND hidden = CreateWindowExW(0, u"KesInput", u"", WS_CHILD, 150, 20, 50, 50, top, nullptr, TestModule(), nullptr);
    HWND disabled = CreateWindowExW(0, u"KesInput", u"", WS_CHILD | WS_VISIBLE | WS_DISABLED, 250, 20, 50, 50, top,
                                    nullptr, TestModule(), nullptr);
    struct Case {
        POINT client;   // in the top window's client area
        HWND fromPoint, all, skipping;
    };
    const Case cases[] = {
        {{15, 25}, child, child, child},
        {{160, 30}, top, hidden, top},        // hidden child
        {{260, 30}, top, disabled, top},      // disabled child
        {{5, 5}, top, top, top},
        {{-500, -500}, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        POINT s = OnScreen(top, c.client.x, c.client.y);
        SCOPED_TRACE(testing::Message() << c.client.x << "," << c.client.y);
        // The last row expects no window and checks only the two client lookups.
        if (c.fromPoint) {
            EXPECT_EQ(WindowFromPoint(s), c.fromPoint);
        }
        EXPECT_EQ(ChildWindowFromPoint(top, c.client), c.all);
        EXPECT_EQ(ChildWindowFromPointEx(top, c.client, CWP_SKIPINVISIBLE | CWP_SKIPDISABLED), c.skipping);
    }
    EXPECT_TRUE(DestroyWindow(top));
}

}  // namespace

namespace {

// Zero stands for no press seen yet.
std::atomic<DWORD> g_posAtPress{0};

// Asks for the position while the press is being handled, because GetMessagePos belongs to the
// message last taken and the release would replace it.
LRESULT PressPosProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_LBUTTONDOWN) g_posAtPress = GetMessagePos();
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

// The window stands away from the screen's corner, so screen and client coordinates differ and a
// mix-up would fail.
TEST_F(InputTest, GetMessagePosGivesTheScreenPointOfTheMessageBeingHandled) {
    ASSERT_NE(RegisterTestClass(u"KesPressPos", PressPosProc), 0);
    HWND top = Top(u"KesPressPos", 120, 90);
    ASSERT_NE(top, nullptr);
    Pump();
    for (POINT client : {POINT{5, 6}, POINT{200, 150}}) {
        const POINT at = OnScreen(top, client.x, client.y);
        // Without this reset the position from the first point would linger if the second press
        // never arrived.
        g_posAtPress = 0;
        test::Click(at.x, at.y);
        Pump();
        EXPECT_EQ(g_posAtPress.load(), static_cast<DWORD>(MAKELONG(static_cast<WORD>(at.x), static_cast<WORD>(at.y))));
    }
    DestroyWindow(top);
}
