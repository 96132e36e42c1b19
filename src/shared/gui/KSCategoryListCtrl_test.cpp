/*
 * Drives the list control through real windows, simulated input and direct calls, and checks rows,
 * groups, header arrows and menus against fixed tables. The fixture makes a parent window, and
 * each test has Make put a filled list into it; clicks and keys then travel through the message
 * queue, which must be drained before results are read. The parent records the notifications the
 * list lets through. Theme state, common controls version and hidden library functions are shared
 * by the whole process, so they are put back after use.
 */
#include "shared/gui/KSCategoryListCtrl.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using kes::test::HeadlessWindows;

// Used both as the child id when the list is created and in the parent's message map. The two must
// agree, or the parent would not hear the list's notifications.
constexpr UINT kListId = 1167;

// The parent, hearing what the list passes on.
class CParent : public mfc::CWnd {
public:
    // Columns clicked, in order. An entry appears only because the list's own reflected handler
    // returns FALSE and lets the notification go on.
    std::vector<int> columnClicks;
    // Group ids of the clicked task links, taken from the same iSubItem field that the list reads.
    std::vector<int> linkClicks;

protected:
    afx_msg void OnColumnClick(NMHDR* header, LRESULT*) {
        columnClicks.push_back(reinterpret_cast<NMLISTVIEW*>(header)->iSubItem);
    }
    afx_msg void OnLinkClick(NMHDR* header, LRESULT*) { linkClicks.push_back(reinterpret_cast<NMLVLINK*>(header)->iSubItem); }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CParent, mfc::CWnd)
ON_NOTIFY(win::LVN_COLUMNCLICK, kListId, OnColumnClick)
ON_NOTIFY(win::LVN_LINKCLICK, kListId, OnLinkClick)
END_MESSAGE_MAP()

class RecordingSink : public IKSCategoryListMenuSink {
public:
    // Records each call, including the 0 of a dismissed menu, so a test can tell a dismissed menu
    // from one that never opened.
    void OnCategoryListMenuCommand(UINT commandId) override { commands.push_back(commandId); }
    std::vector<UINT> commands;
};

// One list row; the fields follow the column order in Make, so category is column 3, the one most
// grouping tests use.
struct Row {
    std::u16string name, type, user, category;
};

// Rows of the Connect dialog's kind: the fourth column names the category.
const std::vector<Row> kResources = {
    {u"Finance", u"rdp", u"carol", u"Desktops"},
    {u"mail", u"vnc", u"Bob", u"Applications"},
    {u"Build", u"nx", u"alice", u"desktops"},
    {u"Atlas", u"pcoip", u"dave", u"Desktops"},
};

