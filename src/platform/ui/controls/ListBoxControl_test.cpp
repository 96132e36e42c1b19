#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlDialog_test.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

DialogItemDecl List(DWORD id, DWORD style, short x = 10, short y = 10, short cx = 90, short cy = 60) {
    return {.classAtom = kListBoxAtom, .id = id, .style = WS_VISIBLE | WS_CHILD | WS_TABSTOP | WS_BORDER | style,
            .x = x, .y = y, .cx = cx, .cy = cy};
}

LRESULT Add(HWND list, const char16_t* text) { return SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)); }

std::vector<std::u16string> Rows(HWND list) {
    std::vector<std::u16string> rows;
    const auto n = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        std::u16string t(static_cast<std::size_t>(SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0)) + 1, u'\0');
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(t.data()));
        t.pop_back();
        rows.push_back(t);
    }
    return rows;
}

using ListBoxes = ControlDialog;

// LB_ADDSTRING sorts with LBS_SORT (ignoring case, after equal texts) and appends without it;
// LB_INSERTSTRING puts a row where it is told, -1 at the end, never sorting.
TEST_F(ListBoxes, AddSortsOnlyWithSortAndInsertMinusOneAppends) {
    ASSERT_NE(Make({List(10, LBS_SORT), List(11, 0, 110), List(12, LBS_SORT, 10, 80, 90, 40)}), nullptr);
    struct Case {
        const char16_t* text;
        LRESULT sortedAt;   // where LB_ADDSTRING puts it in the sorted list box
    };
    const Case adds[] = {{u"delta", 0}, {u"Bravo", 0}, {u"alpha", 0}, {u"bravo", 2}, {u"charlie", 3}, {u"ALPHA", 1}};
    for (const Case& c : adds) {
        SCOPED_TRACE(testing::Message() << c.sortedAt);
        EXPECT_EQ(Add(Item(10), c.text), c.sortedAt);
        const LRESULT end = SendMessageW(Item(11), LB_GETCOUNT, 0, 0);
        EXPECT_EQ(SendMessageW(Item(11), LB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(c.text)), end);
    }
    EXPECT_EQ(Rows(Item(10)), (std::vector<std::u16string>{u"alpha", u"ALPHA", u"Bravo", u"bravo", u"charlie", u"delta"}));
    EXPECT_EQ(Rows(Item(11)), (std::vector<std::u16string>{u"delta", u"Bravo", u"alpha", u"bravo", u"charlie", u"ALPHA"}));
    // LB_INSERTSTRING never sorts: -1 is the end, an index is that row, past the end is refused.
    HWND sorted = Item(12);
    for (const char16_t* t : {u"m", u"b"}) Add(sorted, t);
    EXPECT_EQ(SendMessageW(sorted, LB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"a")), 2);
    EXPECT_EQ(SendMessageW(sorted, LB_INSERTSTRING, 1, reinterpret_cast<LPARAM>(u"z")), 1);
    EXPECT_EQ(SendMessageW(sorted, LB_INSERTSTRING, 5, reinterpret_cast<LPARAM>(u"x")), LB_ERR);
    EXPECT_EQ(Rows(sorted), (std::vector<std::u16string>{u"b", u"z", u"m", u"a"}));
    EXPECT_EQ(SendMessageW(sorted, LB_DELETESTRING, 0, 0), 3);
    EXPECT_EQ(SendMessageW(sorted, LB_DELETESTRING, 3, 0), LB_ERR);
    EXPECT_EQ(Rows(sorted).front(), u"z");
}

