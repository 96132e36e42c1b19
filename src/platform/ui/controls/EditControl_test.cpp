#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlDialog_test.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/text/Text.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Clipboard.h"
#include "platform/ui/window/Window.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

DialogItemDecl Edit(DWORD id, DWORD style, short x = 10, short y = 10, short cx = 100, short cy = 12,
                    const char16_t* text = u"") {
    return {.classAtom = kEditAtom, .text = text, .id = id,
            .style = WS_VISIBLE | WS_CHILD | WS_TABSTOP | WS_BORDER | style, .x = x, .y = y, .cx = cx, .cy = cy};
}

std::pair<DWORD, DWORD> Selection(HWND edit) {
    DWORD a = 0, b = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return {a, b};
}

// Reads a control's client area as drawn: one row of pixels through the text.
std::vector<COLORREF> PixelsOf(HWND control) {
    RECT c{};
    GetClientRect(control, &c);
    std::vector<COLORREF> row;
    for (int y = 0; y < c.bottom; ++y)
        for (int x = 0; x < c.right; ++x) row.push_back(win::test::WindowPixel(control, x + 1, y + 1));
    return row;
}

using Edits = ControlDialog;

// The user's editing keys, each case from "Kestrova" with the caret at the end.
TEST_F(Edits, EditingKeysMoveTheCaretSelectAndChangeTheText) {
    ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL)}), nullptr);
    HWND edit = Item(10);
    struct Case {
        const char* name;
        std::vector<std::vector<int>> keys;   // each entry pressed as one chord
        std::u16string typed;                 // typed after the keys
        std::u16string text;
        std::pair<DWORD, DWORD> selection;
    };
    const Case cases[] = {
        {"backspace", {{VK_BACK}, {VK_BACK}}, u"", u"Kestro", {6, 6}},
        {"home then type", {{VK_HOME}}, u"My ", u"My Kestrova", {3, 3}},
        {"shift left twice replaces", {{VK_SHIFT, VK_LEFT}, {VK_SHIFT, VK_LEFT}}, u"e!", u"Kestroe!", {8, 8}},
        {"shift home selects all", {{VK_SHIFT, VK_HOME}}, u"", u"Kestrova", {0, 8}},
        {"left collapses the selection", {{VK_SHIFT, VK_HOME}, {VK_RIGHT}}, u"", u"Kestrova", {8, 8}},
        {"delete at the caret", {{VK_HOME}, {VK_DELETE}, {VK_RIGHT}, {VK_DELETE}}, u"", u"etrova", {1, 1}},
        {"ctrl left by word", {{VK_CONTROL, VK_LEFT}}, u"x", u"xKestrova", {1, 1}},
        {"cut then paste twice", {{VK_SHIFT, VK_HOME}, {VK_CONTROL, 'X'}, {VK_END}, {VK_CONTROL, 'V'}, {VK_CONTROL, 'V'}},
         u"", u"KestrovaKestrova", {16, 16}},
    };
    SetFocus(edit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetWindowTextW(edit, u"Kestrova");
        SendMessageW(edit, EM_SETSEL, 8, 8);
        for (const auto& chord : c.keys) win::test::PressKeys(chord);
        if (!c.typed.empty()) win::test::TypeText(c.typed);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(TextOf(edit), c.text);
        EXPECT_EQ(Selection(edit), c.selection);
    }
}

void PutOnClipboard(const std::u16string& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, static_cast<char16_t*>(GlobalLock(h)));
    GlobalUnlock(h);
    SetClipboardData(CF_UNICODETEXT, h);
    CloseClipboard();
}

std::u16string OnClipboard() {
    if (!OpenClipboard(nullptr)) return u"<busy>";
    std::u16string text = u"<none>";
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const char16_t*>(GlobalLock(h));
        GlobalUnlock(h);
    }
    CloseClipboard();
    return text;
}

