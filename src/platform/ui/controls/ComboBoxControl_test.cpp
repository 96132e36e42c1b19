/*
 * Drives combo boxes inside a dialog, partly by messages and partly by simulated keys and clicks,
 * and checks the selection, the text shown and the notification codes the parent got. Each test
 * makes its dialog first, fetches the controls by id and fills them. Simulated input takes effect
 * only as messages are pumped, so a test waits for a condition or settles before it looks at the
 * outcome. The log of codes is shared by all controls of the dialog and is cleared just before the
 * step under test, so that codes from the setup do not count.
 */
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlDialog_test.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

// cy covers the selection field and the dropped list together, as the control's creation code
// splits it. WS_VSCROLL is meant for the list; the combo box takes it off its own window.
DialogItemDecl Combo(DWORD id, DWORD style, short x = 10, short y = 10, short cx = 90, short cy = 80) {
    return {.classAtom = kComboBoxAtom, .id = id, .style = WS_VISIBLE | WS_CHILD | WS_TABSTOP | WS_VSCROLL | style,
            .x = x, .y = y, .cx = cx, .cy = cy};
}

DialogItemDecl Edit(DWORD id, DWORD style, short x, short y) {
    return {.classAtom = kEditAtom, .id = id, .style = WS_VISIBLE | WS_CHILD | WS_TABSTOP | WS_BORDER | style,
            .x = x, .y = y, .cx = 80, .cy = 12};
}

// Rows are added with CB_ADDSTRING, so in a CBS_SORT box their order can differ from the order
// given here.
void Fill(HWND combo, std::initializer_list<const char16_t*> texts) {
    for (const char16_t* t : texts) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
}

// The row has to exist: CB_ERR is -1, which would leave no room for the closing zero that pop_back
// removes.
std::u16string ItemText(HWND combo, int row) {
    std::u16string t(static_cast<std::size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(row), 0)) + 1, u'\0');
    SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(t.data()));
    t.pop_back();
    return t;
}

// A drop-down combo box makes its list, hidden, along with itself, so a dialog with two of them
// has two such windows; the visible one is the one that is down. The list of a CBS_SIMPLE box is a
// child and is not found here.
HWND DroppedList() {
    win::test::WindowQuery q;
    q.className = u"ListBox";
    q.topLevelOnly = true;
    for (HWND h : win::test::FindWindows(q))
        if (IsWindowVisible(h)) return h;
    return nullptr;
}

using ComboBoxes = ControlDialog;

// The broker addresses' list: prefix matches ignoring case, searching from the row after the
// start index and wrapping round to the rows before it.
TEST_F(ComboBoxes, FindAndSelectStringPrefixRules) {
    ASSERT_NE(Make({Combo(10, CBS_DROPDOWN)}), nullptr);
    HWND combo = Item(10);
    Fill(combo, {u"broker1.corp", u"Broker2.corp", u"gateway", u"broker3", u"BROKER1.corp"});
    struct Case {
        UINT message;
        int start;
        const char16_t* text;
        LRESULT found;
    };
    // A start of -1 begins at row 0. From 2, "broker1" passes row 3, "broker3", and stops at row
    // 4; from 4 it wraps to row 0. "corp" stands inside some rows but begins none, so it is not
    // found.
    const Case cases[] = {
        {CB_FINDSTRING, -1, u"broker", 0},      {CB_FINDSTRING, 0, u"broker", 1},
        {CB_FINDSTRING, 3, u"BROKER", 4},       {CB_FINDSTRING, 4, u"broker", 0},   // wraps
        {CB_FINDSTRING, 2, u"broker1", 4},      {CB_FINDSTRING, 4, u"broker1", 0},
        {CB_FINDSTRING, 1, u"g", 2},            {CB_FINDSTRING, 2, u"g", 2},        // round to itself
        {CB_FINDSTRING, -1, u"corp", CB_ERR},   {CB_FINDSTRING, -1, u"", 0},
        {CB_FINDSTRINGEXACT, -1, u"broker1.CORP", 0}, {CB_FINDSTRINGEXACT, 0, u"broker1.corp", 4},
        {CB_FINDSTRINGEXACT, -1, u"broker", CB_ERR},
        {CB_SELECTSTRING, 0, u"br", 1},         {CB_SELECTSTRING, 4, u"GATE", 2},   {CB_SELECTSTRING, -1, u"x", CB_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << std::dec << " from " << c.start << " found " << c.found);
        // Read anew for each case, because a CB_SELECTSTRING that succeeds leaves its row selected
        // for the cases after it: "br" leaves row 1 and "GATE" row 2, which the failing "x" must
        // then keep.
        const LRESULT before = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        EXPECT_EQ(SendMessageW(combo, c.message, static_cast<WPARAM>(c.start), reinterpret_cast<LPARAM>(c.text)), c.found);
        const bool selects = c.message == CB_SELECTSTRING && c.found >= 0;
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), selects ? c.found : before);
        if (selects) {
            EXPECT_EQ(TextOf(combo), ItemText(combo, static_cast<int>(c.found)));   // the edit part shows it
        }
    }
}

