// The progress bar's range, position and steps.
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

// Sends one progress bar a fixed table of messages and checks after each both the answer and the
// position that PBM_GETPOS reports. The rows form a single sequence: each one starts from the
// state the row before it left, so adding, removing or moving a row changes what the later ones
// must expect. The range is read back once at the end.
class ProgressBars : public kes::test::HeadlessWindows {};

TEST_F(ProgressBars, MessagesKeepThePositionInTheRangeAndStepsWrap) {
    struct Step {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT answer;   // the previous value each message reports
        int pos;          // PBM_GETPOS afterwards
    };
    const Step steps[] = {
        {PBM_GETPOS, 0, 0, 0, 0},
        {PBM_SETPOS, 40, 0, 0, 40},
        {PBM_DELTAPOS, 25, 0, 40, 65},
        {PBM_SETPOS, 500, 0, 65, 100},                      // kept at the end of 0..100
        {PBM_SETRANGE, 0, MAKELONG(10, 50), MAKELONG(0, 100), 50},
        {PBM_SETPOS, 0, 0, 50, 10},
        {PBM_SETSTEP, 15, 0, 10, 10},                        // the default step was 10
        {PBM_STEPIT, 0, 0, 10, 25},
        {PBM_STEPIT, 0, 0, 25, 40},
        {PBM_STEPIT, 0, 0, 40, 15},                          // 55 is past 50: starts over at 10 + 5
        {PBM_SETRANGE32, 1000, 200000, MAKELONG(10, 50), 1000},
        {PBM_SETPOS, 150000, 0, 1000, 150000},
        {PBM_DELTAPOS, static_cast<WPARAM>(-200000), 0, 150000, 1000},
    };
    HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_POPUP | WS_VISIBLE, 0, 0, 200, 20, nullptr, nullptr,
                               TestModule(), nullptr);
    ASSERT_NE(bar, nullptr);
    for (const Step& s : steps) {
        // Names the message and its wParam in a failure, since all rows share the same two
        // expectations.
        SCOPED_TRACE(testing::Message() << std::hex << s.message << " " << std::dec << s.wParam);
        EXPECT_EQ(SendMessageW(bar, s.message, s.wParam, s.lParam), s.answer);
        EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), s.pos);
    }
    PBRANGE range{};
    // A wParam of TRUE asks for the low bound as the answer, while the structure receives both
    // bounds at full width, beyond the 16 bits of the packed form.
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range)), 1000);
    EXPECT_EQ(range.iLow, 1000);
    EXPECT_EQ(range.iHigh, 200000);
    DestroyWindow(bar);
}

}  // namespace
