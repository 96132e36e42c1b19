/*
 * Checks that the thin progress bar, scroll bar and edit wrappers give back the values set through
 * them. The fixture supplies one parent window, and a single test creates the three controls in it
 * one after another. Each step starts from the state the step before it left, so their order
 * matters.
 */
#include "platform/mfc/controls/ProgressCtrl.h"

#include "platform/mfc/controls/Edit.h"
#include "platform/mfc/gdi/Rect.h"
#include "platform/mfc/controls/ScrollBar.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

class ThinControls : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 300,
                                      nullptr, nullptr));
    }
    void TearDown() override {
        m_parent.DestroyWindow();
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    CWnd m_parent;
};

// The calls that pack or unpack their values, with ranges of both signs.
TEST_F(ThinControls, RangesPositionsAndSelectionsComeBackAsSet) {
    CProgressCtrl progress;
    ASSERT_TRUE(progress.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 200, 20), &m_parent, 1));
    struct Range {
        int low, high;
    };
    // The negative limit tests the sign, and 100000 does not fit in 16 bits.
    for (Range r : {Range{-50, 70}, Range{0, 100000}, Range{10, 11}}) {
        progress.SetRange32(r.low, r.high);
        int low = 0, high = 0;
        progress.GetRange(low, high);
        EXPECT_EQ(low, r.low);
        EXPECT_EQ(high, r.high);
    }
    progress.SetRange(0, 100);
    progress.SetPos(40);
    EXPECT_EQ(progress.OffsetPos(5), 40) << "the previous position";
    progress.SetStep(10);
    // Answers the position before the step: 40 + 5 = 45, and the step of 10 then leaves 55.
    EXPECT_EQ(progress.StepIt(), 45);
    EXPECT_EQ(progress.GetPos(), 55);

    CScrollBar bar;
    ASSERT_TRUE(bar.Create(WS_CHILD | WS_VISIBLE | SBS_HORZ, CRect(0, 30, 200, 50), &m_parent, 2));
    for (BOOL redraw : {TRUE, FALSE}) {
        // The upper limit is 81 on the first pass and 80 on the second, so the second cannot pass
        // on a leftover range.
        bar.SetScrollRange(-20, 80 + redraw, redraw);
        int low = 0, high = 0;
        bar.GetScrollRange(&low, &high);
        EXPECT_EQ(low, -20);
        EXPECT_EQ(high, 80 + redraw);
    }
    bar.SetScrollPos(33);
    SCROLLINFO info{};
    ASSERT_TRUE(bar.GetScrollInfo(&info, SIF_POS | SIF_RANGE));
    EXPECT_EQ(info.nPos, 33);
    EXPECT_EQ(info.nMin, -20);

    CEdit edit;
    ASSERT_TRUE(edit.Create(WS_CHILD | WS_VISIBLE, CRect(0, 60, 200, 80), &m_parent, 3));
    edit.SetWindowText(u"remote desktop");
    // "remote " takes positions 0 to 6, so 7 to 14 selects "desktop", the word replaced below.
    edit.SetSel(7, 14);
    int start = 0, end = 0;
    edit.GetSel(start, end);
    EXPECT_EQ(start, 7);
    EXPECT_EQ(end, 14);
    EXPECT_EQ(edit.GetSel(), static_cast<DWORD>(MAKELONG(7, 14)));
    edit.ReplaceSel(u"access");
    char16_t text[32] = {};
    edit.GetWindowText(text, 32);
    EXPECT_EQ(std::u16string(text), u"remote access");
}

}  // namespace
