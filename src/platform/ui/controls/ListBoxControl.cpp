// The list box control: rows of text or owner-drawn rows, sorted or in insertion order, with
// single, multiple or extended selection, the keyboard, the wheel and a vertical scroll bar;
// in the classic look. With LBS_COMBOBOX it is the drop-down list of a combo box.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace win::ui_detail {

namespace {

// Runs a list box window from a ListState kept per window. ListBoxProc fetches that state and
// passes input, scrolling and LB_ messages to helpers, which change the rows, selection, caret or
// top row, invalidate what changed and, for user actions, notify the parent or the owning combo
// box. Single selection lives in one index and the multiple styles use a flag on each row;
// IsSelected hides the difference from painting. Code that changes the rows or their heights has
// to refresh the scroll bars and redraw. A drop-down list reports its outcome to the combo box
// with kComboListDone.
struct Item {
    std::u16string text;
    // The program's own value. In an owner-drawn list without strings it is the row's whole
    // content, taken from the lParam that added it.
    ULONG_PTR data = 0;
    // Used by the multiple and extended styles only; single selection goes by
    // ListState::selection.
    bool selected = false;
    UINT height = 0;   // LBS_OWNERDRAWVARIABLE only
};

struct ListState {
    std::vector<Item> items;
    int selection = -1;   // single selection: the selected row
    int caret = -1;       // the row with the focus rectangle
    int anchor = -1;      // extended selection: where a Shift range starts
    // The first row drawn. Vertical scrolling goes by whole rows, so this is an index and not a
    // pixel offset.
    int top = 0;
    // The common row height; while it is 0, RowHeight answers 16.
    UINT itemHeight = 0;
    int horizontalExtent = 0;
    // Pixels scrolled to the right; ItemRect subtracts it from both sides of a row.
    int scrollX = 0;
    HFONT font = nullptr;
    HWND combo = nullptr;   // the combo box this list belongs to
    bool dropDown = false;  // it is the combo box's pop-up list
    bool focused = false;
    // True from a press on a row until the release or the loss of capture; while it is set, mouse
    // moves select. Drop-down lists don't use it.
    bool tracking = false;
    bool pressedInside = false;   // a drop-down list: the button went down on a row
    int selectionAtPress = -1;
    // WS_VSCROLL as asked for at creation. The window's own style bit comes and goes as the bar is
    // shown and hidden, so it can't answer this later.
    bool wantsVScroll = false;
    bool wantsHScroll = false;   // WS_HSCROLL: the bar shows while the horizontal extent is wider than the list
};

using Kept = ControlState<ListState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
bool OwnerDrawn(DWORD style) { return (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0; }
// Without strings, searching, reading and sorting can't use text; Find and CopyText then work on
// the row's data value.
bool HasStrings(DWORD style) { return !OwnerDrawn(style) || (style & LBS_HASSTRINGS); }
bool MultiSel(DWORD style) { return (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0; }
int Count(const ListState& s) { return static_cast<int>(s.items.size()); }

HWND NotifyTarget(HWND w, const ListState& s) { return s.combo ? s.combo : GetParent(w); }

void Notify(HWND w, const ListState& s, WORD code) {
    // A plain list box speaks only if it has LBS_NOTIFY; the list of a combo box always does,
    // because the combo box relies on it.
    if (!(StyleOf(w) & LBS_NOTIFY) && !s.combo) return;
    if (HWND to = NotifyTarget(w, s))
        SendMessageW(to, WM_COMMAND, MAKELONG(static_cast<WORD>(GetWindowLongPtrW(w, GWLP_ID)), code),
                     reinterpret_cast<LPARAM>(w));
}

UINT CtlId(HWND w) { return static_cast<UINT>(GetWindowLongPtrW(w, GWLP_ID)); }

UINT RowHeight(const ListState& s, int row, DWORD style) {
    // A row outside the list falls through to the common height, so callers may ask about row 0 of
    // an empty list.
    if ((style & LBS_OWNERDRAWVARIABLE) && row >= 0 && row < Count(s) && s.items[static_cast<std::size_t>(row)].height)
        return s.items[static_cast<std::size_t>(row)].height;
    // The result is never 0, which VisibleFrom needs, as it divides by it.
    return s.itemHeight ? s.itemHeight : 16;
}

int ClientHeight(HWND w) {
    RECT c{};
    GetClientRect(w, &c);
    return c.bottom - c.top;
}

// The number of rows that fit from `from` down.
int VisibleFrom(HWND w, const ListState& s, int from) {
    const DWORD style = StyleOf(w);
    const int h = ClientHeight(w);
    int used = 0, rows = 0;
    for (int i = from; i < Count(s); ++i) {
        used += static_cast<int>(RowHeight(s, i, style));
        // A row that is cut off at the bottom doesn't count as visible.
        if (used > h) break;
        ++rows;
    }
    // Near the end, fewer rows are left than would fit. With equal heights the full capacity is
    // returned instead: 100 pixels and rows of 16 give 6, even when only 2 rows remain below
    // `from`. The scroll bar's page thus keeps its size.
    if (!(style & LBS_OWNERDRAWVARIABLE) && from + rows >= Count(s))
        rows = std::max(rows, h / static_cast<int>(RowHeight(s, 0, style)));
    // At least one, even if the first row is taller than the window, so that paging still moves.
    return std::max(rows, 1);
}

RECT ItemRect(HWND w, const ListState& s, int row) {
    RECT c{};
    GetClientRect(w, &c);
    const DWORD style = StyleOf(w);
    // Heights are added up from the top row, since they can differ. With rows of 16 and top 2, row
    // 5 starts at y 48 and row 0 at -32.
    int y = 0;
    if (row >= s.top)
        for (int i = s.top; i < row; ++i) y += static_cast<int>(RowHeight(s, i, style));
    else
        for (int i = row; i < s.top; ++i) y -= static_cast<int>(RowHeight(s, i, style));
    // A row is at least as wide as the client area. With a client width of 100, an extent of 300
    // and 40 pixels scrolled, it runs from -40 to 260.
    return {c.left - s.scrollX, y, std::max(c.right, c.left + s.horizontalExtent) - s.scrollX,
            y + static_cast<int>(RowHeight(s, row, style))};
}

void Redraw(HWND w) { InvalidateRect(w, nullptr, TRUE); }

int MaxTop(HWND w, const ListState& s) {
    // The top row at which the last row is just in view.
    const DWORD style = StyleOf(w);
    const int h = ClientHeight(w);
    // Walks up from the end while rows still fit: ten rows of 16 in 50 pixels leave three in view,
    // so the result is 7.
    int used = 0, top = Count(s);
    while (top > 0) {
        used += static_cast<int>(RowHeight(s, top - 1, style));
        if (used > h) break;
        --top;
    }
    // A last row taller than the window would leave `top` past the end, so it is cut to the last
    // row; an empty list gives 0.
    return std::max(0, std::min(top, Count(s) - 1));
}

// The horizontal bar: shown (or, with LBS_DISABLENOSCROLL, enabled) only while the extent the
// program set is wider than the client area.
void UpdateHScrollBar(HWND w, ListState& s) {
    if (!s.wantsHScroll) return;
    const DWORD style = StyleOf(w);
    const bool shown = (style & WS_HSCROLL) != 0;
    const bool keep = (style & LBS_DISABLENOSCROLL) != 0;
    RECT c{};
    GetClientRect(w, &c);
    // The client width without the bar's own effect on it (it takes height, not width).
    const bool needed = s.horizontalExtent > c.right;
    // With LBS_DISABLENOSCROLL the bar isn't hidden here; SIF_DISABLENOSCROLL below disables it
    // instead.
    if (needed != shown && !keep) ShowScrollBar(w, SB_HORZ, needed);
    // Showing or hiding the bar may have changed the client area, so it is read again.
    GetClientRect(w, &c);
    // A narrower extent or a wider window can leave the old offset too large: extent 300 and width
    // 100 allow 0 to 200, so 250 becomes 200.
    s.scrollX = std::clamp(s.scrollX, 0, std::max(0, s.horizontalExtent - static_cast<int>(c.right)));
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS | (keep ? SIF_DISABLENOSCROLL : 0u), 0,
                  std::max(0, s.horizontalExtent - 1), static_cast<UINT>(c.right), s.scrollX, 0};
    // The range ends at the extent less one and the page is the client width, so the thumb stops
    // at 299 - 100 + 1 = 200 for an extent of 300 and a width of 100, the same limit as the clamp
    // above.
    SetScrollInfo(w, SB_HORZ, &si, TRUE);
}

void UpdateScrollBar(HWND w, ListState& s) {
    // The horizontal bar goes first because it takes height from the client area, and the count of
    // visible rows depends on that height.
    UpdateHScrollBar(w, s);
    if (!s.wantsVScroll) return;
    const int visible = VisibleFrom(w, s, s.top);
    // A top row above 0 also calls for the bar: the rows that are left may all fit, yet some are
    // hidden above.
    const bool needed = Count(s) > visible || s.top > 0;
    const bool shown = (StyleOf(w) & WS_VSCROLL) != 0;
    if (needed != shown && !(StyleOf(w) & LBS_DISABLENOSCROLL)) ShowScrollBar(w, SB_VERT, needed);
    // Ten rows with 6 visible give range 0 to 9 and page 6, so the thumb stops at 9 - 6 + 1 = 4,
    // which is MaxTop for equal heights.
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS | ((StyleOf(w) & LBS_DISABLENOSCROLL) ? SIF_DISABLENOSCROLL : 0u),
                  0, std::max(0, Count(s) - 1), static_cast<UINT>(visible), s.top, 0};
    SetScrollInfo(w, SB_VERT, &si, TRUE);
}

void SetTop(HWND w, ListState& s, int top) {
    // Callers may pass any number: paging, the wheel and SB_BOTTOM rely on this clamp instead of
    // checking the ends themselves.
    top = std::clamp(top, 0, MaxTop(w, s));
    // Without this, scrolling against either end would repaint the whole list each time.
    if (top == s.top) return;
    s.top = top;
    UpdateScrollBar(w, s);
    Redraw(w);
}

void EnsureVisible(HWND w, ListState& s, int row) {
    if (row < 0 || row >= Count(s)) return;
    // A row above the view becomes the top row. One below it is made the last full row, which
    // moves the list as little as possible.
    if (row < s.top) SetTop(w, s, row);
    else if (row >= s.top + VisibleFrom(w, s, s.top)) {
        // Goes up from `row` while the rows above still fit: with rows of 16 in 50 pixels, row 9
        // gives top 7.
        int top = row;
        const DWORD style = StyleOf(w);
        int used = static_cast<int>(RowHeight(s, row, style));
        while (top > 0 && used + static_cast<int>(RowHeight(s, top - 1, style)) <= ClientHeight(w))
            used += static_cast<int>(RowHeight(s, --top, style));
        SetTop(w, s, top);
    }
}

std::u16string Folded(const std::u16string& t) { return FoldCase(t); }

int InsertAt(HWND w, ListState& s, int at, LPARAM lParam) {
    const DWORD style = StyleOf(w);
    Item item;
    if (HasStrings(style)) {
        // A null lParam adds a row with empty text.
        item.text = lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string();
    } else {
        item.data = static_cast<ULONG_PTR>(lParam);
    }
    // -1 and anything past the end mean append.
    if (at < 0 || at > Count(s)) at = Count(s);
    if (style & LBS_OWNERDRAWVARIABLE) {
        // The owner is asked before the row is in the list, so it gets the index the row is about
        // to have, with the common height as a proposal.
        MEASUREITEMSTRUCT mis{ODT_LISTBOX, CtlId(w), static_cast<UINT>(at), 0, s.itemHeight, item.data};
        if (HWND parent = NotifyTarget(w, s)) SendMessageW(parent, WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
        // The answer is held to 1 to 255; a height of 0 would count as unset in RowHeight.
        item.height = std::max<UINT>(1, std::min<UINT>(mis.itemHeight, 255));
    }
    s.items.insert(s.items.begin() + at, std::move(item));
    // The three indices must keep naming the same rows. With row 2 selected, inserting at 1 or 2
    // makes it 3 and inserting at 3 leaves it. -1 stays as it is, because `at` is never negative
    // here.
    if (s.selection >= at) ++s.selection;
    if (s.caret >= at) ++s.caret;
    if (s.anchor >= at) ++s.anchor;
    UpdateScrollBar(w, s);
    Redraw(w);
    return at;
}

// Where LB_ADDSTRING puts a row: by text ignoring case in a sorted list box, after equals.
int SortedPosition(const ListState& s, const std::u16string& text) {
    const std::u16string key = Folded(text);
    int i = 0;
    while (i < Count(s) && Folded(s.items[static_cast<std::size_t>(i)].text) <= key) ++i;
    // The first row whose folded text is greater, or the end. With "apple" and "Banana" present,
    // "banana" gets 2, after its equal. The scan expects sorted rows; in a list mixed by
    // LB_INSERTSTRING, the first greater row decides.
    return i;
}

// Only tells the owner that the row is going, so that it can free what the data refers to. Callers
// remove the row afterwards, while its data is still there to be sent.
void DeleteItem(HWND w, ListState& s, int row) {
    const DWORD style = StyleOf(w);
    if (OwnerDrawn(style)) {
        DELETEITEMSTRUCT dis{ODT_LISTBOX, CtlId(w), static_cast<UINT>(row), w, s.items[static_cast<std::size_t>(row)].data};
        if (HWND parent = NotifyTarget(w, s)) SendMessageW(parent, WM_DELETEITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
    }
}

int Delete(HWND w, ListState& s, int row) {
    // Returns LB_ERR for a bad row and otherwise the number of rows left.
    if (row < 0 || row >= Count(s)) return static_cast<int>(LB_ERR);
    DeleteItem(w, s, row);
    s.items.erase(s.items.begin() + row);
    // An index on the deleted row is lost and a later one moves down: with row 4 selected,
    // deleting 2 gives 3 and deleting 4 gives -1.
    auto shift = [&](int& v) {
        if (v == row) v = -1;
        else if (v > row) --v;
    };
    shift(s.selection);
    shift(s.anchor);
    // The caret isn't lost with its row. It keeps its index, and so lands on the following row, or
    // moves up if the last row went; deleting the only row gives -1.
    if (s.caret > row || s.caret >= Count(s)) --s.caret;
    // The old top row may no longer exist, and drawing starts from it.
    s.top = std::clamp(s.top, 0, std::max(0, Count(s) - 1));
    UpdateScrollBar(w, s);
    Redraw(w);
    return Count(s);
}

void Reset(HWND w, ListState& s) {
    // The owner hears of each row before any is erased, so the indices it receives still fit the
    // list.
    for (int i = 0; i < Count(s); ++i) DeleteItem(w, s, i);
    s.items.clear();
    s.selection = s.caret = s.anchor = -1;
    s.top = 0;
    UpdateScrollBar(w, s);
    Redraw(w);
}

// Prefix or whole-text search, ignoring case, starting after `start` and wrapping.
int Find(HWND w, const ListState& s, int start, LPARAM lParam, bool exact) {
    const int n = Count(s);
    // This also keeps the modulo below from dividing by zero.
    if (n == 0) return static_cast<int>(LB_ERR);
    const DWORD style = StyleOf(w);
    // A start outside the list searches from row 0.
    if (start < -1 || start >= n) start = -1;
    std::u16string key;
    if (HasStrings(style)) key = Folded(lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string());
    for (int step = 1; step <= n; ++step) {
        // With five rows and start 3 the order is 4, 0, 1, 2, 3. The start row comes last, so it
        // can still be found if nothing else matches.
        const int i = (start + step) % n;
        const Item& item = s.items[static_cast<std::size_t>(i)];
        if (!HasStrings(style)) {
            // Rows without strings are matched by their data value, and `exact` makes no
            // difference.
            if (item.data == static_cast<ULONG_PTR>(lParam)) return i;
            continue;
        }
        const std::u16string t = Folded(item.text);
        // In a prefix search, a row shorter than the key doesn't match.
        if (exact ? t == key : t.compare(0, key.size(), key) == 0) return i;
    }
    return static_cast<int>(LB_ERR);
}

void RedrawRow(HWND w, const ListState& s, int row) {
    if (row < 0 || row >= Count(s)) return;
    RECT r = ItemRect(w, s, row);
    InvalidateRect(w, &r, TRUE);
}

void SetCaret(HWND w, ListState& s, int row) {
    if (row == s.caret) return;
    // The old row is redrawn as well, to take its focus rectangle away; RedrawRow ignores -1.
    RedrawRow(w, s, s.caret);
    s.caret = row;
    RedrawRow(w, s, s.caret);
}

// Single selection: the one selected row (-1 for none).
void SelectOne(HWND w, ListState& s, int row) {
    // In a list that allows no selection, each request becomes a request for none.
    if (StyleOf(w) & LBS_NOSEL) row = -1;
    if (row != s.selection) {
        RedrawRow(w, s, s.selection);
        s.selection = row;
        RedrawRow(w, s, s.selection);
    }
    // The caret follows a selected row, but clearing the selection leaves it where it was.
    if (row >= 0) SetCaret(w, s, row);
}

void SetSelected(HWND w, ListState& s, int row, bool on) {
    if (row < 0 || row >= Count(s) || (StyleOf(w) & LBS_NOSEL)) return;
    auto& item = s.items[static_cast<std::size_t>(row)];
    // Rows already in the wanted state aren't redrawn, so SelectRange can go over the whole list
    // and repaint only the differences.
    if (item.selected == on) return;
    item.selected = on;
    RedrawRow(w, s, row);
}

bool IsSelected(HWND w, const ListState& s, int row) {
    if (row < 0 || row >= Count(s)) return false;
    return MultiSel(StyleOf(w)) ? s.items[static_cast<std::size_t>(row)].selected : s.selection == row;
}

// Extended selection: only the rows from the anchor to `row`.
void SelectRange(HWND w, ListState& s, int row) {
    // Without an anchor the range is the row alone. With anchor 5 and row 2, rows 2 to 5 are
    // selected and the others cleared.
    const int a = std::min(s.anchor < 0 ? row : s.anchor, row), b = std::max(s.anchor < 0 ? row : s.anchor, row);
    for (int i = 0; i < Count(s); ++i) SetSelected(w, s, i, i >= a && i <= b);
}

// Taken before and after user input, so that LBN_SELCHANGE goes out only for a real change. The
// caret isn't part of it.
std::vector<bool> Snapshot(HWND w, const ListState& s) {
    std::vector<bool> v;
    for (int i = 0; i < Count(s); ++i) v.push_back(IsSelected(w, s, i));
    return v;
}

// Gives the nearest row even for a point outside and says so in `outside`. A press acts on the
// flag, while a drag uses the row alone to go on selecting past the edges. -1 means an empty list.
int RowAt(HWND w, const ListState& s, POINT p, bool* outside) {
    RECT c{};
    GetClientRect(w, &c);
    *outside = p.x < c.left || p.x >= c.right || p.y < c.top || p.y >= c.bottom;
    if (Count(s) == 0) return -1;
    const DWORD style = StyleOf(w);
    // Above the client area it is the row before the top one, which EnsureVisible then scrolls in
    // during a drag.
    if (p.y < 0) return std::max(0, s.top - 1);
    int y = 0;
    // The walk doesn't stop at the bottom edge, so a point below the window finds a hidden row
    // there, and a drag scrolls down.
    for (int i = s.top; i < Count(s); ++i) {
        const int h = static_cast<int>(RowHeight(s, i, style));
        if (p.y < y + h) return i;
        y += h;
    }
    *outside = true;
    // Blank space under the last row belongs to that row but counts as outside, so a click there
    // selects nothing.
    return Count(s) - 1;
}

// Moves the caret by the keyboard, selecting as the style says.
void KeyTo(HWND w, ListState& s, int row) {
    const DWORD style = StyleOf(w);
    if (Count(s) == 0) return;
    // Arrow and page keys may aim past either end and then stop at the last row in that direction.
    row = std::clamp(row, 0, Count(s) - 1);
    const auto before = Snapshot(w, s);
    if (style & LBS_EXTENDEDSEL) {
        const bool shift = GetKeyState(VK_SHIFT) < 0;
        // Without Shift the anchor moves along and the range is one row; with Shift it stays, and
        // the range grows from it.
        if (!shift) s.anchor = row;
        SetCaret(w, s, row);
        SelectRange(w, s, row);
    } else if (style & LBS_MULTIPLESEL) {
        // Only the caret moves in this style; VK_SPACE does the selecting.
        SetCaret(w, s, row);
    } else {
        SelectOne(w, s, row);
    }
    EnsureVisible(w, s, row);
    // A multiple-selection list box tells of every arrow key, as on Windows.
    if (before != Snapshot(w, s) || (style & LBS_MULTIPLESEL)) Notify(w, s, LBN_SELCHANGE);
}

// Returns whether the key was used; for false, ListBoxProc passes the message on to
// DefWindowProcW.
bool KeyDown(HWND w, ListState& s, WPARAM key) {
    // One row less than a full page, so a row of the old view stays as context: 6 visible rows
    // move by 5.
    const int page = std::max(1, VisibleFrom(w, s, s.top) - 1);
    const int at = s.caret < 0 ? 0 : s.caret;
    switch (static_cast<int>(key)) {
    // Without a caret, both arrow keys go to the first row instead of moving by one.
    case VK_UP: KeyTo(w, s, s.caret < 0 ? 0 : at - 1); return true;
    case VK_DOWN: KeyTo(w, s, s.caret < 0 ? 0 : at + 1); return true;
    case VK_PRIOR: KeyTo(w, s, at - page); return true;
    case VK_NEXT: KeyTo(w, s, at + page); return true;
    case VK_HOME: KeyTo(w, s, 0); return true;
    case VK_END: KeyTo(w, s, Count(s) - 1); return true;
    case VK_SPACE:
        if (MultiSel(StyleOf(w)) && s.caret >= 0) {
            SetSelected(w, s, s.caret, !s.items[static_cast<std::size_t>(s.caret)].selected);
            // A later Shift range starts at the row just toggled.
            s.anchor = s.caret;
            Notify(w, s, LBN_SELCHANGE);
        }
        return true;
    case VK_RETURN:
    case VK_ESCAPE:
        if (s.dropDown) {
            // Return sends the selected row, which is -1 if there is none, and Escape sends -1.
            // The combo box is left to act on it.
            SendMessageW(s.combo, kComboListDone, key == static_cast<WPARAM>(VK_RETURN) ? static_cast<WPARAM>(s.selection)
                                                                                       : static_cast<WPARAM>(-1), 0);
            return true;
        }
        return false;
    default:
        return false;
    }
}

// A typed character moves to the next row that starts with it.
void CharTo(HWND w, ListState& s, char16_t c) {
    // Control characters arrive as WM_CHAR too, for keys such as Enter and Escape, and must not
    // start a search.
    if (!HasStrings(StyleOf(w)) || c < 0x20) return;
    const std::u16string key(1, c);
    // Starting after the caret makes a repeated letter go round its matches: in "Ant", "Ape",
    // "Bee" with the caret on 0, "a" goes to 1 and a second "a" back to 0.
    const int row = Find(w, s, s.caret, reinterpret_cast<LPARAM>(key.c_str()), false);
    if (row >= 0) KeyTo(w, s, row);
}

void MouseDown(HWND w, ListState& s, POINT p, WPARAM keys, bool doubleClick) {
    bool outside = false;
    const int row = RowAt(w, s, p, &outside);
    if (s.dropDown) {
        if (outside) {
            // A press outside the dropped list closes it; one on the combo box itself is the
            // combo box's (it toggles the list).
            POINT screen = p;
            ClientToScreen(w, &screen);
            RECT combo{};
            // The window rectangle is in screen coordinates, so the point has to be converted
            // before the two are compared.
            GetWindowRect(s.combo, &combo);
            const bool onCombo = screen.x >= combo.left && screen.x < combo.right && screen.y >= combo.top && screen.y < combo.bottom;
            // -1 closes without a choice; the last argument tells the combo box that the press was
            // on itself.
            SendMessageW(s.combo, kComboListDone, static_cast<WPARAM>(-1), onCombo ? 1 : 0);
            return;
        }
        // The choice is made on release, and MouseUp accepts only a release whose press was inside
        // the list.
        s.pressedInside = true;
        SelectOne(w, s, row);
        return;
    }
    if (GetFocus() != w) SetFocus(w);
    // The first click of the pair has already set the selection, so the second only notifies and
    // starts no drag.
    if (doubleClick) {
        if (!outside) Notify(w, s, LBN_DBLCLK);
        return;
    }
    if (row < 0 || outside) return;
    const DWORD style = StyleOf(w);
    s.selectionAtPress = s.selection;
    // Taken before any style's changes, for the comparison at the end.
    const auto before = Snapshot(w, s);
    if (style & LBS_MULTIPLESEL) {
        SetCaret(w, s, row);
        SetSelected(w, s, row, !s.items[static_cast<std::size_t>(row)].selected);
    } else if (style & LBS_EXTENDEDSEL) {
        if (keys & MK_SHIFT) {
            // The anchor isn't moved here, so further Shift clicks measure from the same row. With
            // Ctrl as well, this one row is added and the rest stays.
            SetCaret(w, s, row);
            if (keys & MK_CONTROL) SetSelected(w, s, row, true);
            else SelectRange(w, s, row);
        } else if (keys & MK_CONTROL) {
            // Ctrl toggles the row without touching the others and makes it the anchor of the next
            // Shift range.
            s.anchor = row;
            SetCaret(w, s, row);
            SetSelected(w, s, row, !s.items[static_cast<std::size_t>(row)].selected);
        } else {
            // A plain click collapses the selection to this row, because the anchor and the row
            // are the same.
            s.anchor = row;
            SetCaret(w, s, row);
            SelectRange(w, s, row);
        }
    } else {
        SelectOne(w, s, row);
    }
    s.tracking = true;
    // With the capture, moves and the release reach the list even when the pointer has left it.
    SetCapture(w);
    // Sent last, so that the owner's handler finds the new selection in place.
    if (before != Snapshot(w, s)) Notify(w, s, LBN_SELCHANGE);
}

void MouseMove(HWND w, ListState& s, POINT p) {
    bool outside = false;
    const int row = RowAt(w, s, p, &outside);
    if (s.dropDown) {
        // No button is needed, and no notification goes out until the choice is made.
        if (!outside && row >= 0) SelectOne(w, s, row);   // the list follows the mouse
        return;
    }
    if (!s.tracking || row < 0) return;
    const DWORD style = StyleOf(w);
    // This style toggles rows on clicks only; dragging changes nothing.
    if (style & LBS_MULTIPLESEL) return;
    const auto before = Snapshot(w, s);
    if (style & LBS_EXTENDEDSEL) {
        SetCaret(w, s, row);
        SelectRange(w, s, row);
    } else {
        SelectOne(w, s, row);
    }
    // Past an edge, RowAt gave a hidden row, and this brings it into view.
    EnsureVisible(w, s, row);
    if (before != Snapshot(w, s)) Notify(w, s, LBN_SELCHANGE);
}

void MouseUp(HWND w, ListState& s, POINT p) {
    if (s.dropDown) {
        bool outside = false;
        const int row = RowAt(w, s, p, &outside);
        // A release outside, or one whose press was elsewhere, leaves the list open.
        if (!outside && s.pressedInside && row >= 0) SendMessageW(s.combo, kComboListDone, static_cast<WPARAM>(row), 0);
        s.pressedInside = false;
        return;
    }
    if (!s.tracking) return;
    // Cleared before the capture goes, since ReleaseCapture makes WM_CAPTURECHANGED come back to
    // this window.
    s.tracking = false;
    ReleaseCapture();
}

HBRUSH Brush(HWND w, const ListState& s, HDC dc) {
    // For the list of a combo box, the window that sets the colours is the combo box's parent, not
    // the combo box.
    HWND parent = s.combo ? GetParent(s.combo) : GetParent(w);
    // While answering, the parent can also set the context's text and background colours, which
    // Paint then uses.
    auto brush = parent ? reinterpret_cast<HBRUSH>(SendMessageW(parent, WM_CTLCOLORLISTBOX, reinterpret_cast<WPARAM>(dc),
                                                                reinterpret_cast<LPARAM>(w)))
                        : nullptr;
    if (!brush) {
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        brush = GetSysColorBrush(COLOR_WINDOW);
    }
    return brush;
}

void Paint(HWND w, HDC dc, const RECT& dirty, ListState& s) {
    RECT client{};
    GetClientRect(w, &client);
    const DWORD style = StyleOf(w);
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    HBRUSH brush = Brush(w, s, dc);
    // Kept because the loop below changes the context's text colour for selected and disabled
    // rows.
    const COLORREF text = GetTextColor(dc);
    // This is the only background fill, as WM_ERASEBKGND does nothing. It comes after Brush, which
    // supplies the colour.
    FillRect(dc, &client, brush);
    const bool enabled = IsWindowEnabled(w) != FALSE;
    HWND notify = s.combo ? GetParent(s.combo) : GetParent(w);
    for (int i = s.top; i < Count(s); ++i) {
        RECT r = ItemRect(w, s, i);
        // Rows below the client area can't be seen, so the loop costs no more than a screenful,
        // however long the list.
        if (r.top >= client.bottom) break;
        // Rows outside the area to repaint are skipped, which is why RedrawRow can be cheap.
        if (r.bottom <= dirty.top || r.top >= dirty.bottom) continue;
        const Item& item = s.items[static_cast<std::size_t>(i)];
        const bool selected = IsSelected(w, s, i) && !(style & LBS_NOSEL);
        const bool focusRow = s.focused && i == s.caret;
        if (OwnerDrawn(style) && !s.combo) {
            UINT state = 0;
            if (selected) state |= ODS_SELECTED;
            if (focusRow) state |= ODS_FOCUS;
            if (!enabled) state |= ODS_DISABLED;
            // The owner draws everything in the row, including the highlight and the focus
            // rectangle, going by the state bits.
            DRAWITEMSTRUCT dis{ODT_LISTBOX, CtlId(w), static_cast<UINT>(i), ODA_DRAWENTIRE, state, w, dc, r, item.data};
            if (notify) SendMessageW(notify, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
            continue;
        }
        if (selected) FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetBkMode(dc, TRANSPARENT);
        // Disabled wins over selected: the text is grey even on the highlight.
        SetTextColor(dc, !enabled ? GetSysColor(COLOR_GRAYTEXT) : selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text);
        TextOutW(dc, r.left + 2, r.top + 1, reinterpret_cast<LPCWSTR>(item.text.c_str()), static_cast<int>(item.text.size()));
        // Drawn last, or the highlight and the text would cover it.
        if (focusRow) DrawFocusRect(dc, &r);
    }
    SelectObject(dc, old);
}

void MeasureFont(HWND w, ListState& s) {
    // Owner-drawn heights come from WM_MEASUREITEM and LB_SETITEMHEIGHT, so a font change must not
    // overwrite them.
    if (OwnerDrawn(StyleOf(w))) return;
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    // Paint puts the text one pixel below the row's top, so the 2 leaves one pixel above and one
    // below it: a font 14 high gives rows of 16.
    s.itemHeight = static_cast<UINT>(tm.tmHeight + 2);
}

// Without LBS_NOINTEGRALHEIGHT the height is cut to whole rows.
void IntegralHeight(HWND w, ListState& s) {
    const DWORD style = StyleOf(w);
    if ((style & (LBS_NOINTEGRALHEIGHT | LBS_OWNERDRAWVARIABLE)) || s.combo || !s.itemHeight) return;
    RECT c{}, wr{};
    GetClientRect(w, &c);
    const int h = c.bottom - c.top;
    // A client height of 100 with rows of 16 leaves 4 over, and the window shrinks by 4 to show 6
    // whole rows.
    const int extra = h % static_cast<int>(s.itemHeight);
    // A window lower than one row keeps its height, as cutting it would leave nothing.
    if (extra == 0 || h < static_cast<int>(s.itemHeight)) return;
    GetWindowRect(w, &wr);
    // The surplus comes off the window height, so borders and bars keep their size.
    SetWindowPos(w, nullptr, 0, 0, wr.right - wr.left, wr.bottom - wr.top - extra,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CopyText(const ListState& s, HWND w, WPARAM row, LPARAM buffer) {
    // Checked as int, so a row of -1 in the unsigned wParam is refused.
    if (static_cast<int>(row) < 0 || static_cast<int>(row) >= Count(s)) return LB_ERR;
    const Item& item = s.items[row];
    if (!HasStrings(StyleOf(w))) {
        // Without strings, the buffer gets the data value itself and the result is its size in
        // bytes.
        if (buffer) std::memcpy(reinterpret_cast<void*>(buffer), &item.data, sizeof item.data);
        return sizeof item.data;
    }
    if (buffer) {
        auto* out = reinterpret_cast<char16_t*>(buffer);
        std::copy(item.text.begin(), item.text.end(), out);
        // The buffer must hold the text and this terminator, though the returned length leaves the
        // terminator out. No size comes with the message, so the caller has to ask for it first
        // with LB_GETTEXTLEN.
        out[item.text.size()] = 0;
    }
    return static_cast<LRESULT>(item.text.size());
}

}  // namespace

LRESULT ListBoxProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null while the window has no state, as at WM_NCCREATE, so the cases test it before use.
    ListState* s = Kept::Of(w);
    const DWORD style = StyleOf(w);
    switch (message) {
    case WM_NCCREATE: {
        // `s` was fetched before the state existed, so this case works on the new pointer.
        auto* st = Kept::Make(w);
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        st->wantsVScroll = cs && (cs->style & WS_VSCROLL);
        st->wantsHScroll = cs && (cs->style & WS_HSCROLL);
        if (cs && (cs->style & LBS_COMBOBOX)) {
            // The combo box passes its own window as the creation parameter. A list that isn't a
            // child window is the drop-down kind.
            st->combo = reinterpret_cast<HWND>(cs->lpCreateParams);
            st->dropDown = !(cs->style & WS_CHILD);
        }
        break;
    }
    case WM_CREATE: {
        if (!s) break;
        if (style & LBS_OWNERDRAWFIXED) {
            // Asked once: every row has the one height.
            MEASUREITEMSTRUCT mis{ODT_LISTBOX, CtlId(w), 0, 0, 0, 0};
            HDC dc = GetDC(w);
            TEXTMETRICW tm{};
            GetTextMetricsW(dc, &tm);
            ReleaseDC(w, dc);
            // The font's height is the proposal; the owner may change it in its answer, which is
            // then held to 1 to 255.
            mis.itemHeight = static_cast<UINT>(tm.tmHeight);
            if (HWND parent = NotifyTarget(w, *s)) SendMessageW(parent, WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
            s->itemHeight = std::max<UINT>(1, std::min<UINT>(mis.itemHeight, 255));
        } else {
            MeasureFont(w, *s);
        }
        UpdateScrollBar(w, *s);
        return 0;
    }
    // Owners get WM_DELETEITEM for the remaining rows while the data still exists; the state is
    // freed only after that.
    case WM_NCDESTROY:
        if (s)
            for (int i = 0; i < Count(*s); ++i) DeleteItem(w, *s, i);
        Kept::Free(w, s);
        break;
    case WM_GETDLGCODE:
        // Keeps a dialog from taking the arrow keys and characters for its own navigation.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_MOUSEACTIVATE:
        // A click in the dropped list must not take activation away from the window that holds the
        // combo box.
        if (s && s->dropDown) return MA_NOACTIVATE;
        break;
    case WM_SETFONT:
        if (!Kept::SetFont(s, wParam)) return 0;
        // The order matters: the new row height decides how much the window is trimmed, and both
        // decide the scroll range.
        MeasureFont(w, *s);
        IntegralHeight(w, *s);
        UpdateScrollBar(w, *s);
        if (LOWORD(lParam)) Redraw(w);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_SIZE:
        if (s) {
            // A taller window lowers the highest top row: ten rows of 16 go from 7 at 50 pixels to
            // 4 at 100. It is set directly, because the bar needs an update even when the top row
            // stays, and SetTop would then return early.
            s->top = std::clamp(s->top, 0, MaxTop(w, *s));
            UpdateScrollBar(w, *s);
        }
        return 0;
    case WM_ENABLE:
        Redraw(w);
        return 0;
    case WM_SETFOCUS:
        if (!s) break;
        s->focused = true;
        // A list that has no caret yet shows it on the selected row, or on the first if none is
        // selected.
        if (s->caret < 0 && Count(*s) > 0) s->caret = std::max(0, s->selection);
        RedrawRow(w, *s, s->caret);
        Notify(w, *s, LBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        if (!s) break;
        s->focused = false;
        RedrawRow(w, *s, s->caret);
        Notify(w, *s, LBN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // The coordinates are read as signed, because a captured mouse can be left of or above the
        // client area.
        if (s) MouseDown(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, wParam, message == WM_LBUTTONDBLCLK);
        return 0;
    case WM_MOUSEMOVE:
        if (s) MouseMove(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    case WM_LBUTTONUP:
        if (s) MouseUp(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    case WM_CAPTURECHANGED:
        // Another window can take the capture during a drag; no button release would then arrive
        // to end it.
        if (s) s->tracking = false;
        return 0;
    case WM_MOUSEWHEEL:
        // One notch of 120 moves three rows, up for a positive delta. Multiplying before dividing
        // lets smaller steps count: a delta of 40 moves one row.
        if (s) SetTop(w, *s, s->top - 3 * GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA);
        return 0;
    case WM_VSCROLL: {
        if (!s) return 0;
        const int page = std::max(1, VisibleFrom(w, *s, s->top) - 1);
        switch (LOWORD(wParam)) {
        case SB_LINEUP: SetTop(w, *s, s->top - 1); break;
        case SB_LINEDOWN: SetTop(w, *s, s->top + 1); break;
        case SB_PAGEUP: SetTop(w, *s, s->top - page); break;
        case SB_PAGEDOWN: SetTop(w, *s, s->top + page); break;
        case SB_TOP: SetTop(w, *s, 0); break;
        // The row count is past the end on purpose; SetTop cuts it to the last full view.
        case SB_BOTTOM: SetTop(w, *s, Count(*s)); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: SetTop(w, *s, static_cast<int>(HIWORD(wParam))); break;
        default: break;
        }
        return 0;
    }
    case WM_KEYDOWN:
        if (s && KeyDown(w, *s, wParam)) return 0;
        break;
    case WM_CHAR:
        if (s) CharTo(w, *s, static_cast<char16_t>(wParam));
        return 0;
    case LB_ADDSTRING:
        if (!s) return LB_ERR;
        // Sorting needs text, so a sorted list without strings appends.
        if ((style & LBS_SORT) && HasStrings(style))
            return InsertAt(w, *s, SortedPosition(*s, lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : u""), lParam);
        return InsertAt(w, *s, Count(*s), lParam);
    case LB_INSERTSTRING: {
        if (!s) return LB_ERR;
        const int at = static_cast<int>(wParam);
        // -1 appends, and the position just after the last row is allowed. LBS_SORT isn't
        // consulted: the caller's position counts.
        if (at < -1 || at > Count(*s)) return LB_ERR;
        return InsertAt(w, *s, at, lParam);
    }
    case LB_DELETESTRING:
        return s ? Delete(w, *s, static_cast<int>(wParam)) : LB_ERR;
    case LB_RESETCONTENT:
        if (s) Reset(w, *s);
        return 0;
    case LB_GETCOUNT:
        return s ? Count(*s) : 0;
    case LB_GETTEXT:
        return s ? CopyText(*s, w, wParam, lParam) : LB_ERR;
    case LB_GETTEXTLEN:
        if (!s || static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= Count(*s)) return LB_ERR;
        // The length leaves out the terminator; without strings it is the size of the data value
        // that LB_GETTEXT would copy.
        return HasStrings(style) ? static_cast<LRESULT>(s->items[wParam].text.size()) : static_cast<LRESULT>(sizeof(ULONG_PTR));
    case LB_GETITEMDATA:
        if (!s || static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= Count(*s)) return LB_ERR;
        return static_cast<LRESULT>(s->items[wParam].data);
    case LB_SETITEMDATA:
        if (!s || static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= Count(*s)) return LB_ERR;
        s->items[wParam].data = static_cast<ULONG_PTR>(lParam);
        RedrawRow(w, *s, static_cast<int>(wParam));
        return TRUE;
    case LB_SETCURSEL: {
        if (!s || MultiSel(style)) return LB_ERR;
        const int row = static_cast<int>(wParam);
        if (row < -1 || row >= Count(*s)) {
            // A bad index clears the selection as well as reporting the error.
            SelectOne(w, *s, -1);
            return LB_ERR;
        }
        SelectOne(w, *s, row);
        EnsureVisible(w, *s, row);
        // Clearing with -1 also returns LB_ERR, though it did what was asked. No notification goes
        // out, as the program made the change itself.
        return row < 0 ? LB_ERR : row;
    }
    case LB_GETCURSEL:
        if (!s) return LB_ERR;
        // With several rows selectable there is no single selected one, so the caret row is the
        // answer.
        if (MultiSel(style)) return s->caret;
        return s->selection;
    case LB_SETSEL: {
        if (!s || !MultiSel(style)) return LB_ERR;
        // The row is in lParam and the on or off state in wParam; -1 means each row and leaves
        // caret and anchor alone.
        const int row = static_cast<int>(lParam);
        if (row < -1 || row >= Count(*s)) return LB_ERR;
        for (int i = 0; i < Count(*s); ++i)
            if (row == -1 || i == row) SetSelected(w, *s, i, wParam != 0);
        if (row >= 0) {
            SetCaret(w, *s, row);
            s->anchor = row;
        }
        return 0;
    }
    case LB_GETSEL:
        if (!s || static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= Count(*s)) return LB_ERR;
        return IsSelected(w, *s, static_cast<int>(wParam)) ? 1 : 0;
    case LB_GETSELCOUNT: {
        if (!s || !MultiSel(style)) return LB_ERR;
        return std::count_if(s->items.begin(), s->items.end(), [](const Item& i) { return i.selected; });
    }
    case LB_GETSELITEMS: {
        if (!s || !MultiSel(style)) return LB_ERR;
        auto* out = reinterpret_cast<int*>(lParam);
        int n = 0;
        // wParam is the number of entries the caller's array holds, and the copying stops there
        // even if more rows are selected.
        for (int i = 0; i < Count(*s) && n < static_cast<int>(wParam); ++i)
            if (s->items[static_cast<std::size_t>(i)].selected) out[n++] = i;
        return n;
    }
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
        return s ? Find(w, *s, static_cast<int>(wParam), lParam, message == LB_FINDSTRINGEXACT) : LB_ERR;
    case LB_SELECTSTRING: {
        if (!s) return LB_ERR;
        // A prefix search from the row after wParam; if nothing matches, the selection stays as it
        // was.
        const int row = Find(w, *s, static_cast<int>(wParam), lParam, false);
        if (row < 0) return LB_ERR;
        if (MultiSel(style)) {
            SetCaret(w, *s, row);
            SetSelected(w, *s, row, true);
        } else {
            SelectOne(w, *s, row);
        }
        EnsureVisible(w, *s, row);
        return row;
    }
    case LB_GETTOPINDEX:
        return s ? s->top : 0;
    case LB_SETTOPINDEX:
        // An empty list accepts any index that isn't negative, and SetTop then brings it to 0.
        if (!s || static_cast<int>(wParam) < 0 || (Count(*s) > 0 && static_cast<int>(wParam) >= Count(*s))) return LB_ERR;
        SetTop(w, *s, static_cast<int>(wParam));
        return 0;
    case LB_GETCARETINDEX:
        return s ? s->caret : LB_ERR;
    case LB_SETCARETINDEX:
        if (!s || static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= Count(*s)) return LB_ERR;
        // Moves the focus row only; the selection doesn't change and nobody is notified.
        SetCaret(w, *s, static_cast<int>(wParam));
        EnsureVisible(w, *s, static_cast<int>(wParam));
        return 0;
    case LB_GETITEMRECT: {
        // Row 0 is accepted even in an empty list and gives the rectangle a first row would have.
        if (!s || !lParam || static_cast<int>(wParam) < 0 || (static_cast<int>(wParam) >= Count(*s) && wParam != 0)) return LB_ERR;
        *reinterpret_cast<RECT*>(lParam) = ItemRect(w, *s, static_cast<int>(wParam));
        return 1;
    }
    case LB_ITEMFROMPOINT: {
        if (!s) return MAKELONG(0, 1);
        bool outside = false;
        const int row = RowAt(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, &outside);
        // The row is in the low word, and 1 in the high word means outside. An empty list answers
        // row 0, outside.
        return MAKELONG(static_cast<WORD>(std::max(row, 0)), outside || row < 0 ? 1 : 0);
    }
    case LB_SETITEMHEIGHT: {
        // The same 1 to 255 that the measured heights are held to.
        if (!s || LOWORD(lParam) == 0 || LOWORD(lParam) > 255) return LB_ERR;
        if (style & LBS_OWNERDRAWVARIABLE) {
            if (static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= Count(*s)) return LB_ERR;
            s->items[wParam].height = LOWORD(lParam);
        } else {
            // All rows share this height, so the row number in wParam is ignored.
            s->itemHeight = LOWORD(lParam);
        }
        UpdateScrollBar(w, *s);
        Redraw(w);
        return 0;
    }
    case LB_GETITEMHEIGHT:
        if (!s) return LB_ERR;
        if ((style & LBS_OWNERDRAWVARIABLE) && (static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= Count(*s)))
            return LB_ERR;
        return static_cast<LRESULT>(RowHeight(*s, static_cast<int>(wParam), style));
    case LB_SETHORIZONTALEXTENT:
        if (s) {
            s->horizontalExtent = static_cast<int>(wParam);
            UpdateScrollBar(w, *s);
            Redraw(w);
        }
        return 0;
    case LB_GETHORIZONTALEXTENT:
        return s ? s->horizontalExtent : 0;
    case WM_HSCROLL: {
        if (!s) return 0;
        RECT c{};
        GetClientRect(w, &c);
        int x = s->scrollX;
        switch (LOWORD(wParam)) {
        case SB_LINELEFT: x -= 8; break;
        case SB_LINERIGHT: x += 8; break;
        // A page is the client width; overshoot is cut off after the switch.
        case SB_PAGELEFT: x -= c.right; break;
        case SB_PAGERIGHT: x += c.right; break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: x = static_cast<int>(HIWORD(wParam)); break;
        default: break;
        }
        // The same limit as in UpdateHScrollBar, so the last page ends exactly at the extent.
        x = std::clamp(x, 0, std::max(0, s->horizontalExtent - static_cast<int>(c.right)));
        if (x != s->scrollX) {
            s->scrollX = x;
            SetScrollPos(w, SB_HORZ, x, TRUE);
            Redraw(w);
        }
        return 0;
    }
    case WM_ERASEBKGND:
        // Reports the background as done, since Paint fills it; erasing here as well would make
        // the list flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        // BeginPaint and EndPaint run even without a state, because a region left invalid would
        // bring WM_PAINT again and again.
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, ps.rcPaint, *s);
        EndPaint(w, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
