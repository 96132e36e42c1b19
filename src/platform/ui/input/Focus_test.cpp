/*
 * Drives focus and activation through real windows and compares the messages they receive with an
 * exact expected sequence. The fixture's windows share MessageLog::Proc as their procedure, so
 * what reaches them lands in one log, which a test clears just before the step it wants to look
 * at. The three tests cover showing top-level windows, moving focus inside one window, and
 * bringing another thread's window to the foreground. Refusals come from a WH_CBT hook that a
 * global flag switches on and off.
 */
#include "platform/ui/input/Focus.h"

#include "platform/process/Process.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/MessageLog.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace win;
using kes::test::MessageLog;
using Seen = std::vector<std::pair<HWND, UINT>>;

// Used as a set to filter the log by, not as an expected order: the first show below expects
// WM_ACTIVATEAPP ahead of WM_NCACTIVATE, although it stands second here.
const std::vector<UINT> kOrder = {WM_NCACTIVATE, WM_ACTIVATEAPP, WM_ACTIVATE, WM_KILLFOCUS, WM_SETFOCUS};

class FocusTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        MessageLog::Get().Clear();
        ASSERT_NE(RegisterTestClass(u"KesFocus", MessageLog::Proc), 0);
    }
    HWND Make(DWORD style, HWND parent = nullptr) {
        return CreateWindowExW(0, u"KesFocus", u"", style, 10, 10, 300, 200, parent, nullptr, TestModule(), nullptr);
    }
    // Gives the first matching entry, or null. The pointer leads into a static copy that the next
    // call overwrites, so read what you need before calling again.
    static const MessageLog::Entry* Find(HWND h, UINT message) {
        static std::vector<MessageLog::Entry> copy;
        copy = MessageLog::Get().Entries();
        for (auto& e : copy)
            if (e.hwnd == h && e.message == message) return &e;
        return nullptr;
    }
};