// Owns the parent window and at most one list at a time. Tests that loop over cases reset the list
// themselves before they change the shared switches back.
class CategoryList : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Connect", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 700, 480,
                                      nullptr, nullptr));
        // Simulated keys go to the foreground window's thread, so the parent is brought forward
        // before a test sends any input.
        SetForegroundWindow(m_parent.m_hWnd);
    }
    // The list goes before its parent, while its window still exists. The process-wide switches
    // are then restored, even after a failed assertion has ended the test early, so the next test
    // starts from the defaults.
    void TearDown() override {
        m_list.reset();
        m_parent.DestroyWindow();
        mfc::CWnd::DeleteTempMap();
        test::SetCommonControlsVersion(0, 0);
        test::SetThemeState(true, true);
        test::HideBuiltin("UxTheme.dll", nullptr, false);
        HeadlessWindows::TearDown();
    }

    // A list view as a dialog makes it, then taken over by the category list.
    CKSCategoryListCtrl& Make(bool checkBoxes = false, bool counts = false, const std::vector<Row>& rows = kResources) {
        // Assigning the new object destroys a list left from an earlier call, and its window with
        // it, before the next window is made. Two lists with the same id therefore do not stand
        // side by side.
        m_list = std::make_unique<CKSCategoryListCtrl>(checkBoxes, counts);
        // A plain list view is created first and attached afterwards, so its styles and header are
        // already there when the object's PreSubclassWindow runs.
        HWND h = CreateWindowExW(0, WC_LISTVIEWW, nullptr, WS_CHILD | WS_VISIBLE | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS,
                                 10, 10, 660, 420, m_parent.m_hWnd,
                                 reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kListId)), nullptr, nullptr);
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(m_list->SubclassWindow(h));
        const char16_t* columns[] = {u"Resource", u"Type", u"User", u"Category"};
        // Each column is 150 wide, and the divider test counts on it: a drag of 60 must end at
        // 210.
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m_list->InsertColumn(c, columns[c], LVCFMT_LEFT, 150), c);
        for (const Row& r : rows) {
            // Inserting at the current count appends, so row indexes follow the order of the
            // table.
            const int row = m_list->InsertItem(m_list->GetItemCount(), r.name.c_str());
            EXPECT_GE(row, 0);
            m_list->SetItemText(row, 1, r.type.c_str());
            m_list->SetItemText(row, 2, r.user.c_str());
            m_list->SetItemText(row, 3, r.category.c_str());
        }
        return *m_list;
    }

    static bool Settle() {
        // The high word of the queue status tells which kinds of message are waiting now, so 0
        // means the queue has been drained. The limit of 10000 milliseconds turns a hang into a
        // failure.
        return PumpUntil([] { return HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0; }, 10000);
    }
    // The framework's loop: each message offered to the windows' PreTranslateMessage first.
    static bool SettleTranslated() {
        const ULONGLONG end = GetTickCount64() + 10000;
        for (;;) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                // A message that was translated counts as handled and must not be dispatched as
                // well, or one key press would act twice.
                if (mfc::AfxPreTranslateMessage(&m)) continue;
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            if (HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0) return true;
            const ULONGLONG now = GetTickCount64();
            // Tested before the subtraction below: the times are unsigned, and a deadline already
            // passed would otherwise become an enormous wait.
            if (now >= end) return false;
            // No handles are given, so the wait ends at the next input of any kind or when the
            // remaining time runs out.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        }
    }

    // Reads one column in index order, which is the order SortItemsEx changes. In group view this
    // is not the order on screen, where rows are gathered under their groups.
    std::vector<std::u16string> Column(int column) const {
        std::vector<std::u16string> texts;
        for (int row = 0; row < m_list->GetItemCount(); ++row)
            texts.emplace_back(static_cast<LPCWSTR>(m_list->GetItemText(row, column)));
        return texts;
    }
    // The groups' titles in the order shown.
    std::vector<std::u16string> GroupTitles() const {
        std::vector<std::u16string> titles;
        // Walks positions and turns each into an id, because after a sort the first group shown
        // need not be group 0.
        for (int i = 0; i < m_list->GetGroupCount(); ++i) {
            LVGROUP g{};
            g.cbSize = sizeof g;
            g.mask = LVGF_GROUPID;
            m_list->GetGroupInfoByIndex(i, &g);
            titles.emplace_back(static_cast<LPCWSTR>(m_list->GetGroupHeader(g.iGroupId)));
        }
        return titles;
    }
    // The header items' sort flags and right-hand bitmaps, one per column.
    std::vector<int> ArrowFlags() const {
        std::vector<int> flags;
        mfc::CHeaderCtrl* header = m_list->GetHeaderCtrl();
        for (int i = 0; i < header->GetItemCount(); ++i) {
            HDITEMW item{};
            item.mask = HDI_FORMAT;
            header->GetItem(i, &item);
            // Masks away the other format bits, such as alignment, so a column without an arrow
            // gives exactly 0 whatever its text format is.
            flags.push_back(item.fmt & (HDF_SORTUP | HDF_SORTDOWN | HDF_BITMAP | HDF_BITMAP_ON_RIGHT));
        }
        return flags;
    }
    // Returns the handle the header is using at the moment, or null without a bitmap. It still
    // belongs to the list's arrow code, so callers may look at it but must not delete it.
    HBITMAP HeaderBitmap(int column) const {
        HDITEMW item{};
        item.mask = HDI_BITMAP;
        m_list->GetHeaderCtrl()->GetItem(column, &item);
        return item.hbm;
    }
    // The point is passed by value, so the conversion leaves the caller's client coordinates as
    // they were.
    POINT ScreenPoint(HWND window, POINT client) const {
        ClientToScreen(window, &client);
        return client;
    }
    POINT HeaderItemCentre(int column) const {
        RECT r{};
        m_list->GetHeaderCtrl()->GetItemRect(column, &r);
        return ScreenPoint(m_list->GetHeaderCtrl()->m_hWnd, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    }
    // In the list's client coordinates, as GroupFromPoint expects; a simulated click needs
    // ScreenPoint first.
    RECT GroupHeaderRect(int groupId) const {
        RECT r{};
        EXPECT_TRUE(m_list->GetGroupRect(groupId, &r, LVGGR_HEADER));
        return r;
    }
    // Clicks a column header and returns once the parent has heard of it. The list handles the
    // reflected notification before the parent does, so the sort is done by then. A failed
    // assertion here ends only this helper, not the test that called it.
    void ClickColumn(int column) {
        // Counted before the click and compared afterwards, so clicks recorded earlier in the test
        // do not satisfy the wait.
        const std::size_t heard = m_parent.columnClicks.size();
        const POINT p = HeaderItemCentre(column);
        test::Click(p.x, p.y);
        ASSERT_TRUE(PumpUntil([&] { return m_parent.columnClicks.size() > heard; }, 10000));
        ASSERT_TRUE(Settle());
    }
    // The parent as drawn, as <name>.png in the test's root and in $KES_PICTURE_DIR when set.
    bool SavePicture(const std::string& name) const {
        if (!test::WriteWindowPng(m_parent.m_hWnd, RootPath() + "/" + name + ".png")) return false;
        // The second copy is optional: with the variable unset, the picture in the test's root is
        // enough for success.
        if (const char* dir = std::getenv("KES_PICTURE_DIR"))
            return test::WriteWindowPng(m_parent.m_hWnd, std::string(dir) + "/" + name + ".png");
        return true;
    }
    // Reads a bitmap's pixels row by row, so two bitmaps can be compared by what they show, since
    // their handles differ. A null or unreadable bitmap gives an empty vector.
    static std::vector<COLORREF> Pixels(HBITMAP bitmap) {
        std::vector<COLORREF> pixels;
        BITMAP facts{};
        if (!bitmap || !GetObjectW(ToGdiObj(bitmap), sizeof facts, &facts)) return pixels;
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, ToGdiObj(bitmap));
        for (int y = 0; y < facts.bmHeight; ++y)
            for (int x = 0; x < facts.bmWidth; ++x) pixels.push_back(GetPixel(dc, x, y));
        // The bitmap is taken out of the device context before that is deleted. A bitmap can be
        // selected into only one memory context at a time, so leaving it there would get in the
        // way of later use.
        SelectObject(dc, old);
        DeleteDC(dc);
        return pixels;
    }

    // Declared before m_list: members are destroyed in reverse order, so even without TearDown the
    // list would go before its parent.
    CParent m_parent;
    std::unique_ptr<CKSCategoryListCtrl> m_list;
};