// Copy, cut, paste and clear by message and by key, each case from "Kestrova" with "Kes" selected
// and "before" on the clipboard unless the case puts something else there.
TEST_F(Edits, ClipboardCommandsFollowTheEditsStyle) {
    struct Case {
        const char* name;
        DWORD style;
        UINT message;                     // sent, or 0 for the keys
        std::vector<std::vector<int>> keys;
        std::u16string clipboard;         // on the clipboard before
        UINT limit;                       // 0: the default
        std::u16string text;              // the edit's text after
        std::u16string after;             // the clipboard after
        int selected = 3;                 // characters selected from the start
    };
    const std::u16string b = u"before";
    const Case cases[] = {
        {"copy", 0, WM_COPY, {}, b, 0, u"Kestrova", u"Kes"},
        {"ctrl c", 0, 0, {{VK_CONTROL, 'C'}}, b, 0, u"Kestrova", u"Kes"},
        {"ctrl insert", 0, 0, {{VK_CONTROL, VK_INSERT}}, b, 0, u"Kestrova", u"Kes"},
        {"cut", 0, WM_CUT, {}, b, 0, u"trova", u"Kes"},
        {"ctrl x", 0, 0, {{VK_CONTROL, 'X'}}, b, 0, u"trova", u"Kes"},
        {"shift delete", 0, 0, {{VK_SHIFT, VK_DELETE}}, b, 0, u"trova", u"Kes"},
        {"paste", 0, WM_PASTE, {}, b, 0, u"beforetrova", b},
        {"ctrl v", 0, 0, {{VK_CONTROL, 'V'}}, b, 0, u"beforetrova", b},
        {"shift insert", 0, 0, {{VK_SHIFT, VK_INSERT}}, b, 0, u"beforetrova", b},
        {"clear", 0, WM_CLEAR, {}, b, 0, u"trova", b},
        {"password never copies", ES_PASSWORD, WM_COPY, {}, b, 0, u"Kestrova", b},
        {"password ctrl c", ES_PASSWORD, 0, {{VK_CONTROL, 'C'}}, b, 0, u"Kestrova", b},
        {"password never cuts", ES_PASSWORD, WM_CUT, {}, b, 0, u"Kestrova", b},
        {"password shift delete", ES_PASSWORD, 0, {{VK_SHIFT, VK_DELETE}}, b, 0, u"Kestrova", b},
        {"password pastes", ES_PASSWORD, 0, {{VK_CONTROL, 'V'}}, u"s3cret", 0, u"s3crettrova", u"s3cret"},
        {"read-only copies", ES_READONLY, 0, {{VK_CONTROL, 'C'}}, b, 0, u"Kestrova", u"Kes"},
        {"read-only does not cut", ES_READONLY, WM_CUT, {}, b, 0, u"Kestrova", b},
        {"read-only does not paste", ES_READONLY, WM_PASTE, {}, b, 0, u"Kestrova", b},
        {"read-only does not clear", ES_READONLY, WM_CLEAR, {}, b, 0, u"Kestrova", b},
        {"one line stops at the break", 0, WM_PASTE, {}, u"alice\r\nbob", 0, u"alicetrova", u"alice\r\nbob"},
        {"one line stops at a bare lf", 0, WM_PASTE, {}, u"alice\nbob", 0, u"alicetrova", u"alice\nbob"},
        {"multi-line keeps the lines", ES_MULTILINE, WM_PASTE, {}, u"a\r\nb", 0, u"a\r\nbtrova", u"a\r\nb"},
        {"the limit cuts the paste", 0, WM_PASTE, {}, u"123456", 8, u"123trova", u"123456"},
        {"number-only takes pasted letters", ES_NUMBER, WM_PASTE, {}, u"4a2", 0, u"4a2trova", u"4a2"},
        {"nothing selected copies nothing", 0, WM_COPY, {}, b, 0, u"Kestrova", b, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL | c.style, 10, 10, 100, 12, u"Kestrova")}), nullptr);
        HWND edit = Item(10);
        if (c.limit) SendMessageW(edit, EM_LIMITTEXT, c.limit, 0);
        PutOnClipboard(c.clipboard);
        SendMessageW(edit, EM_SETSEL, 0, c.selected);
        SetFocus(edit);
        if (c.message) SendMessageW(edit, c.message, 0, 0);
        for (const auto& chord : c.keys) win::test::PressKeys(chord);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(TextOf(edit), c.text);
        EXPECT_EQ(OnClipboard(), c.after);
        DestroyWindow(m_dialog);
        m_dialog = nullptr;
    }
}

