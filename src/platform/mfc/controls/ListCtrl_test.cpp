/*
 * Runs CListCtrl against live list-view windows and checks what comes back through the wrapper:
 * notifications, sorting, groups, check boxes, the header object and image lists. The fixture
 * opens a parent window for each test; Make then puts a report list with three columns in it, and
 * AddRows or AddGroup fill that list, so Make has to come first. The two column-click handlers
 * share g_heard, which records who was told and in what order. Expected values are mostly chosen
 * so that an index, an id and an item's data cannot be mistaken for one another.
 */
#include "platform/mfc/controls/ListCtrl.h"

#include "platform/mfc/controls/HeaderCtrl.h"
#include "platform/mfc/controls/ImageList.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

// Make creates the list with this id and CListParent's map entry names it; if the two differed,
// the parent's handler would not run.
constexpr UINT kListId = 1167;
// Written by both column-click handlers in the order they run; emptied in SetUp and again before
// each click case, since one test makes several clicks.
std::vector<std::string> g_heard;

// A list that handles its own column clicks and answers as the test says.
class CClickedList : public CListCtrl {
public:
    // FALSE lets the reflected notification go on to the parent, TRUE ends it at the list. Set it
    // before the click.
    BOOL answer = FALSE;
protected:
    afx_msg BOOL OnColumnClick(NMHDR* header, LRESULT*) {
        g_heard.push_back("list column " + std::to_string(reinterpret_cast<NMLISTVIEW*>(header)->iSubItem));
        return answer;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CClickedList, CListCtrl)
ON_NOTIFY_REFLECT_EX(LVN_COLUMNCLICK, OnColumnClick)
END_MESSAGE_MAP()

class CListParent : public CWnd {
protected:
    // A plain ON_NOTIFY handler: it is reached only when the list has not claimed the notification
    // first.
    afx_msg void OnColumnClick(NMHDR* header, LRESULT*) {
        g_heard.push_back("parent column " + std::to_string(reinterpret_cast<NMLISTVIEW*>(header)->iSubItem));
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CListParent, CWnd)
ON_NOTIFY(LVN_COLUMNCLICK, kListId, OnColumnClick)
END_MESSAGE_MAP()

// A header object of its own, attached to the list's header as the category list does.
class CLockedHeader : public CHeaderCtrl {};

class ListCtrls : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_heard.clear();
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 520, 380,
                                      nullptr, nullptr));
    }
    // The parent goes first, taking any list window still open with it; the temporary wrappers are
    // dropped after that, and the base fixture is torn down last.
    void TearDown() override {
        m_parent.DestroyWindow();
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // LVS_REPORT is what gives the list a visible header and sub-items, which the click, text and
    // header tests rely on. The third column takes the default format and width. A failed ASSERT
    // here leaves only this helper, not the test that called it.
    void Make(CListCtrl& list, DWORD style = 0) {
        ASSERT_TRUE(list.Create(WS_VISIBLE | WS_BORDER | LVS_REPORT | style, RECT{10, 10, 490, 330}, &m_parent, kListId));
        ASSERT_EQ(list.InsertColumn(0, u"Resource", LVCFMT_LEFT, 150), 0);
        ASSERT_EQ(list.InsertColumn(1, u"Type", LVCFMT_CENTER, 100), 1);
        ASSERT_EQ(list.InsertColumn(2, u"Username"), 2);
    }
    // Appends each name at the current end, so rows keep the order given. Item data is 1000 plus
    // the row at insertion: the fourth row added to an empty list carries 1003, a value that
    // cannot pass for an index.
    static void AddRows(CListCtrl& list, const std::vector<std::u16string>& names) {
        for (const auto& name : names) {
            const int row = list.InsertItem(list.GetItemCount(), name.c_str());
            ASSERT_GE(row, 0);
            ASSERT_TRUE(list.SetItemText(row, 1, (u"type of " + name).c_str()));
            ASSERT_TRUE(list.SetItemData(row, static_cast<DWORD_PTR>(1000 + row)));
        }
    }
    static std::u16string Text(const CListCtrl& list, int row, int column = 0) {
        return std::u16string(static_cast<LPCWSTR>(list.GetItemText(row, column)));
    }
    static LRESULT AddGroup(CListCtrl& list, int index, int id, const char16_t* header) {
        // pszHeader wants writable text, hence the copy. It lives only until this function
        // returns, so the list must take its own copy during the insertion.
        std::u16string h = header;
        LVGROUP g{};
        g.cbSize = sizeof g;
        g.mask = LVGF_HEADER | LVGF_GROUPID | LVGF_STATE | LVGF_ALIGN;
        g.pszHeader = h.data();
        g.iGroupId = id;
        g.state = LVGS_COLLAPSIBLE;
        g.uAlign = LVGA_HEADER_LEFT;
        return list.InsertGroup(index, &g);
    }
    static void PutInGroup(CListCtrl& list, int row, int id) {
        LVITEMW item{};
        // With only the group id in the mask, the row's text, image and data stay as they were.
        item.mask = LVIF_GROUPID;
        item.iItem = row;
        item.iGroupId = id;
        ASSERT_TRUE(list.SetItem(&item));
    }
    CListParent m_parent;
};

