/*
 * Checks who answers for the items of an owner-drawn list box. The control sends its measure, draw
 * and delete messages to the parent window, which offers them back to the list object if there is
 * one. One test has such an object, which records what it is asked while the parent records
 * nothing. The other makes a bare window with no object, so the parent gets the drawing itself.
 */
#include "platform/mfc/controls/ListBox.h"

#include "platform/mfc/gdi/Rect.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

constexpr UINT kListId = 100;

// An owner-drawn list that sizes its items by their data and remembers what it was asked.
class CSizedList : public CListBox {
public:
    std::vector<DRAWITEMSTRUCT> drawn;
    std::vector<ULONG_PTR> measured;
    std::vector<ULONG_PTR> deleted;
    // Copies the structure because the pointer is good only while the message is handled. The
    // device context in the copy must not be used later.
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override {
        drawn.push_back(*lpDrawItemStruct);
    }
    void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) override {
        measured.push_back(lpMeasureItemStruct->itemData);
        // The item's data doubles as its height, so an item added with 31 becomes 31 pixels high.
        lpMeasureItemStruct->itemHeight = static_cast<UINT>(lpMeasureItemStruct->itemData);
    }
    void DeleteItem(LPDELETEITEMSTRUCT lpDeleteItemStruct) override { deleted.push_back(lpDeleteItemStruct->itemData); }
};

// The parent sees only what its children's objects leave to it.
std::vector<UINT> g_parentDrew;

class CListParent : public CWnd {
protected:
    // Leaves out the tested list's identifier, so in the tests here an entry stands for an item of
    // a list without an object.
    afx_msg void OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct) {
        if (nIDCtl != static_cast<int>(kListId)) g_parentDrew.push_back(lpDrawItemStruct->itemID);
        CWnd::OnDrawItem(nIDCtl, lpDrawItemStruct);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CListParent, CWnd)
ON_WM_DRAWITEM()
END_MESSAGE_MAP()

class OwnerDrawnList : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // The record is global and would otherwise carry over from the test before.
        g_parentDrew.clear();
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 300,
                                      nullptr, nullptr));
    }
    void TearDown() override {
        // The child goes before its parent. In the test that never creates this list there is no
        // window to destroy.
        m_list.DestroyWindow();
        m_parent.DestroyWindow();
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    CListParent m_parent;
    CSizedList m_list;
};

TEST_F(OwnerDrawnList, TheParentsItemMessagesReachTheListsOwnVirtuals) {
    // Without LBS_HASSTRINGS the values passed to AddString are kept as item data, and the
    // variable style has each item measured as it is added.
    ASSERT_TRUE(m_list.Create(WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWVARIABLE, CRect(0, 0, 200, 200), &m_parent,
                              kListId));
    const ULONG_PTR heights[] = {20, 31, 17};
    for (ULONG_PTR h : heights) m_list.AddString(reinterpret_cast<LPCWSTR>(h));
    ASSERT_EQ(m_list.GetCount(), 3);

    // Measured by the list object, whose answers the control keeps.
    EXPECT_EQ(m_list.measured, std::vector<ULONG_PTR>(std::begin(heights), std::end(heights)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m_list.GetItemHeight(i), static_cast<int>(heights[i])) << i;

    // Drawn by the list object when the list paints, in the rectangles the heights give.
    m_list.Invalidate();
    // Invalidating only marks the area; this asks for the paint at once, and the wait below covers
    // drawing that comes later.
    m_list.UpdateWindow();
    ASSERT_TRUE(PumpUntil([&] { return m_list.drawn.size() >= 3; }));
    EXPECT_TRUE(g_parentDrew.empty());
    // Each item must start where the one before ended: heights 20, 31 and 17 give 0 to 20, 20 to
    // 51 and 51 to 68.
    int top = 0;
    for (UINT i = 0; i < 3; ++i) {
        const DRAWITEMSTRUCT& d = m_list.drawn[i];
        EXPECT_EQ(d.CtlType, ODT_LISTBOX);
        EXPECT_EQ(d.itemID, i);
        EXPECT_EQ(d.itemData, heights[i]);
        EXPECT_EQ(d.hwndItem, m_list.m_hWnd);
        EXPECT_EQ(d.rcItem.top, top);
        EXPECT_EQ(d.rcItem.bottom - d.rcItem.top, static_cast<int>(heights[i]));
        top = d.rcItem.bottom;
    }

    // Deleted items are told to the list object with their data.
    m_list.DeleteString(1);
    // Index 1 held the item with data 31, and the other two must not be reported.
    EXPECT_EQ(m_list.deleted, std::vector<ULONG_PTR>{31});
}

// The window is made directly and under another identifier, so no list object is attached to it
// and the parent's handler records its items.
TEST_F(OwnerDrawnList, AListWithoutAnObjectOfItsOwnLeavesItsItemsToTheParent) {
    HWND plain = CreateWindowExW(0, u"ListBox", nullptr, WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWFIXED, 0, 0, 200, 200,
                                 m_parent.m_hWnd, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kListId + 1)),
                                 nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    // The 5 is item data and not a string address, since this list has no LBS_HASSTRINGS either.
    SendMessageW(plain, LB_ADDSTRING, 0, 5);
    InvalidateRect(plain, nullptr, TRUE);
    UpdateWindow(plain);
    ASSERT_TRUE(PumpUntil([] { return !g_parentDrew.empty(); }));
    EXPECT_EQ(g_parentDrew.front(), 0u);
    EXPECT_TRUE(m_list.drawn.empty());
    DestroyWindow(plain);
}

}  // namespace