TEST_F(ListBoxes, FindAndSelectStringSearchAfterTheStartAndWrap) {
    ASSERT_NE(Make({List(10, 0)}), nullptr);
    for (const char16_t* t : {u"apple", u"Banana", u"apricot", u"band", u"Apple"}) Add(Item(10), t);
    struct Case {
        UINT message;
        int start;
        const char16_t* text;
        LRESULT found;
    };
    const Case cases[] = {
        {LB_FINDSTRING, -1, u"ap", 0},       {LB_FINDSTRING, 0, u"ap", 2},      {LB_FINDSTRING, 2, u"AP", 4},
        {LB_FINDSTRING, 4, u"ap", 0},        {LB_FINDSTRING, 1, u"ban", 3},     {LB_FINDSTRING, 3, u"ban", 1},
        {LB_FINDSTRING, -1, u"cherry", LB_ERR}, {LB_FINDSTRINGEXACT, 0, u"APPLE", 4},
        {LB_FINDSTRINGEXACT, -1, u"ban", LB_ERR}, {LB_FINDSTRINGEXACT, 4, u"apple", 0},
        {LB_SELECTSTRING, 1, u"a", 2},       {LB_SELECTSTRING, -1, u"b", 1},    {LB_SELECTSTRING, -1, u"zz", LB_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << std::dec << " from " << c.start);
        const LRESULT before = SendMessageW(Item(10), LB_GETCURSEL, 0, 0);
        EXPECT_EQ(SendMessageW(Item(10), c.message, static_cast<WPARAM>(c.start), reinterpret_cast<LPARAM>(c.text)), c.found);
        EXPECT_EQ(SendMessageW(Item(10), LB_GETCURSEL, 0, 0),
                  c.message == LB_SELECTSTRING && c.found >= 0 ? c.found : before);
    }
}

// The list box asks its height once, at creation, and then draws every visible row through its
// parent with the row's data and state; rows below the bottom are not drawn.
TEST_F(ListBoxes, OwnerDrawnFixedMeasuresOnceAndDrawsEachVisibleRow) {
    // 60 units high: 97 pixels at this font, so four rows of 20 (the height is cut to whole rows).
    ASSERT_NE(Make({List(10, LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_SORT)}), nullptr);
    HWND list = Item(10);
    auto measured = [] {
        int n = 0;
        for (const Told& t : Log()) n += t.message == WM_MEASUREITEM;
        return n;
    };
    EXPECT_EQ(measured(), 1);
    EXPECT_EQ(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0), 20);
    const char16_t* texts[] = {u"Printers", u"Drives", u"Smart cards", u"USB devices", u"Audio", u"Clipboard"};
    for (const char16_t* t : texts) {
        const LRESULT row = Add(list, t);
        SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(row), 0x1000 + static_cast<LPARAM>(t[0]));
    }
    SendMessageW(list, LB_SETCURSEL, 1, 0);
    SetFocus(list);
    RECT client{};
    GetClientRect(list, &client);
    EXPECT_EQ(client.bottom % 20, 0);
    Log().clear();
    InvalidateRect(list, nullptr, TRUE);
    UpdateWindow(list);
    std::vector<Told> drawn;
    for (const Told& t : Log())
        if (t.message == WM_DRAWITEM) drawn.push_back(t);
    const int visible = client.bottom / 20;
    ASSERT_EQ(static_cast<int>(drawn.size()), visible);
    // Sorted: Audio, Clipboard, Drives, Printers, Smart cards, USB devices.
    const char16_t firsts[] = u"ACDPSU";
    for (int i = 0; i < visible; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drawn[static_cast<std::size_t>(i)].code, i);
        EXPECT_EQ(drawn[static_cast<std::size_t>(i)].data, 0x1000u + firsts[i]);
        EXPECT_EQ(drawn[static_cast<std::size_t>(i)].state, i == 1 ? (ODS_SELECTED | ODS_FOCUS) : 0u);
    }
    EXPECT_EQ(measured(), 0);   // no more asking
    // Disabled rows say so; deleting a row tells the parent with the row's data.
    EnableWindow(list, FALSE);
    Log().clear();
    InvalidateRect(list, nullptr, TRUE);
    UpdateWindow(list);
    ASSERT_FALSE(Log().empty());
    EXPECT_TRUE(Log()[0].state & ODS_DISABLED);
    Log().clear();
    SendMessageW(list, LB_DELETESTRING, 0, 0);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0], (Told{WM_DELETEITEM, 10, 0, 0x1000u + u'A'}));
}