// The context menu offers what the edit's style and state allow, and its commands act; each case
// from "Kestrova" with "Kes" selected, "before" on the clipboard and "ab" typed first when asked.
TEST_F(Edits, ContextMenuOffersTheCommandsTheStateAllows) {
    struct Case {
        const char* name;
        DWORD style;
        bool typeFirst;
        std::vector<UINT> enabled;   // in the menu's order
        UINT choose;
        std::u16string text;
        std::u16string clipboard;
    };
    const Case cases[] = {
        {"plain cut", 0, false, {WM_CUT, WM_COPY, WM_PASTE, WM_CLEAR, EM_SETSEL}, WM_CUT, u"trova", u"Kes"},
        {"plain paste", 0, false, {WM_CUT, WM_COPY, WM_PASTE, WM_CLEAR, EM_SETSEL}, WM_PASTE, u"beforetrova", u"before"},
        {"password deletes only", ES_PASSWORD, false, {WM_PASTE, WM_CLEAR, EM_SETSEL}, WM_CLEAR, u"trova", u"before"},
        {"read-only copies", ES_READONLY, false, {WM_COPY, EM_SETSEL}, WM_COPY, u"Kestrova", u"Kes"},
        {"typed, then undone", 0, true, {WM_UNDO, WM_PASTE, EM_SETSEL}, WM_UNDO, u"Kestrova", u"before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL | c.style, 10, 10, 100, 12, u"Kestrova")}), nullptr);
        HWND edit = Item(10);
        PutOnClipboard(u"before");
        SetFocus(edit);
        if (c.typeFirst) {
            SendMessageW(edit, EM_SETSEL, 8, 8);
            win::test::TypeText(u"ab");
            ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(edit) == u"Kestrovaab"; }));
        } else {
            SendMessageW(edit, EM_SETSEL, 0, 3);
        }
        std::vector<UINT> enabled;
        bool chosen = false;
        std::thread person([&] {
            if (!win::test::WaitForMenu(5000)) return;
            if (auto open = win::test::ReadOpenMenu())
                for (const auto& item : open->items)
                    if (!item.separator && !item.grayed) enabled.push_back(item.id);
            chosen = win::test::ChooseMenuItem(c.choose);
            if (!chosen) win::test::DismissMenu();
        });
        SendMessageW(edit, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(edit), MAKELPARAM(30, 30));
        person.join();
        EXPECT_TRUE(chosen);
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(TextOf(edit), c.text);
        EXPECT_EQ(OnClipboard(), c.clipboard);
        if (c.typeFirst) {
            // The undo is undone in turn: a second one brings the typing back.
            EXPECT_TRUE(SendMessageW(edit, EM_CANUNDO, 0, 0));
            EXPECT_TRUE(SendMessageW(edit, EM_UNDO, 0, 0));
            EXPECT_EQ(TextOf(edit), u"Kestrovaab");
        }
        DestroyWindow(m_dialog);
        m_dialog = nullptr;
    }
    // Select All from the menu.
    ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL, 10, 10, 100, 12, u"Kestrova")}), nullptr);
    std::thread person([] {
        if (win::test::WaitForMenu(5000) && !win::test::ChooseMenuItemByText({u"Select All"})) win::test::DismissMenu();
    });
    SendMessageW(Item(10), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Item(10)), -1);
    person.join();
    EXPECT_EQ(Selection(Item(10)), (std::pair<DWORD, DWORD>{0, 8}));
}

