// Other programs' windows on an X screen: xterm's window among EnumWindows' as a foreign window
// of its process, brought to the front, and closed by a posted WM_CLOSE.
#include "platform/process/Process.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr auto kBound = std::chrono::seconds(20);

// EnumWindows hands `l` back untouched, so it carries the address of the caller's vector.
// Returning FALSE here would end the enumeration at the first window.
BOOL Collect(HWND h, LPARAM l) {
    reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
    return TRUE;
}

// The top-level windows EnumWindows gives of a process.
std::vector<HWND> WindowsOf(DWORD pid) {
    std::vector<HWND> all, of;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&all));
    for (HWND h : all) {
        // Starts at 0 so that a window gone since the enumeration does not inherit the previous
        // window's owner.
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (owner == pid) of.push_back(h);
    }
    return of;
}

class X11ForeignTest : public ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be looked for
        // here before going on.
        if (IsSkipped()) return;
        if (!Xvfb::HasTool("xterm")) GTEST_SKIP() << "xterm is not installed";
    }
    // `cat` waits for input and so keeps the terminal open until it is closed from outside. In a
    // geometry such as 40x10+500+400 the size is in character cells and the offsets are in pixels.
    std::unique_ptr<PeerProcess> Xterm(const std::string& title, const std::string& geometry) {
        return std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/env", "DISPLAY=" + Server().Display(), "xterm", "-T", title, "-geometry", geometry, "-e", "cat"});
    }
};

TEST_F(X11ForeignTest, XtermsWindowIsFoundByItsProcessBroughtToTheFrontAndClosedByWmClose) {
    RegisterTestClass(u"KesForeignOwn", DefWindowProcW);
    HWND own = CreateWindowExW(0, u"KesForeignOwn", u"Kestrova own", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 300, 200,
                               nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova own"));
    auto xterm = Xterm("Kestrova xterm", "40x10+500+400");
    ASSERT_TRUE(xterm->Started());
    // `env` replaces itself with xterm instead of starting a child, so the pid of the started
    // process is also the pid that owns the window.
    const DWORD pid = static_cast<DWORD>(xterm->Pid());
    std::vector<HWND> found;
    // The window turns up some time after the process starts, so the list is built anew on each
    // try. The empty check must come first, since `found[0]` is read right after it.
    ASSERT_TRUE(PumpUntilScreen([&] {
        found = WindowsOf(pid);
        return !found.empty() && IsWindowVisible(found[0]);
    })) << xterm->Output();
    ASSERT_EQ(found.size(), 1u);
    HWND x = found[0];
    EXPECT_TRUE(IsWindow(x));
    WCHAR title[64] = {};
    GetWindowTextW(x, title, 64);
    EXPECT_EQ(std::u16string(title), u"Kestrova xterm");
    WCHAR cls[64] = {};
    GetClassNameW(x, cls, 64);
    EXPECT_EQ(std::u16string(cls), u"XTerm");
    RECT r{};
    ASSERT_TRUE(GetWindowRect(x, &r));
    EXPECT_EQ(r.left, 500);
    EXPECT_EQ(r.top, 400);
    // The process's own window is there once, as its own.
    EXPECT_EQ(WindowsOf(GetCurrentProcessId()), std::vector<HWND>{own});

    // To the front: the X server gives it the keyboard, and it is the foreground window.
    ASSERT_TRUE(SetForegroundWindow(own));
    // The own window has to be in front first; otherwise the check on xterm below could pass
    // without anything having changed.
    ASSERT_TRUE(PumpUntil([&] { return GetForegroundWindow() == own; }, 20000));
    ASSERT_TRUE(SetForegroundWindow(x));
    EXPECT_TRUE(PumpUntilScreen([&] { return GetForegroundWindow() == x; }));
    std::string focus, id;
    // Both commands print window ids in decimal, so the outputs can be compared as text. The
    // anchored pattern keeps out longer titles that merely contain this one.
    Tool({"xdotool", "getwindowfocus"}, &focus);
    Tool({"xdotool", "search", "--name", "^Kestrova xterm$"}, &id);
    EXPECT_EQ(focus, id);

    ASSERT_TRUE(PostMessageW(x, WM_CLOSE, 0, 0));
    // The message goes to another program's window, so the end of that program is the evidence
    // that it took effect. The handle may outlive the process briefly, which is why the next check
    // pumps.
    EXPECT_GE(xterm->WaitForExit(kBound), 0);
    EXPECT_TRUE(PumpUntilScreen([&] { return !IsWindow(x); }));
    EXPECT_TRUE(WindowsOf(pid).empty());
    DestroyWindow(own);
}

}  // namespace
}  // namespace kes::test
