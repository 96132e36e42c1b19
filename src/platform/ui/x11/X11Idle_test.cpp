// The last input on an X screen: what another program's window (an xterm) receives counts too,
// through the server's idle time.
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Window.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

DWORD IdleNow() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    EXPECT_TRUE(GetLastInputInfo(&info));
    return GetTickCount() - info.dwTime;
}

class X11IdleTest : public ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        if (IsSkipped()) return;
        if (!Xvfb::HasTool("xterm") || !Xvfb::HasTool("xdotool")) GTEST_SKIP() << "xterm or xdotool is not installed";
    }
};

TEST_F(X11IdleTest, TypingIntoAnotherProgramsWindowResetsTheIdleTime) {
    PeerProcess xterm(std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + Server().Display(), "xterm", "-T",
                                               "Kestrova idle", "-geometry", "40x10+100+100", "-e", "cat"});
    ASSERT_TRUE(xterm.Started());
    ASSERT_EQ(Server().Run({"xdotool", "search", "--sync", "--name", "Kestrova idle"}), 0);
    // Nobody types: the idle time grows past a second.
    ASSERT_TRUE(PumpUntilScreen([] { return IdleNow() >= 1000; })) << IdleNow();
    ASSERT_EQ(Server().Run({"sh", "-c", "xdotool search --name 'Kestrova idle' windowfocus --sync key x"}), 0);
    EXPECT_TRUE(PumpUntilScreen([] { return IdleNow() < 1000; })) << IdleNow();
}

}  // namespace
}  // namespace kes::test
