// The status window: when it appears and goes for nesting Show and Hide calls with their delay,
// calls from several threads, its text, its animation, its destruction, and how it looks.
#include "connect/dialogs/KSStatusDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Window.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/ScopedEnv.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

const StringResource kStatusText(65311, u"Refreshing the test list...");

bool Visible(CKSStatusDlg& status) { return IsWindowVisible(status.GetSafeHwnd()) != FALSE; }

std::u16string ShownText(CKSStatusDlg& status) {
    WCHAR shown[128] = {};
    GetDlgItemTextW(status.GetSafeHwnd(), CKSStatusDlg::IDC_STATUS_TEXT, shown, 128);
    return shown;
}

class StatusDlg : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf |
                                                         kes::Log::kDig | kes::Log::kTrc);
    }
    void TearDown() override {
        m_log.reset();
        HeadlessWindows::TearDown();
    }
    bool Logged(const std::string& text) const { return !m_log->Containing(text).empty(); }
    // The status thread logs before it sends, so this waits without pumping.
    bool WaitLogged(const std::string& text, std::size_t times = 1) {
        return kes::test::WaitUntil([&] { return m_log->Containing(text).size() >= times; },
                                    std::chrono::milliseconds(10000));
    }
    // The picture as <name>.png in the test's root, and in $KES_PICTURE_DIR when set.
    bool SavePicture(HWND window, const std::string& name) const {
        if (!test::WriteWindowPng(window, RootPath() + "/" + name + ".png")) return false;
        if (const char* dir = std::getenv("KES_PICTURE_DIR"))
            return test::WriteWindowPng(window, std::string(dir) + "/" + name + ".png");
        return true;
    }

    kes::test::ScopedEnv m_scale{"KESTROVA_TIME_SCALE", "20"};   // the 2500 ms delay lasts 125 ms
    std::unique_ptr<kes::test::CapturedLog> m_log;
};

// One step of a case: S Show, H Hide, "w<text>" pump until the log has the text (once more than
// before for a repeated line: "w2<text>" the second time), v / h pump until shown / hidden.
struct ShowCase {
    const char* name;
    std::int32_t delay;
    const char* scale;           // KESTROVA_TIME_SCALE for the case
    std::vector<std::string> steps;
    long count;                  // the show count at the end
    bool shown;                  // the window at the end
    std::vector<std::string> absent;   // lines the log must not have
};