TEST_F(ListCtrls, AReflectedColumnClickAnsweringFalseReachesTheParentToo) {
    struct Case {
        BOOL answer;
        std::vector<std::string> heard;
    } cases[] = {
        {FALSE, {"list column 1", "parent column 1"}},
        {TRUE, {"list column 1"}},
    };
    for (const Case& c : cases) {
        g_heard.clear();
        CClickedList list;
        list.answer = c.answer;
        Make(list);
        AddRows(list, {u"alpha"});
        RECT item{};
        ASSERT_TRUE(list.GetHeaderCtrl()->GetItemRect(1, &item));
        // The middle of the second header item, first in the header's client coordinates and then
        // in screen coordinates, which the simulated click takes.
        POINT p{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
        ClientToScreen(list.GetHeaderCtrl()->m_hWnd, &p);
        win::test::Click(p.x, p.y);
        // The high word of GetQueueStatus tells what is still in the queue. Waiting for it to
        // reach zero as well as for a first entry gives an unwanted parent call time to show up in
        // the TRUE case.
        EXPECT_TRUE(PumpUntil([] { return HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0 && !g_heard.empty(); }, 10000));
        EXPECT_EQ(g_heard, c.heard) << c.answer;
        // Closes the window while its object still exists and clears the spot for the next case's
        // list, which uses the same id and rectangle.
        list.DestroyWindow();
    }
}

// The comparison gets the rows' indexes and the caller's value; this one reverses the rows.
int ReverseByIndex(LPARAM first, LPARAM second, LPARAM data) {
    // The caller's value carries a pointer to the vector, so the test can inspect the arguments
    // after the sort.
    auto* seen = reinterpret_cast<std::vector<LPARAM>*>(data);
    seen->push_back(first);
    seen->push_back(second);
    // The larger index sorts first: for 0 and 3 the answer is 1, which puts row 3 ahead of row 0.
    return first < second ? 1 : first > second ? -1 : 0;
}

TEST_F(ListCtrls, SortItemsExHandsTheComparisonIndexesAndKeepsEachRowsTextsAndData) {
    CListCtrl list;
    Make(list);
    const std::u16string longName(300, u'x');   // longer than a first buffer
    AddRows(list, {u"alpha", u"beta", longName, u"delta"});
    std::vector<LPARAM> seen;
    ASSERT_TRUE(list.SortItemsEx(&ReverseByIndex, reinterpret_cast<DWORD_PTR>(&seen)));
    ASSERT_FALSE(seen.empty());
    for (LPARAM i : seen) EXPECT_TRUE(i >= 0 && i < 4) << i;   // indexes, never the item data
    const std::vector<std::u16string> order{u"delta", longName, u"beta", u"alpha"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(Text(list, row), order[static_cast<std::size_t>(row)]) << row;
        EXPECT_EQ(Text(list, row, 1), u"type of " + order[static_cast<std::size_t>(row)]) << row;
        // The data moves with its row: row 0 now holds the former row 3, so 1000 + 3 - 0 = 1003.
        EXPECT_EQ(list.GetItemData(row), static_cast<DWORD_PTR>(1000 + 3 - row)) << row;
    }
    // Room for three characters and the terminator, so "delta" is cut to "del" and the length
    // answered is 3, not 5.
    WCHAR small[4] = {};
    EXPECT_EQ(list.GetItemText(0, 0, small, 4), 3);
    EXPECT_EQ(std::u16string(small), u"del");
}

// Groups by ascending id; the caller's value comes back as given.
int AscendingGroups(int first, int second, void* data) {
    // Counts the calls through the caller's pointer, which proves that the pointer arrives
    // unchanged.
    ++*static_cast<int*>(data);
    // Negative puts the first group ahead: 3 - 7 = -4, so group 3 comes before group 7. The
    // subtraction cannot overflow with ids this small.
    return first - second;
}

TEST_F(ListCtrls, GroupRectsFromTheWrapperHoldTheirRowsAndTheHeaderHoldsNoRow) {
    CListCtrl list;
    Make(list);
    AddRows(list, {u"alpha", u"beta", u"gamma"});
    EXPECT_FALSE(list.IsGroupViewEnabled());
    EXPECT_EQ(list.EnableGroupView(TRUE), 1);
    EXPECT_TRUE(list.IsGroupViewEnabled());
    // The ids run against the insertion order, so index 0 is id 7 and index 1 is id 3; the sort
    // below therefore has something to change.
    ASSERT_EQ(AddGroup(list, 0, 7, u"Desktops"), 0);
    ASSERT_EQ(AddGroup(list, 1, 3, u"Applications"), 1);
    PutInGroup(list, 0, 7);
    PutInGroup(list, 1, 3);
    PutInGroup(list, 2, 7);

    for (int row = 0; row < 3; ++row) {
        const int id = row == 1 ? 3 : 7;
        RECT group{}, header{}, bounds{};
        ASSERT_TRUE(list.GetGroupRect(id, &group)) << row;   // the whole group by default
        ASSERT_TRUE(list.GetGroupRect(id, &header, LVGGR_HEADER)) << row;
        ASSERT_TRUE(list.GetItemRect(row, &bounds, LVIR_BOUNDS)) << row;
        EXPECT_LT(header.bottom - header.top, group.bottom - group.top) << row;
        // From top to bottom: the group's top, its header, the row, the group's bottom. Touching
        // edges are allowed.
        EXPECT_TRUE(header.top >= group.top && header.bottom <= bounds.top && bounds.bottom <= group.bottom) << row;
        UINT flags = 0;
        EXPECT_EQ(list.HitTest(POINT{bounds.left + 5, (bounds.top + bounds.bottom) / 2}, &flags), row);
        EXPECT_NE(flags & LVHT_ONITEM, 0u) << row;
        // A point on the group's header belongs to no row, so the answer is -1; this call also
        // leaves out the optional flags pointer.
        EXPECT_EQ(list.HitTest(POINT{header.left + 5, (header.top + header.bottom) / 2}), -1) << row;
    }
    RECT none{};
    EXPECT_FALSE(list.GetGroupRect(99, &none, LVGGR_HEADER));

    // The groups sorted through the wrapper take the comparison's order, and so do their rects.
    int calls = 0;
    EXPECT_TRUE(list.SortGroups(&AscendingGroups, &calls));
    EXPECT_GT(calls, 0);
    std::vector<int> ids;
    for (int i = 0; i < list.GetGroupCount(); ++i) {
        LVGROUP g{};
        // The structure's size has to be filled in before the call, and the mask asks for the id
        // alone.
        g.cbSize = sizeof g;
        g.mask = LVGF_GROUPID;
        ASSERT_TRUE(list.GetGroupInfoByIndex(i, &g));
        ids.push_back(g.iGroupId);
    }
    EXPECT_EQ(ids, (std::vector<int>{3, 7}));   // inserted as 7, 3
    RECT first{}, second{};
    ASSERT_TRUE(list.GetGroupRect(3, &first, LVGGR_HEADER));
    ASSERT_TRUE(list.GetGroupRect(7, &second, LVGGR_HEADER));
    EXPECT_LT(first.top, second.top);

    // The group's header back, and its removal with the rows staying in the list.
    WCHAR text[32] = {};
    LVGROUP g{};
    g.cbSize = sizeof g;
    g.mask = LVGF_HEADER | LVGF_STATE;
    g.pszHeader = text;
    g.cchHeader = 32;
    // Names the state bits to be read; the answer in g.state is compared with this one bit.
    g.stateMask = LVGS_COLLAPSIBLE;
    EXPECT_EQ(list.GetGroupInfo(3, &g), 3);
    EXPECT_EQ(std::u16string(text), u"Applications");
    EXPECT_EQ(g.state, LVGS_COLLAPSIBLE);
    EXPECT_EQ(list.RemoveGroup(3), 0);   // its index, first since the sort
    EXPECT_EQ(list.GetGroupCount(), 1);
    list.RemoveAllGroups();
    EXPECT_EQ(list.GetGroupCount(), 0);
    EXPECT_EQ(list.GetItemCount(), 3);
}

TEST_F(ListCtrls, CheckBoxesReadBackThroughTheWrapper) {
    CListCtrl list;
    Make(list);
    AddRows(list, {u"alpha", u"beta"});
    EXPECT_EQ(list.GetCheck(0), -1);   // no state image without check boxes
    // SetExtendedStyle replaces the whole set, so the present bits are read and combined with the
    // new ones.
    list.SetExtendedStyle(list.GetExtendedStyle() | LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    EXPECT_EQ(list.GetExtendedStyle(), static_cast<DWORD>(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT));
    // One step and the checks expected on rows 0 and 1 after it. Steps build on each other: the
    // last clears row 0 while row 1 keeps the check from the second.
    struct Case {
        int row;
        BOOL check;
        BOOL first, second;
    } cases[] = {{0, TRUE, 1, 0}, {1, TRUE, 1, 1}, {0, FALSE, 0, 1}};
    // Turning check boxes on gives existing rows state image 1, and 1 - 1 reads as unchecked.
    EXPECT_EQ(list.GetCheck(0), 0);
    for (const Case& c : cases) {
        ASSERT_TRUE(list.SetCheck(c.row, c.check));
        EXPECT_EQ(list.GetCheck(0), c.first) << c.row << c.check;
        EXPECT_EQ(list.GetCheck(1), c.second) << c.row << c.check;
    }
    // Every row at once, without touching the selection.
    ASSERT_TRUE(list.SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED));
    EXPECT_EQ(list.GetSelectedCount(), 2u);
    // The search starts after the given item, so -1 includes row 0 and 0 moves on to row 1.
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 0);
    EXPECT_EQ(list.GetNextItem(0, LVNI_SELECTED), 1);
    EXPECT_EQ(list.GetCheck(1), 1);
}