// Equality is tested, not just the presence of the bits, so a style added to PreSubclassWindow
// must be added here too. The run without check boxes shows that LVS_EX_CHECKBOXES depends on the
// constructor's argument.
TEST_F(CategoryList, TakingOverAListAddsItsStylesAndItsHeader) {
    for (bool checkBoxes : {false, true}) {
        SCOPED_TRACE(checkBoxes);
        CKSCategoryListCtrl& list = Make(checkBoxes);
        const DWORD wanted = LVS_EX_DOUBLEBUFFER | LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES |
                             (checkBoxes ? LVS_EX_CHECKBOXES : 0u);
        EXPECT_EQ(list.GetExtendedStyle(), wanted);
        EXPECT_EQ(list.m_header.m_hWnd, reinterpret_cast<HWND>(list.SendMessage(LVM_GETHEADER)));
        // The header's window is attached to m_header, so the framework finds that object for the
        // handle and does not make a temporary one.
        EXPECT_EQ(list.GetHeaderCtrl(), &list.m_header);
        m_list.reset();
    }
}

// Groups by exact text in the order of their first rows, with ids from 0, collapsible.
TEST_F(CategoryList, GroupsRowsByTheirFourthColumn) {
    // The second case turns on the counts and all three group texts together; the first shows that
    // without them the fields stay empty.
    struct Case {
        bool counts;
        const char16_t* task;   // with the texts every group is given
        std::vector<std::u16string> titles;
    } cases[] = {
        {false, nullptr, {u"Desktops", u"Applications", u"desktops"}},
        {true, u"Check all", {u"Desktops (2)", u"Applications (1)", u"desktops (1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counts);
        CKSCategoryListCtrl& list = Make(false, c.counts);
        // The texts must be set before grouping, because GroupByColumn reads them while it makes
        // the groups and does not revisit groups made earlier.
        if (c.task) {
            list.m_strGroupTask = c.task;
            list.m_strGroupSubtitle = u"Offered to you";
            list.m_strGroupFooter = u"End of list";
        }
        ASSERT_TRUE(list.GroupByColumn(3));
        EXPECT_TRUE(list.IsGroupViewEnabled());
        ASSERT_EQ(list.GetGroupCount(), 3);
        for (int i = 0; i < 3; ++i) {
            // Fresh zeroed buffers for each group, so a text the control does not fill in reads as
            // empty and not as the previous group's.
            WCHAR header[64] = {}, task[64] = {}, subtitle[64] = {}, footer[64] = {};
            LVGROUP g{};
            g.cbSize = sizeof g;
            g.mask = LVGF_GROUPID | LVGF_HEADER | LVGF_STATE | LVGF_ALIGN | LVGF_TASK | LVGF_SUBTITLE | LVGF_FOOTER;
            // Asks for all state bits, so the comparison with LVGS_COLLAPSIBLE alone also proves
            // that no other bit is set.
            g.stateMask = ~0u;
            g.pszHeader = header;
            g.cchHeader = 64;
            g.pszTask = task;
            g.cchTask = 64;
            g.pszSubtitle = subtitle;
            g.cchSubtitle = 64;
            g.pszFooter = footer;
            g.cchFooter = 64;
            ASSERT_TRUE(list.GetGroupInfoByIndex(i, &g));
            EXPECT_EQ(g.iGroupId, i);
            EXPECT_EQ(std::u16string(header), c.titles[static_cast<std::size_t>(i)]);
            EXPECT_EQ(std::u16string(list.GetGroupHeader(i)), c.titles[static_cast<std::size_t>(i)]);
            EXPECT_EQ(g.state, LVGS_COLLAPSIBLE);
            EXPECT_EQ(std::u16string(task), c.task ? c.task : u"");
            EXPECT_EQ(std::u16string(subtitle), c.task ? u"Offered to you" : u"");
            EXPECT_EQ(std::u16string(footer), c.task ? u"End of list" : u"");
            // Without a footer text SetGroupFooter is not called, so the header alignment stands
            // alone. With one, the footer's centre bit joins it and the header keeps its left.
            EXPECT_EQ(g.uAlign, LVGA_HEADER_LEFT | (c.task ? LVGA_FOOTER_CENTER : 0u));
        }
        const std::vector<int> ids{list.GetRowGroupId(0), list.GetRowGroupId(1), list.GetRowGroupId(2), list.GetRowGroupId(3)};
        // Rows 0 and 3 share "Desktops". Row 2 is "desktops", which differs in case and so has a
        // group of its own.
        EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 0}));
        m_list.reset();
    }
}

TEST_F(CategoryList, GroupingAnEmptyListTurnsGroupViewOff) {
    CKSCategoryListCtrl& list = Make();
    // Grouped successfully first, so that the later FALSE proves group view was switched off and
    // not that it had never been on.
    ASSERT_TRUE(list.GroupByColumn(3));
    ASSERT_TRUE(list.DeleteAllItems());
    EXPECT_FALSE(list.GroupByColumn(3));
    EXPECT_FALSE(list.IsGroupViewEnabled());
    // Asks the base class as well, past the version check in the list's own method, to show that
    // the control itself has left group view.
    EXPECT_FALSE(list.CListCtrl::IsGroupViewEnabled());
    EXPECT_EQ(list.GetGroupCount(), 0);
    // Group calls change nothing now.
    EXPECT_FALSE(list.SetGroupTask(0, u"Check all"));
}

