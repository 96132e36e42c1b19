/*
 * Checks how the tray icon's hook attaches to a window and steps through its animation frames, on
 * a real window made for each test. Init is judged by its answer and by the window procedure found
 * on the window afterwards. The animation is judged by the current frame, with the steps made by
 * direct calls instead of timer ticks.
 */
#include "shared/gui/KSTrayIconHooker.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSTrayNotifyIcon.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace kes::test {
namespace {

using namespace win;

WNDPROC ProcOf(HWND window) { return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)); }

class TrayIconHook : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        RegisterTestClass(u"KSTrayHooked", DefWindowProcW);
        m_window = MakeWindow();
    }
    void TearDown() override {
        // A test may have destroyed its window already, so the handle is checked first.
        if (IsWindow(m_window)) DestroyWindow(m_window);
        HeadlessWindows::TearDown();
    }
    HWND MakeWindow() {
        return CreateWindowExW(0, u"KSTrayHooked", u"hooked", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, TestModule(),
                               nullptr);
    }
    HWND m_window = nullptr;
};

TEST_F(TrayIconHook, InitRefusesWhatItCannotHookAndTakesItsOwnWindowAgain) {
    // Declared before the hook and so destroyed after it: the hook keeps a plain pointer and calls
    // RemoveIcon through it on WM_DESTROY.
    CKSTrayNotifyIcon tray;
    HWND gone = MakeWindow();
    DestroyWindow(gone);
    struct Case {
        const char* name;
        CKSTrayNotifyIcon* trayIcon;
        HWND owner;
        BOOL answer;
    } cases[] = {
        {"no tray icon", nullptr, m_window, FALSE},
        {"no owner", &tray, nullptr, FALSE},
        {"an owner that is gone", &tray, gone, FALSE},
        {"the window", &tray, m_window, TRUE},
        {"the same window again", &tray, m_window, TRUE},
    };
    CKSTrayIconHooker hook;
    for (const Case& c : cases) EXPECT_EQ(hook.Init(c.trayIcon, c.owner), c.answer) << c.name;
    // The second Init took the branch for a window already held and did not subclass again.
    EXPECT_EQ(ProcOf(m_window), hook.GetWindowProc()) << "subclassed once";
    HWND other = MakeWindow();
    EXPECT_FALSE(hook.Init(&tray, other)) << "one window a hook";
    DestroyWindow(other);
    // Once its window is gone the hook is free for another.
    DestroyWindow(m_window);
    // With the handle null again, Init no longer matches an owner and can subclass the next
    // window.
    EXPECT_EQ(hook.m_hWnd, nullptr);
    m_window = MakeWindow();
    EXPECT_TRUE(hook.Init(&tray, m_window));
    EXPECT_EQ(ProcOf(m_window), hook.GetWindowProc());
}

TEST_F(TrayIconHook, AnAnimationNeedsAWindowAndFrames) {
    CKSTrayNotifyIcon tray;
    HICON frames[2] = {LoadIconW(nullptr, IDI_WARNING), LoadIconW(nullptr, IDI_ERROR)};
    CKSTrayIconHooker hook;
    EXPECT_FALSE(hook.StartAnimation(frames, 2, 100)) << "no window yet";
    ASSERT_TRUE(hook.Init(&tray, m_window));
    EXPECT_FALSE(hook.StartAnimation(frames, 0, 100));
    EXPECT_FALSE(hook.StartAnimation(nullptr, 2, 100));
    EXPECT_FALSE(hook.IsAnimating());
    EXPECT_EQ(hook.GetCurrentFrame(), nullptr);
    hook.NextFrame();   // nothing to step: no division by a frame count of 0
    EXPECT_EQ(hook.GetCurrentFrame(), nullptr);

    // An hour between ticks keeps the timer out of the test. With two frames the index goes 0,
    // then (0 + 1) % 2 = 1, then (1 + 1) % 2 = 0.
    ASSERT_TRUE(hook.StartAnimation(frames, 2, 3600000));
    EXPECT_EQ(hook.GetCurrentFrame(), frames[0]);
    hook.NextFrame();
    EXPECT_EQ(hook.GetCurrentFrame(), frames[1]);
    frames[0] = nullptr;   // the hook keeps a copy of the list
    hook.NextFrame();
    // LoadIconW gives the same shared handle for a system icon each time, so it can be compared
    // with the copied frame.
    EXPECT_EQ(hook.GetCurrentFrame(), LoadIconW(nullptr, IDI_WARNING));
    hook.StopAnimation();
    EXPECT_FALSE(hook.IsAnimating());
    EXPECT_EQ(hook.GetCurrentFrame(), nullptr);
}

}  // namespace
}  // namespace kes::test