// Variable rows are measured one by one with their data and stack by their heights; without
// LBS_HASSTRINGS a row is its data. LBS_NOSEL shows rows but selects none.
TEST_F(ListBoxes, VariableRowsAreMeasuredEachAndNoSelSelectsNothing) {
    ASSERT_NE(Make({List(10, LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT), List(11, LBS_NOSEL | LBS_NOTIFY, 110)}), nullptr);
    HWND variable = Item(10);
    Log().clear();
    for (LPARAM data : {1, 5, 3}) SendMessageW(variable, LB_ADDSTRING, 0, data);
    std::vector<ULONG_PTR> measured;
    for (const Told& t : Log())
        if (t.message == WM_MEASUREITEM) measured.push_back(t.data);
    EXPECT_EQ(measured, (std::vector<ULONG_PTR>{1, 5, 3}));
    EXPECT_EQ(SendMessageW(variable, LB_GETITEMHEIGHT, 1, 0), 25);
    RECT r{};
    SendMessageW(variable, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(r.top, 21 + 25);
    EXPECT_EQ(r.bottom, 21 + 25 + 23);
    ULONG_PTR data = 0;
    EXPECT_EQ(SendMessageW(variable, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(&data)), static_cast<LRESULT>(sizeof data));
    EXPECT_EQ(data, 5u);
    EXPECT_EQ(SendMessageW(variable, LB_FINDSTRING, static_cast<WPARAM>(-1), 3), 2);
    HWND nosel = Item(11);
    for (const char16_t* t : {u"one", u"two"}) Add(nosel, t);
    SendMessageW(nosel, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
    ClickAt(nosel, r.left + 4, r.top + 3);
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == nosel; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(SendMessageW(nosel, LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_EQ(SendMessageW(nosel, LB_GETSEL, 1, 0), 0);
    const auto codes = CodesOf(11);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), LBN_SELCHANGE), 0);
}

// LBN_SELCHANGE reaches the parent for a user's choice by mouse or key only with LBS_NOTIFY,
// and never for LB_SETCURSEL.
TEST_F(ListBoxes, SelectionChangeIsToldOnlyWithNotify) {
    ASSERT_NE(Make({List(10, 0), List(11, LBS_NOTIFY, 110)}), nullptr);
    for (int id : {10, 11})
        for (const char16_t* t : {u"one", u"two", u"three"}) SendMessageW(Item(id), LB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(t));
    struct Case {
        int id;
        std::vector<int> told;
    };
    for (const Case& c : {Case{10, {}}, Case{11, {LBN_SETFOCUS, LBN_SELCHANGE, LBN_SELCHANGE, LBN_SELCHANGE, LBN_DBLCLK}}}) {
        SCOPED_TRACE(c.id);
        HWND list = Item(c.id);
        Log().clear();
        SendMessageW(list, LB_SETCURSEL, 0, 0);
        RECT r{};
        SendMessageW(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r));
        ClickAt(list, r.left + 5, r.top + 3);
        ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(list, LB_GETCURSEL, 0, 0) == 2; }));
        win::test::PressKey(VK_UP);
        ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(list, LB_GETCURSEL, 0, 0) == 1; }));
        // A double click on the first row: its first press selects, its second tells the double click.
        SendMessageW(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
        POINT p{r.left + 5, r.top + 3};
        ClientToScreen(list, &p);
        win::test::DoubleClick(p.x, p.y);
        ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(list, LB_GETCURSEL, 0, 0) == 0; }));
        ASSERT_TRUE(Settle());
        EXPECT_EQ(CodesOf(c.id), c.told);
        SetFocus(nullptr);
    }
}