// A choice by mouse: the list drops, follows the pointer and closes on the release, telling
// CBN_DROPDOWN, CBN_SELENDOK, CBN_CLOSEUP and CBN_SELCHANGE in that order.
TEST_F(ComboBoxes, DropDownChoiceByMouseTellsInOrder) {
    ASSERT_NE(Make({Combo(10, CBS_DROPDOWNLIST), Combo(11, CBS_DROPDOWN, 110)}), nullptr);
    for (int id : {10, 11}) {
        SCOPED_TRACE(id);
        HWND combo = Item(id);
        Fill(combo, {u"Alpha", u"Bravo", u"Charlie", u"Delta"});
        // Row 0 is selected first, so that the later choice of row 2 is a change and CBN_SELCHANGE
        // is due.
        SendMessageW(combo, CB_SETCURSEL, 0, 0);
        Log().clear();
        RECT r{};
        GetWindowRect(combo, &r);
        // The arrow button at the right end of the selection field.
        win::test::Click(r.right - 6, (r.top + r.bottom) / 2);
        ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
        HWND list = DroppedList();
        ASSERT_NE(list, nullptr);
        RECT lr{};
        GetWindowRect(list, &lr);
        EXPECT_EQ(lr.top, r.bottom);
        RECT row{};
        SendMessageW(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&row));
        POINT p{row.left + 5, row.top + 3};
        // LB_GETITEMRECT answers in the list's client coordinates, while the click takes screen
        // coordinates.
        ClientToScreen(list, &p);
        win::test::Click(p.x, p.y);
        ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; }));
        ASSERT_TRUE(Settle());
        EXPECT_FALSE(IsWindowVisible(list));
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
        EXPECT_EQ(TextOf(combo), u"Charlie");
        // The edit part showing the choice is not an edit of the user's: no CBN_EDITCHANGE.
        std::vector<int> told;
        // The first click also brings the focus, and its codes are no part of the order checked
        // here.
        for (int code : CodesOf(id))
            if (code != CBN_SETFOCUS && code != CBN_KILLFOCUS) told.push_back(code);
        EXPECT_EQ(told, (std::vector<int>{CBN_DROPDOWN, CBN_SELENDOK, CBN_CLOSEUP, CBN_SELCHANGE}));
    }
}