// Without version 6 there are no groups: grouping answers FALSE and a click sorts the rows.
TEST_F(CategoryList, CommonControlsFiveSortRowsOnly) {
    // The version is looked up at each call and not remembered, so the setting applies to the list
    // made next and to the checks after it.
    test::SetCommonControlsVersion(5, 82);
    CKSCategoryListCtrl& list = Make();
    list.m_bSortable = true;
    EXPECT_FALSE(CKSCategoryListCtrl::IsCommonControlsV6());
    EXPECT_FALSE(list.GroupByColumn(3));
    EXPECT_FALSE(list.IsGroupViewEnabled());
    ClickColumn(0);
    EXPECT_EQ(Column(0), (std::vector<std::u16string>{u"Atlas", u"Build", u"Finance", u"mail"}));
    EXPECT_FALSE(list.IsGroupViewEnabled());
}

// The first click on a column sorts it ascending, the next reverses it, another column starts
// ascending again; the arrow follows, and the parent hears every click.
TEST_F(CategoryList, ColumnClicksSortAndReverse) {
    CKSCategoryListCtrl& list = Make();
    list.m_bSortable = true;
    // The users are carol, Bob, alice and dave. Ascending without regard to case gives alice, Bob,
    // carol, dave, hence Build, mail, Finance, Atlas. A case-sensitive sort would put Bob first.
    struct Step {
        int column;
        bool ascending;
        std::vector<std::u16string> names;   // column 0 after the click
        std::vector<int> arrows;
    } steps[] = {
        {2, true, {u"Build", u"mail", u"Finance", u"Atlas"}, {0, 0, HDF_SORTDOWN, 0}},
        {2, false, {u"Atlas", u"Finance", u"mail", u"Build"}, {0, 0, HDF_SORTUP, 0}},
        {1, true, {u"Build", u"Atlas", u"Finance", u"mail"}, {0, HDF_SORTDOWN, 0, 0}},
    };
    std::vector<int> clicked;
    // The steps build on each other: the second is descending only because the first clicked the
    // same column, and the third is ascending because the column changes.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.column);
        ClickColumn(s.column);
        clicked.push_back(s.column);
        EXPECT_EQ(list.m_nSortColumn, s.column);
        EXPECT_EQ(list.m_bSortAscending, s.ascending);
        EXPECT_EQ(Column(0), s.names);
        EXPECT_EQ(ArrowFlags(), s.arrows);
    }
    EXPECT_EQ(m_parent.columnClicks, clicked);
}

// In group view a click regroups and orders the groups by their titles.
TEST_F(CategoryList, ColumnClicksInGroupViewOrderTheGroups) {
    // The types run against the categories on purpose: ordered by type, the kiosk group would come
    // first, so the first click's result shows that titles decide.
    const std::vector<Row> rows = {
        {u"Finance", u"rdp", u"carol", u"Desktops"},
        {u"mail", u"vnc", u"Bob", u"Applications"},
        {u"Build", u"nx", u"alice", u"Kiosks"},
    };
    CKSCategoryListCtrl& list = Make(false, true, rows);
    list.m_bSortable = true;
    // Fixes the column the groups are built from. Left at -1, a click on column 1 would regroup
    // the rows by type.
    list.m_nGroupColumn = 3;
    ASSERT_TRUE(list.GroupByColumn(3));
    ClickColumn(1);
    EXPECT_EQ(GroupTitles(), (std::vector<std::u16string>{u"Applications (1)", u"Desktops (1)", u"Kiosks (1)"}));
    // The arrow stands over the clicked column although the groups are built from column 3.
    EXPECT_EQ(ArrowFlags(), (std::vector<int>{0, HDF_SORTDOWN, 0, 0}));
    ClickColumn(1);
    EXPECT_EQ(GroupTitles(), (std::vector<std::u16string>{u"Kiosks (1)", u"Desktops (1)", u"Applications (1)"}));
    // Rows inside groups keep their order without a sort-only column.
    EXPECT_EQ(Column(0), (std::vector<std::u16string>{u"Finance", u"mail", u"Build"}));
}

TEST_F(CategoryList, ASortOnlyColumnIgnoresOtherColumnsAndSortsRowsInGroups) {
    const std::vector<Row> rows = {
        {u"Zeta", u"rdp", u"carol", u"Desktops"},
        {u"mail", u"vnc", u"Bob", u"Applications"},
        {u"Alpha", u"nx", u"alice", u"Desktops"},
        {u"Crm", u"nx", u"erin", u"Applications"},
    };
    CKSCategoryListCtrl& list = Make(false, false, rows);
    list.m_bSortable = true;
    // Two effects are tested: clicks on other columns are refused, and a sort in group view orders
    // the rows as well as the groups.
    list.m_nSortOnlyColumn = 0;
    list.m_nGroupColumn = 3;
    ASSERT_TRUE(list.GroupByColumn(3));
    ClickColumn(2);
    // Still the starting value, so the refused click did not even touch the sort state.
    EXPECT_EQ(list.m_nSortColumn, -1);
    EXPECT_EQ(Column(0), (std::vector<std::u16string>{u"Zeta", u"mail", u"Alpha", u"Crm"}));
    EXPECT_EQ(ArrowFlags(), (std::vector<int>{0, 0, 0, 0}));

    // Over the whole list the names become Alpha, Crm, mail, Zeta. On screen that reads Crm, mail
    // under Applications and Alpha, Zeta under Desktops.
    ClickColumn(0);
    EXPECT_EQ(ArrowFlags(), (std::vector<int>{HDF_SORTDOWN, 0, 0, 0}));
    // Rows sorted within their groups, groups by title.
    EXPECT_EQ(Column(0), (std::vector<std::u16string>{u"Alpha", u"Crm", u"mail", u"Zeta"}));
    EXPECT_EQ(GroupTitles(), (std::vector<std::u16string>{u"Applications", u"Desktops"}));
}

