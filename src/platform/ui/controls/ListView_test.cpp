/*
 * Drives a report-view list view through the same window messages, mouse clicks and key presses a
 * program's user and code would produce, and checks what comes back: return values, rectangles,
 * notifications to the parent and drawn pixels. The fixture's helpers wrap single messages for
 * building and reading a list, and the tests combine them. Sent messages take effect before they
 * return, so their results are read at once, while input has to be pumped first with PumpUntil or
 * Settle. Log() gathers the parent's notifications and Answers() holds its replies; both carry
 * over from step to step within a test, so steps that count notifications clear the log first.
 */
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/NotifyParent_test.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

// The helpers take the list as an argument and keep no state of their own, so a test may build
// several lists in turn. Those that use ASSERT return void, as gtest requires; a failed ASSERT
// leaves only the helper, and the calling test runs on.
class ListViews : public NotifyParent {
protected:
    // The extended styles go in a message after creation, because they are the list view's own and
    // not window styles; a mask of 0 in wParam means that the whole value is taken. Fixed points
    // in the tests, such as {5, 250} and {5, 295}, are chosen for this size and must be looked at
    // again if it changes.
    HWND MakeList(DWORD style = 0, DWORD exStyle = 0) {
        HWND list = Child(WC_LISTVIEWW, LVS_REPORT | WS_BORDER | WS_TABSTOP | style, 10, 10, 470, 300);
        if (list && exStyle) SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(exStyle));
        return list;
    }
    static void AddColumn(HWND list, const char16_t* text, int width, int fmt = LVCFMT_LEFT) {
        // pszText is a pointer to writable characters, so the literal is copied into a string that
        // lives until the message has returned.
        std::u16string t = text;
        LVCOLUMNW c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        c.pszText = t.data();
        c.cx = width;
        c.fmt = fmt;
        // The list has no message for its column count, so the count is asked of its header
        // control. Used as the insert position, it puts the new column last.
        const auto at = SendMessageW(list, LVM_GETHEADER, 0, 0);
        const auto n = SendMessageW(reinterpret_cast<HWND>(at), HDM_GETITEMCOUNT, 0, 0);
        // Inserting returns the index of the new column, which for an appended one equals the
        // count before: the third column is inserted at 2 and must return 2.
        ASSERT_EQ(SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(&c)), n);
    }
    // A row at the end with its texts (column 0 first) and item data.
    static int AddRow(HWND list, std::vector<std::u16string> texts, LPARAM param = 0) {
        // The list of texts must hold at least one entry, since texts[0] is read without a check;
        // an empty string will do for a row without a first text.
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        item.pszText = texts[0].data();
        item.lParam = param;
        const int row = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        // A row is inserted with its column 0 text only, and the other texts are set on the row
        // afterwards, by sub-item. With the texts {"a", "x"} the loop runs once and sets sub-item
        // 1. The row index returned by the insert is used, so the texts land on the row just made.
        for (std::size_t i = 1; i < texts.size(); ++i) {
            LVITEMW sub{};
            sub.iSubItem = static_cast<int>(i);
            sub.pszText = texts[i].data();
            SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
        }
        return row;
    }
    // Reads through a fixed buffer, so at most 255 characters and the terminator come back. The
    // buffer starts zeroed, which makes a row or sub-item that yields nothing read as an empty
    // string. The row travels in wParam; the structure carries only the sub-item.
    static std::u16string TextOf(HWND list, int row, int subItem = 0) {
        char16_t buffer[256] = {};
        LVITEMW item{};
        item.iSubItem = subItem;
        item.pszText = buffer;
        item.cchTextMax = 256;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
        return buffer;
    }
    // Returns the index at which the group was inserted, or -1 when it is refused; `at` of -1
    // appends. The state doubles as its own mask, so exactly the bits given are set. Without a
    // task the LVGF_TASK bit is left out too, so the null pointer is not offered as a text.
    static LRESULT AddGroup(HWND list, int at, int id, const char16_t* header, UINT state = 0, const char16_t* task = nullptr) {
        std::u16string h = header, t = task ? task : u"";
        LVGROUP g{};
        g.cbSize = sizeof g;
        g.mask = LVGF_HEADER | LVGF_GROUPID | LVGF_STATE | LVGF_ALIGN | (task ? LVGF_TASK : 0u);
        g.pszHeader = h.data();
        g.iGroupId = id;
        g.state = state;
        g.stateMask = state;
        g.uAlign = LVGA_HEADER_LEFT;
        g.pszTask = task ? t.data() : nullptr;
        return SendMessageW(list, LVM_INSERTGROUP, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&g));
    }
    static void SetGroupOf(HWND list, int row, int id) {
        LVITEMW item{};
        item.mask = LVIF_GROUPID;
        item.iItem = row;
        item.iGroupId = id;
        ASSERT_TRUE(SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    }
    // The structure starts zeroed and the result of the message is not checked, so a row that does
    // not exist would read as group 0, which is a real id in these tests. Call it for existing
    // rows only.
    static int GroupOf(HWND list, int row) {
        LVITEMW item{};
        item.mask = LVIF_GROUPID;
        item.iItem = row;
        SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        return item.iGroupId;
    }
    // Turns a position into an id. The two differ as soon as groups are sorted or inserted at the
    // front, and most group messages want the id. A position past the end gives -1.
    static int GroupIdAt(HWND list, int index) {
        LVGROUP g{};
        g.cbSize = sizeof g;
        g.mask = LVGF_GROUPID;
        return SendMessageW(list, LVM_GETGROUPINFOBYINDEX, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&g)) ? g.iGroupId : -1;
    }
    // The rectangle is both input and output: `top` says which part of the group is wanted and is
    // then overwritten with the answer. It has to be set again before each call, which is why it
    // is done here. False means that the group has no rectangle, as when group view is off.
    static bool GroupRect(HWND list, int id, LONG type, RECT* r) {
        r->top = type;
        return SendMessageW(list, LVM_GETGROUPRECT, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(r)) != 0;
    }
    // As with groups, a field of the rectangle carries the request, but here it is `left`. False
    // comes back for a row that is not shown, for example one in a collapsed group or one without
    // a group while group view is on.
    static bool RowRect(HWND list, int row, RECT* r, int code = LVIR_BOUNDS) {
        r->left = code;
        return SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(r)) != 0;
    }
    // Returns the row or -1 and, when asked, the flags that tell what else lies there. The -1 in
    // wParam asks for the extended facts as well, which the checks for LVHT_EX_GROUP_HEADER and
    // LVHT_EX_GROUP_FOOTER rely on.
    static int HitRow(HWND list, POINT p, UINT* flags = nullptr) {
        LVHITTESTINFO info{};
        info.pt = p;
        const int row = static_cast<int>(SendMessageW(list, LVM_HITTEST, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&info)));
        if (flags) *flags = info.flags;
        return row;
    }
    // The group under a client point, found as the category list does: no row there, then the
    // first group whose header rectangle holds it.
    static int GroupFromPoint(HWND list, POINT p) {
        // A point on a row belongs to no header, so the row test comes first and ends the search
        // with -1, the same answer as for a list without group view.
        if (!SendMessageW(list, LVM_ISGROUPVIEWENABLED, 0, 0) || HitRow(list, p) >= 0) return -1;
        const int n = static_cast<int>(SendMessageW(list, LVM_GETGROUPCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            RECT r{};
            const int id = GroupIdAt(list, i);
            // Left and top edges count as inside, right and bottom edges do not. A point on the
            // line where two rectangles meet therefore belongs to one of them only. The loop goes
            // by index but returns the id.
            if (GroupRect(list, id, LVGGR_HEADER, &r) && p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) return id;
        }
        return -1;
    }
    // Only the bits named in the mask come back, so a test for several bits has to compare with
    // the whole mask and not just with zero.
    static UINT StateOf(HWND list, int row, UINT mask) {
        return static_cast<UINT>(SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), static_cast<LPARAM>(mask)));
    }
    static POINT Centre(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

    // Four rows in three groups: Desktops holds rows 0 and 2, Applications row 1, desktops row 3.
    HWND GroupedList(UINT state = 0) {
        // Full-row selection matters to the hit tests: the columns are 180, 120 and 120 wide, so
        // the centre of a row is at x = 210, over the second column. Without this style a plain
        // hit test finds a row only on its first column's content and would answer -1 there.
        HWND list = MakeList(0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
        AddColumn(list, u"Resource", 180);
        AddColumn(list, u"Type", 120);
        AddColumn(list, u"Owner", 120);
        const char16_t* rows[][3] = {{u"Office PC", u"Desktop", u"Desktops"},
                                     {u"Mail", u"Application", u"Applications"},
                                     {u"Lab PC", u"Desktop", u"Desktops"},
                                     {u"Build box", u"Desktop", u"desktops"}};
        for (auto& r : rows) AddRow(list, {r[0], r[1], r[2]});
        EXPECT_EQ(SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0), 1);
        EXPECT_EQ(SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0), 0);   // already on
        // The groups are appended with ids 0, 1 and 2, so in this list an id and an index are the
        // same number until a test sorts, removes or inserts groups.
        EXPECT_EQ(AddGroup(list, -1, 0, u"Desktops (2)", state), 0);
        EXPECT_EQ(AddGroup(list, -1, 1, u"Applications (1)", state), 1);
        EXPECT_EQ(AddGroup(list, -1, 2, u"desktops (1)", state), 2);
        EXPECT_EQ(AddGroup(list, -1, 1, u"again"), -1);   // ids are unique
        // The order differs from the row order on purpose: rows 0 and 2 share a group, so group
        // view must show 0, 2, 1, 3, which no plain top-to-bottom listing gives.
        const int groups[] = {0, 1, 0, 2};
        for (int row = 0; row < 4; ++row) SetGroupOf(list, row, groups[row]);
        return list;
    }
};

