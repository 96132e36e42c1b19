/*
 * Drives a check list box with code calls and with simulated mouse and keyboard input. The fixture
 * builds a parent that counts CLBN_CHKCHANGE and a list of three rows under it. One test follows
 * the row states as rows come and go, the other checks which input toggles a row and when the
 * parent is told.
 */
#include "platform/mfc/controls/CheckListBox.h"

#include "platform/mfc/gdi/Rect.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

constexpr UINT kListId = 100;

// Counts the check changes its list reports.
class CCheckParent : public CWnd {
public:
    int changes = 0;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        // Both the control's id and the code must match, so other notices from the list, such as
        // selection changes, are not counted.
        if (LOWORD(wParam) == kListId && HIWORD(wParam) == CLBN_CHKCHANGE) ++changes;
        return CWnd::OnCommand(wParam, lParam);
    }
};

class CheckListBoxTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 300,
                                      nullptr, nullptr));
        // Without LBS_SORT the rows keep the order in which they are added, so the tests can name
        // them by number.
        ASSERT_TRUE(m_list.Create(WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY,
                                  CRect(0, 0, 200, 200), &m_parent, kListId));
        for (const char16_t* text : {u"one", u"two", u"three"}) m_list.AddString(text);
    }
    void TearDown() override {
        m_list.DestroyWindow();
        m_parent.DestroyWindow();
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // Here x counts from the row's left edge: 8 lies within the 17-pixel box area and 80 lies on
    // the text. The wait is for the caret to reach the row, which a click causes whether or not it
    // toggles.
    void ClickRow(int row, int x) {
        RECT rect{};
        m_list.GetItemRect(row, &rect);
        POINT point{rect.left + x, (rect.top + rect.bottom) / 2};
        win::ClientToScreen(m_list.m_hWnd, &point);
        win::test::Click(point.x, point.y);
        ASSERT_TRUE(PumpUntil([&] { return m_list.GetCaretIndex() == row; }));
        Pump();
    }
    CCheckParent m_parent;
    CCheckListBox m_list;
};

TEST_F(CheckListBoxTest, RowStatesFollowTheirRowsThroughInsertsAndDeletes) {
    m_list.SetCheck(0, 1);
    m_list.SetCheck(2, 1);
    m_list.Enable(1, FALSE);
    // The new row takes number 0 with a fresh state and the others move up by one: clear, ticked,
    // disabled, ticked.
    m_list.InsertString(0, u"zero");
    EXPECT_EQ(m_list.GetCheck(0), 0);
    EXPECT_EQ(m_list.GetCheck(1), 1);
    EXPECT_FALSE(m_list.IsEnabled(2));
    EXPECT_EQ(m_list.GetCheck(3), 1);
    // Removes the ticked "one", leaving clear, disabled, ticked; row 3 no longer exists and reads
    // -1.
    m_list.DeleteString(1);
    EXPECT_EQ(m_list.GetCheck(0), 0);
    EXPECT_FALSE(m_list.IsEnabled(1));
    EXPECT_EQ(m_list.GetCheck(2), 1);
    EXPECT_EQ(m_list.GetCheck(3), -1);
    m_list.ResetContent();
    EXPECT_EQ(m_list.GetCheck(0), -1);
    EXPECT_EQ(m_parent.changes, 0);   // setting by code tells nobody
}

TEST_F(CheckListBoxTest, AClickOnTheBoxOrSpaceTogglesAnEnabledRowAndTellsTheParent) {
    ClickRow(1, 8);
    EXPECT_EQ(m_list.GetCheck(1), 1);
    EXPECT_EQ(m_parent.changes, 1);
    ClickRow(0, 80);   // on the text: selected only
    EXPECT_EQ(m_list.GetCheck(0), 0);
    EXPECT_EQ(m_parent.changes, 1);
    win::SetFocus(m_list.m_hWnd);
    // The click before left the caret on row 0, so Space ticks that row although the click on its
    // text did not.
    win::test::PressKey(win::VK_SPACE);
    ASSERT_TRUE(PumpUntil([&] { return m_parent.changes == 2; }));
    EXPECT_EQ(m_list.GetCheck(0), 1);

    // A disabled row keeps its state.
    m_list.Enable(2, FALSE);
    // The caret still moves to the disabled row, so the wait ends, but Toggle returns before it
    // notifies.
    ClickRow(2, 8);
    EXPECT_EQ(m_list.GetCheck(2), 0);
    EXPECT_EQ(m_parent.changes, 2);
}

}  // namespace