TEST_F(CategoryList, CtrlASelectsAllAndCtrlINone) {
    CKSCategoryListCtrl& list = Make();
    // One row is selected from the start, so the plain key cases can show that the selection stays
    // as it is without Ctrl.
    list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    // Key messages go to the window with the focus, and the list looks for its shortcuts among
    // them.
    list.SetFocus();
    struct Case {
        std::vector<int> keys;
        std::vector<int> selected;
    } cases[] = {
        {{'A'}, {1}},
        {{VK_CONTROL, 'A'}, {0, 1, 2, 3}},
        {{'I'}, {0, 1, 2, 3}},
        {{VK_CONTROL, 'I'}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.back());
        test::PressKeys(c.keys);
        // The shortcuts are handled in PreTranslateMessage, so the pump used here must offer
        // messages to it before dispatching them.
        ASSERT_TRUE(SettleTranslated());
        std::vector<int> selected;
        for (int row = 0; row < list.GetItemCount(); ++row)
            if (list.GetItemState(row, LVIS_SELECTED)) selected.push_back(row);
        EXPECT_EQ(selected, c.selected);
    }
}

TEST_F(CategoryList, RowsCompareIgnoringCaseOverTheirFirst255Characters) {
    // The two texts differ only in case up to character 255 and in a letter at character 256,
    // which lies past the compared length, so they must come out equal.
    const std::u16string longA = std::u16string(255, u'x') + u"a", longB = std::u16string(255, u'X') + u"b";
    // The rows get raw pointers to these strings as item data, so the strings have to live until
    // the last comparison.
    const std::u16string dataA = u"Primary", dataB = u"secondary";
    const std::vector<Row> rows = {
        {u"Finance", u"", u"", u""}, {u"FINANCE", u"", u"", u""}, {u"build", u"", u"", u""},
        {longA, u"", u"", u""},      {longB, u"", u"", u""},
    };
    CKSCategoryListCtrl& list = Make(false, false, rows);
    list.SetItemData(0, reinterpret_cast<DWORD_PTR>(dataA.c_str()));
    list.SetItemData(1, reinterpret_cast<DWORD_PTR>(dataB.c_str()));
    // A comparison promises only the sign of its result, so the value is reduced to -1, 0 or 1
    // before it is checked.
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    struct Case {
        int column, row1, row2;
        int ascending;   // the sign; descending is the opposite
    } cases[] = {
        {0, 0, 1, 0},    // Finance, FINANCE
        {0, 2, 0, -1},   // build, Finance
        {0, 3, 4, 0},    // the same first 255 characters
        {-1, 0, 1, -1},  // the item data: Primary, secondary
        {-1, 2, 0, -1},  // no item data: empty
    };
    // Each pair is compared in both directions with the same info. The expected sign is simply
    // negated, and a tie stays 0 either way.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << ": " << c.row1 << " " << c.row2);
        KSLISTSORTINFO info;
        info.hWnd = list.m_hWnd;
        info.nColumn = c.column;
        info.bAscending = true;
        EXPECT_EQ(sign(KSCompareRows(c.row1, c.row2, reinterpret_cast<LPARAM>(&info))), c.ascending);
        info.bAscending = false;
        EXPECT_EQ(sign(KSCompareRows(c.row1, c.row2, reinterpret_cast<LPARAM>(&info))), -c.ascending);
    }

    // No window is given: groups are compared purely from the collected ids and titles, unlike
    // rows, which are read from the list.
    KSLISTSORTINFO groups;
    groups.groupIds = {4, 9};
    groups.groupHeaders = {u"Desktops (2)", u"desktops (1)"};
    groups.nGroups = 2;
    EXPECT_GT(KSCompareGroups(4, 9, &groups), 0);   // by the whole title: "(2)" after "(1)"
    EXPECT_LT(KSCompareGroups(7, 9, &groups), 0);   // an unknown id counts as empty
    groups.bAscending = false;
    EXPECT_LT(KSCompareGroups(4, 9, &groups), 0);
}