TEST_F(ListCtrls, TheHeaderWrapperKeepsItemFormatsAndAnswersAsTheObjectAttachedToIt) {
    CListCtrl list;
    Make(list);
    CHeaderCtrl* header = list.GetHeaderCtrl();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->GetItemCount(), 3);
    struct Case {
        int item;
        int format;
    } cases[] = {
        {0, HDF_STRING | HDF_LEFT | HDF_SORTDOWN},
        {1, HDF_STRING | HDF_CENTER | HDF_SORTUP},
        {2, HDF_STRING | HDF_RIGHT},
        {0, HDF_STRING | HDF_LEFT},
    };
    // Only the format is written, and it replaces the old one whole: the last case takes away the
    // sort arrow that the first put on item 0.
    for (const Case& c : cases) {
        HDITEMW set{};
        set.mask = HDI_FORMAT;
        set.fmt = c.format;
        ASSERT_TRUE(header->SetItem(c.item, &set));
        HDITEMW got{};
        got.mask = HDI_FORMAT | HDI_WIDTH;
        ASSERT_TRUE(header->GetItem(c.item, &got));
        EXPECT_EQ(got.fmt, c.format) << c.item;
        EXPECT_EQ(got.cxy, list.GetColumnWidth(c.item)) << c.item;   // the width is kept too
    }
    HDHITTESTINFO hit{};
    RECT second{};
    ASSERT_TRUE(header->GetItemRect(1, &second));
    // Ten pixels in from the left keeps the point off the divider shared with item 0.
    hit.pt = POINT{second.left + 10, (second.top + second.bottom) / 2};
    EXPECT_EQ(header->HitTest(&hit), 1);

    // Once a header object of the program's own holds the handle, the list answers with it.
    const HWND headerWindow = header->m_hWnd;
    CLockedHeader locked;
    ASSERT_TRUE(locked.SubclassWindow(headerWindow));
    EXPECT_EQ(list.GetHeaderCtrl(), &locked);
    EXPECT_EQ(locked.GetItemCount(), 3);
    // Lets go of the handle before the object leaves scope; from here the list answers with an
    // object of its own over the same window.
    locked.UnsubclassWindow();
    EXPECT_NE(list.GetHeaderCtrl(), &locked);
    EXPECT_EQ(list.GetHeaderCtrl()->m_hWnd, headerWindow);
}