// Typing tells EN_UPDATE before EN_CHANGE; past EM_LIMITTEXT it tells EN_MAXTEXT and takes
// nothing; EM_REPLACESEL takes what fits.
TEST_F(Edits, LimitStopsTypingWithMaxText) {
    ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL)}), nullptr);
    HWND edit = Item(10);
    SendMessageW(edit, EM_LIMITTEXT, 4, 0);
    EXPECT_EQ(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), 4);
    SetFocus(edit);
    ASSERT_TRUE(Settle());
    Log().clear();
    win::test::TypeText(u"123456");
    ASSERT_TRUE(DialogPumpUntil([&] { return CodesOf(10).size() >= 10; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(TextOf(edit), u"1234");
    std::vector<int> want;
    for (int i = 0; i < 4; ++i) want.insert(want.end(), {EN_UPDATE, EN_CHANGE});
    want.insert(want.end(), {EN_MAXTEXT, EN_MAXTEXT});
    EXPECT_EQ(CodesOf(10), want);
    SendMessageW(edit, EM_SETSEL, 1, 3);
    Log().clear();
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(u"abcdef"));
    EXPECT_EQ(TextOf(edit), u"1ab4");
    EXPECT_EQ(CodesOf(10), (std::vector<int>{EN_MAXTEXT, EN_UPDATE, EN_CHANGE}));
    // The default limit, and 0 for as much as there can be.
    SendMessageW(edit, EM_LIMITTEXT, 0, 0);
    EXPECT_GT(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), 30000);
}

// A password edit draws masks, one per character, but WM_GETTEXT answers the text.
TEST_F(Edits, PasswordShowsMasksButAnswersTheText) {
    ASSERT_NE(Make({Edit(10, ES_PASSWORD | ES_AUTOHSCROLL), Edit(11, ES_AUTOHSCROLL, 10, 30)}), nullptr);
    HWND password = Item(10), plain = Item(11);
    EXPECT_EQ(SendMessageW(password, EM_GETPASSWORDCHAR, 0, 0), u'*');
    SetFocus(password);
    win::test::TypeText(u"s3cret!");
    ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(password) == u"s3cret!"; }));
    SetWindowTextW(plain, u"*******");
    SetFocus(nullptr);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(PixelsOf(password), PixelsOf(plain));
    // Another mask, then none: the text shows.
    SendMessageW(password, EM_SETPASSWORDCHAR, u'#', 0);
    SetWindowTextW(plain, u"#######");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(PixelsOf(password), PixelsOf(plain));
    SendMessageW(password, EM_SETPASSWORDCHAR, 0, 0);
    EXPECT_FALSE(GetWindowLongPtrW(password, GWL_STYLE) & ES_PASSWORD);
    SetWindowTextW(plain, u"s3cret!");
    SetWindowTextW(password, u"s3cret!");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(PixelsOf(password), PixelsOf(plain));
}

// What a style or a message lets in: read-only takes no typing, ES_NUMBER only digits, a
// single line without ES_AUTOHSCROLL no more than fits its width.
TEST_F(Edits, StylesThatRefuseInput) {
    ASSERT_NE(Make({Edit(10, ES_READONLY | ES_AUTOHSCROLL), Edit(11, ES_NUMBER | ES_AUTOHSCROLL, 10, 30),
                    Edit(12, 0, 10, 50, 30), Edit(13, ES_AUTOHSCROLL, 10, 70, 30)}),
              nullptr);
    struct Case {
        int id;
        std::u16string typed, text;
        bool maxText;
    };
    const Case cases[] = {
        {10, u"abc", u"", false},
        {11, u"a1b2-3", u"123", false},
        {12, u"mmmmmmmmmmmmmmmmmmmm", u"", true},   // cut to the width: checked below
        {13, u"abcdefghijklmnop", u"abcdefghijklmnop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SetFocus(Item(c.id));
        Log().clear();
        win::test::TypeText(c.typed);
        ASSERT_TRUE(Settle());
        const std::u16string text = TextOf(Item(c.id));
        if (c.id == 12) {
            EXPECT_GT(text.size(), 2u);
            EXPECT_LT(text.size(), c.typed.size());
            EXPECT_EQ(c.typed.compare(0, text.size(), text), 0);
        } else {
            EXPECT_EQ(text, c.text);
        }
        const auto codes = CodesOf(c.id);
        EXPECT_EQ(std::find(codes.begin(), codes.end(), EN_MAXTEXT) != codes.end(), c.maxText);
    }
    // EM_SETREADONLY sets and clears the style.
    SendMessageW(Item(10), EM_SETREADONLY, FALSE, 0);
    SetFocus(Item(10));
    win::test::TypeText(u"ok");
    ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(Item(10)) == u"ok"; }));
    EXPECT_TRUE(SendMessageW(Item(10), EM_SETREADONLY, TRUE, 0));
    EXPECT_TRUE(GetWindowLongPtrW(Item(10), GWL_STYLE) & ES_READONLY);
}