TEST_F(ListBoxes, ExtendedAndMultipleSelectionByMouseAndKeys) {
    ASSERT_NE(Make({List(10, LBS_EXTENDEDSEL | LBS_NOTIFY), List(11, LBS_MULTIPLESEL, 110)}), nullptr);
    for (int id : {10, 11})
        for (const char16_t* t : {u"a", u"b", u"c", u"d", u"e"}) Add(Item(id), t);
    auto selected = [&](int id) {
        std::vector<int> rows(8, -1);
        const auto n = SendMessageW(Item(id), LB_GETSELITEMS, 8, reinterpret_cast<LPARAM>(rows.data()));
        rows.resize(static_cast<std::size_t>(std::max<LRESULT>(n, 0)));
        return rows;
    };
    auto rowPoint = [&](int id, int row) {
        RECT r{};
        SendMessageW(Item(id), LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r));
        POINT p{r.left + 4, r.top + 3};
        ClientToScreen(Item(id), &p);
        return p;
    };
    // Extended: a click picks one, Shift+click a range, Ctrl+click adds, Shift+Down grows it.
    POINT p = rowPoint(10, 1);
    win::test::Click(p.x, p.y);
    ASSERT_TRUE(DialogPumpUntil([&] { return selected(10) == std::vector<int>{1}; }));
    p = rowPoint(10, 3);
    win::test::KeyDown(VK_SHIFT);
    win::test::Click(p.x, p.y);
    win::test::KeyUp(VK_SHIFT);
    ASSERT_TRUE(DialogPumpUntil([&] { return selected(10) == (std::vector<int>{1, 2, 3}); }));
    win::test::PressKeys({VK_SHIFT, VK_DOWN});
    ASSERT_TRUE(DialogPumpUntil([&] { return selected(10) == (std::vector<int>{1, 2, 3, 4}); }));
    win::test::PressKey(VK_HOME);
    ASSERT_TRUE(DialogPumpUntil([&] { return selected(10) == std::vector<int>{0}; }));
    EXPECT_EQ(SendMessageW(Item(10), LB_GETSELCOUNT, 0, 0), 1);
    // Multiple: each click toggles its row; LB_SETSEL -1 reaches all rows.
    for (int row : {0, 2, 0}) {
        p = rowPoint(11, row);
        win::test::Click(p.x, p.y);
    }
    ASSERT_TRUE(DialogPumpUntil([&] { return selected(11) == std::vector<int>{2}; }));
    SendMessageW(Item(11), LB_SETSEL, TRUE, -1);
    EXPECT_EQ(SendMessageW(Item(11), LB_GETSELCOUNT, 0, 0), 5);
    EXPECT_EQ(SendMessageW(Item(11), LB_SETCURSEL, 0, 0), LB_ERR);   // not for multiple selection
    EXPECT_EQ(SendMessageW(Item(10), LB_GETSEL, 0, 0), 1);
}

// Many rows: the keyboard keeps the caret's row in view, the scroll bar follows the top row and
// a press on its arrow scrolls by a row.
TEST_F(ListBoxes, LongListScrollsWithKeysAndItsScrollBar) {
    ASSERT_NE(Make({List(10, WS_VSCROLL | LBS_NOTIFY)}), nullptr);
    HWND list = Item(10);
    for (int i = 0; i < 40; ++i) {
        const std::u16string t = u"row " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + static_cast<char16_t>(u'0' + i / 26);
        SendMessageW(list, LB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(t.c_str()));
    }
    EXPECT_TRUE(GetWindowLongPtrW(list, GWL_STYLE) & WS_VSCROLL);
    const auto height = static_cast<int>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
    RECT client{};
    GetClientRect(list, &client);
    const int visible = client.bottom / height;
    SetFocus(list);
    win::test::PressKey(VK_END);
    ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(list, LB_GETCURSEL, 0, 0) == 39; }));
    EXPECT_EQ(SendMessageW(list, LB_GETTOPINDEX, 0, 0), 40 - visible);
    SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(list, SB_VERT, &si));
    EXPECT_EQ(si.nMin, 0);
    EXPECT_EQ(si.nMax, 39);
    EXPECT_EQ(si.nPage, static_cast<UINT>(visible));
    EXPECT_EQ(si.nPos, 40 - visible);
    // The up arrow of the bar: at the top of the frame's right edge.
    RECT wr{};
    GetWindowRect(list, &wr);
    win::test::Click(wr.right - 1 - GetSystemMetrics(SM_CXVSCROLL) / 2, wr.top + 1 + 4);
    ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(list, LB_GETTOPINDEX, 0, 0) == 39 - visible; }));
    EXPECT_EQ(GetScrollPos(list, SB_VERT), 39 - visible);
    // A typed letter finds the next row starting with it; LB_ITEMFROMPOINT names the row at a point.
    SendMessageW(list, LB_SETTOPINDEX, 0, 0);
    win::test::TypeText(u"r");
    ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(list, LB_GETCURSEL, 0, 0) == 0; }));
    EXPECT_EQ(SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(3, height * 2 + 1)), MAKELONG(2, 0));
    EXPECT_EQ(HIWORD(SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(3, client.bottom + 5))), 1);
}