// Rows show under their group's header, groups in index order; a row without a group is not
// shown in group view and is again without it.
TEST_F(ListViews, GroupedRowsReadBackAndShowUnderTheirGroupsInGroupOrder) {
    HWND list = GroupedList();
    ASSERT_NE(list, nullptr);
    const int expected[] = {0, 1, 0, 2};
    for (int row = 0; row < 4; ++row) EXPECT_EQ(GroupOf(list, row), expected[row]) << row;
    ASSERT_EQ(SendMessageW(list, LVM_GETGROUPCOUNT, 0, 0), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GroupIdAt(list, i), i);
    // With three groups the valid indexes are 0 to 2, so 3 is the first one that must fail.
    EXPECT_FALSE(SendMessageW(list, LVM_GETGROUPINFOBYINDEX, 3, 0));

    // Group 0 shows rows 0 and 2 together, then group 1 with row 1, then group 2 with row 3.
    const int shownOrder[] = {0, 2, 1, 3};
    // Each row must start strictly below the one before it, so rising tops prove the order. The
    // starting value of -1 is above every row of an unscrolled list.
    int lastTop = -1;
    for (int row : shownOrder) {
        RECT r{}, group{}, header{};
        ASSERT_TRUE(RowRect(list, row, &r)) << row;
        ASSERT_TRUE(GroupRect(list, expected[row], LVGGR_GROUP, &group));
        ASSERT_TRUE(GroupRect(list, expected[row], LVGGR_HEADER, &header));
        EXPECT_GT(r.top, lastTop) << row;
        EXPECT_GE(r.top, header.bottom) << row;
        EXPECT_LE(r.bottom, group.bottom) << row;
        EXPECT_EQ(header.top, group.top);
        lastTop = r.top;
    }
    RECT g0{}, g1{};
    GroupRect(list, 0, LVGGR_GROUP, &g0);
    GroupRect(list, 1, LVGGR_GROUP, &g1);
    EXPECT_LE(g0.bottom, g1.top);

    // A fifth row in no group is hidden in group view; without group view every row shows.
    const int loose = AddRow(list, {u"Printer"});
    EXPECT_EQ(GroupOf(list, loose), I_GROUPIDNONE);
    RECT r{};
    EXPECT_FALSE(RowRect(list, loose, &r));
    // The message answers 1 for a change in either direction and 0 when nothing changes, so
    // switching group view off also gives 1.
    EXPECT_EQ(SendMessageW(list, LVM_ENABLEGROUPVIEW, FALSE, 0), 1);
    EXPECT_FALSE(SendMessageW(list, LVM_ISGROUPVIEWENABLED, 0, 0));
    EXPECT_FALSE(GroupRect(list, 0, LVGGR_HEADER, &r));
    for (int row = 0; row <= loose; ++row) {
        ASSERT_TRUE(RowRect(list, row, &r)) << row;
        EXPECT_EQ(HitRow(list, Centre(r)), row);
    }

    // Removing a group leaves its rows without one; removing them all empties the list of groups.
    SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0);
    EXPECT_EQ(SendMessageW(list, LVM_REMOVEGROUP, 1, 0), 1);
    EXPECT_FALSE(SendMessageW(list, LVM_HASGROUP, 1, 0));
    EXPECT_EQ(GroupOf(list, 1), I_GROUPIDNONE);
    EXPECT_FALSE(RowRect(list, 1, &r));
    SendMessageW(list, LVM_REMOVEALLGROUPS, 0, 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPCOUNT, 0, 0), 0);
    EXPECT_EQ(GroupOf(list, 0), I_GROUPIDNONE);
}

// Points in each group's header rectangle hit no row and lead, walking the groups, to that
// group; points on rows hit the row; the group's fields read back as set.
TEST_F(ListViews, GroupHeaderRectanglesAndHitTests) {
    HWND list = GroupedList();
    for (int id = 0; id < 3; ++id) {
        SCOPED_TRACE(id);
        RECT header{}, label{};
        ASSERT_TRUE(GroupRect(list, id, LVGGR_HEADER, &header));
        ASSERT_TRUE(GroupRect(list, id, LVGGR_LABEL, &label));
        EXPECT_GT(header.bottom, header.top);
        EXPECT_GE(label.left, header.left);
        EXPECT_LE(label.bottom, header.bottom);
        // Three kinds of point are tried: the middle of the header, a spot just inside its top
        // left corner, and the middle of the title. The corner guards the edges of the rectangle;
        // the title guards against text being treated apart from the header around it.
        for (POINT p : {Centre(header), POINT{header.left + 2, header.top + 1}, Centre(label)}) {
            UINT flags = 0;
            EXPECT_EQ(HitRow(list, p, &flags), -1);
            EXPECT_TRUE(flags & LVHT_EX_GROUP_HEADER);
            EXPECT_EQ(GroupFromPoint(list, p), id);
        }
    }
    RECT r{};
    ASSERT_TRUE(RowRect(list, 2, &r));
    EXPECT_EQ(HitRow(list, Centre(r)), 2);
    // This point does lie inside group 0, but on one of its rows, and GroupFromPoint gives up as
    // soon as a row is hit.
    EXPECT_EQ(GroupFromPoint(list, Centre(r)), -1);
    EXPECT_EQ(GroupFromPoint(list, POINT{5, 295}), -1);   // below every group

    char16_t header[64] = {}, footer[64] = {};
    std::u16string newFooter = u"2 resources", subtitle = u"on the broker";
    LVGROUP set{};
    set.cbSize = sizeof set;
    set.mask = LVGF_FOOTER | LVGF_ALIGN | LVGF_SUBTITLE;
    set.pszFooter = newFooter.data();
    set.pszSubtitle = subtitle.data();
    set.uAlign = LVGA_HEADER_LEFT | LVGA_FOOTER_CENTER;
    EXPECT_EQ(SendMessageW(list, LVM_SETGROUPINFO, 0, reinterpret_cast<LPARAM>(&set)), 0);
    // Group messages that take an id answer with that id on success. The answer for group 0 is
    // therefore 0, and only -1 marks a failure, as here for id 7, which no group has.
    EXPECT_EQ(SendMessageW(list, LVM_SETGROUPINFO, 7, reinterpret_cast<LPARAM>(&set)), -1);
    LVGROUP get{};
    get.cbSize = sizeof get;
    get.mask = LVGF_HEADER | LVGF_FOOTER | LVGF_ALIGN | LVGF_GROUPID | LVGF_ITEMS;
    get.pszHeader = header;
    get.cchHeader = 64;
    get.pszFooter = footer;
    get.cchFooter = 64;
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPINFO, 0, reinterpret_cast<LPARAM>(&get)), 0);
    EXPECT_EQ(std::u16string(header), u"Desktops (2)");
    EXPECT_EQ(std::u16string(footer), u"2 resources");
    EXPECT_EQ(get.uAlign, LVGA_HEADER_LEFT | LVGA_FOOTER_CENTER);
    // Rows 0 and 2 belong to group 0, which makes two items with row 0 as the first.
    EXPECT_EQ(get.cItems, 2u);
    EXPECT_EQ(get.iFirstItem, 0);
    // The footer sits under the group's rows, inside the group.
    RECT group{}, row2{};
    GroupRect(list, 0, LVGGR_GROUP, &group);
    RowRect(list, 2, &row2);
    EXPECT_GT(group.bottom, row2.bottom);
    UINT flags = 0;
    // Row 2 is the last row of group 0, so the space between its bottom and the group's bottom is
    // the footer. If the row ended at 100 and the group at 120, the point would be at y = 110. It
    // must hit no row and be flagged as footer.
    EXPECT_EQ(HitRow(list, POINT{row2.left + 30, (row2.bottom + group.bottom) / 2}, &flags), -1);
    EXPECT_TRUE(flags & LVHT_EX_GROUP_FOOTER);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(SavePicture("grouped-report"));
}