// Tab selects all of an edit's text; a click puts the caret at the point, and a drag selects.
TEST_F(Edits, TabSelectsAllAndTheMouseSelects) {
    ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL, 10, 10, 100, 12, u"first field"),
                    Edit(11, ES_AUTOHSCROLL, 10, 30, 100, 12, u"second field")}),
              nullptr);
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == Item(10); }));
    win::test::PressKey(VK_TAB);
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == Item(11); }));
    EXPECT_EQ(Selection(Item(11)), (std::pair<DWORD, DWORD>{0, 12}));
    // A drag from the left to the far right selects all; a click puts the caret where it is.
    RECT r{};
    GetWindowRect(Item(10), &r);
    win::test::Drag({r.left + 3, r.top + 4}, {r.right - 3, r.top + 4});
    ASSERT_TRUE(DialogPumpUntil([&] { return GetFocus() == Item(10) && Selection(Item(10)).second == 11; }));
    EXPECT_EQ(Selection(Item(10)).first, 0u);
    win::test::Click(r.right - 3, r.top + 4);
    ASSERT_TRUE(DialogPumpUntil([&] { return Selection(Item(10)) == std::pair<DWORD, DWORD>{11, 11}; }));
    // EM_SETSEL: -1 start keeps the caret with nothing selected; an end past the text is its end.
    SendMessageW(Item(10), EM_SETSEL, 2, 100);
    EXPECT_EQ(Selection(Item(10)), (std::pair<DWORD, DWORD>{2, 11}));
    SendMessageW(Item(10), EM_SETSEL, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(Selection(Item(10)), (std::pair<DWORD, DWORD>{11, 11}));
}

// Several lines: Enter breaks lines with CR LF, the arrows go between lines, and the view
// follows the caret down.
TEST_F(Edits, MultiLineTakesLineBreaksAndScrollsToTheCaret) {
    ASSERT_NE(Make({Edit(10, ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL, 10, 10, 100, 30)}), nullptr);
    HWND edit = Item(10);
    SetFocus(edit);
    win::test::TypeText(u"one");
    win::test::PressKey(VK_RETURN);
    win::test::TypeText(u"two");
    ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(edit) == u"one\r\ntwo"; }));
    win::test::PressKey(VK_UP);
    win::test::TypeText(u"!");
    ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(edit) == u"one!\r\ntwo"; }));
    EXPECT_EQ(SendMessageW(edit, EM_GETLINECOUNT, 0, 0), 2);
    win::test::PressKeys({VK_CONTROL, VK_END});
    for (int i = 0; i < 6; ++i) {
        win::test::PressKey(VK_RETURN);
        win::test::TypeText(u"x");
    }
    ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(edit, EM_GETLINECOUNT, 0, 0) == 8; }));
    ASSERT_TRUE(Settle());
    const auto first = static_cast<int>(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    EXPECT_GT(first, 0);
    SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(edit, SB_VERT, &si));
    EXPECT_EQ(si.nMax, 7);
    EXPECT_EQ(si.nPos, first);
    SendMessageW(edit, WM_VSCROLL, SB_TOP, 0);
    EXPECT_EQ(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    EXPECT_EQ(GetScrollPos(edit, SB_VERT), 0);
    // Backspace over a line break takes both of its characters.
    win::test::PressKey(VK_HOME);
    win::test::PressKey(VK_BACK);
    ASSERT_TRUE(DialogPumpUntil([&] { return SendMessageW(edit, EM_GETLINECOUNT, 0, 0) == 7; }));
    EXPECT_EQ(TextOf(edit).substr(TextOf(edit).size() - 2), u"xx");
}