// Closing without a choice (Escape, or a press outside) keeps the selection and tells no change.
TEST_F(ComboBoxes, CancelledDropDownKeepsTheSelection) {
    ASSERT_NE(Make({Combo(10, CBS_DROPDOWNLIST)}), nullptr);
    HWND combo = Item(10);
    Fill(combo, {u"one", u"two", u"three"});
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    SetFocus(combo);
    struct Case {
        const char* name;
        std::function<void()> close;
    };
    const Case cases[] = {
        {"escape", [] { win::test::PressKey(VK_ESCAPE); }},
        {"outside", [&] {
             RECT r{};
             GetWindowRect(m_dialog, &r);
             win::test::Click(r.right - 10, r.bottom - 10);
         }},
        {"toggle", [] { win::test::PressKey(VK_F4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the list closed, row 1 selected and the focus on the combo box;
        // the end of the loop sets this up again.
        win::test::PressKey(VK_F4);
        ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
        Log().clear();
        win::test::PressKey(VK_DOWN);   // moves in the list, chosen only on closing with a choice
        ASSERT_TRUE(Settle());
        // An arrow in an open list tells of its move from row 1 to 2 at once, before the list
        // closes.
        EXPECT_EQ(CodesOf(10), std::vector<int>{CBN_SELCHANGE});
        Log().clear();
        c.close();
        ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; }));
        // F4 on an open list takes the current row, so it keeps row 2, while Escape and a press
        // outside go back to row 1.
        const bool chosen = std::string(c.name) == "toggle";
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), chosen ? 2 : 1);
        // A press outside may move the focus as well, so the focus codes are left out of the
        // comparison.
        std::vector<int> told = CodesOf(10);
        told.erase(std::remove_if(told.begin(), told.end(), [](int code) { return code == CBN_KILLFOCUS || code == CBN_SETFOCUS; }),
                   told.end());
        // The arrow already told of the change it made.
        const std::vector<int> want = chosen ? std::vector<int>{CBN_SELENDOK, CBN_CLOSEUP}
                                             : std::vector<int>{CBN_SELENDCANCEL, CBN_CLOSEUP};
        EXPECT_EQ(told, want);
        // The toggle case leaves row 2 selected, and a press outside may have taken the focus.
        SendMessageW(combo, CB_SETCURSEL, 1, 0);
        SetFocus(combo);
    }
}

// The touch keyboard's cue: the control's parent hears EN_SETFOCUS or CBN_SETFOCUS whether the
// focus came by Tab or by a click.
TEST_F(ComboBoxes, SetFocusReachesTheParentByTabAndByClick) {
    ASSERT_NE(Make({Edit(20, ES_AUTOHSCROLL, 10, 100), Combo(10, CBS_DROPDOWN, 10, 10), Combo(11, CBS_DROPDOWNLIST, 110, 10),
                    Edit(21, ES_PASSWORD | ES_AUTOHSCROLL, 110, 100)}),
              nullptr);
    // The Tab steps count from the first control, so the test waits until the dialog has put the
    // focus there.
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == Item(20); }));
    struct Case {
        int id;
        WORD code;
    };
    // The order in which the controls are declared is the Tab order: from 20 it goes to 10, 11 and
    // 21 and then wraps round to 20.
    const Case order[] = {{10, CBN_SETFOCUS}, {11, CBN_SETFOCUS}, {21, EN_SETFOCUS}, {20, EN_SETFOCUS}};
    for (const Case& c : order) {
        SCOPED_TRACE(testing::Message() << "tab to " << c.id);
        Log().clear();
        win::test::PressKey(VK_TAB);
        ASSERT_TRUE(DialogPumpUntil([&] { return !CodesOf(c.id).empty(); }));
        EXPECT_EQ(CodesOf(c.id).front(), c.code);
    }
    for (const Case& c : order) {
        SCOPED_TRACE(testing::Message() << "click on " << c.id);
        // Away first, so the click brings the focus.
        SendMessageW(m_dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(c.id == 20 ? Item(21) : Item(20)), TRUE);
        ASSERT_TRUE(Settle());
        Log().clear();
        RECT r{};
        GetWindowRect(Item(c.id), &r);
        win::test::Click(r.left + 8, r.top + 5);
        ASSERT_TRUE(DialogPumpUntil([&] { return !CodesOf(c.id).empty(); }));
        EXPECT_EQ(CodesOf(c.id).front(), c.code);
        // A click anywhere in the field of the drop-down list 11 also opens it. It is closed again
        // so that its list does not hold the mouse for the next case.
        if (SendMessageW(Item(c.id), CB_GETDROPPEDSTATE, 0, 0)) SendMessageW(Item(c.id), CB_SHOWDROPDOWN, FALSE, 0);
    }
}