// Each text of a group reads back as set, and the state changes only within its mask.
TEST_F(ListViews, GroupFieldsReadBackAndStateKeepsItsMask) {
    HWND list = GroupedList(LVGS_COLLAPSIBLE);
    // Pairs a mask bit with pointers to the text and size members it governs, so that one loop can
    // set and read each field without a copy of the code per field.
    struct Field {
        UINT mask;
        LPWSTR LVGROUP::*text;
        UINT LVGROUP::*size;
    };
    const Field fields[] = {{LVGF_SUBTITLE, &LVGROUP::pszSubtitle, &LVGROUP::cchSubtitle},
                            {LVGF_TASK, &LVGROUP::pszTask, &LVGROUP::cchTask},
                            {LVGF_DESCRIPTIONTOP, &LVGROUP::pszDescriptionTop, &LVGROUP::cchDescriptionTop},
                            {LVGF_DESCRIPTIONBOTTOM, &LVGROUP::pszDescriptionBottom, &LVGROUP::cchDescriptionBottom}};
    for (const Field& f : fields) {
        SCOPED_TRACE(f.mask);
        // Gives each field its own text, so that a value stored in the wrong field shows up. The
        // letter comes from the mask bit: LVGF_SUBTITLE is 0x100, which shifted is 1 and gives
        // "text B"; the next three give C, E and I.
        std::u16string value = u"text " + std::u16string(1, static_cast<char16_t>(u'A' + (f.mask >> 8)));
        LVGROUP set{};
        set.cbSize = sizeof set;
        set.mask = f.mask;
        set.*f.text = value.data();
        ASSERT_EQ(SendMessageW(list, LVM_SETGROUPINFO, 1, reinterpret_cast<LPARAM>(&set)), 1);
        char16_t buffer[32] = {};
        LVGROUP get{};
        get.cbSize = sizeof get;
        get.mask = f.mask;
        get.*f.text = buffer;
        get.*f.size = 32;
        ASSERT_EQ(SendMessageW(list, LVM_GETGROUPINFO, 1, reinterpret_cast<LPARAM>(&get)), 1);
        EXPECT_EQ(std::u16string(buffer), value);
        // The size counts the terminator, so a buffer of 4 holds three characters: "text B" comes
        // back as "tex".
        char16_t small[4] = {};   // cut to the buffer
        get.*f.text = small;
        get.*f.size = 4;
        SendMessageW(list, LVM_GETGROUPINFO, 1, reinterpret_cast<LPARAM>(&get));
        EXPECT_EQ(std::u16string(small), value.substr(0, 3));
    }
    LVGROUP image{};
    image.cbSize = sizeof image;
    image.mask = LVGF_TITLEIMAGE;
    image.iTitleImage = 4;
    SendMessageW(list, LVM_SETGROUPINFO, 1, reinterpret_cast<LPARAM>(&image));
    // Cleared before reading back through the same structure; otherwise the 4 left from setting it
    // would pass the check even if the message wrote nothing.
    image.iTitleImage = 0;
    SendMessageW(list, LVM_GETGROUPINFO, 1, reinterpret_cast<LPARAM>(&image));
    EXPECT_EQ(image.iTitleImage, 4);

    LVGROUP state{};
    state.cbSize = sizeof state;
    state.mask = LVGF_STATE;
    // Only bits in stateMask change. Group 1 starts as collapsible; this step adds collapsed and
    // leaves the other bit alone. The next step names only the collapsible bit with a state of 0,
    // which clears that bit and keeps collapsed.
    state.stateMask = LVGS_COLLAPSED;
    state.state = LVGS_COLLAPSED;
    SendMessageW(list, LVM_SETGROUPINFO, 1, reinterpret_cast<LPARAM>(&state));
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPSTATE, 1, 0xFF), LVGS_COLLAPSIBLE | LVGS_COLLAPSED);
    state.stateMask = LVGS_COLLAPSIBLE;
    state.state = 0;
    SendMessageW(list, LVM_SETGROUPINFO, 1, reinterpret_cast<LPARAM>(&state));
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPSTATE, 1, 0xFF), LVGS_COLLAPSED);
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPSTATE, 1, LVGS_COLLAPSIBLE), 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPSTATE, 0, 0xFF), LVGS_COLLAPSIBLE);   // the others keep theirs

    // A new group given a state without a mask takes the state whole.
    std::u16string title = u"Printers";
    LVGROUP fresh{};
    fresh.cbSize = sizeof fresh;
    fresh.mask = LVGF_HEADER | LVGF_GROUPID | LVGF_STATE;
    fresh.pszHeader = title.data();
    fresh.iGroupId = 5;
    fresh.state = LVGS_COLLAPSIBLE;
    // Inserted at position 0, in front of the others, so the answer is index 0 while its id is 5.
    // The state is then asked for by id and the position checked by index.
    ASSERT_EQ(SendMessageW(list, LVM_INSERTGROUP, 0, reinterpret_cast<LPARAM>(&fresh)), 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPSTATE, 5, 0xFF), LVGS_COLLAPSIBLE);
    EXPECT_EQ(GroupIdAt(list, 0), 5);
}

// A click on a collapsible group's header collapses it (its rows are no longer hit) and a second
// one expands it; a group that is not collapsible stays open.
TEST_F(ListViews, ClickOnCollapsibleHeaderCollapsesAndExpands) {
    HWND list = GroupedList(LVGS_COLLAPSIBLE);
    // Takes the collapsible bit from group 2 alone, so that one list holds both kinds of group.
    LVGROUP plain{};
    plain.cbSize = sizeof plain;
    plain.mask = LVGF_STATE;
    plain.stateMask = LVGS_COLLAPSIBLE;
    plain.state = 0;
    ASSERT_EQ(SendMessageW(list, LVM_SETGROUPINFO, 2, reinterpret_cast<LPARAM>(&plain)), 2);
    ASSERT_TRUE(Settle());
    // The rectangles are kept from before the click, because a hidden row has none to ask for
    // afterwards. The saved centres then serve to show that the rows are gone from where they
    // stood.
    RECT row0{}, row1{}, row2{}, header{};
    ASSERT_TRUE(RowRect(list, 0, &row0));
    ASSERT_TRUE(RowRect(list, 1, &row1));
    ASSERT_TRUE(RowRect(list, 2, &row2));
    ASSERT_TRUE(GroupRect(list, 0, LVGGR_HEADER, &header));
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPSTATE, 0, LVGS_COLLAPSIBLE | LVGS_COLLAPSED), LVGS_COLLAPSIBLE);

    ClickAt(list, header.left + 40, Centre(header).y);
    ASSERT_TRUE(PumpUntil([&] { return SendMessageW(list, LVM_GETGROUPSTATE, 0, LVGS_COLLAPSED) == LVGS_COLLAPSED; }));
    // The check is for "not row 0" and not for -1, since the groups below move up and something
    // else may now lie under this point.
    EXPECT_NE(HitRow(list, Centre(row0)), 0);
    EXPECT_NE(HitRow(list, Centre(row2)), 2);
    RECT r{};
    EXPECT_FALSE(RowRect(list, 0, &r));
    // Group 1 moved up by the collapsed rows.
    RECT moved{};
    ASSERT_TRUE(RowRect(list, 1, &moved));
    // Only the two rows of group 0 disappear; its header stays. With rows 20 high and row 1 at y =
    // 140, row 1 must move to 100.
    EXPECT_EQ(moved.top, row1.top - 2 * (row0.bottom - row0.top));

    ClickAt(list, header.left + 40, Centre(header).y);
    ASSERT_TRUE(PumpUntil([&] { return SendMessageW(list, LVM_GETGROUPSTATE, 0, LVGS_COLLAPSED) == 0; }));
    EXPECT_EQ(HitRow(list, Centre(row2)), 2);

    RECT plainHeader{};
    // Read only now, because the place of group 2 depends on whether the groups above it are open.
    ASSERT_TRUE(GroupRect(list, 2, LVGGR_HEADER, &plainHeader));
    ClickAt(list, plainHeader.left + 40, Centre(plainHeader).y);
    // Nothing is expected to change, so there is no condition to wait for; Settle lets the click
    // be handled before the state is checked.
    ASSERT_TRUE(Settle());
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPSTATE, 2, LVGS_COLLAPSED), 0);
}

