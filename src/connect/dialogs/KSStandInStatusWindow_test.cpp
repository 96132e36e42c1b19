// The stand-in status window: the nesting count under calls from several threads, and the
// status text by value and by string id.
#include "connect/dialogs/KSStandInStatusWindow.h"

#include "platform/resources/DataResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace win;

const StringResource kStatusText(65010, u"Refreshing the test list...");

class StandInStatus : public kes::test::HeadlessWindows {};

TEST_F(StandInStatus, ShowsAndHidesFromSeveralThreadsKeepTheCount) {
    CKSStandInStatusWindow status;
    ASSERT_NE(status.GetWindow(), nullptr);
    EXPECT_FALSE(IsWindowVisible(status.GetWindow()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                status.Show();
                status.Show();
                status.Hide();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(status.GetShowCount(), 2000);

    for (int i = 0; i < 2000; ++i) status.Hide();
    EXPECT_EQ(status.GetShowCount(), 0);
    status.Hide();  // extra hides never leave the count below zero
    status.Hide();
    EXPECT_EQ(status.GetShowCount(), 0);
    status.Show();
    EXPECT_EQ(status.GetShowCount(), 1);
    EXPECT_FALSE(IsWindowVisible(status.GetWindow()));
}

TEST_F(StandInStatus, TextByValueOrStringIdAndNoneWhileUpdatesAreOff) {
    CKSStandInStatusWindow status;
    status.SetStatusText(u"Connecting...");
    EXPECT_EQ(status.GetStatusText(), u"Connecting...");
    WCHAR shown[64] = {};
    GetWindowTextW(status.GetWindow(), shown, 64);
    EXPECT_EQ(std::u16string(shown), u"Connecting...");

    status.SetStatusText(MAKEINTRESOURCEW(65010));
    EXPECT_EQ(status.GetStatusText(), u"Refreshing the test list...");

    status.DisableUpdates();
    status.SetStatusText(u"dropped");
    EXPECT_EQ(status.GetStatusText(), u"Refreshing the test list...");
    status.EnableUpdates();

    // From another thread the window takes the text when its own thread pumps.
    std::thread([&] { status.SetStatusText(u"From a worker"); }).join();
    EXPECT_EQ(status.GetStatusText(), u"From a worker");
    ASSERT_TRUE(PumpUntil([&] {
        GetWindowTextW(status.GetWindow(), shown, 64);
        return std::u16string(shown) == u"From a worker";
    }));
}

}  // namespace