// The edit part: typing tells CBN_EDITUPDATE then CBN_EDITCHANGE, CB_LIMITTEXT holds it, the
// arrows pick rows, WM_SETTEXT/WM_GETTEXT reach it, and CB_SETEDITSEL selects in it.
TEST_F(ComboBoxes, EditPartTypingLimitsAndArrows) {
    ASSERT_NE(Make({Combo(10, CBS_DROPDOWN | CBS_AUTOHSCROLL | CBS_SORT)}), nullptr);
    HWND combo = Item(10);
    Fill(combo, {u"zeta", u"alpha", u"mid"});
    EXPECT_EQ(ItemText(combo, 0), u"alpha");
    SendMessageW(combo, CB_LIMITTEXT, 6, 0);
    // The focus sits on the edit part, a child of the combo box, so its parent is compared and not
    // the focus window itself.
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() != nullptr && GetParent(GetFocus()) == combo; }));
    Log().clear();
    win::test::TypeText(u"broker.example");
    // The limit of 6 lets in "broker" and drops the rest of the typed text.
    ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(combo) == u"broker"; }));
    ASSERT_TRUE(Settle());
    const std::vector<int> told = CodesOf(10);
    ASSERT_EQ(told.size(), 12u);   // six letters went in, each told twice
    for (std::size_t i = 0; i < told.size(); i += 2) {
        EXPECT_EQ(told[i], CBN_EDITUPDATE);
        EXPECT_EQ(told[i + 1], CBN_EDITCHANGE);
    }
    Log().clear();
    // Typing has selected no row, so the first Down goes to row 0, which is "alpha" after sorting.
    win::test::PressKey(VK_DOWN);
    ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(combo, CB_GETCURSEL, 0, 0) == 0; }));
    EXPECT_EQ(TextOf(combo), u"alpha");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(CodesOf(10).back(), CBN_SELCHANGE);
    SetWindowTextW(combo, u"gateway");
    EXPECT_EQ(TextOf(combo), u"gateway");
    // The low half is the start and the high half the end, which is not included: 1 and 4 select
    // "ate" in "gateway".
    SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(1, 4));
    DWORD a = 0, b = 0;
    SendMessageW(combo, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 4u);
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 0);
    // With the rows gone there is no selection either, and CB_ERR stands for that.
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
}

// Covers the two kinds of box the tests above use least: a drop-down list, whose text is the
// selected row's and can be set only to that of a row it has, and a simple box with its list in
// view.
TEST_F(ComboBoxes, DropDownListTextIsTheSelectedRow) {
    ASSERT_NE(Make({Combo(10, CBS_DROPDOWNLIST), Combo(11, CBS_SIMPLE, 110, 10, 90, 60)}), nullptr);
    HWND list = Item(10);
    Fill(list, {u"Windows", u"Linux", u"macOS"});
    EXPECT_EQ(TextOf(list), u"");
    EXPECT_EQ(SendMessageW(list, CB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(TextOf(list), u"Linux");
    // The match ignores case but has to be whole: "MACOS" selects row 2, while "BSD" fits no row
    // and gives CB_ERR.
    EXPECT_TRUE(SendMessageW(list, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"MACOS")));
    EXPECT_EQ(SendMessageW(list, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(SendMessageW(list, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"BSD")), CB_ERR);
    SendMessageW(list, CB_SETITEMDATA, 2, 77);
    EXPECT_EQ(SendMessageW(list, CB_GETITEMDATA, 2, 0), 77);
    // The field is as high as one row plus its edge; the template's height is the dropped list's.
    RECT r{};
    GetWindowRect(list, &r);
    EXPECT_LT(r.bottom - r.top, 30);
    RECT dropped{};
    SendMessageW(list, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    EXPECT_GT(dropped.bottom - dropped.top, 100);
    // A simple combo box shows its list below the edit part; a click on a row picks it.
    HWND simple = Item(11);
    Fill(simple, {u"first", u"second"});
    // Here the list is a child window, so it is looked up under its combo box.
    HWND inner = FindWindowExW(simple, nullptr, u"ListBox", nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(IsWindowVisible(inner));
    RECT row{};
    SendMessageW(inner, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row));
    Log().clear();
    ClickAt(inner, row.left + 4, row.top + 3);
    ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(simple, CB_GETCURSEL, 0, 0) == 1; }));
    EXPECT_EQ(TextOf(simple), u"second");
    ASSERT_TRUE(Settle());
    const auto told = CodesOf(11);
    // Looks for the one code instead of comparing the whole list, since the click may bring
    // others, such as those for the focus.
    EXPECT_NE(std::find(told.begin(), told.end(), CBN_SELCHANGE), told.end());
    // Gives the drop-down list a row and the focus, so that the picture shows its highlighted
    // field.
    SendMessageW(list, CB_SETCURSEL, 0, 0);
    SetFocus(list);
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(SavePicture("combobox"));
}

}  // namespace
}  // namespace kes::test