// Themed, the header's own arrows (HDF_SORTDOWN marks ascending); otherwise bitmap 218 or 219
// on the right of the column's text.
TEST_F(CategoryList, SortArrowsAreThemedOrBitmapsOnTheRight) {
    // Each of the last three cases removes one condition of IsThemeEnabled, showing that any
    // single one is enough to bring back the bitmap arrows.
    struct Case {
        const char* name;
        void (*set)();
        bool themed;
    } cases[] = {
        {"themed", [] {}, true},
        {"UxTheme.dll hidden", [] { test::HideBuiltin("UxTheme.dll", nullptr, true); }, false},
        {"theme off", [] { test::SetThemeState(true, false); }, false},
        {"comctl32 5", [] { test::SetCommonControlsVersion(5, 82); }, false},
    };
    const HINSTANCE self = GetModuleHandleW(nullptr);
    // Loads the bitmap with the same flags as SetSortArrow, so the grey shades are mapped to the
    // same system colours and the pixels can be compared directly.
    auto resource = [&](WORD id) {
        HBITMAP b = static_cast<HBITMAP>(LoadImageW(self, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS));
        std::vector<COLORREF> pixels = Pixels(b);
        if (b) DeleteObject(ToGdiObj(b));
        return pixels;
    };
    const std::vector<COLORREF> ascendingArrow = resource(218), descendingArrow = resource(219);
    ASSERT_EQ(ascendingArrow.size(), 14u * 14u);
    ASSERT_EQ(descendingArrow.size(), 14u * 14u);
    // Without this a swapped pair of arrows could pass the later checks. The size checks before it
    // also catch a missing bitmap, which would give an empty vector.
    ASSERT_NE(ascendingArrow, descendingArrow);
    const int bitmap = HDF_BITMAP | HDF_BITMAP_ON_RIGHT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Applied before the list is made, so its creation and its arrows both happen under the
        // setting being tested.
        c.set();
        CKSCategoryListCtrl& list = Make();
        EXPECT_EQ(CKSCategoryListCtrl::IsThemeEnabled(), c.themed);
        list.SetSortArrow(1, true);
        EXPECT_EQ(ArrowFlags(), (std::vector<int>{0, c.themed ? HDF_SORTDOWN : bitmap, 0, 0}));
        if (!c.themed) {
            EXPECT_EQ(Pixels(HeaderBitmap(1)), ascendingArrow);
            if (std::string(c.name) == "UxTheme.dll hidden") {
                ASSERT_TRUE(Settle());
                EXPECT_TRUE(SavePicture("category-arrow-bitmap"));
            }
        }
        // Moves the arrow from column 1 to column 2 and reverses it, without removing the first
        // one: the call has to clean up the old column itself.
        list.SetSortArrow(2, false);
        EXPECT_EQ(ArrowFlags(), (std::vector<int>{0, 0, c.themed ? HDF_SORTUP : bitmap, 0}));
        if (!c.themed) {
            // The old column must have lost the handle as well as the flags, because SetSortArrow
            // deletes that bitmap.
            EXPECT_EQ(HeaderBitmap(1), nullptr);
            EXPECT_EQ(Pixels(HeaderBitmap(2)), descendingArrow);
        }
        list.SetSortArrow(-1, true);
        EXPECT_EQ(ArrowFlags(), (std::vector<int>{0, 0, 0, 0}));
        m_list.reset();
        // The switches are put back at the end of each pass, since every case changes only one of
        // them and counts on defaults for the rest.
        test::SetCommonControlsVersion(0, 0);
        test::SetThemeState(true, true);
        test::HideBuiltin("UxTheme.dll", nullptr, false);
    }
}

// Locked columns: neither a divider drag nor a double click on it changes the width, and the
// header shows no divider cursor.
TEST_F(CategoryList, LockedColumnsRefuseDividerDragsAndDoubleClicks) {
    for (bool resizable : {true, false}) {
        SCOPED_TRACE(resizable);
        CKSCategoryListCtrl& list = Make();
        list.m_bColumnsResizable = resizable;
        // Both flags are set together. The list's own flag is read only where it refuses the
        // header's notifications, so it has no part in the cursor checked below.
        list.m_header.m_bResizable = resizable;
        HWND header = list.m_header.m_hWnd;
        RECT first{};
        ASSERT_TRUE(list.m_header.GetItemRect(0, &first));
        // One pixel inside the right edge of the first column, half way down, which is within the
        // zone where the header takes hold of a divider.
        const POINT divider = ScreenPoint(header, POINT{first.right - 1, (first.top + first.bottom) / 2});

        // Starts from a known cursor, so a sizing cursor left by the earlier pass cannot decide
        // the result.
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        test::MoveMouse(divider.x, divider.y);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(GetCursor() == LoadCursorW(nullptr, IDC_SIZEWE), resizable);

        test::Drag(divider, POINT{divider.x + 60, divider.y});
        ASSERT_TRUE(Settle());
        EXPECT_EQ(list.GetColumnWidth(0), resizable ? 210 : 150);

        // Puts the divider back under the point computed earlier; after the drag in the resizable
        // pass it stands 60 to the right of it.
        list.SetColumnWidth(0, 150);
        test::DoubleClick(divider.x, divider.y);
        ASSERT_TRUE(Settle());
        if (resizable) {
            EXPECT_LT(list.GetColumnWidth(0), 150);   // fitted to "Resource" and the names
        } else {
            EXPECT_EQ(list.GetColumnWidth(0), 150);
        }
        m_list.reset();
    }
}

// The right-most thing drawn on a group's header line left of its collapse button: the task link.
POINT TaskLinkPoint(HWND list, const RECT& header) {
    // The header rectangle is in client coordinates while pixels are read in window coordinates.
    // The difference between the client origin and the window corner, here the border, is added to
    // each pixel position.
    RECT window{};
    GetWindowRect(list, &window);
    POINT origin{0, 0};
    ClientToScreen(list, &origin);
    const COLORREF background = GetSysColor(COLOR_WINDOW);
    // Tells whether a one-pixel-wide column of the header line has any pixel that is not the
    // window background, that is, whether something is drawn there.
    auto inked = [&](int x) {
        for (int y = header.top; y < header.bottom; ++y)
            if (test::WindowPixel(list, origin.x - window.left + x, origin.y - window.top + y) != background) return true;
        return false;
    };
    // The scan goes from right to left in three stages. Each loop also stops at the left edge, so
    // a header with nothing drawn on it cannot run the scan out of its rectangle.
    int x = header.right - 1;
    while (x > header.left && !inked(x)) --x;   // the collapse button's right edge
    while (x > header.left && inked(x)) --x;    // across the button
    while (x > header.left && !inked(x)) --x;   // the gap up to the link
    // x is the right edge of the link; three pixels further left lies inside its last letters, so
    // the click does not depend on the edge being exact.
    return POINT{x - 3, (header.top + header.bottom) / 2};
}