class StatusShowCases : public StatusDlg, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(StatusShowCases, ShowsOnlyAfterTheDelayWhileTheCountStaysPositive) {
    const ShowCase& c = GetParam();
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", c.scale);
    CKSStatusDlg status(c.delay, nullptr);
    ASSERT_NE(status.GetSafeHwnd(), nullptr);
    EXPECT_FALSE(Visible(status));
    for (const std::string& step : c.steps) {
        SCOPED_TRACE(step);
        if (step == "S") {
            status.Show();
        } else if (step == "H") {
            status.Hide();
        } else if (step == "v") {
            ASSERT_TRUE(PumpUntil([&] { return Visible(status); }));
        } else if (step == "h") {
            ASSERT_TRUE(PumpUntil([&] { return !Visible(status); }));
        } else if (step[0] == 'w') {
            const bool twice = step.size() > 1 && step[1] == '2';
            ASSERT_TRUE(WaitLogged(step.substr(twice ? 2 : 1), twice ? 2 : 1));
        }
    }
    Pump();
    EXPECT_EQ(status.GetShowCount(), c.count);
    EXPECT_EQ(Visible(status), c.shown);
    for (const std::string& line : c.absent) EXPECT_FALSE(Logged(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusShowCases,
    ::testing::Values(
        // Hidden again within the delay: never shown.
        ShowCase{"WithinTheDelay", 2500, "2",
                 {"S", "wShow status window in 2 sec", "H", "wHide status window"}, 0, false, {"Showing status"}},
        ShowCase{"Nested", 500, "20",
                 {"S", "S", "H", "wShowing status", "v", "H", "wHide status window", "h"}, 0, false, {}},
        ShowCase{"ShownThenHidden", 0, "20", {"S", "v", "H", "h", "S", "w2Showing status", "v"}, 1, true, {}},
        ShowCase{"ExtraHide", 600000, "20",
                 {"H", "wExtra hide, adjusting counter: -1", "H", "S", "wShow status window in 600 sec"}, 1, false,
                 {"Hide status window"}},
        // -1 counts as no delay.
        ShowCase{"DelayMinusOne", -1, "20", {"S", "wShow status window in 0 sec", "v"}, 1, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusDlg, ShowAndHideFromSeveralThreadsKeepTheCount) {
    CKSStatusDlg status(600000, nullptr);   // never shown within the test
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
    for (int i = 0; i < 2001; ++i) status.Hide();
    EXPECT_EQ(status.GetShowCount(), 0);
    status.Show();
    EXPECT_EQ(status.GetShowCount(), 1);
    EXPECT_EQ(status.GetShowDelay(), 600000);
    Pump();
    EXPECT_FALSE(Visible(status));
}

TEST_F(StatusDlg, TextByValueOrStringIdDroppedWhileUpdatesAreOffAndTakenFromOtherThreads) {
    CKSStatusDlg status(2500, nullptr);
    EXPECT_EQ(ShownText(status), u"");
    status.SetStatusText(u"Connecting...");
    EXPECT_EQ(status.GetStatusText(), u"Connecting...");
    EXPECT_EQ(ShownText(status), u"Connecting...");

    status.SetStatusText(MAKEINTRESOURCEW(65311));
    EXPECT_EQ(ShownText(status), u"Refreshing the test list...");

    status.DisableUpdates();
    status.SetStatusText(u"dropped");
    EXPECT_EQ(status.GetStatusText(), u"Refreshing the test list...");
    EXPECT_EQ(ShownText(status), u"Refreshing the test list...");
    status.EnableUpdates();

    // From another thread the window takes the text when its own thread pumps.
    std::thread([&] { status.SetStatusText(u"From a worker"); }).join();
    EXPECT_EQ(status.GetStatusText(), u"From a worker");
    ASSERT_TRUE(PumpUntil([&] { return ShownText(status) == u"From a worker"; }));
}

TEST_F(StatusDlg, AnimatesWhileShownAndStopsWhenHidden) {
    CKSStatusDlg status(0, nullptr);
    EXPECT_EQ(status.GetShownIcon(), 0);   // the first frame from the start
    status.Show();
    ASSERT_TRUE(PumpUntil([&] { return Visible(status); }));
    ASSERT_TRUE(PumpUntil([&] { return status.GetShownIcon() >= 3; }));
    const LRESULT icon = SendDlgItemMessageW(status.GetSafeHwnd(), CKSStatusDlg::IDC_ANIMATION, STM_GETICON, 0, 0);
    EXPECT_NE(icon, 0);
    status.Hide();
    ASSERT_TRUE(PumpUntil([&] { return !Visible(status); }));
    Pump();
    const int stopped = status.GetShownIcon();
    // Timers are the window thread's: with the timer killed no frame follows however long we pump.
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(status.GetShownIcon(), stopped);
}

TEST_F(StatusDlg, DestroyedWhileShownOrWaitingEndsItsThreadAtOnce) {
    {
        auto status = std::make_unique<CKSStatusDlg>(0, nullptr);
        status->Show();
        ASSERT_TRUE(PumpUntil([&] { return Visible(*status); }));
        const HWND window = status->GetSafeHwnd();
        status.reset();
        EXPECT_FALSE(IsWindow(window));
    }
    {
        kes::test::ScopedEnv realTime("KESTROVA_TIME_SCALE", "1");
        auto status = std::make_unique<CKSStatusDlg>(3600000, nullptr);   // an hour's delay
        status->Show();
        ASSERT_TRUE(WaitLogged("Show status window in 3600 sec"));
        status.reset();   // does not wait for the delay
    }
    EXPECT_EQ(m_log->Containing("Status event signalled, ending status thread").size(), 2u);
    EXPECT_FALSE(Logged("still running"));
}

TEST_F(StatusDlg, ShownWithItsIconAndTextOnWhite) {
    CKSStatusDlg status(0, nullptr);
    status.SetStatusText(u"Logging in to broker...");
    status.Show();
    ASSERT_TRUE(PumpUntil([&] { return Visible(status); }));
    Pump();
    WCHAR caption[64] = {};
    GetWindowTextW(status.GetSafeHwnd(), caption, 64);
    EXPECT_EQ(std::u16string(caption), u"Please wait...");
    EXPECT_NE(GetWindowLongW(status.GetSafeHwnd(), GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
    ASSERT_TRUE(SavePicture(status.GetSafeHwnd(), "status-window"));
}

class StatusOnScreen : public kes::test::ScreenWindows {};

TEST_F(StatusOnScreen, AppearsAfterItsDelayAndAnimates) {
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "10");
    CKSStatusDlg status(2500, nullptr);
    status.SetStatusText(u"Connecting...");
    status.Show();
    ASSERT_TRUE(PumpUntilViewable(u"Please wait..."));
    const int first = status.GetShownIcon();
    ASSERT_TRUE(PumpUntilScreen([&] { return status.GetShownIcon() != first; }));
    std::string found;
    EXPECT_EQ(Tool({"xdotool", "search", "--onlyvisible", "--name", "^Please wait...$"}, &found), 0);
    status.Hide();
    ASSERT_TRUE(PumpUntilScreen([&] {
        return Tool({"xdotool", "search", "--onlyvisible", "--name", "^Please wait...$"}) != 0;
    }));
}

}  // namespace