// The task link on a group's header line tells the parent LVN_LINKCLICK with the group's id; a
// click elsewhere on the header does not.
TEST_F(ListViews, TaskLinkClickTellsTheGroupId) {
    HWND list = MakeList();
    AddColumn(list, u"Resource", 200);
    for (int i = 0; i < 3; ++i) AddRow(list, {i == 1 ? u"Mail" : u"Desk"});
    SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0);
    // The ids 7 and 9 are unlike the indexes 0 and 1, so a notification that carried the index
    // instead of the id would be noticed.
    ASSERT_EQ(AddGroup(list, -1, 7, u"Desktops", 0, u"Check all"), 0);
    ASSERT_EQ(AddGroup(list, -1, 9, u"Applications", 0, u"Check all"), 1);
    SetGroupOf(list, 0, 7);
    SetGroupOf(list, 1, 9);
    SetGroupOf(list, 2, 7);
    ASSERT_TRUE(Settle());
    char16_t task[32] = {};
    LVGROUP get{};
    get.cbSize = sizeof get;
    get.mask = LVGF_TASK;
    get.pszTask = task;
    get.cchTask = 32;
    ASSERT_EQ(SendMessageW(list, LVM_GETGROUPINFO, 9, reinterpret_cast<LPARAM>(&get)), 9);
    EXPECT_EQ(std::u16string(task), u"Check all");
    EXPECT_TRUE(SavePicture("task-links"));

    for (int id : {9, 7}) {
        SCOPED_TRACE(id);
        RECT header{};
        ASSERT_TRUE(GroupRect(list, id, LVGGR_HEADER, &header));
        // The link is the rightmost thing drawn on the header line.
        int linkRight = -1;
        // Walks in from the right edge, column by column, until a pixel differs from the window
        // background. The inner break leaves only the current column; the outer loop ends because
        // linkRight is no longer negative. This finds the link by its drawing, without asking the
        // list where it is.
        for (int x = header.right - 1; x > header.left && linkRight < 0; --x)
            for (int y = header.top; y < header.bottom; ++y)
                if (PixelAt(list, x, y) != GetSysColor(COLOR_WINDOW)) {
                    linkRight = x;
                    break;
                }
        // If no link were drawn, the scan would run on to the title at the left, so the find must
        // lie in the right half of the header.
        ASSERT_GT(linkRight, Centre(header).x);
        Log().clear();
        // Three pixels inside the last inked column, so that the click lands on the link and not
        // on its very edge.
        ClickAt(list, linkRight - 3, Centre(header).y);
        ASSERT_TRUE(PumpUntil([&] { return !Of(LVN_LINKCLICK).empty(); }));
        // For this notification the sub-item field carries the group's id.
        EXPECT_EQ(Of(LVN_LINKCLICK)[0].subItem, id);
        Log().clear();
        ClickAt(list, header.left + 12, Centre(header).y);
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(Of(LVN_LINKCLICK).empty());
    }
}

// Handed to the sort callback through the message's data parameter, since a plain function has no
// other way to reach the list. The count shows that the callback really ran.
struct SortData {
    HWND list;
    int calls = 0;
};

// Compares rows by their first column's text, descending, reading the texts as callers do.
int Descending(LPARAM first, LPARAM second, LPARAM data) {
    // Valid only with LVM_SORTITEMSEX, where the first two arguments are row indexes; with
    // LVM_SORTITEMS they would be item data and could not be used to look up texts. It sends
    // messages to the list in the middle of the sort, so the rows must not move until the sort is
    // over.
    auto* d = reinterpret_cast<SortData*>(data);
    ++d->calls;
    char16_t a[256] = {}, b[256] = {};
    LVITEMW item{};
    item.cchTextMax = 256;
    item.pszText = a;
    SendMessageW(d->list, LVM_GETITEMTEXTW, static_cast<WPARAM>(first), reinterpret_cast<LPARAM>(&item));
    item.pszText = b;
    SendMessageW(d->list, LVM_GETITEMTEXTW, static_cast<WPARAM>(second), reinterpret_cast<LPARAM>(&item));
    // The operands are swapped to get descending order: for "alpha" and "delta" this compares
    // "delta" with "alpha", which is positive and puts "alpha" after "delta".
    return std::u16string(b).compare(a);
}

// Ascending by item data. The cast to int keeps the sign because the data here runs only from 10
// to 13: 10 against 13 gives -3, so 10 comes first.
int ByParam(LPARAM first, LPARAM second, LPARAM) { return static_cast<int>(first - second); }

// Receives group ids, not indexes. Ids 0 and 2 give 2, which is positive and puts group 0 after
// group 2.
int GroupsDescending(int first, int second, void*) { return second - first; }

// LVM_SORTITEMSEX hands the callback row indexes (the rows stay put while it runs) and moves each
// row whole; LVM_SORTITEMS hands it the item data; LVM_SORTGROUPS reorders the groups.
TEST_F(ListViews, SortItemsExReversesRowsAndSortGroupsReordersGroups) {
    HWND list = MakeList();
    AddColumn(list, u"Name", 120);
    AddColumn(list, u"Size", 80);
    const char16_t* names[] = {u"alpha", u"charlie", u"bravo", u"delta"};
    // Each row gets a size and item data that follow the order of insertion: alpha is "1" and 10,
    // charlie "2" and 11, bravo "3" and 12, delta "4" and 13. After a sort they show whether a row
    // moved with all its parts.
    for (int i = 0; i < 4; ++i) AddRow(list, {names[i], std::u16string(1, static_cast<char16_t>(u'1' + i))}, 10 + i);
    // Selects charlie, whose item data is 11; the loop below looks for the selection by that data
    // and not by row index.
    LVITEMW select{};
    select.state = select.stateMask = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&select));
    SortData data{list};
    ASSERT_TRUE(SendMessageW(list, LVM_SORTITEMSEX, reinterpret_cast<WPARAM>(&data), reinterpret_cast<LPARAM>(Descending)));
    EXPECT_GT(data.calls, 0);
    struct Row {
        const char16_t* name;
        const char16_t* size;
        LPARAM param;
    };
    const Row sorted[] = {{u"delta", u"4", 13}, {u"charlie", u"2", 11}, {u"bravo", u"3", 12}, {u"alpha", u"1", 10}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(TextOf(list, i), sorted[i].name);
        EXPECT_EQ(TextOf(list, i, 1), sorted[i].size);
        LVITEMW item{};
        item.mask = LVIF_PARAM | LVIF_STATE;
        item.iItem = i;
        item.stateMask = LVIS_SELECTED;
        SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        EXPECT_EQ(item.lParam, sorted[i].param);
        EXPECT_EQ(item.state, sorted[i].param == 11 ? LVIS_SELECTED : 0u);   // the state went with the row
    }
    // The item data follows the order of insertion, so sorting by it must bring back the original
    // list of names.
    ASSERT_TRUE(SendMessageW(list, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(ByParam)));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(TextOf(list, i), names[i]);

    SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0);
    for (int id = 0; id < 3; ++id) AddGroup(list, -1, id, u"group");
    // Spreads four rows over three groups: rows 0 and 3 go to group 0, row 1 to group 1 and row 2
    // to group 2.
    for (int row = 0; row < 4; ++row) SetGroupOf(list, row, row % 3);
    // Here the function goes in wParam and its data in lParam, the reverse of the two messages
    // that sort rows.
    ASSERT_TRUE(SendMessageW(list, LVM_SORTGROUPS, reinterpret_cast<WPARAM>(GroupsDescending), 0));
    int lastTop = -1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(GroupIdAt(list, i), 2 - i);
        RECT r{};
        ASSERT_TRUE(GroupRect(list, 2 - i, LVGGR_GROUP, &r));
        EXPECT_GT(r.top, lastTop);   // shown in the new order
        lastTop = r.top;
    }
}

