// The low-level mouse hook on an X screen sees the pointer over other programs' windows too, and
// over the process's own windows each event once.
#include "platform/ui/window/Hook.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

struct Seen {
    WPARAM message;
    POINT pt;
};
std::vector<Seen>& Hooked() {
    static std::vector<Seen> log;
    return log;
}

LRESULT MouseHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) Hooked().push_back({wParam, reinterpret_cast<MSLLHOOKSTRUCT*>(lParam)->pt});
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::size_t CountOf(WPARAM message, POINT at) {
    return static_cast<std::size_t>(std::count_if(Hooked().begin(), Hooked().end(), [&](const Seen& s) {
        return s.message == message && s.pt.x == at.x && s.pt.y == at.y;
    }));
}

class X11HooksTest : public ScreenWindows {
protected:
    // Runs xdotool while this thread pumps (the hook runs on it) until `done`.
    bool Drive(const std::vector<std::string>& argv, const std::function<bool()>& done) {
        std::thread driver([&] { Tool(argv); });
        const bool ok = PumpUntil(done, 20000);
        driver.join();
        return ok;
    }
};

TEST_F(X11HooksTest, TheMouseHookSeesThePointerOverAnotherProgramsWindowAndOverOursOnce) {
    if (!Xvfb::HasTool("xterm")) GTEST_SKIP() << "xterm is not installed";
    RegisterTestClass(u"KesHookOwn", DefWindowProcW);
    HWND own = CreateWindowExW(0, u"KesHookOwn", u"Kestrova hooked", WS_POPUP | WS_VISIBLE, 20, 20, 200, 150, nullptr,
                               nullptr, TestModule(), nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova hooked"));
    PeerProcess xterm({"/usr/bin/env", "DISPLAY=" + Server().Display(), "xterm", "-T", "Kestrova hooked xterm",
                       "-geometry", "40x10+500+400", "-e", "cat"});
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova hooked xterm")) << xterm.Output();
    Hooked().clear();
    HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, MouseHook, nullptr, 0);
    ASSERT_NE(hook, nullptr);

    // Over xterm: motion and a click.
    const POINT overXterm{560, 430};
    ASSERT_TRUE(Drive({"xdotool", "mousemove", "560", "430", "click", "1"},
                      [&] { return CountOf(WM_LBUTTONUP, overXterm) > 0 && CountOf(WM_MOUSEMOVE, overXterm) > 0; }));
    EXPECT_EQ(CountOf(WM_LBUTTONDOWN, overXterm), 1u);
    EXPECT_EQ(CountOf(WM_LBUTTONUP, overXterm), 1u);

    // Over our own window, then over xterm again: once the second is seen, the first is all in.
    const POINT overOwn{100, 90}, again{600, 450};
    ASSERT_TRUE(Drive({"xdotool", "mousemove", "100", "90", "click", "3", "mousemove", "600", "450"},
                      [&] { return CountOf(WM_MOUSEMOVE, again) > 0; }));
    EXPECT_EQ(CountOf(WM_MOUSEMOVE, overOwn), 1u);
    EXPECT_EQ(CountOf(WM_RBUTTONDOWN, overOwn), 1u);
    EXPECT_EQ(CountOf(WM_RBUTTONUP, overOwn), 1u);
    UnhookWindowsHookEx(hook);
    DestroyWindow(own);
}

}  // namespace
}  // namespace kes::test