TEST_F(CategoryList, ATaskLinkChecksTheRowsOfItsGroup) {
    CKSCategoryListCtrl& list = Make(true);
    list.m_strGroupTask = u"Check all";
    ASSERT_TRUE(list.GroupByColumn(3));
    // The link is found by its pixels, so the list must have painted before TaskLinkPoint looks
    // for it.
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(SavePicture("category-groups"));
    const POINT link = ScreenPoint(list.m_hWnd, TaskLinkPoint(list.m_hWnd, GroupHeaderRect(0)));
    test::Click(link.x, link.y);
    ASSERT_TRUE(PumpUntil([&] { return !m_parent.linkClicks.empty(); }, 10000));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_parent.linkClicks, std::vector<int>{0});
    const std::vector<BOOL> checks{list.GetCheck(0), list.GetCheck(1), list.GetCheck(2), list.GetCheck(3)};
    // Group 0 holds rows 0 and 3. Row 2 differs from them only in the case of its category and
    // must stay unchecked.
    EXPECT_EQ(checks, (std::vector<BOOL>{TRUE, FALSE, FALSE, TRUE}));
}

// A context menu only over a group header; its entries reversed; the chosen command (0 when
// dismissed) reaches the sink. A keyboard request and a click on a row come first and show none.
TEST_F(CategoryList, GroupHeadersHaveTheContextMenu) {
    struct Case {
        bool choose;
        UINT reached;
    } cases[] = {{true, 502}, {false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choose);
        CKSCategoryListCtrl& list = Make();
        RecordingSink sink;
        list.m_pContextMenuSink = &sink;
        list.m_contextMenu = {{u"First", 501}, {u"Second", 502}, {u"Third", 503}};
        // The menu needs group view, a sink and at least one entry, so all of these are set up
        // before any input is sent.
        ASSERT_TRUE(list.GroupByColumn(3));
        ASSERT_TRUE(Settle());

        RECT rowRect{};
        ASSERT_TRUE(list.GetItemRect(1, &rowRect, LVIR_BOUNDS));
        const POINT row = ScreenPoint(list.m_hWnd, POINT{rowRect.left + 40, (rowRect.top + rowRect.bottom) / 2});
        const RECT h = GroupHeaderRect(1);
        const POINT header = ScreenPoint(list.m_hWnd, POINT{h.left + 30, (h.top + h.bottom) / 2});
        EXPECT_EQ(list.GroupFromPoint(POINT{h.left + 30, (h.top + h.bottom) / 2}), 1);
        EXPECT_EQ(list.GroupFromPoint(POINT{rowRect.left + 40, (rowRect.top + rowRect.bottom) / 2}), -1);

        // An open menu keeps this thread inside TrackPopupMenu until it is closed, so a second
        // thread has to read the menu and answer it. The flag is atomic because both threads use
        // it.
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::vector<std::vector<std::u16string>> menus;
        std::thread driver([&] {
            while (!stop) {
                // The short wait lets the loop come round and see the stop flag when no menu
                // appears.
                if (!test::WaitForMenu(200)) continue;
                auto open = test::ReadOpenMenu();
                if (!open) continue;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    std::vector<std::u16string> texts;
                    for (const auto& item : open->items) texts.push_back(item.text);
                    menus.push_back(texts);
                }
                // If the item cannot be chosen the menu is dismissed instead. Left open, it would
                // hold the test's thread in the menu loop.
                if (!(c.choose ? test::ChooseMenuItem(502) : test::DismissMenu())) test::DismissMenu();
                // Waits for the menu to disappear, so that the next turn of the loop does not read
                // the same menu again and record it twice.
                kes::test::WaitUntil([] { return !test::ReadOpenMenu(); }, std::chrono::seconds(60));
            }
        });
        // The two words of 0xFFFF are read as signed numbers, giving the point (-1, -1) that
        // stands for a keyboard request.
        list.PostMessage(WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list.m_hWnd), MAKELPARAM(0xFFFF, 0xFFFF));
        test::RightClick(row.x, row.y);
        test::RightClick(header.x, header.y);
        // The header click is sent last, so once its command has arrived and the queue is empty,
        // the two requests that should show nothing have had their turn too.
        EXPECT_TRUE(PumpUntil([&] {
            return !sink.commands.empty() && HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0 && !test::ReadOpenMenu();
        }, 20000));
        // The driver is stopped and joined before its list is read, so the comparison below needs
        // no lock.
        stop = true;
        driver.join();
        // Exactly one menu is expected for three requests, which proves that the keyboard request
        // and the click on the row opened none.
        EXPECT_EQ(menus, (std::vector<std::vector<std::u16string>>{{u"Third", u"Second", u"First"}}));
        EXPECT_EQ(sink.commands, std::vector<UINT>{c.reached});
        m_list.reset();
    }
}