// Space and a click on the box flip a row's check box (state image 1 and 2), each with
// LVN_ITEMCHANGING and LVN_ITEMCHANGED carrying the old and new state; the selection stays.
TEST_F(ListViews, CheckBoxesFlipBySpaceAndByClickWithItemChanged) {
    HWND list = MakeList(0, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    AddColumn(list, u"Device", 200);
    for (const char16_t* t : {u"Keyboard", u"Card reader", u"Camera"}) AddRow(list, {t});
    // New rows start with state image 1, the empty box, although AddRow sets no state. The macro
    // moves the image number into the state image bits of the item state: 1 becomes 0x1000 and 2,
    // the ticked box, 0x2000.
    for (int row = 0; row < 3; ++row) EXPECT_EQ(StateOf(list, row, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));
    ASSERT_TRUE(Settle());
    RECT label{}, icon{};
    ASSERT_TRUE(RowRect(list, 1, &label, LVIR_LABEL));
    ClickAt(list, label.left + 20, Centre(label).y);
    // Waits for both bits, since the Space steps below act on the focused row and the later checks
    // expect row 1 to be selected.
    ASSERT_TRUE(PumpUntil([&] { return StateOf(list, 1, LVIS_FOCUSED | LVIS_SELECTED) == (LVIS_FOCUSED | LVIS_SELECTED); }));
    EXPECT_EQ(StateOf(list, 1, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));   // a click on the text does not check

    struct Step {
        bool space;   // Space on the focused row 1, or a click on row 2's box
        int row;
        UINT before, after;
    };
    // Each row is flipped twice, from 1 to 2 and back, so both directions are covered and the
    // boxes end as they began. The steps build on one another and cannot be reordered freely.
    const Step steps[] = {{true, 1, 1, 2}, {true, 1, 2, 1}, {false, 2, 1, 2}, {false, 2, 2, 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << (step.space ? "space" : "click") << " row " << step.row);
        Log().clear();
        if (step.space) {
            win::test::PressKey(VK_SPACE);
        } else {
            RECT bounds{};
            ASSERT_TRUE(RowRect(list, step.row, &bounds, LVIR_BOUNDS));
            ASSERT_TRUE(RowRect(list, step.row, &icon, LVIR_ICON));
            // The state image stands between the left edge of the row and its icon. With the row
            // starting at 0 and the icon at 16, the click would be at x = 8, in the middle of the
            // box.
            ClickAt(list, (bounds.left + icon.left) / 2, Centre(bounds).y);   // within the state image
        }
        ASSERT_TRUE(PumpUntil([&] { return StateOf(list, step.row, LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(step.after); }));
        const auto changed = Of(LVN_ITEMCHANGED);
        // Exactly one change per flip also shows that clicking the box of row 2 did not select it
        // or move the selection from row 1, as that would add changes of its own.
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].item, step.row);
        EXPECT_EQ(changed[0].changed, LVIF_STATE);
        EXPECT_EQ(changed[0].oldState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(step.before));
        EXPECT_EQ(changed[0].newState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(step.after));
        EXPECT_EQ(Of(LVN_ITEMCHANGING).size(), 1u);
        EXPECT_EQ(StateOf(list, 1, LVIS_SELECTED), LVIS_SELECTED);
        EXPECT_EQ(StateOf(list, 2, LVIS_SELECTED), 0u);
    }
    // The parent may refuse the change.
    Answers()[LVN_ITEMCHANGING] = TRUE;
    Log().clear();
    win::test::PressKey(VK_SPACE);
    // LVN_KEYDOWN proves that the key has reached the list. Without this wait the unchanged state
    // below could be read before Space was handled at all, and the check would mean nothing.
    ASSERT_TRUE(PumpUntil([&] { return !Of(LVN_KEYDOWN).empty(); }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(StateOf(list, 1, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));
    EXPECT_TRUE(Of(LVN_ITEMCHANGED).empty());
}

// The keyboard moves the focus and the selection in the order rows are shown, Control with the
// mouse adds rows, and single selection keeps one; LVN_KEYDOWN comes first.
TEST_F(ListViews, KeyboardAndControlClickSelection) {
    for (DWORD style : {0u, static_cast<DWORD>(LVS_SINGLESEL)}) {
        SCOPED_TRACE(style);
        HWND list = MakeList(style, LVS_EX_FULLROWSELECT);
        AddColumn(list, u"Name", 150);
        for (const char16_t* t : {u"a", u"b", u"c", u"d", u"e"}) AddRow(list, {t});
        SetFocus(list);
        ASSERT_TRUE(Settle());
        // Collects the selected rows by asking for the next one after the last found. The search
        // starts after the row given, so -1 begins at row 0, and the -1 returned at the end stops
        // the loop.
        auto selected = [&] {
            std::vector<int> rows;
            for (int i = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)); i >= 0;
                 i = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(i), LVNI_SELECTED)))
                rows.push_back(i);
            return rows;
        };
        auto focused = [&] { return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED)); };
        struct Key {
            std::vector<int> keys;
            int focus;
            std::vector<int> selected;
        };
        // Each entry continues from the one before. No row has the focus at first, so the first
        // Down lands on row 0 and not on row 1; the second one moves to 1. The last entry, Home,
        // leaves row 0 focused and selected for the mouse steps.
        const Key keys[] = {{{VK_DOWN}, 0, {0}}, {{VK_DOWN}, 1, {1}}, {{VK_END}, 4, {4}}, {{VK_UP}, 3, {3}}, {{VK_HOME}, 0, {0}}};
        for (const Key& k : keys) {
            Log().clear();
            win::test::PressKeys(k.keys);
            ASSERT_TRUE(PumpUntil([&] { return focused() == k.focus; })) << k.focus;
            EXPECT_EQ(selected(), k.selected);
            ASSERT_FALSE(Log().empty());
            // The first entry of a freshly cleared log must be the key itself, so the parent hears
            // of the key before any change it causes.
            EXPECT_EQ(Log()[0].code, LVN_KEYDOWN);
            EXPECT_EQ(Log()[0].key, k.keys.back());
        }
        RECT r{};
        ASSERT_TRUE(RowRect(list, 2, &r));
        // Control has to be down during both halves of the click, so it is pressed and released by
        // separate calls around it.
        win::test::KeyDown(VK_CONTROL);
        ClickAt(list, r.left + 30, Centre(r).y);
        win::test::KeyUp(VK_CONTROL);
        ASSERT_TRUE(PumpUntil([&] { return focused() == 2; }));
        ASSERT_TRUE(Settle());
        // Row 0 is still selected from the Home key. Control adds row 2 to it, giving {0, 2},
        // while a single-selection list gives up row 0 and keeps {2}.
        const std::vector<int> expected = style ? std::vector<int>{2} : std::vector<int>{0, 2};
        EXPECT_EQ(selected(), expected);
        EXPECT_EQ(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0), style ? 1 : 2);
        ASSERT_FALSE(Of(NM_CLICK).empty());
        EXPECT_EQ(Of(NM_CLICK).back().item, 2);
        // Shift with the mouse selects from the mark (the row clicked last) to the row.
        ASSERT_TRUE(RowRect(list, 4, &r));
        win::test::KeyDown(VK_SHIFT);
        ClickAt(list, r.left + 30, Centre(r).y);
        win::test::KeyUp(VK_SHIFT);
        ASSERT_TRUE(PumpUntil([&] { return focused() == 4; }));
        ASSERT_TRUE(Settle());
        // The range runs from the mark at row 2 to the clicked row 4. Shift without Control
        // replaces the selection, so row 0 drops out; with single selection only the clicked row
        // is left.
        const std::vector<int> range = style ? std::vector<int>{4} : std::vector<int>{2, 3, 4};
        EXPECT_EQ(selected(), range);
        // The list of the next round takes the same place in the parent, so this one has to go
        // first.
        DestroyWindow(list);
    }
}

// Clicks, double clicks, right clicks and the focus reach the parent with the row under the
// mouse; a header click is LVN_COLUMNCLICK unless LVS_NOSORTHEADER; deleting rows tells of each.
TEST_F(ListViews, MouseFocusColumnAndDeleteNotifications) {
    HWND list = MakeList(0, LVS_EX_FULLROWSELECT);
    AddColumn(list, u"Name", 150);
    AddColumn(list, u"Type", 150);
    for (const char16_t* t : {u"a", u"b", u"c"}) AddRow(list, {t, u"x"}, 100);
    ASSERT_TRUE(Settle());
    RECT r{};
    ASSERT_TRUE(RowRect(list, 1, &r));
    // Both columns are 150 wide, so x = 200 falls into the second one and the click must report
    // sub-item 1.
    ClickAt(list, r.left + 200, Centre(r).y);
    ASSERT_TRUE(PumpUntil([&] { return !Of(NM_CLICK).empty(); }));
    EXPECT_EQ(Of(NM_SETFOCUS).size(), 1u);
    EXPECT_EQ(Of(NM_CLICK)[0].item, 1);
    EXPECT_EQ(Of(NM_CLICK)[0].subItem, 1);
    DoubleClickAt(list, r.left + 20, Centre(r).y);
    ASSERT_TRUE(PumpUntil([&] { return !Of(NM_DBLCLK).empty(); }));
    EXPECT_EQ(Of(NM_DBLCLK)[0].item, 1);
    // Thirty pixels below row 1 is past row 2, the last one, as long as a row is less than 30
    // high. The right click there is on empty space and must report item -1.
    POINT p{r.left + 20, r.bottom + 30};
    ClientToScreen(list, &p);
    // RightClick is given screen coordinates, so the point is converted first; ClickAt takes a
    // window and a point within it.
    win::test::RightClick(p.x, p.y);
    ASSERT_TRUE(PumpUntil([&] { return !Of(NM_RCLICK).empty(); }));
    EXPECT_EQ(Of(NM_RCLICK)[0].item, -1);
    SetFocus(m_parent);
    EXPECT_EQ(Of(NM_KILLFOCUS).size(), 1u);

    // The column header is a window of its own inside the list, and its item rectangles are in its
    // own coordinates, so the clicks are aimed at the header and not at the list.
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    RECT h{};
    SendMessageW(header, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&h));
    for (bool noSort : {false, true}) {
        SCOPED_TRACE(noSort);
        // The style is added to the living list, which therefore has to look at its style at the
        // time of the click.
        if (noSort) SetWindowLongPtrW(list, GWL_STYLE, GetWindowLongPtrW(list, GWL_STYLE) | LVS_NOSORTHEADER);
        Log().clear();
        ClickAt(header, Centre(h).x, Centre(h).y);
        ASSERT_TRUE(Settle());
        const auto clicks = Of(LVN_COLUMNCLICK);
        ASSERT_EQ(clicks.size(), noSort ? 0u : 1u);
        if (!noSort) {
            EXPECT_EQ(clicks[0].subItem, 1);
            EXPECT_EQ(Of(HDN_ITEMCLICKW).size(), 1u);   // passed on from the header
            EXPECT_EQ(Of(HDN_ITEMCLICKW)[0].from, header);
        }
    }

    Log().clear();
    EXPECT_TRUE(SendMessageW(list, LVM_DELETEITEM, 0, 0));
    // Two rows are left at this point, so index 5 names none. The failed call must send no
    // notification either, which the count of one below confirms.
    EXPECT_FALSE(SendMessageW(list, LVM_DELETEITEM, 5, 0));
    ASSERT_EQ(Of(LVN_DELETEITEM).size(), 1u);
    EXPECT_EQ(Of(LVN_DELETEITEM)[0].item, 0);
    DestroyWindow(list);
    EXPECT_EQ(Of(LVN_DELETEITEM).size(), 3u);   // the two left, as the list goes
}

