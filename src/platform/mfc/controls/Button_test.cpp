/*
 * Checks that owner-draw messages sent to a parent window come back to the control object they
 * concern. The fixture makes one plain CWnd parent for each test, and each test puts a derived
 * control in it. The button test lets a real paint run and inspects the recorded request. The
 * combo box test sends the compare message by hand and checks the value returned. Each test
 * destroys its control before TearDown destroys the parent.
 */
#include "platform/mfc/controls/Button.h"

#include "platform/mfc/controls/ComboBox.h"
#include "platform/mfc/gdi/Rect.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

class CDrawnButton : public CButton {
public:
    // Holds copies, because the structure behind the pointer belongs to the sender and is good
    // only during the call. The copied hDC must not be drawn on later.
    std::vector<DRAWITEMSTRUCT> drawn;
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override { drawn.push_back(*lpDrawItemStruct); }
};

// Orders its items by their data, the larger first.
class CDescendingCombo : public CComboBox {
public:
    // A negative answer puts the first item ahead, so data 9 against 3 gives -1 and 9 is listed
    // first.
    int CompareItem(LPCOMPAREITEMSTRUCT c) override {
        return c->itemData1 == c->itemData2 ? 0 : (c->itemData1 > c->itemData2 ? -1 : 1);
    }
};

class OwnerDrawnControls : public HeadlessWindows {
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

TEST_F(OwnerDrawnControls, AnOwnerDrawnButtonDrawsItselfWhenItPaints) {
    CDrawnButton button;
    ASSERT_TRUE(button.Create(u"Go", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(5, 5, 85, 35), &m_parent, 21));
    button.Invalidate();
    button.UpdateWindow();
    ASSERT_TRUE(PumpUntil([&] { return !button.drawn.empty(); }));
    EXPECT_EQ(button.drawn.front().CtlType, ODT_BUTTON);
    EXPECT_EQ(button.drawn.front().CtlID, 21u);
    EXPECT_EQ(button.drawn.front().hwndItem, button.m_hWnd);
    button.DestroyWindow();
}

// The parent's WM_COMPAREITEM answers what the combo box object's CompareItem says.
TEST_F(OwnerDrawnControls, TheComboBoxsOrderIsTheAnswerOfItsParentsCompareMessage) {
    CDescendingCombo combo;
    ASSERT_TRUE(combo.Create(WS_CHILD | WS_VISIBLE, CRect(5, 50, 155, 200), &m_parent, 22));
    struct Case {
        ULONG_PTR first, second;
        LRESULT answer;
    };
    for (Case c : {Case{9, 3, -1}, Case{3, 9, 1}, Case{4, 4, 0}}) {
        // The two items are numbers 0 and 1, each followed by its data; the last 0 is the locale.
        COMPAREITEMSTRUCT cis{ODT_COMBOBOX, 22, combo.m_hWnd, 0, c.first, 1, c.second, 0};
        EXPECT_EQ(SendMessageW(m_parent.m_hWnd, WM_COMPAREITEM, 22, reinterpret_cast<LPARAM>(&cis)), c.answer)
            << c.first << " against " << c.second;
    }
    combo.DestroyWindow();
}

}  // namespace