TEST_F(CategoryList, GroupCallsActOnlyInGroupView) {
    CKSCategoryListCtrl& list = Make();
    // A braced list is evaluated from left to right, so the five calls run in the order written
    // and each answer has a fixed place in the vector.
    auto calls = [&] {
        return std::vector<BOOL>{list.SetGroupTask(0, u"Check all"), list.SetGroupSubtitle(0, u"Offered"),
                                 list.SetGroupFooter(0, u"End", LVGA_FOOTER_RIGHT),
                                 list.SetGroupTitleImage(0, 2, u"Top", u""), list.SetGroupState(0, LVGS_COLLAPSED)};
    };
    // Group view off: a group inserted by hand stays as it was.
    EXPECT_EQ(list.InsertGroupHeader(0, 0, u"Desktops", LVGS_COLLAPSIBLE, LVGA_HEADER_LEFT), 0);
    EXPECT_EQ(calls(), std::vector<BOOL>(5, FALSE));
    EXPECT_FALSE(list.HasGroupState(0, LVGS_COLLAPSED));

    // Grouping removes the group inserted by hand before it makes its own, so id 0 now means the
    // rows of "Desktops".
    ASSERT_TRUE(list.GroupByColumn(3));
    EXPECT_EQ(calls(), std::vector<BOOL>(5, TRUE));
    // The last buffer starts with a text, so the check for an empty description proves that the
    // control really answered and did not just leave a zeroed buffer alone.
    WCHAR task[32] = {}, top[32] = {}, bottom[32] = u"kept";
    LVGROUP g{};
    g.cbSize = sizeof g;
    g.mask = LVGF_TASK | LVGF_DESCRIPTIONTOP | LVGF_DESCRIPTIONBOTTOM | LVGF_TITLEIMAGE | LVGF_ALIGN;
    g.pszTask = task;
    g.cchTask = 32;
    g.pszDescriptionTop = top;
    g.cchDescriptionTop = 32;
    g.pszDescriptionBottom = bottom;
    g.cchDescriptionBottom = 32;
    ASSERT_EQ(list.GetGroupInfo(0, &g), 0);
    EXPECT_EQ(std::u16string(task), u"Check all");
    EXPECT_EQ(std::u16string(top), u"Top");
    EXPECT_EQ(std::u16string(bottom), u"");   // an empty description is not set
    EXPECT_EQ(g.iTitleImage, 2);
    EXPECT_EQ(g.uAlign, LVGA_HEADER_LEFT | LVGA_FOOTER_RIGHT);   // the header's alignment kept
    // The state call set the bit and kept the group collapsible.
    EXPECT_TRUE(list.HasGroupState(0, LVGS_COLLAPSED | LVGS_COLLAPSIBLE));
    EXPECT_FALSE(list.HasGroupState(1, LVGS_COLLAPSED));
    // With group view on, the FALSE here comes from the control refusing an unknown id and not
    // from the check for group view.
    EXPECT_FALSE(list.SetGroupTask(42, u"no such group"));
}

TEST_F(CategoryList, WholeGroupsAreCheckedCollapsedExpandedAndRemoved) {
    CKSCategoryListCtrl& list = Make(true);
    ASSERT_TRUE(list.GroupByColumn(3));
    list.CheckGroup(0, true);
    EXPECT_EQ((std::vector<BOOL>{list.GetCheck(0), list.GetCheck(1), list.GetCheck(2), list.GetCheck(3)}),
              (std::vector<BOOL>{TRUE, FALSE, FALSE, TRUE}));
    list.CheckGroup(0, false);
    EXPECT_FALSE(list.GetCheck(0));

    // One group is collapsed beforehand, so CollapseAllGroups meets both a group it can skip and
    // groups it has to change.
    list.SetGroupState(1, LVGS_COLLAPSED);
    list.CollapseAllGroups();
    for (int id = 0; id < 3; ++id) EXPECT_TRUE(list.HasGroupState(id, LVGS_COLLAPSED | LVGS_COLLAPSIBLE)) << id;
    list.ExpandAllGroups();
    for (int id = 0; id < 3; ++id) {
        EXPECT_FALSE(list.HasGroupState(id, LVGS_COLLAPSED)) << id;
        // Expanding clears the collapsed bit under a mask of its own, so the groups must still be
        // collapsible afterwards.
        EXPECT_TRUE(list.HasGroupState(id, LVGS_COLLAPSIBLE)) << id;
    }

    // The rows to delete are 0 and 3, the first and the last, with rows of other groups between
    // them, so the indexes shift while the group is being emptied.
    list.RemoveGroup(0);
    EXPECT_EQ(Column(0), (std::vector<std::u16string>{u"mail", u"Build"}));
    EXPECT_FALSE(list.HasGroup(0));
    EXPECT_EQ(list.GetGroupCount(), 2);
}

TEST_F(CategoryList, AGroupHeaderLongerThanAFirstBufferIsReadWhole) {
    // 16 + 600 + 9 makes 625 characters, and " (1)" brings the title to 629. Buffers of 256 and
    // 512 are too small, so the text is complete only in the third read, with 1024.
    const std::u16string category = u"Desktops of the " + std::u16string(600, u'n') + u" building";
    CKSCategoryListCtrl& list = Make(false, true, {{u"Finance", u"rdp", u"carol", category}});
    ASSERT_TRUE(list.GroupByColumn(3));
    EXPECT_EQ(std::u16string(list.GetGroupHeader(0)), category + u" (1)");
    // No group has the id 5, so the control's refusal must come back as an empty string.
    EXPECT_EQ(std::u16string(list.GetGroupHeader(5)), u"");
}

TEST_F(CategoryList, AWindowThemeIsGivenOnlyWhereTheThemeFunctionsAre) {
    CKSCategoryListCtrl& list = Make();
    // The answers separate two kinds of trouble: a missing function counts as success, while a
    // theme that does not open or a window that is refused gives FALSE. The last case shows that a
    // single missing function is enough for TRUE.
    struct Case {
        const char* name;
        void (*set)();
        HWND window;
        BOOL answer;
    } cases[] = {
        {"themed", [] {}, list.m_hWnd, TRUE},
        {"no window", [] {}, nullptr, FALSE},
        {"theme off", [] { test::SetThemeState(true, false); }, list.m_hWnd, FALSE},
        {"UxTheme.dll hidden", [] { test::HideBuiltin("UxTheme.dll", nullptr, true); }, list.m_hWnd, TRUE},
        {"SetWindowTheme hidden", [] { test::HideBuiltin("UxTheme.dll", "SetWindowTheme", true); }, list.m_hWnd, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        EXPECT_EQ(KSSetWindowTheme(c.window, u"ListView", u"Explorer", nullptr), c.answer);
        // All three switches are restored whichever one the case changed, so the cases do not
        // depend on their order.
        test::SetThemeState(true, true);
        test::HideBuiltin("UxTheme.dll", nullptr, false);
        test::HideBuiltin("UxTheme.dll", "SetWindowTheme", false);
    }
}

}  // namespace