// LVSCW_AUTOSIZE fits the widest text, LVSCW_AUTOSIZE_USEHEADER also the title, and the last
// column then fills the rest of the list; columns read back as set.
TEST_F(ListViews, ColumnWidthsAutosizeAndReadBack) {
    HWND list = MakeList();
    AddColumn(list, u"N", 30);
    AddColumn(list, u"A rather long column title", 30);
    AddColumn(list, u"Last", 40, LVCFMT_RIGHT);
    AddRow(list, {u"A fairly long resource name", u"x", u"y"});
    AddRow(list, {u"short", u"", u"z"});
    const auto width = [&](int c) { return static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(c), 0)); };
    // No font was ever set on the list, so the texts are measured in the default one. It is a
    // stock object and needs no deleting, and it must be selected before measuring, as a fresh DC
    // holds another font.
    HDC dc = GetDC(list);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    auto textWidth = [&](const char16_t* t) {
        SIZE s{};
        GetTextExtentPoint32W(dc, t, static_cast<int>(std::u16string(t).size()), &s);
        return static_cast<int>(s.cx);
    };
    const int longName = textWidth(u"A fairly long resource name"), title = textWidth(u"A rather long column title");
    ReleaseDC(list, dc);

    ASSERT_TRUE(SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, LVSCW_AUTOSIZE));
    // The width must exceed the text by the cell's margins, but by less than 30 pixels; the bounds
    // leave room for the margins to change without breaking the test.
    EXPECT_GT(width(0), longName);
    EXPECT_LT(width(0), longName + 30);
    ASSERT_TRUE(SendMessageW(list, LVM_SETCOLUMNWIDTH, 1, LVSCW_AUTOSIZE));
    // Plain autosizing looks at the rows only. This column holds "x" and an empty text, so it must
    // end up narrower than its title.
    EXPECT_LT(width(1), title);
    ASSERT_TRUE(SendMessageW(list, LVM_SETCOLUMNWIDTH, 1, LVSCW_AUTOSIZE_USEHEADER));
    EXPECT_GT(width(1), title);
    EXPECT_LT(width(1), title + 30);
    ASSERT_TRUE(SendMessageW(list, LVM_SETCOLUMNWIDTH, 2, LVSCW_AUTOSIZE_USEHEADER));
    RECT client{};
    GetClientRect(list, &client);
    // The last column takes what the others leave. In a client area 468 wide, with 180 and 170
    // used, it would get 118. The order of the calls matters, since the first two widths must be
    // settled before the third is worked out.
    EXPECT_EQ(width(0) + width(1) + width(2), client.right);
    ASSERT_TRUE(SendMessageW(list, LVM_SETCOLUMNWIDTH, 2, 55));
    EXPECT_EQ(width(2), 55);
    EXPECT_FALSE(SendMessageW(list, LVM_SETCOLUMNWIDTH, 3, 55));

    char16_t text[32] = {};
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    c.pszText = text;
    c.cchTextMax = 32;
    ASSERT_TRUE(SendMessageW(list, LVM_GETCOLUMNW, 2, reinterpret_cast<LPARAM>(&c)));
    EXPECT_EQ(std::u16string(text), u"Last");
    EXPECT_EQ(c.cx, 55);
    EXPECT_EQ(c.fmt, LVCFMT_RIGHT);
    // AddColumn never names a sub-item, so the 2 comes from the position at which the column was
    // inserted.
    EXPECT_EQ(c.iSubItem, 2);
    // A sub-item's rectangle is its column's cell, and a hit there names it.
    RECT cell{};
    // The request goes in through the rectangle again: `top` holds the sub-item and `left` the
    // part wanted, while the row, here 1, goes in wParam.
    cell.top = 2;
    cell.left = LVIR_BOUNDS;
    ASSERT_TRUE(SendMessageW(list, LVM_GETSUBITEMRECT, 1, reinterpret_cast<LPARAM>(&cell)));
    EXPECT_EQ(cell.right - cell.left, 55);
    LVHITTESTINFO info{};
    info.pt = Centre(cell);
    EXPECT_EQ(SendMessageW(list, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&info)), 1);
    EXPECT_EQ(info.iSubItem, 2);
    EXPECT_EQ(info.flags, LVHT_ONITEMLABEL);
    // Without full-row selection a plain hit test there finds no row.
    EXPECT_EQ(HitRow(list, Centre(cell)), -1);
    EXPECT_TRUE(SendMessageW(list, LVM_DELETECOLUMN, 1, 0));
    // With column 1 deleted, the former column 2 moves down to index 1 and brings its width of 55
    // along.
    EXPECT_EQ(width(1), 55);
}

// A dialog that fits a column to its longest word gives it the word's width, twice the font's
// internal leading and one average character: the word must show whole in the cell, in every
// alignment, not cut short with an ellipsis.
TEST_F(ListViews, AColumnFittedToItsWordShowsItWhole) {
    HWND list = MakeList();
    HDC dc = GetDC(list);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    const std::u16string words[] = {u"Application", u"Assigned", u"Desktop"};
    std::vector<int> fitted;
    for (const auto& w : words) {
        SIZE s{};
        GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &s);
        // The width a dialog would choose. With a leading of 3, a word 60 wide and an average
        // character of 6 it is 72; the list's margin of 4 on each side leaves 64, so the word
        // still fits.
        fitted.push_back(2 * metrics.tmInternalLeading + s.cx + metrics.tmAveCharWidth);
    }
    // What each word inks when drawn with nothing in its way.
    HDC memory = CreateCompatibleDC(dc);
    // Made from the window's DC and not from the memory DC, because a new memory DC holds a
    // monochrome bitmap and a canvas compatible with it would be monochrome too.
    HBITMAP canvas = CreateCompatibleBitmap(dc, 200, 40);
    // The original bitmap is kept so that it can be put back before the cleanup; a bitmap cannot
    // be deleted while it is selected into a DC.
    const HGDIOBJ oldCanvas = SelectObject(memory, ToGdiObj(canvas));
    SelectObject(memory, GetStockObject(DEFAULT_GUI_FONT));
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    std::vector<int> whole;
    for (const auto& w : words) {
        RECT all{0, 0, 200, 40};
        FillRect(memory, &all, white);
        SetTextColor(memory, RGB(0, 0, 0));
        SetBkMode(memory, TRANSPARENT);
        std::u16string copy = w;
        DrawTextW(memory, copy.data(), static_cast<int>(copy.size()), &all, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
        // Finds the first and last pixel columns that hold any ink. One inked pixel settles a
        // column, hence the break from the inner loop only.
        int first = -1, last = -1;
        for (int x = 0; x < 200; ++x)
            for (int y = 0; y < 40; ++y)
                if (GetPixel(memory, x, y) != RGB(255, 255, 255)) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
        // Both end columns count, hence the 1: ink from column 2 to column 61 is 60 wide.
        whole.push_back(last - first + 1);
    }
    SelectObject(memory, oldCanvas);
    DeleteObject(ToGdiObj(white));
    DeleteObject(ToGdiObj(canvas));
    DeleteDC(memory);
    ReleaseDC(list, dc);

    for (int fmt : {LVCFMT_LEFT, LVCFMT_CENTER, LVCFMT_RIGHT}) {
        SCOPED_TRACE(fmt);
        // Deletes the first column over and over until the message fails, which happens when none
        // is left. On the first round there is nothing to delete.
        while (SendMessageW(list, LVM_DELETECOLUMN, 0, 0)) {
        }
        SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        AddColumn(list, u"", 120);  // the first column is always left-aligned
        for (std::size_t i = 0; i < fitted.size(); ++i) AddColumn(list, u"", fitted[i], fmt);
        AddRow(list, {u"", words[0], words[1], words[2]});
        ASSERT_TRUE(Settle());
        for (std::size_t i = 0; i < fitted.size(); ++i) {
            SCOPED_TRACE(std::string(words[i].begin(), words[i].end()));
            RECT cell{};
            // Column 0 is only a filler, so word i stands in sub-item i + 1.
            cell.top = static_cast<LONG>(i + 1);
            cell.left = LVIR_BOUNDS;
            ASSERT_TRUE(SendMessageW(list, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&cell)));
            int first = -1, last = -1;
            for (int x = cell.left; x < cell.right; ++x)
                for (int y = cell.top; y < cell.bottom; ++y)
                    if (PixelAt(list, x, y) != GetSysColor(COLOR_WINDOW)) {
                        if (first < 0) first = x;
                        last = x;
                        break;
                    }
            ASSERT_GE(first, 0);
            // Alignment moves the word within its cell, so only the width of the ink is compared,
            // not its place. A word cut short or ended with an ellipsis would ink a different
            // width.
            EXPECT_EQ(last - first + 1, whole[i]);
        }
    }
    EXPECT_TRUE(SavePicture("fitted-columns"));
}