// A wrapping edit's lines as the keys find them: Home and Shift+End on each, then Down.
std::vector<std::pair<DWORD, DWORD>> WrappedLines(HWND edit, const std::function<bool()>& settle) {
    std::vector<std::pair<DWORD, DWORD>> lines;
    const auto count = static_cast<int>(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    win::test::PressKeys({VK_CONTROL, VK_HOME});
    for (int i = 0; i < count; ++i) {
        win::test::PressKey(VK_HOME);
        win::test::PressKeys({VK_SHIFT, VK_END});
        if (!settle()) return {};
        lines.push_back(Selection(edit));
        win::test::PressKey(VK_DOWN);
    }
    return lines;
}

// The width of a text in an edit's font, and the height of its lines.
SIZE ExtentIn(HWND edit, const std::u16string& text) {
    HDC dc = GetDC(edit);
    auto font = reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0));
    HGDIOBJ old = SelectObject(dc, font ? ToGdiObj(font) : GetStockObject(SYSTEM_FONT));
    SIZE size{};
    GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size()), &size);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(edit, dc);
    return {size.cx, tm.tmHeight};
}
int WidthIn(HWND edit, const std::u16string& text) { return ExtentIn(edit, text).cx; }

std::u16string TrimmedRight(std::u16string t) {
    while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.pop_back();
    return t;
}

// A multi-line edit without ES_AUTOHSCROLL wraps typed text: each line takes as many whole
// words as fit, blanks stay at the end of their line, a word longer than the line is broken at
// the edge, an explicit line break still breaks, and the text keeps no break of the wrapping.
TEST_F(Edits, MultiLineWithoutAutoHScrollWrapsWordsInTheViewOnly) {
    ASSERT_NE(Make({Edit(10, ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL, 10, 10, 90, 80)}), nullptr);
    HWND edit = Item(10);
    const std::u16string first = u"The quick brown fox jumps over the lazy dog  and then ";
    const std::u16string word = u"Antidisestablishmentarianism-is-longer-than-a-line";
    const std::u16string last = u" ends here.";
    SetFocus(edit);
    win::test::TypeText(first + word);
    win::test::PressKey(VK_RETURN);
    win::test::TypeText(last);
    const std::u16string typed = first + word + u"\r\n" + last;
    ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(edit) == typed; }));
    const auto lines = WrappedLines(edit, [&] { return Settle(); });
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(static_cast<int>(lines.size()), SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    RECT client{};
    GetClientRect(edit, &client);
    const LRESULT margins = SendMessageW(edit, EM_GETMARGINS, 0, 0);
    const int room = client.right - LOWORD(margins) - HIWORD(margins);   // inside the edit's margins
    bool brokeInsideTheWord = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const auto [start, end] = lines[i];
        ASSERT_LE(start, end);
        const std::u16string text = typed.substr(start, end - start);
        EXPECT_LE(WidthIn(edit, TrimmedRight(text)), room);
        if (i + 1 == lines.size()) break;
        const DWORD next = lines[i + 1].first;
        if (next == end) {
            // Wrapped: the next line's first word, or its first character inside a long word, did not fit.
            std::size_t wordEnd = next;
            const bool inWord = !text.empty() && text.back() != u' ';
            if (inWord) {
                brokeInsideTheWord = true;
                ++wordEnd;
            } else {
                while (wordEnd < typed.size() && typed[wordEnd] != u' ' && typed[wordEnd] != u'\r') ++wordEnd;
            }
            EXPECT_GT(WidthIn(edit, typed.substr(start, wordEnd - start)), room);
        } else {
            EXPECT_EQ(typed.substr(end, 2), u"\r\n");   // the line break
            EXPECT_EQ(next, end + 2);
        }
    }
    EXPECT_TRUE(brokeInsideTheWord);
    EXPECT_EQ(lines.back().second, typed.size());
    // A wrapped line's blanks end it: the double blank after "dog" stays on one line.
    const auto dog = static_cast<DWORD>(first.find(u"dog") + 3);
    for (const auto& [start, end] : lines) EXPECT_FALSE(start > dog && start < dog + 2);
}