// The horizontal bar of a WS_HSCROLL list shows only while LB_SETHORIZONTALEXTENT is wider
// than the list, and scrolls the rows; LBS_DISABLENOSCROLL keeps it, disabled.
TEST_F(ListBoxes, TheHorizontalBarShowsOnlyForAnExtentWiderThanTheList) {
    ASSERT_NE(Make({List(10, WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY, 10, 10, 90, 60),
                    List(11, WS_VSCROLL | WS_HSCROLL | LBS_DISABLENOSCROLL, 110, 10, 90, 60)}),
              nullptr);
    HWND list = Item(10);
    Add(list, u"Resource A");
    auto hasBar = [&](HWND w) { return (GetWindowLongPtrW(w, GWL_STYLE) & WS_HSCROLL) != 0; };
    auto clientHeight = [&](HWND w) {
        RECT c{};
        GetClientRect(w, &c);
        return static_cast<int>(c.bottom);
    };
    const int full = clientHeight(list);
    EXPECT_FALSE(hasBar(list));
    // Zoomed in on the bottom of the list, above its sunken edge: the window's colour, no bar.
    ASSERT_TRUE(Settle());
    RECT wr{};
    GetWindowRect(list, &wr);
    const int bottom = wr.bottom - wr.top - 3;
    EXPECT_EQ(win::test::WindowPixel(list, (wr.right - wr.left) / 2, bottom), GetSysColor(COLOR_WINDOW));
    RECT c{};
    GetClientRect(list, &c);
    SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(c.right + 40), 0);
    EXPECT_TRUE(hasBar(list));
    EXPECT_LT(clientHeight(list), full);
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    ASSERT_TRUE(GetScrollInfo(list, SB_HORZ, &si));
    EXPECT_EQ(si.nMax, c.right + 39);
    EXPECT_EQ(si.nPage, static_cast<UINT>(c.right));
    ASSERT_TRUE(Settle());
    EXPECT_NE(win::test::WindowPixel(list, (wr.right - wr.left) / 2, bottom), GetSysColor(COLOR_WINDOW));
    SendMessageW(list, WM_HSCROLL, SB_LINERIGHT, 0);
    RECT row{};
    SendMessageW(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
    EXPECT_LT(row.left, 0);   // scrolled
    SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(c.right), 0);
    EXPECT_FALSE(hasBar(list));
    EXPECT_EQ(clientHeight(list), full);
    SendMessageW(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
    EXPECT_EQ(row.left, 0);

    EXPECT_TRUE(hasBar(Item(11)));
    SendMessageW(Item(11), LB_SETHORIZONTALEXTENT, 1000, 0);
    EXPECT_TRUE(hasBar(Item(11)));
}

// A list box with the default look, to be looked at.
TEST_F(ListBoxes, PictureOfTheClassicLook) {
    ASSERT_NE(Make({List(10, WS_VSCROLL | LBS_NOTIFY, 10, 10, 90, 40),
                    List(11, LBS_OWNERDRAWFIXED | LBS_HASSTRINGS, 110, 10, 90, 40)}),
              nullptr);
    for (int i = 0; i < 12; ++i) {
        const std::u16string t = u"Entry " + std::u16string(1, static_cast<char16_t>(u'A' + i));
        Add(Item(10), t.c_str());
        Add(Item(11), t.c_str());
    }
    SendMessageW(Item(10), LB_SETCURSEL, 2, 0);
    SendMessageW(Item(11), LB_SETCURSEL, 1, 0);
    SetFocus(Item(10));
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(SavePicture("listbox"));
    RECT r{};
    SendMessageW(Item(10), LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r));
    // Window coordinates: the dialog turned the border into the 2-pixel sunken edge, shadow
    // over highlight at the top left.
    EXPECT_EQ(win::test::WindowPixel(Item(10), 2 + r.right - 3, 2 + r.top + 1), GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_EQ(win::test::WindowPixel(Item(10), 2 + r.right - 3, 2 + r.bottom + 1), GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(win::test::WindowPixel(Item(10), 5, 0), GetSysColor(COLOR_3DSHADOW));
    EXPECT_EQ(win::test::WindowPixel(Item(10), 5, 1), GetSysColor(COLOR_3DDKSHADOW));
    EXPECT_EQ(GetWindowLongPtrW(Item(10), GWL_STYLE) & WS_BORDER, 0);
    EXPECT_NE(GetWindowLongPtrW(Item(10), GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);
}

}  // namespace
}  // namespace kes::test
