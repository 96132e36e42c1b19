/*
 * Exercises WH_CBT hooks against headless windows: bad registrations, refused steps, and a hook
 * that removes itself. Refusing logs each call it gets and answers nonzero for the one code held
 * in g_refuse, so a test sets that global, acts on a window, then checks the handle, the active
 * window or the MessageLog. Hook procedures carry no user pointer, so their handles and results
 * live in globals, which each test must leave unhooked for the next.
 */
#include "platform/ui/window/Hook.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/MessageLog.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace win;
using kes::test::MessageLog;

HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x400000); }

class HookTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // The log is shared by the whole program, so entries of an earlier test would otherwise
        // show up here.
        MessageLog::Get().Clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = MessageLog::Proc;
        wc.hInstance = Module();
        wc.lpszClassName = u"KesHooked";
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    static HWND Make(DWORD style = WS_POPUP) {
        return CreateWindowExW(0, u"KesHooked", u"", style, 0, 0, 200, 100, nullptr, nullptr, Module(), nullptr);
    }
};

HHOOK g_hook = nullptr;
int g_refuse = -1;   // the HCBT_* code to refuse

// Logs before it decides, so a refused step is recorded too. With g_refuse at -1 no code matches
// and everything is passed on.
LRESULT Refusing(int code, WPARAM wParam, LPARAM lParam) {
    MessageLog::Get().Add(reinterpret_cast<HWND>(wParam), MessageLog::kHookBase + code, wParam, lParam);
    if (code == g_refuse) return 1;
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

TEST_F(HookTest, RegistrationCodes) {
    EXPECT_EQ(SetWindowsHookExW(WH_CBT, Refusing, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), 1428u);   // all threads need a module
    EXPECT_EQ(SetWindowsHookExW(WH_CBT, nullptr, nullptr, GetCurrentThreadId()), nullptr);
    EXPECT_FALSE(UnhookWindowsHookEx(reinterpret_cast<HHOOK>(0x77)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
    HHOOK all = SetWindowsHookExW(WH_CBT, Refusing, Module(), 0);
    ASSERT_NE(all, nullptr);
    // Removed at once, since a hook on all threads would also be called for the windows of later
    // tests.
    EXPECT_TRUE(UnhookWindowsHookEx(all));
}

TEST_F(HookTest, HooksRefuseCreationDestructionAndActivation) {
    g_hook = SetWindowsHookExW(WH_CBT, Refusing, nullptr, GetCurrentThreadId());
    ASSERT_NE(g_hook, nullptr);
    struct Case {
        int code;
        const char* name;
    };
    for (Case c : {Case{HCBT_CREATEWND, "create"}, Case{HCBT_DESTROYWND, "destroy"}, Case{HCBT_ACTIVATE, "activate"}}) {
        SCOPED_TRACE(c.name);
        g_refuse = c.code;
        // Made without WS_VISIBLE, so the activation case is not met until ShowWindow below.
        HWND h = Make();
        if (c.code == HCBT_CREATEWND) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        if (c.code == HCBT_DESTROYWND) {
            EXPECT_FALSE(DestroyWindow(h));
            EXPECT_TRUE(IsWindow(h));
        } else {
            ShowWindow(h, SW_SHOW);
            EXPECT_NE(GetActiveWindow(), h);
            EXPECT_FALSE(MessageLog::Get().Saw(h, WM_ACTIVATE));
        }
        // Lifted before the cleanup, or the destroy case would refuse this DestroyWindow as well.
        g_refuse = -1;
        EXPECT_TRUE(DestroyWindow(h));
        EXPECT_FALSE(IsWindow(h));
    }
    EXPECT_TRUE(UnhookWindowsHookEx(g_hook));
    // A hook of this thread sees nothing of another thread's windows.
    g_hook = SetWindowsHookExW(WH_CBT, Refusing, nullptr, GetCurrentThreadId());
    g_refuse = HCBT_CREATEWND;
    HWND other = nullptr;
    // The thread destroys its own window, and join comes before other is read. Had the hook been
    // called there, creation would have been refused and other left null.
    std::thread([&] {
        other = Make();
        DestroyWindow(other);
    }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_TRUE(UnhookWindowsHookEx(g_hook));
    g_refuse = -1;
}

// As a message box helper does: on the first activation, subclass the window, then unhook.
HHOOK g_once = nullptr;
HWND g_activated = nullptr;
LRESULT OnFirstActivation(int code, WPARAM wParam, LPARAM lParam) {
    if (code != HCBT_ACTIVATE) return CallNextHookEx(g_once, code, wParam, lParam);
    g_activated = reinterpret_cast<HWND>(wParam);
    auto* cas = reinterpret_cast<CBTACTIVATESTRUCT*>(lParam);
    EXPECT_EQ(cas->fMouse, FALSE);
    // Unhooking from inside the callback is the point under test; the 0 returned below lets the
    // activation go on.
    UnhookWindowsHookEx(g_once);
    g_once = nullptr;
    return 0;
}

TEST_F(HookTest, ActivationComesWithShowingAndTheHookMayRemoveItself) {
    g_once = SetWindowsHookExW(WH_CBT, OnFirstActivation, nullptr, GetCurrentThreadId());
    ASSERT_NE(g_once, nullptr);
    HWND first = Make(WS_POPUP | WS_VISIBLE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(g_activated, first);
    EXPECT_EQ(g_once, nullptr);
    EXPECT_EQ(GetActiveWindow(), first);
    EXPECT_EQ(GetForegroundWindow(), first);
    HWND second = Make(WS_POPUP);
    EXPECT_TRUE(SetForegroundWindow(second));
    EXPECT_EQ(g_activated, first);   // unhooked: the second activation went unseen
    EXPECT_EQ(GetActiveWindow(), second);
    auto seen = MessageLog::Get().Only({WM_ACTIVATE});
    // Three at least: first activated, first deactivated, second activated. With exactly three,
    // size() - 2 is index 1, the deactivation.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 2].first, first);   // the old one hears first
    EXPECT_EQ(seen.back().first, second);
    EXPECT_TRUE(DestroyWindow(second));
    EXPECT_TRUE(DestroyWindow(first));
    EXPECT_EQ(GetActiveWindow(), nullptr);
}

}  // namespace