// The caret and the selection go by the wrapped lines: Shift+Down selects one wrapped line, End
// puts the caret at the end of its own line (so Down goes to the next one, not the one after),
// a click lands in the line clicked; ES_AUTOVSCROLL scrolls the wrapped lines to the caret.
TEST_F(Edits, CaretAndSelectionFollowTheWrappedLines) {
    ASSERT_NE(Make({Edit(10, ES_MULTILINE | ES_AUTOVSCROLL, 10, 10, 90, 20)}), nullptr);
    HWND edit = Item(10);
    const std::u16string text = u"one two three four five six seven eight nine ten eleven twelve thirteen";
    SetFocus(edit);
    win::test::TypeText(text);
    ASSERT_TRUE(DialogPumpUntil([&] { return TextOf(edit) == text; }));
    ASSERT_TRUE(Settle());
    const auto count = static_cast<int>(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    ASSERT_GE(count, 3);
    EXPECT_GT(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0), 0);   // scrolled to the caret
    const auto lines = WrappedLines(edit, [&] { return Settle(); });
    ASSERT_EQ(static_cast<int>(lines.size()), count);
    EXPECT_EQ(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0), count - 2);   // two lines show
    struct Case {
        const char* name;
        std::vector<std::vector<int>> keys;
        std::pair<DWORD, DWORD> selection;
    };
    const Case cases[] = {
        {"shift down selects a wrapped line", {{VK_CONTROL, VK_HOME}, {VK_SHIFT, VK_DOWN}}, {0, lines[1].first}},
        {"end then down goes to the next line", {{VK_CONTROL, VK_HOME}, {VK_END}, {VK_DOWN}, {VK_HOME}},
         {lines[1].first, lines[1].first}},
        {"end of the second line", {{VK_CONTROL, VK_HOME}, {VK_DOWN}, {VK_END}}, {lines[1].second, lines[1].second}},
        {"up from the last line", {{VK_CONTROL, VK_END}, {VK_UP}, {VK_HOME}},
         {lines[count - 2].first, lines[count - 2].first}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& chord : c.keys) win::test::PressKeys(chord);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(Selection(edit), c.selection);
    }
    EXPECT_EQ(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0), count - 2);
    // A click on the second row shown lands in that wrapped line.
    SendMessageW(edit, WM_VSCROLL, SB_TOP, 0);
    const int lineHeight = ExtentIn(edit, u"x").cy;
    ClickAt(edit, 3, 1 + lineHeight + lineHeight / 2);
    ASSERT_TRUE(Settle());
    const DWORD at = Selection(edit).first;
    EXPECT_GE(at, lines[1].first);
    EXPECT_LT(at, lines[1].second);
    EXPECT_EQ(TextOf(edit), text);
}