int g_refuse = 0;
// A non-zero answer from a CBT hook forbids the step. Both codes are refused, so one hook serves
// the activation test and the SetFocus test; with the flag at 0 it passes everything on.
LRESULT RefuseActivation(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && g_refuse) return 1;
    if (code == HCBT_SETFOCUS && g_refuse) return 1;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(FocusTest, ShowingTopLevelWindowsMovesActivationAndFocusInWindowsOrder) {
    HWND first = Make(WS_OVERLAPPEDWINDOW);
    ShowWindow(first, SW_SHOW);
    Seen firstShow = {{first, WM_ACTIVATEAPP}, {first, WM_NCACTIVATE}, {first, WM_ACTIVATE}, {first, WM_SETFOCUS}};
    EXPECT_EQ(MessageLog::Get().Only(kOrder), firstShow);
    EXPECT_EQ(Find(first, WM_ACTIVATEAPP)->wParam, static_cast<WPARAM>(TRUE));
    EXPECT_EQ(GetFocus(), first);

    MessageLog::Get().Clear();
    HWND second = Make(WS_OVERLAPPEDWINDOW);
    ShowWindow(second, SW_SHOW);
    // The old window is told of its deactivation before the new one hears of its activation, and
    // focus moves after both.
    Seen secondShow = {{first, WM_NCACTIVATE},  {first, WM_ACTIVATE},  {second, WM_NCACTIVATE},
                       {second, WM_ACTIVATE},   {first, WM_KILLFOCUS}, {second, WM_SETFOCUS}};
    EXPECT_EQ(MessageLog::Get().Only(kOrder), secondShow);   // one thread: no WM_ACTIVATEAPP
    EXPECT_EQ(Find(first, WM_NCACTIVATE)->wParam, static_cast<WPARAM>(FALSE));
    // The lParam of WM_ACTIVATE names the window on the other side of the change, so the two
    // messages point at each other.
    EXPECT_EQ(Find(first, WM_ACTIVATE)->lParam, reinterpret_cast<LPARAM>(second));
    EXPECT_EQ(Find(second, WM_ACTIVATE)->lParam, reinterpret_cast<LPARAM>(first));
    EXPECT_EQ(Find(first, WM_KILLFOCUS)->wParam, reinterpret_cast<WPARAM>(second));
    EXPECT_EQ(Find(second, WM_SETFOCUS)->wParam, reinterpret_cast<WPARAM>(first));
    EXPECT_EQ(GetActiveWindow(), second);
    EXPECT_EQ(GetForegroundWindow(), second);

    // A show command that does not activate leaves it all as it was.
    MessageLog::Get().Clear();
    HWND quiet = Make(WS_OVERLAPPEDWINDOW);
    ShowWindow(quiet, SW_SHOWNA);
    EXPECT_TRUE(MessageLog::Get().Only(kOrder).empty());
    EXPECT_EQ(GetActiveWindow(), second);

    // A hook that refuses the activation keeps the active window and its focus.
    HHOOK hook = SetWindowsHookExW(WH_CBT, RefuseActivation, nullptr, GetCurrentThreadId());
    g_refuse = 1;
    MessageLog::Get().Clear();
    HWND refused = Make(WS_OVERLAPPEDWINDOW);
    ShowWindow(refused, SW_SHOW);
    // The refusal stops the activation alone; the window is still shown.
    EXPECT_TRUE(IsWindowVisible(refused));
    EXPECT_TRUE(MessageLog::Get().Only(kOrder).empty());
    EXPECT_EQ(GetActiveWindow(), second);
    EXPECT_EQ(GetFocus(), second);
    g_refuse = 0;
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
    for (HWND h : {refused, quiet, second, first}) EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(FocusTest, FocusMovesWithinTheActiveWindowAndGoesWithIt) {
    HWND top = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND edit = Make(WS_CHILD | WS_VISIBLE, top);
    HWND other = Make(WS_CHILD | WS_VISIBLE, top);
    ASSERT_EQ(GetFocus(), top);
    MessageLog::Get().Clear();
    // The return value is the previous focus, here the top-level window that got it when it was
    // created visible.
    EXPECT_EQ(SetFocus(edit), top);
    Seen moved = {{top, WM_KILLFOCUS}, {edit, WM_SETFOCUS}};
    EXPECT_EQ(MessageLog::Get().Only(kOrder), moved);
    EXPECT_EQ(GetFocus(), edit);

    HHOOK hook = SetWindowsHookExW(WH_CBT, RefuseActivation, nullptr, GetCurrentThreadId());
    g_refuse = 1;
    // Null here means refused, so the GetFocus check that follows is needed to show that the focus
    // stayed with `edit`.
    EXPECT_EQ(SetFocus(other), nullptr);
    EXPECT_EQ(GetFocus(), edit);
    g_refuse = 0;
    EXPECT_TRUE(UnhookWindowsHookEx(hook));

    // Another thread cannot take this thread's focus.
    HWND fromThere = reinterpret_cast<HWND>(1);
    // `fromThere` starts as a non-null value, so a null afterwards must come from SetFocus. The
    // join makes reading it here free of a race.
    std::thread([&] { fromThere = SetFocus(other); }).join();
    EXPECT_EQ(fromThere, nullptr);
    EXPECT_EQ(GetFocus(), edit);

    EXPECT_TRUE(DestroyWindow(edit));
    EXPECT_EQ(GetFocus(), nullptr);
    // This null is no failure: destroying `edit` left no previous focus to return. That `other`
    // did get the focus shows in the WM_KILLFOCUS it receives below.
    EXPECT_EQ(SetFocus(other), nullptr);
    MessageLog::Get().Clear();
    EXPECT_EQ(SetActiveWindow(nullptr), top);
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_TRUE(MessageLog::Get().Saw(other, WM_KILLFOCUS));
    EXPECT_TRUE(DestroyWindow(top));
}

TEST_F(FocusTest, AnotherThreadsWindowBroughtToTheForegroundHearsOfItInItsLoop) {
    HWND mine = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    std::promise<std::pair<HWND, DWORD>> made;
    std::promise<HWND> focusAfterActivation;
    std::thread t([&] {
        HWND theirs = Make(WS_OVERLAPPEDWINDOW);
        made.set_value({theirs, GetCurrentThreadId()});
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            DispatchMessageW(&m);
            // WM_NULL marks the point where the activation messages have been handled. A promise
            // takes one value, so exactly one WM_NULL may reach this loop.
            if (m.message == WM_NULL) focusAfterActivation.set_value(GetFocus());
        }
        // A window has to be destroyed by the thread that created it, so this cannot move to the
        // main thread.
        DestroyWindow(theirs);
    });
    auto madeFuture = made.get_future();
    // The time limit turns a hang into a failed test.
    ASSERT_EQ(madeFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [theirs, theirTid] = madeFuture.get();
    MessageLog::Get().Clear();
    EXPECT_TRUE(SetForegroundWindow(theirs));
    EXPECT_EQ(GetForegroundWindow(), theirs);
    PostMessageW(theirs, WM_NULL, 0, 0);   // the notifications are sent before it
    auto focusFuture = focusAfterActivation.get_future();
    ASSERT_EQ(focusFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(focusFuture.get(), theirs);   // its WM_ACTIVATE ran on its thread and gave it the focus
    EXPECT_TRUE(MessageLog::Get().Saw(mine, WM_KILLFOCUS));
    EXPECT_EQ(Find(mine, WM_ACTIVATEAPP)->wParam, static_cast<WPARAM>(FALSE));
    EXPECT_EQ(Find(theirs, WM_ACTIVATEAPP)->wParam, static_cast<WPARAM>(TRUE));
    // Focus is kept per thread: the other thread's window has it now, so this thread has none.
    EXPECT_EQ(GetFocus(), nullptr);
    // WM_QUIT makes GetMessageW return 0, which ends the loop and lets the join below finish.
    PostThreadMessageW(theirTid, WM_QUIT, 0, 0);
    t.join();
    EXPECT_TRUE(DestroyWindow(mine));
}

}  // namespace