// Searches for a whole text, a prefix or item data from various starting rows. The table gives the
// flags, what to look for, the row to start after and the row expected, with -1 for none.
TEST_F(ListViews, FindItemByTextPrefixAndData) {
    HWND list = MakeList();
    AddColumn(list, u"Name", 150);
    const char16_t* names[] = {u"Office", u"lab", u"Office annex", u"Lab two"};
    // The item data runs from 50 to 53, so it cannot be mistaken for a row index.
    for (int i = 0; i < 4; ++i) AddRow(list, {names[i]}, 50 + i);
    struct Case {
        UINT flags;
        const char16_t* text;
        LPARAM param;
        int start;
        LRESULT found;
    };
    // The search begins after the start row, so -1 begins at row 0. "office" after row 0 finds
    // nothing, because "Office annex" is no whole match; with wrapping it comes round to row 0
    // again, and as the prefix "off" it finds row 2. Letter case does not count: "LAB" finds "lab"
    // in row 1.
    const Case cases[] = {
        {LVFI_STRING, u"office", 0, -1, 0},          {LVFI_STRING, u"office", 0, 0, -1},
        {LVFI_STRING | LVFI_WRAP, u"OFFICE", 0, 0, 0}, {LVFI_PARTIAL, u"off", 0, 0, 2},
        {LVFI_PARTIAL, u"LAB", 0, -1, 1},            {LVFI_PARTIAL | LVFI_WRAP, u"lab", 0, 3, 1},
        {LVFI_STRING, u"Lab", 0, -1, 1},             {LVFI_PARAM, nullptr, 53, -1, 3},
        {LVFI_PARAM, nullptr, 53, 3, -1},            {LVFI_STRING, u"nothing", 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " from " << c.start);
        LVFINDINFOW find{};
        find.flags = c.flags;
        find.psz = c.text;
        find.lParam = c.param;
        EXPECT_EQ(SendMessageW(list, LVM_FINDITEMW, static_cast<WPARAM>(c.start), reinterpret_cast<LPARAM>(&find)), c.found);
    }
    // A row whose text is to be asked for later holds none here; past the end is the end.
    LVITEMW later{};
    later.mask = LVIF_TEXT;
    // Only four rows exist, so the index 9 is brought down to 4, the end of the list.
    later.iItem = 9;
    later.pszText = LPSTR_TEXTCALLBACKW;
    EXPECT_EQ(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&later)), 4);
    EXPECT_EQ(TextOf(list, 4), u"");
}

// Dragging a column divider of the list's header: the parent that refuses HDN_BEGINTRACKW keeps
// the width; otherwise the drag tracks and ends with the new width. A double click on a divider
// fits the column unless the parent refuses it.
TEST_F(ListViews, HeaderDragRefusedByTheParentKeepsTheWidth) {
    HWND list = MakeList();
    AddColumn(list, u"Name", 100);
    AddColumn(list, u"Type", 100);
    AddRow(list, {u"A fairly long resource name"});
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    ASSERT_TRUE(Settle());
    RECT item{};
    SendMessageW(header, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&item));
    const int y = Centre(item).y;
    HDHITTESTINFO hit{};
    // One pixel inside the right edge of column 0 already counts as the divider and names column
    // 0, the column that a drag there would resize.
    hit.pt = {item.right - 1, y};
    EXPECT_EQ(SendMessageW(header, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), 0);
    EXPECT_EQ(hit.flags, HHT_ONDIVIDER);
    // The divider cursor shows over the divider.
    POINT at{item.right, y};
    ClientToScreen(header, &at);
    win::test::MoveMouse(at.x, at.y);
    // Loading a system cursor gives the same shared handle each time, so comparing handles is
    // enough to tell which cursor shows.
    ASSERT_TRUE(PumpUntil([] { return GetCursor() == LoadCursorW(nullptr, IDC_SIZEWE); }));
    // Off the divider, on the header and on the rows, it is the arrow again.
    for (POINT off : {POINT{Centre(item).x, y}, POINT{Centre(item).x, item.bottom + 30}}) {
        ClientToScreen(header, &off);
        win::test::MoveMouse(off.x, off.y);
        ASSERT_TRUE(PumpUntil([] { return GetCursor() == LoadCursorW(nullptr, IDC_ARROW); }));
        // Goes back onto the divider after each point, so that the next one again starts from the
        // sizing cursor and has to change it.
        win::test::MoveMouse(at.x, at.y);
        ASSERT_TRUE(PumpUntil([] { return GetCursor() == LoadCursorW(nullptr, IDC_SIZEWE); }));
    }

    // One drag: the parent's answer at its start, the width expected at its end, and the answer to
    // the first move.
    struct Case {
        LRESULT refuse;
        int width;
        LRESULT stopOnTrack = FALSE;   // the parent ends the drag at its first move
    };
    // The drag goes 50 pixels to the right from a width of 100. Refused at the start it leaves
    // 100, left alone it gives 150, and stopped at the first move it falls back to 100.
    for (const Case c : {Case{TRUE, 100}, Case{FALSE, 150}, Case{FALSE, 100, TRUE}}) {
        SCOPED_TRACE(testing::Message() << c.refuse << c.stopOnTrack);
        SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, 100);
        Answers()[HDN_BEGINTRACKW] = c.refuse;
        Answers()[HDN_TRACKW] = c.stopOnTrack;
        ClickAt(list, 5, 250);   // so that the next press is no double click
        ASSERT_TRUE(Settle());
        Log().clear();
        DragIn(header, POINT{item.right, y}, POINT{item.right + 50, y});
        // A released mouse capture means that the drag is over, whichever way it ended.
        ASSERT_TRUE(PumpUntil([&] { return Of(HDN_BEGINTRACKW).size() == 1 && GetCapture() == nullptr; }));
        ASSERT_TRUE(Settle());
        EXPECT_EQ(Of(HDN_BEGINTRACKW)[0].width, 100);
        EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), c.width);
        if (c.refuse) {
            EXPECT_TRUE(Of(HDN_TRACKW).empty());
            EXPECT_TRUE(Of(HDN_ENDTRACKW).empty());
            EXPECT_TRUE(Of(HDN_ITEMCHANGEDW).empty());
        } else {
            ASSERT_FALSE(Of(HDN_TRACKW).empty());
            if (c.stopOnTrack) {
                EXPECT_EQ(Of(HDN_TRACKW).size(), 1u);
            }
            ASSERT_EQ(Of(HDN_ENDTRACKW).size(), 1u);
            // A drag that the parent stops still reports its end, but with the old width of 100.
            EXPECT_EQ(Of(HDN_ENDTRACKW)[0].width, c.width);
            // A change is reported only if the width did change, so the stopped drag must send
            // none and the finished one must.
            EXPECT_EQ(Of(HDN_ITEMCHANGEDW).empty(), c.width == 100);
            if (c.width != 100) {
                EXPECT_EQ(Of(HDN_ITEMCHANGEDW).back().width, c.width);
            }
        }
        // The second column moved with the divider.
        RECT second{};
        SendMessageW(header, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&second));
        // The list is not scrolled sideways, so the second column starts exactly where the first
        // one ends.
        EXPECT_EQ(second.left, c.width);
    }

    // Uses the same structure for the double click, but only the refusal is read; the widths are
    // checked directly below.
    for (const Case c : {Case{TRUE, 100}, Case{FALSE, -1}}) {
        SCOPED_TRACE(c.refuse);
        SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, 100);
        Answers()[HDN_DIVIDERDBLCLICKW] = c.refuse;
        // The last drag left the answer that stops tracking in place, so it is reset here.
        Answers()[HDN_TRACKW] = FALSE;
        ClickAt(list, 5, 250);
        ASSERT_TRUE(Settle());
        Log().clear();
        DoubleClickAt(header, item.right, y);
        ASSERT_TRUE(PumpUntil([&] { return !Of(HDN_DIVIDERDBLCLICKW).empty(); }));
        EXPECT_EQ(Of(HDN_DIVIDERDBLCLICKW)[0].item, 0);
        const auto now = SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0);
        if (c.refuse) {
            EXPECT_EQ(now, 100);
        } else {
            EXPECT_GT(now, 120);   // fitted to the long name
        }
    }
}