// Which edits wrap and how they take text past their last line: ES_AUTOVSCROLL scrolls, without
// it the typing stops at the last line shown (EN_MAXTEXT); ES_AUTOHSCROLL and single lines never
// wrap.
TEST_F(Edits, OnlyMultiLineEditsWithoutAutoHScrollWrap) {
    ASSERT_NE(Make({Edit(10, ES_MULTILINE | ES_AUTOVSCROLL, 10, 10, 90, 20),
                    Edit(11, ES_MULTILINE, 10, 34, 90, 20),
                    Edit(12, ES_MULTILINE | ES_AUTOHSCROLL | ES_AUTOVSCROLL, 10, 58, 90, 20),
                    Edit(13, ES_AUTOHSCROLL, 10, 82, 90, 12)}),
              nullptr);
    const std::u16string text = u"one two three four five six seven eight nine ten eleven twelve thirteen";
    struct Case {
        int id;
        bool wraps, whole, maxText;
    };
    const Case cases[] = {
        {10, true, true, false},
        {11, true, false, true},
        {12, false, true, false},
        {13, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HWND edit = Item(c.id);
        SetFocus(edit);
        Log().clear();
        win::test::TypeText(text);
        ASSERT_TRUE(Settle());
        const std::u16string got = TextOf(edit);
        const auto lines = static_cast<int>(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
        if (c.whole) {
            EXPECT_EQ(got, text);
        } else {
            // What came in before the first refused character; blanks after it still hang on the line.
            const std::u16string kept = TrimmedRight(got);
            EXPECT_LT(kept.size(), text.size());
            EXPECT_EQ(text.compare(0, kept.size(), kept), 0) << Utf16ToUtf8(got);
            EXPECT_EQ(got.find_first_not_of(u' ', kept.size()), std::u16string::npos);
        }
        if (c.wraps) EXPECT_GE(lines, 2);
        else EXPECT_EQ(lines, 1);
        if (c.id == 11) {
            EXPECT_EQ(lines, 2);   // as many as it shows
            EXPECT_EQ(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
        }
        const auto codes = CodesOf(c.id);
        EXPECT_EQ(std::find(codes.begin(), codes.end(), EN_MAXTEXT) != codes.end(), c.maxText);
    }
}

// The margins come from the dialog's font (half its average character) and can be set; the
// text starts after the left one.
TEST_F(Edits, MarginsFollowTheFontAndEmSetMargins) {
    ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL, 10, 10, 120, 12, u"broker")}), nullptr);
    HWND edit = Item(10);
    HDC dc = GetDC(edit);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0))));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(edit, dc);
    const WORD fromFont = static_cast<WORD>(tm.tmAveCharWidth / 2);
    EXPECT_GE(fromFont, 2);
    EXPECT_EQ(SendMessageW(edit, EM_GETMARGINS, 0, 0), MAKELONG(fromFont, fromFont));
    SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN, MAKELONG(7, 1));
    EXPECT_EQ(SendMessageW(edit, EM_GETMARGINS, 0, 0), MAKELONG(7, fromFont));
    SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELONG(EC_USEFONTINFO, 4));
    EXPECT_EQ(SendMessageW(edit, EM_GETMARGINS, 0, 0), MAKELONG(fromFont, 4));
    // Zoomed in on the left: the first inked column (window coordinates, inside the 2-pixel
    // sunken edge) is the margin's first after it.
    auto firstInk = [&] {
        RedrawWindow(edit, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW);
        RECT r{};
        GetWindowRect(edit, &r);
        for (int x = 2; x < r.right - r.left - 2; ++x)
            for (int y = 2; y < r.bottom - r.top - 2; ++y)
                if (win::test::WindowPixel(edit, x, y) != GetSysColor(COLOR_WINDOW)) return x;
        return -1;
    };
    const int atFont = firstInk();
    EXPECT_GE(atFont, 2 + fromFont);
    EXPECT_LE(atFont, 2 + fromFont + 1);
    SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN, MAKELONG(9, 0));
    EXPECT_EQ(firstInk(), atFont + 9 - fromFont);
}

// Edits of all kinds, to be looked at.
TEST_F(Edits, PictureOfTheClassicLook) {
    ASSERT_NE(Make({Edit(10, ES_AUTOHSCROLL, 10, 10, 120, 12, u"broker.example.com"),
                    Edit(11, ES_PASSWORD | ES_AUTOHSCROLL, 10, 26, 120, 12, u"secret"),
                    Edit(12, ES_READONLY | ES_RIGHT, 10, 42, 120, 12, u"read-only, right"),
                    Edit(13, ES_CENTER, 10, 58, 120, 12, u"centred"),
                    Edit(14, ES_MULTILINE | WS_VSCROLL, 10, 74, 120, 40, u"first line\r\nsecond line\r\nthird"),
                    Edit(15, ES_MULTILINE | ES_AUTOVSCROLL, 10, 118, 120, 20,
                         u"a longer text that the edit wraps at its right edge")}),
              nullptr);
    SetFocus(Item(10));
    SendMessageW(Item(10), EM_SETSEL, 0, 6);
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(SavePicture("edit"));
    // The selection shows in the highlight colour; the read-only edit has the dialog's face.
    // Window coordinates: the sunken edge of 2 pixels, then the margin from the font.
    const int margin = LOWORD(SendMessageW(Item(10), EM_GETMARGINS, 0, 0));
    EXPECT_EQ(win::test::WindowPixel(Item(10), 2 + margin + 1, 3), GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_EQ(win::test::WindowPixel(Item(10), 2 + margin - 1, 3), GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(win::test::WindowPixel(Item(12), 3, 3), GetSysColor(COLOR_3DFACE));
}

}  // namespace
}  // namespace kes::test