// Image lists: the object that holds a list comes back from both calls, a list set without one
// comes back as a temporary over its handle, and the list control owns none of them.
TEST_F(ListCtrls, ImageListsComeBackAsTheirObjectsAndOutliveTheList) {
    // Declared outside the inner block so that they outlive the list and can be examined after it.
    CImageList small, groups;
    ASSERT_TRUE(small.Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 2));
    ASSERT_TRUE(groups.Create(32, 32, ILC_COLOR32, 1, 1));
    // A bare handle that no CImageList holds; the test owns it and destroys it at the end.
    HIMAGELIST loose = ImageList_Create(8, 8, ILC_COLOR32, 1, 1);
    ASSERT_NE(loose, nullptr);
    {
        CListCtrl list;
        Make(list);
        EXPECT_EQ(list.GetImageList(LVSIL_SMALL), nullptr);
        EXPECT_EQ(list.SetImageList(&small, LVSIL_SMALL), nullptr);
        EXPECT_EQ(list.SetImageList(&groups, LVSIL_GROUPHEADER), nullptr);
        EXPECT_EQ(list.GetImageList(LVSIL_SMALL), &small);
        EXPECT_EQ(list.GetImageList(LVSIL_GROUPHEADER), &groups);
        EXPECT_EQ(list.GetImageList(LVSIL_STATE), nullptr);
        // Replacing answers the one before.
        EXPECT_EQ(list.SetImageList(&groups, LVSIL_SMALL), &small);
        EXPECT_EQ(list.SetImageList(nullptr, LVSIL_GROUPHEADER), &groups);
        EXPECT_EQ(list.GetImageList(LVSIL_GROUPHEADER), nullptr);
        // Sent as a message rather than through SetImageList, so the list gets the handle without
        // any framework object being involved.
        list.SendMessage(LVM_SETIMAGELIST, LVSIL_STATE, reinterpret_cast<LPARAM>(loose));
        CImageList* temporary = list.GetImageList(LVSIL_STATE);
        ASSERT_NE(temporary, nullptr);
        EXPECT_EQ(temporary->GetSafeHandle(), loose);
        list.DestroyWindow();
    }
    // Drops the temporary wrapper, so that pointer must not be used again; the image list behind
    // it stays, as the size query on the bare handle shows.
    CImageList::DeleteTempMap();
    int cx = 0, cy = 0;
    EXPECT_TRUE(small.GetIconSize(&cx, &cy));   // still there
    EXPECT_EQ(cx, 16);
    EXPECT_TRUE(groups.GetIconSize(&cx, &cy));
    EXPECT_TRUE(ImageList_GetIconSize(loose, &cx, &cy));
    EXPECT_EQ(cx, 8);
    EXPECT_TRUE(ImageList_Destroy(loose));
}

}  // namespace