// In group view the arrows walk the rows as they are shown, group by group, past collapsed ones.
TEST_F(ListViews, ArrowsFollowTheShownOrderInGroupView) {
    HWND list = GroupedList();
    SetFocus(list);
    auto focused = [&] { return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED)); };
    struct Step {
        int key;
        int focus;
    };
    // The groups show the rows as 0, 2, 1, 3. Down from row 0 therefore goes to 2, then 1, then 3,
    // and Up from 3 goes to 1.
    for (const Step step : {Step{VK_HOME, 0}, Step{VK_DOWN, 2}, Step{VK_DOWN, 1}, Step{VK_DOWN, 3}, Step{VK_UP, 1}, Step{VK_END, 3}}) {
        SCOPED_TRACE(step.focus);
        win::test::PressKey(step.key);
        ASSERT_TRUE(PumpUntil([&] { return focused() == step.focus; }));
    }
    LVGROUP collapse{};
    collapse.cbSize = sizeof collapse;
    collapse.mask = LVGF_STATE;
    // Sets the collapsed bit by message, which works although these groups are not collapsible by
    // the user. With rows 0 and 2 hidden, row 1 is the first one shown, and that is where Home
    // must go.
    collapse.stateMask = collapse.state = LVGS_COLLAPSED;
    ASSERT_EQ(SendMessageW(list, LVM_SETGROUPINFO, 0, reinterpret_cast<LPARAM>(&collapse)), 0);
    win::test::PressKey(VK_HOME);
    ASSERT_TRUE(PumpUntil([&] { return focused() == 1; }));
}

// A list taller than its window gets a scroll bar; LVM_ENSUREVISIBLE scrolls a row into view
// below the header, and rows stand where they will even before the list is shown.
TEST_F(ListViews, EnsureVisibleScrollsRowsBelowTheHeader) {
    HWND list = MakeList();
    // Hidden before any column or row exists, so the first rectangles below can only come from a
    // layout worked out without painting.
    ShowWindow(list, SW_HIDE);
    AddColumn(list, u"Name", 150);
    // The letters start again after Z, so row 26 has the same text as row 0; the rows are told
    // apart by index only. Forty rows are far more than the window's height can show.
    for (int i = 0; i < 40; ++i) AddRow(list, {u"row " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26))});
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    RECT headerRect{};
    GetClientRect(header, &headerRect);
    ASSERT_GT(headerRect.bottom, 0);
    RECT first{};
    ASSERT_TRUE(RowRect(list, 0, &first));
    EXPECT_EQ(first.top, headerRect.bottom);
    ShowWindow(list, SW_SHOW);
    EXPECT_TRUE(GetWindowLongPtrW(list, GWL_STYLE) & WS_VSCROLL);

    RECT client{}, last{};
    GetClientRect(list, &client);
    ASSERT_TRUE(RowRect(list, 39, &last));
    EXPECT_GT(last.bottom, client.bottom);
    EXPECT_TRUE(SendMessageW(list, LVM_ENSUREVISIBLE, 39, FALSE));
    ASSERT_TRUE(RowRect(list, 39, &last));
    // The row must be wholly in view: not past the bottom of the client area and not under the
    // header, which covers the top of it.
    EXPECT_LE(last.bottom, client.bottom);
    EXPECT_GE(last.top, headerRect.bottom);
    EXPECT_GT(GetScrollPos(list, SB_VERT), 0);
    ASSERT_TRUE(RowRect(list, 0, &first));
    // A row scrolled out of view keeps its rectangle, which now begins above the lower edge of the
    // header. Only rows that are not shown at all have none.
    EXPECT_LT(first.top, headerRect.bottom);
    EXPECT_NE(HitRow(list, POINT{20, headerRect.bottom / 2}), 0);   // the header covers what scrolled up
    EXPECT_EQ(HitRow(list, Centre(last)), 39);
    EXPECT_TRUE(SendMessageW(list, LVM_ENSUREVISIBLE, 0, FALSE));
    ASSERT_TRUE(RowRect(list, 0, &first));
    EXPECT_EQ(first.top, headerRect.bottom);
}

// With version 5 of the common controls the group messages fail as they do there, and the list
// is a plain one; version 6 brings them back.
TEST_F(ListViews, VersionFiveHasNoGroups) {
    // The version holds beyond this one list, so it is put back by a destructor that runs on every
    // way out of the test. Otherwise later tests would start with the version set here.
    struct Restore {
        ~Restore() { win::test::SetCommonControlsVersion(0, 0); }
    } restore;
    // Set before the list is made, so the list starts out under version 5.
    win::test::SetCommonControlsVersion(5, 82);
    HWND list = MakeList();
    AddColumn(list, u"Name", 150);
    AddRow(list, {u"a"});
    AddRow(list, {u"b"});
    EXPECT_EQ(SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0), -1);
    EXPECT_FALSE(SendMessageW(list, LVM_ISGROUPVIEWENABLED, 0, 0));
    EXPECT_EQ(AddGroup(list, -1, 1, u"Desktops"), -1);
    EXPECT_EQ(SendMessageW(list, LVM_GETGROUPCOUNT, 0, 0), 0);
    EXPECT_FALSE(SendMessageW(list, LVM_HASGROUP, 1, 0));
    LVITEMW item{};
    // Tries to give row 0 a group under version 5. The answer is not checked; what matters is that
    // both rows go on showing.
    item.mask = LVIF_GROUPID;
    item.iGroupId = 1;
    SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    RECT r{};
    EXPECT_TRUE(RowRect(list, 1, &r));   // every row still shows
    EXPECT_EQ(HitRow(list, Centre(r)), 1);

    // The same window is used on, so the version has to be looked at when a message arrives and
    // not only when the list is created.
    win::test::SetCommonControlsVersion(6, 10);
    EXPECT_EQ(SendMessageW(list, LVM_ENABLEGROUPVIEW, TRUE, 0), 1);
    EXPECT_EQ(AddGroup(list, -1, 1, u"Desktops"), 0);
}

// Small images come from the list's image list, before column 0's text.
TEST_F(ListViews, SmallImagesDrawBeforeTheText) {
    HWND list = MakeList();
    AddColumn(list, u"Name", 150);
    AddRow(list, {u"Printer"});
    HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
    HBITMAP green = SolidBitmap(16, 16, RGB(0, 200, 0));
    // The first image gets index 0, which is also the image of a row that was never given one, so
    // the row needs no further setting.
    ASSERT_EQ(ImageList_Add(images, green, nullptr), 0);
    // Adding copies the bitmap into the image list, so the original can go at once.
    DeleteObject(ToGdiObj(green));
    // The answer is the image list that was set before, and 0 means there was none.
    EXPECT_EQ(SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images)), 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0), reinterpret_cast<LRESULT>(images));
    ASSERT_TRUE(Settle());
    RECT icon{}, label{};
    ASSERT_TRUE(RowRect(list, 0, &icon, LVIR_ICON));
    ASSERT_TRUE(RowRect(list, 0, &label, LVIR_LABEL));
    EXPECT_EQ(icon.right - icon.left, 16);
    // The text area starts exactly where the 16-pixel image ends, so the two neither overlap nor
    // leave a gap between their rectangles.
    EXPECT_EQ(label.left, icon.right);
    EXPECT_EQ(PixelAt(list, Centre(icon).x, Centre(icon).y), RGB(0, 200, 0));
    DestroyWindow(list);
    ImageList_Destroy(images);
}

}  // namespace
}  // namespace kes::test
