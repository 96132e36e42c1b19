// The list view in report view: columns on a header control of its own, rows with sub-items,
// states (selection, focus, check boxes as state images), sorting through the caller's
// comparison, groups with headers, task links, footers and collapsing, the mouse and the
// keyboard; the parent hears of it all through WM_NOTIFY, the header's notifications included.
#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/controls/ListViewState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"

#include <algorithm>
#include <numeric>

namespace win::ui_detail {

namespace {

// Holds each list's rows, columns and groups in one LvState per window, and ListViewProc turns the
// messages into calls on the helpers above it. Edits to rows, columns and groups lead to Changed,
// which corrects the scroll position, places the header and asks for a repaint; a row's state bits
// go through SetRowState, which only repaints. Layout is not kept: LvComputeLayout derives it anew
// from the state when needed. Column widths and titles live in the header control alone.
// Notifications are sent synchronously, so a parent can alter rows or destroy the window before a
// send returns, and earlier checks may no longer hold.
constexpr int kHeaderMargin = 6;   // a header's title from its item's edges, each side
// State image indexes as kept in bits 12 to 15 of a row's state: INDEXTOSTATEIMAGEMASK turns 1
// into 0x1000 and 2 into 0x2000. Index 0 means that the row has no state image.
constexpr UINT kUnchecked = 1;
constexpr UINT kChecked = 2;

using Kept = ControlState<LvState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
int Count(const LvState& s) { return static_cast<int>(s.rows.size()); }
bool ValidRow(const LvState& s, int row) { return row >= 0 && row < Count(s); }
LvRow& Row(LvState& s, int row) { return s.rows[static_cast<std::size_t>(row)]; }

// Groups come with version 6 of the common controls.
bool GroupsAvailable() {
    DLLVERSIONINFO v{};
    // DllGetVersion tells by cbSize which form of the structure it was given, so the size must be
    // set before the call.
    v.cbSize = sizeof v;
    return DllGetVersion(&v) == S_OK && v.dwMajorVersion >= 6;
}

// The header passed in is the first member of the larger NM structures, so the parent can cast the
// pointer back by code. The parent's answer is returned; without a parent it is 0, which
// SetRowState takes as consent.
LRESULT Notify(HWND w, NMHDR* hdr, UINT code) {
    hdr->hwndFrom = w;
    hdr->idFrom = static_cast<UINT_PTR>(GetWindowLongPtrW(w, GWLP_ID));
    hdr->code = code;
    HWND parent = GetParent(w);
    return parent ? SendMessageW(parent, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr)) : 0;
}

// Fields that a code has no use for are passed as 0. The answer matters for LVN_ITEMCHANGING,
// where anything but 0 refuses the change.
LRESULT NotifyRow(HWND w, UINT code, int row, int subItem, UINT newState, UINT oldState, UINT changed, LPARAM param,
                  POINT at = {0, 0}) {
    NMLISTVIEW nm{};
    nm.iItem = row;
    nm.iSubItem = subItem;
    nm.uNewState = newState;
    nm.uOldState = oldState;
    nm.uChanged = changed;
    nm.ptAction = at;
    nm.lParam = param;
    return Notify(w, &nm.hdr, code);
}

// GetKeyState sets the high bit of a SHORT while the key is down, so a negative value means
// pressed. It gives the state as of the message being handled, not the state of the keyboard at
// this instant.
UINT KeyFlags() {
    UINT flags = 0;
    if (GetKeyState(VK_MENU) < 0) flags |= LVKF_ALT;
    if (GetKeyState(VK_CONTROL) < 0) flags |= LVKF_CONTROL;
    if (GetKeyState(VK_SHIFT) < 0) flags |= LVKF_SHIFT;
    return flags;
}

void NotifyActivate(HWND w, UINT code, int row, int subItem, POINT at) {
    NMITEMACTIVATE nm{};
    nm.iItem = row;
    nm.iSubItem = subItem;
    nm.ptAction = at;
    nm.uKeyFlags = KeyFlags();
    Notify(w, &nm.hdr, code);
}

void Redraw(HWND w) { InvalidateRect(w, nullptr, TRUE); }

// The capacity counts the terminator: with room for 5, "Column" is cut to "Colu" plus the zero.
// Returns the characters copied without the terminator, and 0 for a null buffer or no room, in
// which case nothing is written.
std::size_t CopyOut(const std::u16string& text, LPWSTR out, int capacity) {
    if (!out || capacity <= 0) return 0;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
    std::copy_n(text.begin(), n, out);
    out[n] = 0;
    return n;
}

// Rows hold only as many texts as were set, so writing to sub-item 3 of a row with one text grows
// it to four, those between being empty. The caller must rule out a negative sub-item first. The
// reference holds only until the row's texts grow again.
std::u16string& TextSlot(LvRow& row, int subItem) {
    if (static_cast<int>(row.texts.size()) <= subItem) row.texts.resize(static_cast<std::size_t>(subItem) + 1);
    return row.texts[static_cast<std::size_t>(subItem)];
}

// Layout, header and scroll bars.

void PlaceHeader(HWND w, LvState& s) {
    if (!s.header) return;
    const bool shown = LvReport(w) && !(StyleOf(w) & LVS_NOCOLUMNHEADER);
    RECT c{};
    GetClientRect(w, &c);
    // The header starts to the left of the client by the scroll offset, so that its items move
    // with the columns below. Scrolled by 40 in a client 300 wide, the area runs from -40 to 300.
    RECT area{-s.scrollX, 0, c.right, c.bottom};
    WINDOWPOS pos{};
    HDLAYOUT layout{&area, &pos};
    // HDM_LAYOUT fills in pos from the area, using the header's own height. A hidden header is
    // laid out as well, so it has its place when it is shown again.
    SendMessageW(s.header, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&layout));
    SetWindowPos(s.header, nullptr, pos.x, pos.y, pos.cx, pos.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE | (shown ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

void UpdateScrollBars(HWND w, LvState& s) {
    // ShowScrollBar changes the client size, and the WM_SIZE that follows leads back here. The
    // flag stops that inner call; the second pass below picks up the new size instead.
    if (s.updatingScroll) return;
    s.updatingScroll = true;
    // Twice: a scroll bar that comes or goes changes the room the other has.
    for (int pass = 0; pass < 2; ++pass) {
        const LvLayout l = LvComputeLayout(w, s);
        const int room = std::max(0, static_cast<int>(l.client.bottom) - l.headerHeight);
        const int width = l.client.right;
        const bool vertical = LvReport(w) && l.contentHeight > room;
        const bool horizontal = LvReport(w) && l.totalWidth > width;
        // Pulls the offset back when the content has shrunk or the window has grown, so callers
        // may set scrollX and scrollY without checking the limits themselves.
        s.scrollY = std::clamp(s.scrollY, 0, std::max(0, l.contentHeight - room));
        s.scrollX = std::clamp(s.scrollX, 0, std::max(0, l.totalWidth - width));
        // The window style tells whether the bar is there now, so ShowScrollBar is called only
        // when that has to change.
        if (((StyleOf(w) & WS_VSCROLL) != 0) != vertical) ShowScrollBar(w, SB_VERT, vertical);
        if (((StyleOf(w) & WS_HSCROLL) != 0) != horizontal) ShowScrollBar(w, SB_HORZ, horizontal);
        if (vertical) {
            // With a page size the furthest position is nMax - page + 1. Content of 500 in room
            // for 200 gives the range 0 to 499 and the page 200, so the bar ends at 300, the same
            // limit as the clamp above.
            SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, l.contentHeight - 1, static_cast<UINT>(room), s.scrollY, 0};
            SetScrollInfo(w, SB_VERT, &si, TRUE);
        }
        if (horizontal) {
            SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, l.totalWidth - 1, static_cast<UINT>(width), s.scrollX, 0};
            SetScrollInfo(w, SB_HORZ, &si, TRUE);
        }
    }
    // Comes after the passes because both scrollX and the client width may have changed in them.
    PlaceHeader(w, s);
    s.updatingScroll = false;
}

// The common end of an edit to rows, columns, groups or scroll offset. The bars come first, since
// they may still move the offset that the repaint will use.
void Changed(HWND w, LvState& s) {
    UpdateScrollBars(w, s);
    Redraw(w);
}

// Takes offsets that may lie out of range; UpdateScrollBars brings them back within the content.
// An offset equal to the current one costs no repaint.
void ScrollTo(HWND w, LvState& s, int x, int y) {
    if (x == s.scrollX && y == s.scrollY) return;
    s.scrollX = x;
    s.scrollY = y;
    Changed(w, s);
}

bool EnsureVisible(HWND w, LvState& s, int row, bool partialOk) {
    if (!ValidRow(s, row)) return false;
    const LvLayout l = LvComputeLayout(w, s);
    // rowTop is in client coordinates with the scroll offset already applied, so it compares
    // directly with the header's lower edge and the client's bottom.
    const int top = l.rowTop[static_cast<std::size_t>(row)];
    // A row the layout does not show, such as one in a collapsed group, cannot be scrolled to, and
    // the call fails rather than opening its group.
    if (top == kLvHidden) return false;
    const int bottom = top + l.rowHeight;
    const int areaTop = l.headerHeight, areaBottom = l.client.bottom;
    if (partialOk && bottom > areaTop && top < areaBottom) return true;
    // The smallest move that shows the row. With a header of 20, a client bottom of 120 and a row
    // from 115 to 133, the list moves down by min(13, 95) = 13. The second term keeps the top of a
    // row taller than the view from sliding under the header.
    if (top < areaTop) ScrollTo(w, s, s.scrollX, s.scrollY - (areaTop - top));
    else if (bottom > areaBottom) ScrollTo(w, s, s.scrollX, s.scrollY + std::min(bottom - areaBottom, top - areaTop));
    return true;
}

// States, with LVN_ITEMCHANGING (the parent may refuse) and LVN_ITEMCHANGED.

bool SetRowState(HWND w, LvState& s, int row, UINT state, UINT mask);

// Goes through SetRowState so that the parent hears of each row that loses the bit. The two
// functions call each other, but this one only takes bits away and SetRowState comes here only
// when a bit is gained, so it goes no deeper.
void ClearOthers(HWND w, LvState& s, int keep, UINT bit) {
    for (int i = 0; i < Count(s); ++i)
        if (i != keep && (Row(s, i).state & bit)) SetRowState(w, s, i, 0, bit);
}

// The way for a state change that the parent hears of: other rows give up the focus or the single
// selection, the parent is asked, the bits are stored, the parent is told. Returns true without
// notifying when nothing would change, and false when the row is not valid, is gone after a
// notification, or the parent refuses.
bool SetRowState(HWND w, LvState& s, int row, UINT state, UINT mask) {
    if (!ValidRow(s, row)) return false;
    const UINT before = Row(s, row).state;
    // Only bits in the mask are touched: from 3 (focused and selected), state 0 with mask
    // LVIS_SELECTED (2) leaves 1, still focused.
    const UINT after = (before & ~mask) | (state & mask);
    if (after == before) return true;
    if ((after & LVIS_SELECTED) && !(before & LVIS_SELECTED) && (StyleOf(w) & LVS_SINGLESEL)) ClearOthers(w, s, row, LVIS_SELECTED);
    if ((after & LVIS_FOCUSED) && !(before & LVIS_FOCUSED)) ClearOthers(w, s, row, LVIS_FOCUSED);
    // ClearOthers notifies the parent, which may have deleted rows meanwhile, so the index is
    // checked before it is used again. The same holds after LVN_ITEMCHANGING below.
    if (!ValidRow(s, row)) return false;
    if (NotifyRow(w, LVN_ITEMCHANGING, row, 0, after, before, LVIF_STATE, Row(s, row).param)) return false;
    if (!ValidRow(s, row)) return false;
    // Read again because the parent may have set other bits of this row while answering. Applying
    // the mask to this value rather than storing after keeps those bits.
    const UINT now = Row(s, row).state;
    Row(s, row).state = (now & ~mask) | (state & mask);
    Redraw(w);
    NotifyRow(w, LVN_ITEMCHANGED, row, 0, Row(s, row).state, now, LVIF_STATE, Row(s, row).param);
    return true;
}

// The state image index sits in bits 12 to 15, hence the shift before comparing.
bool IsChecked(const LvRow& r) { return ((r.state & LVIS_STATEIMAGEMASK) >> 12) == kChecked; }

// Changes the state image through SetRowState, so the parent can refuse a check as it can a
// selection. A row with any image but the checked one, or with none, becomes checked.
void ToggleCheck(HWND w, LvState& s, int row) {
    if (!ValidRow(s, row) || !(s.exStyle & LVS_EX_CHECKBOXES)) return;
    SetRowState(w, s, row, INDEXTOSTATEIMAGEMASK(IsChecked(Row(s, row)) ? kUnchecked : kChecked), LVIS_STATEIMAGEMASK);
}

// Selects exactly the rows given, the others not.
void SelectOnly(HWND w, LvState& s, const std::vector<int>& rows) {
    // The indexes given must be valid, since they are used to mark without a check. An empty list
    // clears the selection. Rows already in the wanted state cause no notification, because
    // SetRowState returns early for them.
    std::vector<bool> want(s.rows.size(), false);
    for (int r : rows) want[static_cast<std::size_t>(r)] = true;
    // The parent may add or remove rows while it hears of each change.
    for (int i = 0; i < Count(s) && i < static_cast<int>(want.size()); ++i)
        if (!want[static_cast<std::size_t>(i)] && (Row(s, i).state & LVIS_SELECTED)) SetRowState(w, s, i, 0, LVIS_SELECTED);
    // Selects only after the others were cleared. The size of the list may have changed during
    // those notifications, so each index is checked again.
    for (int r : rows)
        if (ValidRow(s, r)) SetRowState(w, s, r, LVIS_SELECTED, LVIS_SELECTED);
}

// Works on the order in which rows are shown, not on their indexes, and takes in both ends in
// either direction. With the order 4, 0, 2, 1, going from 2 to 4 gives 4, 0, 2. A target that is
// not shown yields just itself.
std::vector<int> Range(const std::vector<int>& order, int from, int to) {
    auto a = std::find(order.begin(), order.end(), from), b = std::find(order.begin(), order.end(), to);
    if (b == order.end()) return {to};
    if (a == order.end()) a = b;   // the mark is not shown: the row alone
    if (a > b) std::swap(a, b);
    return std::vector<int>(a, b + 1);
}

// Moves to a row as the mouse or the keyboard does: Control moves only the focus (and, from the
// mouse, flips the row's selection), Shift selects from the mark.
void MoveTo(HWND w, LvState& s, int row, bool control, bool shift, bool byMouse) {
    const bool multi = !(StyleOf(w) & LVS_SINGLESEL);
    // The mark is left where it is in this branch, so repeated Shift moves select from the same
    // anchor. In a plain list with the mark at 3, Shift to row 6 selects 3 to 6, and Shift to row
    // 1 then selects 1 to 3.
    if (shift && multi && s.mark >= 0) {
        const LvLayout l = LvComputeLayout(w, s);
        SelectOnly(w, s, Range(l.order, s.mark, row));
    } else if (control && multi) {
        // The keyboard leaves the selection alone here, so that Control with the arrows carries
        // the focus past rows and Control with Space can then flip one.
        if (byMouse) SetRowState(w, s, row, (Row(s, row).state & LVIS_SELECTED) ? 0 : LVIS_SELECTED, LVIS_SELECTED);
        s.mark = row;
    } else {
        SelectOnly(w, s, {row});
        s.mark = row;
    }
    // The focus follows the selection in each of the three cases. The notifications sent above may
    // have removed the row.
    if (ValidRow(s, row)) SetRowState(w, s, row, LVIS_FOCUSED, LVIS_FOCUSED);
    EnsureVisible(w, s, row, false);
}

// The focus is kept only as a bit in the rows, so it moves with a row when rows are inserted,
// deleted or sorted. Returns the first row that has it, or -1.
int FocusedRow(const LvState& s) {
    for (int i = 0; i < Count(s); ++i)
        if (s.rows[static_cast<std::size_t>(i)].state & LVIS_FOCUSED) return i;
    return -1;
}

// Groups.

int GroupIndex(const LvState& s, int id) {
    // Messages and rows name a group by its id, while s.groups is ordered by display position.
    // InsertGroup and SetGroupInfo refuse an id already in use, so the first match is the only
    // one.
    for (std::size_t i = 0; i < s.groups.size(); ++i)
        if (s.groups[i].id == id) return static_cast<int>(i);
    return -1;
}

// Copies only the fields that the mask names. The id and the state are left to the callers,
// because a new group and an existing one treat them differently.
void ReadGroupFields(LvGroup& g, const LVGROUP& in) {
    const auto text = GivenText;
    if (in.mask & LVGF_HEADER) g.header = text(in.pszHeader);
    if (in.mask & LVGF_FOOTER) g.footer = text(in.pszFooter);
    if (in.mask & LVGF_ALIGN) g.align = in.uAlign;
    // The shorter form of LVGROUP ends before pszSubtitle. A caller that passes that size has no
    // memory behind it for these fields, so they must not be read whatever the mask says.
    if (in.cbSize > offsetof(LVGROUP, pszSubtitle)) {
        if (in.mask & LVGF_SUBTITLE) g.subtitle = text(in.pszSubtitle);
        if (in.mask & LVGF_TASK) g.task = text(in.pszTask);
        if (in.mask & LVGF_DESCRIPTIONTOP) g.descriptionTop = text(in.pszDescriptionTop);
        if (in.mask & LVGF_DESCRIPTIONBOTTOM) g.descriptionBottom = text(in.pszDescriptionBottom);
        if (in.mask & LVGF_TITLEIMAGE) g.titleImage = in.iTitleImage;
    }
}

// Fills in only what the caller's mask asks for. Texts go into the caller's own buffers, cut to
// their capacity by CopyOut, and as in ReadGroupFields the later fields are left alone when cbSize
// is that of the shorter form.
void WriteGroupFields(const LvState& s, const LvGroup& g, LVGROUP& out) {
    if (out.mask & LVGF_HEADER) CopyOut(g.header, out.pszHeader, out.cchHeader);
    if (out.mask & LVGF_FOOTER) CopyOut(g.footer, out.pszFooter, out.cchFooter);
    if (out.mask & LVGF_GROUPID) out.iGroupId = g.id;
    if (out.mask & LVGF_STATE) out.state = g.state & out.stateMask;
    if (out.mask & LVGF_ALIGN) out.uAlign = g.align;
    if (out.cbSize <= offsetof(LVGROUP, pszSubtitle)) return;
    if (out.mask & LVGF_SUBTITLE) CopyOut(g.subtitle, out.pszSubtitle, static_cast<int>(out.cchSubtitle));
    if (out.mask & LVGF_TASK) CopyOut(g.task, out.pszTask, static_cast<int>(out.cchTask));
    if (out.mask & LVGF_DESCRIPTIONTOP) CopyOut(g.descriptionTop, out.pszDescriptionTop, static_cast<int>(out.cchDescriptionTop));
    if (out.mask & LVGF_DESCRIPTIONBOTTOM)
        CopyOut(g.descriptionBottom, out.pszDescriptionBottom, static_cast<int>(out.cchDescriptionBottom));
    if (out.mask & LVGF_TITLEIMAGE) out.iTitleImage = g.titleImage;
    // Counted afresh from the rows, which carry the group id. For rows with the ids 7, 3, 7, group
    // 7 has 2 items and first item 0; a group without rows gives 0 and -1.
    if (out.mask & LVGF_ITEMS) {
        out.cItems = 0;
        out.iFirstItem = -1;
        for (int i = 0; i < Count(s); ++i)
            if (s.rows[static_cast<std::size_t>(i)].groupId == g.id) {
                if (out.iFirstItem < 0) out.iFirstItem = i;
                ++out.cItems;
            }
    }
}

LRESULT InsertGroup(HWND w, LvState& s, int at, const LVGROUP* in) {
    // A group must come with an id, and one not yet taken, or GroupIndex could no longer find it
    // for certain.
    if (!in || !(in->mask & LVGF_GROUPID) || GroupIndex(s, in->iGroupId) >= 0) return -1;
    LvGroup g;
    g.id = in->iGroupId;
    ReadGroupFields(g, *in);
    // A new group has no state of its own to keep: without a mask the state is taken whole.
    if (in->mask & LVGF_STATE) g.state = in->stateMask ? (in->state & in->stateMask) : in->state;
    // A position out of range, such as -1, appends. The position actually used is the return
    // value.
    if (at < 0 || at > static_cast<int>(s.groups.size())) at = static_cast<int>(s.groups.size());
    s.groups.insert(s.groups.begin() + at, std::move(g));
    Changed(w, s);
    return at;
}

LRESULT SetGroupInfo(HWND w, LvState& s, int id, const LVGROUP* in) {
    const int index = GroupIndex(s, id);
    if (!in || index < 0) return -1;
    LvGroup& g = s.groups[static_cast<std::size_t>(index)];
    ReadGroupFields(g, *in);
    // An existing group keeps the state bits outside stateMask, so with a mask of 0 nothing
    // changes.
    if (in->mask & LVGF_STATE) g.state = (g.state & ~in->stateMask) | (in->state & in->stateMask);
    if ((in->mask & LVGF_GROUPID) && in->iGroupId != id) {
        if (GroupIndex(s, in->iGroupId) >= 0) return -1;
        g.id = in->iGroupId;
        // Rows point to their group by id, so they have to follow when the id changes or they
        // would belong to no group.
        for (LvRow& r : s.rows)
            if (r.groupId == id) r.groupId = g.id;
    }
    Changed(w, s);
    return g.id;
}

// The index must be that of an existing group. Collapsing changes the content height and which
// rows are shown, hence the full Changed and not a repaint alone.
void SetCollapsed(HWND w, LvState& s, int index, bool collapsed) {
    LvGroup& g = s.groups[static_cast<std::size_t>(index)];
    g.state = collapsed ? (g.state | LVGS_COLLAPSED) : (g.state & ~LVGS_COLLAPSED);
    Changed(w, s);
}

void LinkClick(HWND w, const LvState& s, int index) {
    NMLVLINK nm{};
    nm.link.iLink = 0;
    nm.iItem = -1;
    // No row is involved, so iItem is -1 and the id of the group, not its position, travels in
    // iSubItem.
    nm.iSubItem = s.groups[static_cast<std::size_t>(index)].id;
    Notify(w, &nm.hdr, LVN_LINKCLICK);
}

// Sorting: the callback sees the rows where they were when the sort began.
template <typename Less>
void SortRows(HWND w, LvState& s, Less less) {
    // Sorts a list of old indexes instead of the rows, so rows stay in place while the caller's
    // comparison runs and can be queried by it. A result of 2, 0, 1 means that old row 2 comes
    // first.
    std::vector<int> perm(s.rows.size());
    std::iota(perm.begin(), perm.end(), 0);
    // While this is set, InsertRow, DeleteRow, LVM_DELETEALLITEMS and a second sort refuse. Any of
    // them called from the comparison would invalidate the indexes being sorted.
    s.sorting = true;
    // Stable, so rows that compare equal keep the order they had, for instance from an earlier
    // sort by another column.
    std::stable_sort(perm.begin(), perm.end(), less);
    s.sorting = false;
    std::vector<LvRow> sorted;
    sorted.reserve(perm.size());
    int mark = -1;
    for (std::size_t i = 0; i < perm.size(); ++i) {
        // The mark follows its row: with the order 2, 0, 1 a mark on old row 0 becomes 1.
        // Selection and focus need no such step, being part of the row itself.
        if (perm[i] == s.mark) mark = static_cast<int>(i);
        sorted.push_back(std::move(s.rows[static_cast<std::size_t>(perm[i])]));
    }
    s.rows = std::move(sorted);
    s.mark = mark;
    Changed(w, s);
}

// Rows and columns.

void DeleteNotify(HWND w, const LvState& s, int row) {
    // Must be sent while the row is still in the list, because its param is read here and the
    // parent may want to release what belongs to it.
    NotifyRow(w, LVN_DELETEITEM, row, 0, 0, 0, 0, s.rows[static_cast<std::size_t>(row)].param);
}

// Returns the index at which the row landed, or -1. Only whole rows are inserted, so a sub-item
// other than 0 is refused; texts of further sub-items are set afterwards.
LRESULT InsertRow(HWND w, LvState& s, const LVITEMW* in) {
    if (!in || in->iSubItem != 0 || s.sorting) return -1;
    LvRow r;
    if (in->mask & LVIF_TEXT) TextSlot(r, 0) = GivenText(in->pszText);
    if (in->mask & LVIF_IMAGE) r.image = in->iImage;
    if (in->mask & LVIF_PARAM) r.param = in->lParam;
    if (in->mask & LVIF_INDENT) r.indent = in->iIndent;
    if (in->mask & LVIF_GROUPID) r.groupId = in->iGroupId;
    if (in->mask & LVIF_STATE) r.state = in->state & in->stateMask;
    // With check boxes on, a row that brings no state image of its own starts unchecked, so that
    // it has a box to show.
    if ((s.exStyle & LVS_EX_CHECKBOXES) && !(r.state & LVIS_STATEIMAGEMASK)) r.state |= INDEXTOSTATEIMAGEMASK(kUnchecked);
    // An index past the end appends: 1000 in a list of 3 rows gives 3.
    const int at = std::clamp(in->iItem, 0, Count(s));
    // The new row brings its state with it, so the others give up the focus, and in a
    // single-selection list the selection, directly in their bits. No LVN_ITEMCHANGING or
    // LVN_ITEMCHANGED is sent on this path, unlike in SetRowState.
    if (r.state & LVIS_FOCUSED)
        for (LvRow& other : s.rows) other.state &= ~LVIS_FOCUSED;
    if ((r.state & LVIS_SELECTED) && (StyleOf(w) & LVS_SINGLESEL))
        for (LvRow& other : s.rows) other.state &= ~LVIS_SELECTED;
    s.rows.insert(s.rows.begin() + at, std::move(r));
    // Keeps the mark on the same row: with the mark at 2, inserting at 2 pushes that row to 3.
    if (s.mark >= at) ++s.mark;
    Changed(w, s);
    return at;
}

bool DeleteRow(HWND w, LvState& s, int row) {
    if (!ValidRow(s, row) || s.sorting) return false;
    DeleteNotify(w, s, row);
    // The parent has just been told and may have deleted rows itself, so the index is checked once
    // more before erasing.
    if (!ValidRow(s, row)) return false;
    s.rows.erase(s.rows.begin() + row);
    // The mark goes with its row, and one further down moves up by one: deleting row 1 turns a
    // mark of 4 into 3.
    if (s.mark == row) s.mark = -1;
    else if (s.mark > row) --s.mark;
    Changed(w, s);
    return true;
}

void DeleteAll(HWND w, LvState& s) {
    // The parent hears of each row while the rows are still in place; they are dropped together
    // afterwards.
    for (int i = 0; i < Count(s); ++i) DeleteNotify(w, s, i);
    s.rows.clear();
    s.mark = -1;
    s.scrollY = 0;
    Changed(w, s);
}

bool GetRow(const LvState& s, LVITEMW* io) {
    if (!io || !ValidRow(s, io->iItem)) return false;
    const LvRow& r = s.rows[static_cast<std::size_t>(io->iItem)];
    if (io->mask & LVIF_TEXT) {
        static const std::u16string empty;
        // A sub-item that never got a text, or lies out of range, reads as empty, and the call
        // still succeeds.
        const auto& t = io->iSubItem < static_cast<int>(r.texts.size()) && io->iSubItem >= 0
                            ? r.texts[static_cast<std::size_t>(io->iSubItem)] : empty;
        CopyOut(t, io->pszText, io->cchTextMax);
    }
    // Image, param, state, indent and group belong to the row as a whole, so they are given only
    // for sub-item 0. For others those mask bits are passed over without failing.
    if (io->iSubItem != 0) return true;
    if (io->mask & LVIF_IMAGE) io->iImage = r.image;
    if (io->mask & LVIF_PARAM) io->lParam = r.param;
    // Only the bits named in the caller's stateMask are reported.
    if (io->mask & LVIF_STATE) io->state = r.state & io->stateMask;
    if (io->mask & LVIF_INDENT) io->iIndent = r.indent;
    if (io->mask & LVIF_GROUPID) io->iGroupId = r.groupId;
    return true;
}

// Text can be set for any sub-item from 0 up, the remaining fields only through sub-item 0, as
// GetRow gives them.
bool SetRow(HWND w, LvState& s, const LVITEMW* in) {
    if (!in || !ValidRow(s, in->iItem) || in->iSubItem < 0) return false;
    const int row = in->iItem;
    if (in->mask & LVIF_TEXT) TextSlot(Row(s, row), in->iSubItem) = GivenText(in->pszText);
    if (in->iSubItem == 0) {
        LvRow& r = Row(s, row);
        if (in->mask & LVIF_IMAGE) r.image = in->iImage;
        if (in->mask & LVIF_PARAM) r.param = in->lParam;
        if (in->mask & LVIF_INDENT) r.indent = in->iIndent;
        if (in->mask & LVIF_GROUPID) r.groupId = in->iGroupId;
    }
    Changed(w, s);
    // The state comes last because it notifies the parent, which then finds the row's other fields
    // already in place. The result is that of the state change, so it is false when the parent
    // refuses it, though the other fields have been stored.
    if (in->iSubItem == 0 && (in->mask & LVIF_STATE)) return SetRowState(w, s, row, in->state, in->stateMask);
    return true;
}

// The alignment bits have the same values in LVCFMT_ and HDF_, so they carry over unchanged.
// HDF_STRING is needed for the header to draw the title.
int HeaderFormat(int lvfmt) { return (lvfmt & LVCFMT_JUSTIFYMASK) | HDF_STRING; }

LRESULT InsertColumn(HWND w, LvState& s, int at, const LVCOLUMNW* in) {
    if (!in || at < 0) return -1;
    at = std::min(at, static_cast<int>(s.columns.size()));
    LvColumn c;
    // Without a sub-item given, the column shows the one with the number of its position. Columns
    // inserted earlier keep theirs, so position and sub-item can differ.
    c.subItem = (in->mask & LVCF_SUBITEM) ? in->iSubItem : at;
    if (in->mask & LVCF_FMT) c.fmt = in->fmt;
    if (in->mask & LVCF_IMAGE) c.image = in->iImage;
    HDITEMW h{};
    h.mask = HDI_FORMAT | HDI_WIDTH | ((in->mask & LVCF_TEXT) ? HDI_TEXT : 0u);
    h.fmt = HeaderFormat(c.fmt);
    h.cxy = (in->mask & LVCF_WIDTH) ? in->cx : 0;
    h.pszText = in->pszText;
    // The header goes first: if it refuses, s.columns is untouched. Column i must remain header
    // item i, since widths and titles are asked for by that index.
    if (SendMessageW(s.header, HDM_INSERTITEMW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&h)) < 0) return -1;
    s.columns.insert(s.columns.begin() + at, c);
    Changed(w, s);
    return at;
}

// Asks the header, which is the keeper of the width, including any that the user has dragged. A
// column that the header does not know gives 0.
int ColumnWidth(const LvState& s, int column) {
    HDITEMW h{};
    h.mask = HDI_WIDTH;
    return SendMessageW(s.header, HDM_GETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&h)) ? h.cxy : 0;
}

// Negative widths become 0. No Changed is needed here: the header reports HDN_ITEMCHANGEDW, and
// FromHeader then updates the bars and repaints.
bool SetColumnWidth(LvState& s, int column, int width) {
    if (column < 0 || column >= static_cast<int>(s.columns.size())) return false;
    HDITEMW h{};
    h.mask = HDI_WIDTH;
    h.cxy = std::max(0, width);
    return SendMessageW(s.header, HDM_SETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&h)) != 0;
}

bool AutoSize(HWND w, LvState& s, int column, bool useHeader) {
    if (column < 0 || column >= static_cast<int>(s.columns.size())) return false;
    const LvLayout l = LvComputeLayout(w, s);
    const int sub = s.columns[static_cast<std::size_t>(column)].subItem;
    int widest = 0;
    for (const LvRow& r : s.rows)
        if (sub < static_cast<int>(r.texts.size())) widest = std::max(widest, LvTextWidth(w, s, r.texts[static_cast<std::size_t>(sub)]));
    // The text needs its margin on both sides, and the first column also holds the state image and
    // the icon, whose widths come from the layout.
    int width = widest + 2 * kLvTextMargin + (column == 0 ? l.stateWidth + l.iconWidth : 0);
    if (useHeader) {
        // The list keeps no titles, so the title is read back from the header into this buffer and
        // then cut at its terminator.
        std::u16string title(260, u'\0');
        HDITEMW h{};
        h.mask = HDI_TEXT | HDI_FORMAT;
        h.pszText = title.data();
        h.cchTextMax = static_cast<int>(title.size());
        SendMessageW(s.header, HDM_GETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&h));
        title.resize(std::char_traits<char16_t>::length(title.c_str()));
        // Room for a sort arrow beside the title.
        width = std::max(width, LvTextWidth(w, s, title) + 2 * kHeaderMargin + ((h.fmt & (HDF_SORTUP | HDF_SORTDOWN)) ? 2 * kHeaderMargin + 7 : 0));
        // The last column takes what is left of the client width.
        if (column + 1 == static_cast<int>(s.columns.size())) {
            int others = 0;
            for (int c = 0; c < column; ++c) others += ColumnWidth(s, c);
            // In a client 400 wide with 250 taken by the columns before it, the last column gets
            // at least 150.
            width = std::max(width, static_cast<int>(l.client.right) - others);
        }
    }
    return SetColumnWidth(s, column, width);
}

LRESULT FindRow(const LvState& s, int start, const LVFINDINFOW* info) {
    if (!info) return -1;
    const int n = Count(s);
    // The key is folded once and each text is folded in turn, so the search ignores case.
    // LVFI_PARTIAL compares only the beginning of the text.
    const std::u16string key = (info->flags & (LVFI_STRING | LVFI_PARTIAL)) && info->psz ? FoldCase(info->psz) : std::u16string();
    auto matches = [&](int i) {
        const LvRow& r = s.rows[static_cast<std::size_t>(i)];
        // A search by param comes before a search by text: with LVFI_PARAM set, the string flags
        // are not looked at.
        if (info->flags & LVFI_PARAM) return r.param == info->lParam;
        if (!(info->flags & (LVFI_STRING | LVFI_PARTIAL))) return false;
        const std::u16string t = FoldCase(r.texts.empty() ? std::u16string() : r.texts[0]);
        return (info->flags & LVFI_PARTIAL) ? t.compare(0, key.size(), key) == 0 : t == key;
    };
    // The search begins after the start row, so -1 begins at row 0. With 5 rows, start 2 and
    // LVFI_WRAP the order is 3, 4, 0, 1, 2, the start row coming last.
    const int from = std::max(-1, start);
    for (int i = from + 1; i < n; ++i)
        if (matches(i)) return i;
    if (info->flags & LVFI_WRAP)
        for (int i = 0; i <= std::min(from, n - 1); ++i)
            if (matches(i)) return i;
    return -1;
}

void SetExtendedStyle(HWND w, LvState& s, DWORD mask, DWORD style) {
    const DWORD before = s.exStyle;
    // A mask of 0 means all bits, so the style given then replaces the old one whole.
    s.exStyle = (before & ~(mask ? mask : 0xFFFFFFFFu)) | (style & (mask ? mask : 0xFFFFFFFFu));
    const bool checks = (s.exStyle & LVS_EX_CHECKBOXES) != 0;
    // Acts only when check boxes are switched on or off, so setting the same style again does not
    // lose the checks. Switching on gives each row the unchecked image, switching off removes the
    // images.
    if (checks != ((before & LVS_EX_CHECKBOXES) != 0))
        for (LvRow& r : s.rows)
            r.state = (r.state & ~LVIS_STATEIMAGEMASK) | (checks ? INDEXTOSTATEIMAGEMASK(kUnchecked) : 0u);
    Changed(w, s);
}

// The mouse.

// A button goes down: the list takes the focus and remembers what is under the pointer.
bool Press(HWND w, LvState& s, POINT p, LvLayout* l, LVHITTESTINFO* hit) {
    if (GetFocus() != w) SetFocus(w);
    // SetFocus sends messages, and a handler may destroy the list. Its state is freed with the
    // window, so s must not be touched after a false return.
    if (!IsWindow(w)) return false;
    *l = LvComputeLayout(w, s);
    hit->pt = p;
    // Kept for the button's release: the click notification names the item that was pressed, even
    // if the pointer has moved on since.
    s.pressItem = LvHitTest(*l, s, s.exStyle, hit, true);
    s.pressSubItem = hit->iSubItem;
    return true;
}

void LeftDown(HWND w, LvState& s, POINT p, bool doubleClick) {
    LvLayout l;
    LVHITTESTINFO hit{};
    if (!Press(w, s, p, &l, &hit)) return;
    const int row = s.pressItem;
    s.leftPressed = true;
    // A group header takes the click for itself: its task link comes before collapsing, and
    // collapsing needs LVGS_COLLAPSIBLE. The group in the hit is its position in s.groups.
    if (row < 0 && hit.iGroup >= 0 && (hit.flags & LVHT_EX_GROUP_HEADER)) {
        const LvBand* band = nullptr;
        for (const LvBand& b : l.bands)
            if (b.group == hit.iGroup) band = &b;
        const LvGroup& g = s.groups[static_cast<std::size_t>(hit.iGroup)];
        if (band && p.x >= band->task.left && p.x < band->task.right && p.y >= band->task.top && p.y < band->task.bottom) {
            LinkClick(w, s, hit.iGroup);
        } else if (g.state & LVGS_COLLAPSIBLE) {
            SetCollapsed(w, s, hit.iGroup, !(g.state & LVGS_COLLAPSED));
        }
        // Cleared so that the release of the button does not send NM_CLICK as well.
        s.leftPressed = false;
        return;
    }
    const bool control = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
    if (row >= 0) {
        const bool onBox = (hit.flags & LVHT_ONITEMSTATEICON) && (s.exStyle & LVS_EX_CHECKBOXES);
        // The box changes only the check; selection, focus and mark stay as they are.
        if (onBox) {
            ToggleCheck(w, s, row);
        } else {
            // Without full-row selection only the first column takes the row.
            const bool onItem = hit.iSubItem == s.columns[0].subItem || (s.exStyle & LVS_EX_FULLROWSELECT);
            if (onItem) MoveTo(w, s, row, control, shift, true);
        }
    } else if (!control && !shift) {
        // A plain click beside the rows clears the selection, whereas Control or Shift keeps it
        // for a selection still being built.
        SelectOnly(w, s, {});
    }
    // The double-click is reported at once on the second press, and leftPressed is cleared so that
    // its release brings no further NM_CLICK.
    if (doubleClick) {
        s.leftPressed = false;
        NotifyActivate(w, NM_DBLCLK, row, s.pressSubItem, p);
    }
}

void LeftUp(HWND w, LvState& s, POINT p) {
    // A release counts only if the press began in this list and was not already dealt with by
    // LeftDown.
    if (!s.leftPressed) return;
    s.leftPressed = false;
    NotifyActivate(w, NM_CLICK, s.pressItem, s.pressSubItem, p);
}

void RightDown(HWND w, LvState& s, POINT p) {
    LvLayout l;
    LVHITTESTINFO hit{};
    if (!Press(w, s, p, &l, &hit)) return;
    const int row = s.pressItem;
    s.rightPressed = true;
    // A right click on a selected row leaves the whole selection standing, so a menu can apply to
    // all of it. On another row it acts as a plain click, with Control and Shift ignored.
    if (row >= 0 && !(Row(s, row).state & LVIS_SELECTED)) MoveTo(w, s, row, false, false, true);
}

// The keyboard.

bool KeyDown(HWND w, LvState& s, WPARAM key) {
    NMLVKEYDOWN nm{};
    nm.wVKey = static_cast<WORD>(key);
    Notify(w, &nm.hdr, LVN_KEYDOWN);
    // The parent hears of the key first and may close the window in reply. Returning true makes
    // ListViewProc leave at once without touching the freed state.
    if (!IsWindow(w)) return true;
    const LvLayout l = LvComputeLayout(w, s);
    if (l.order.empty()) return false;
    const int focused = FocusedRow(s);
    // The keys move through the rows in the order shown, so the position is looked up in l.order;
    // it is not the row's index. It is -1 when no shown row has the focus.
    const auto at = std::find(l.order.begin(), l.order.end(), focused);
    const int pos = at == l.order.end() ? -1 : static_cast<int>(at - l.order.begin());
    const int last = static_cast<int>(l.order.size()) - 1;
    // One row less than fits, so a row of the old page stays in view: with 200 below the header
    // and rows of 18, 11 fit and the step is 10. It is at least 1, even in a tiny window.
    const int page = std::max(1, (static_cast<int>(l.client.bottom) - l.headerHeight) / std::max(1, l.rowHeight) - 1);
    int to = -2;
    switch (static_cast<int>(key)) {
    case VK_UP: to = pos < 0 ? 0 : pos - 1; break;
    case VK_DOWN: to = pos < 0 ? 0 : pos + 1; break;
    // Without a focused row this goes below zero, and the clamp after the switch makes it the
    // first row.
    case VK_PRIOR: to = pos - page; break;
    case VK_NEXT: to = pos < 0 ? page : pos + page; break;
    case VK_HOME: to = 0; break;
    case VK_END: to = last; break;
    // Space acts on the focused row, or the first shown one if there is none. Control flips the
    // selection in a multiple-selection list, otherwise check boxes take the key, and failing
    // those it selects the row.
    case VK_SPACE: {
        const int row = focused >= 0 ? focused : l.order[0];
        if (GetKeyState(VK_CONTROL) < 0 && !(StyleOf(w) & LVS_SINGLESEL))
            SetRowState(w, s, row, (Row(s, row).state & LVIS_SELECTED) ? 0 : LVIS_SELECTED, LVIS_SELECTED);
        else if (s.exStyle & LVS_EX_CHECKBOXES)
            ToggleCheck(w, s, row);
        else if (!(Row(s, row).state & LVIS_SELECTED))
            MoveTo(w, s, row, false, false, false);
        return true;
    }
    default: return false;
    }
    // Stops at both ends: Up on the first row gives -1 and stays at 0.
    to = std::clamp(to, 0, last);
    MoveTo(w, s, l.order[static_cast<std::size_t>(to)], GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0, false);
    return true;
}

// What the header tells its list, passed on to the list's parent as it came.
LRESULT FromHeader(HWND w, LvState& s, WPARAM wParam, LPARAM lParam) {
    auto* nm = reinterpret_cast<NMHEADERW*>(lParam);
    HWND parent = GetParent(w);
    // The parent comes first, and its answer goes back to the header, which for some notifications
    // takes it as a refusal. The list acts only afterwards, and only if its window still exists.
    const LRESULT answer = parent ? SendMessageW(parent, WM_NOTIFY, wParam, lParam) : 0;
    if (!IsWindow(w)) return answer;
    switch (nm->hdr.code) {
    case HDN_ITEMCLICKW:
        // Concerns a column and no row, so the item is -1 and the column's index is in iSubItem.
        NotifyRow(w, LVN_COLUMNCLICK, -1, nm->iItem, 0, 0, 0, 0);
        break;
    case HDN_ITEMCHANGEDW:
        // A column's new width alters the total width, and with it the horizontal bar and the
        // cells.
        Changed(w, s);
        break;
    case HDN_DIVIDERDBLCLICKW:
        // An answer other than 0 means that the parent has dealt with the double-click itself, so
        // the column keeps its width.
        if (!answer) AutoSize(w, s, nm->iItem, false);
        break;
    default:
        break;
    }
    return answer;
}

LRESULT Scroll(HWND w, LvState& s, int bar, WORD code, int thumb) {
    const LvLayout l = LvComputeLayout(w, s);
    const int room = bar == SB_VERT ? static_cast<int>(l.client.bottom) - l.headerHeight : static_cast<int>(l.client.right);
    // A vertical line is one row, a horizontal one 8 pixels.
    const int line = bar == SB_VERT ? l.rowHeight : 8;
    int pos = bar == SB_VERT ? s.scrollY : s.scrollX;
    switch (code) {
    case SB_LINEUP: pos -= line; break;
    case SB_LINEDOWN: pos += line; break;
    // A page leaves one line of overlap: with room for 200 and rows of 18 it moves by 182. In a
    // window lower than that it still moves by a whole line.
    case SB_PAGEUP: pos -= std::max(line, room - line); break;
    case SB_PAGEDOWN: pos += std::max(line, room - line); break;
    case SB_TOP: pos = 0; break;
    // Any number beyond the content will do, since the clamp below brings it to the real end.
    case SB_BOTTOM: pos = 0x3FFFFFFF; break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: pos = thumb; break;
    default: return 0;
    }
    const int limit = bar == SB_VERT ? std::max(0, l.contentHeight - room) : std::max(0, l.totalWidth - room);
    pos = std::clamp(pos, 0, limit);
    if (bar == SB_VERT) ScrollTo(w, s, s.scrollX, pos);
    else ScrollTo(w, s, pos, s.scrollY);
    return 0;
}

LRESULT GroupMessage(HWND w, LvState& s, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case LVM_ENABLEGROUPVIEW: {
        const bool on = wParam != 0;
        // Three answers: 0 when the view was already so, 1 when it changed, and -1 from
        // GroupMessageFailure when groups are not available.
        if (on == s.groupView) return 0;
        s.groupView = on;
        s.scrollY = 0;
        Changed(w, s);
        return 1;
    }
    case LVM_ISGROUPVIEWENABLED:
        return s.groupView ? TRUE : FALSE;
    case LVM_INSERTGROUP:
        return InsertGroup(w, s, static_cast<int>(wParam), reinterpret_cast<const LVGROUP*>(lParam));
    case LVM_SETGROUPINFO:
        return SetGroupInfo(w, s, static_cast<int>(wParam), reinterpret_cast<const LVGROUP*>(lParam));
    case LVM_GETGROUPINFO: {
        const int index = GroupIndex(s, static_cast<int>(wParam));
        auto* out = reinterpret_cast<LVGROUP*>(lParam);
        if (index < 0 || !out) return -1;
        WriteGroupFields(s, s.groups[static_cast<std::size_t>(index)], *out);
        return static_cast<LRESULT>(s.groups[static_cast<std::size_t>(index)].id);
    }
    case LVM_GETGROUPINFOBYINDEX: {
        auto* out = reinterpret_cast<LVGROUP*>(lParam);
        // Here wParam is a position, not an id as in LVM_GETGROUPINFO. Being unsigned, a negative
        // value turns into a huge one and fails the same test.
        if (!out || wParam >= s.groups.size()) return FALSE;
        WriteGroupFields(s, s.groups[wParam], *out);
        return TRUE;
    }
    case LVM_GETGROUPCOUNT:
        return static_cast<LRESULT>(s.groups.size());
    case LVM_HASGROUP:
        return GroupIndex(s, static_cast<int>(wParam)) >= 0 ? TRUE : FALSE;
    case LVM_GETGROUPSTATE: {
        const int index = GroupIndex(s, static_cast<int>(wParam));
        return index < 0 ? 0 : static_cast<LRESULT>(s.groups[static_cast<std::size_t>(index)].state & static_cast<UINT>(lParam));
    }
    case LVM_REMOVEGROUP: {
        const int id = static_cast<int>(wParam);
        const int index = GroupIndex(s, id);
        if (index < 0) return -1;
        s.groups.erase(s.groups.begin() + index);
        // The rows survive their group and are left in none, so a later group with the same id
        // does not pick them up.
        for (LvRow& r : s.rows)
            if (r.groupId == id) r.groupId = I_GROUPIDNONE;
        Changed(w, s);
        return index;
    }
    case LVM_REMOVEALLGROUPS:
        s.groups.clear();
        for (LvRow& r : s.rows) r.groupId = I_GROUPIDNONE;
        Changed(w, s);
        return 0;
    case LVM_GETGROUPRECT: {
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (!r || !s.groupView) return FALSE;
        const LvLayout l = LvComputeLayout(w, s);
        const LvBand* band = LvBandOf(l, s, static_cast<int>(wParam));
        if (!band) return FALSE;
        // On entry the top field says which rectangle is wanted; it is read before the answer
        // overwrites it.
        switch (r->top) {
        case LVGGR_GROUP: *r = band->whole; return TRUE;
        case LVGGR_HEADER: *r = band->header; return TRUE;
        case LVGGR_LABEL: *r = band->label; return TRUE;
        default: return FALSE;
        }
    }
    case LVM_SORTGROUPS: {
        auto compare = reinterpret_cast<PFNLVGROUPCOMPARE>(wParam);
        if (!compare) return FALSE;
        std::vector<int> ids;
        for (const LvGroup& g : s.groups) ids.push_back(g.id);
        void* data = reinterpret_cast<void*>(lParam);
        // The comparison works on ids, and a copy of them is sorted so that s.groups stays as it
        // is while the caller's code runs.
        std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return compare(a, b, data) < 0; });
        std::vector<LvGroup> sorted;
        for (int id : ids) {
            // Looked up again by id, because the comparison could have changed the groups; one
            // that is gone is left out.
            const int index = GroupIndex(s, id);
            if (index >= 0) sorted.push_back(s.groups[static_cast<std::size_t>(index)]);
        }
        s.groups = std::move(sorted);
        Changed(w, s);
        return TRUE;
    }
    default:
        return 0;
    }
}

// Must name the same messages as the switch in GroupMessage: ListViewProc sends there only what is
// listed here, so a case added in one place alone would not be reached.
bool IsGroupMessage(UINT message) {
    switch (message) {
    case LVM_ENABLEGROUPVIEW:
    case LVM_ISGROUPVIEWENABLED:
    case LVM_INSERTGROUP:
    case LVM_SETGROUPINFO:
    case LVM_GETGROUPINFO:
    case LVM_GETGROUPINFOBYINDEX:
    case LVM_GETGROUPCOUNT:
    case LVM_HASGROUP:
    case LVM_GETGROUPSTATE:
    case LVM_REMOVEGROUP:
    case LVM_REMOVEALLGROUPS:
    case LVM_GETGROUPRECT:
    case LVM_SORTGROUPS:
        return true;
    default:
        return false;
    }
}

// Without groups the messages fail as they do there: -1 where a failure has a value of its
// own, 0 otherwise.
LRESULT GroupMessageFailure(UINT message) {
    switch (message) {
    case LVM_ENABLEGROUPVIEW:
    case LVM_INSERTGROUP:
    case LVM_SETGROUPINFO:
    case LVM_GETGROUPINFO:
    case LVM_REMOVEGROUP:
        return -1;
    default:
        return 0;
    }
}

void Create(HWND w, LvState& s, const CREATESTRUCTW* cs) {
    DWORD headerStyle = WS_CHILD | HDS_HORZ | HDS_FULLDRAG;
    // HDS_BUTTONS makes the header's items clickable, which is what leads to LVN_COLUMNCLICK.
    // WM_STYLECHANGED keeps it in step with LVS_NOSORTHEADER later on.
    if (!(cs->style & LVS_NOSORTHEADER)) headerStyle |= HDS_BUTTONS;
    // Created as a child of the list, so its WM_NOTIFY arrives in ListViewProc. Its size is 0
    // until PlaceHeader lays it out and shows it.
    s.header = CreateWindowExW(0, WC_HEADERW, nullptr, headerStyle, 0, 0, 0, 0, w, nullptr, cs->hInstance, nullptr);
    PlaceHeader(w, s);
}

}  // namespace

LRESULT ListViewProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    LvState* s = Kept::Of(w);
    if (message == WM_NCCREATE) {
        Kept::Make(w);
        return DefWindowProcW(w, message, wParam, lParam);
    }
    // There is no state before WM_NCCREATE has made it or after WM_NCDESTROY has freed it;
    // messages at those times get the default treatment.
    if (!s) return DefWindowProcW(w, message, wParam, lParam);
    if (IsGroupMessage(message) && !GroupsAvailable()) return GroupMessageFailure(message);
    switch (message) {
    case WM_CREATE:
        Create(w, *s, reinterpret_cast<const CREATESTRUCTW*>(lParam));
        // The other code sends to the header without checking for it, so a list without one must
        // not come into being: -1 makes the window's creation fail.
        return s->header ? 0 : -1;
    case WM_DESTROY:
        // The rows are reported here, while the window can still send, and then cleared. The state
        // itself stays until WM_NCDESTROY, as messages still arrive in between.
        for (int i = 0; i < Count(*s); ++i) DeleteNotify(w, *s, i);
        s->rows.clear();
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        return DefWindowProcW(w, message, wParam, lParam);
    case WM_GETDLGCODE:
        // Inside a dialog the arrow keys would otherwise move between controls and not reach
        // KeyDown.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
        Kept::SetFont(s, wParam);
        SendMessageW(s->header, WM_SETFONT, wParam, lParam);
        // The header shares the font, and its height may follow from it, so it is placed anew
        // before the bars are worked out.
        PlaceHeader(w, *s);
        UpdateScrollBars(w, *s);
        if (LOWORD(lParam)) Redraw(w);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_SIZE:
        UpdateScrollBars(w, *s);
        return 0;
    case WM_STYLECHANGED:
        if (wParam == static_cast<WPARAM>(GWL_STYLE)) {
            const DWORD headerStyle = static_cast<DWORD>(GetWindowLongPtrW(s->header, GWL_STYLE));
            const DWORD wanted = (StyleOf(w) & LVS_NOSORTHEADER) ? (headerStyle & ~HDS_BUTTONS) : (headerStyle | HDS_BUTTONS);
            if (wanted != headerStyle) SetWindowLongPtrW(s->header, GWL_STYLE, static_cast<LONG_PTR>(wanted));
            Changed(w, *s);
        }
        return 0;
    case WM_SETREDRAW: {
        const LRESULT r = DefWindowProcW(w, message, wParam, lParam);
        if (wParam) UpdateScrollBars(w, *s);
        return r;
    }
    case WM_SETFOCUS: {
        s->focused = true;
        Redraw(w);
        NMHDR nm{};
        Notify(w, &nm, NM_SETFOCUS);
        return 0;
    }
    case WM_KILLFOCUS: {
        s->focused = false;
        Redraw(w);
        NMHDR nm{};
        Notify(w, &nm, NM_KILLFOCUS);
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        LeftDown(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, message == WM_LBUTTONDBLCLK);
        return 0;
    case WM_LBUTTONUP:
        LeftUp(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    case WM_RBUTTONDOWN:
        RightDown(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    case WM_RBUTTONUP:
        if (s->rightPressed) {
            s->rightPressed = false;
            NotifyActivate(w, NM_RCLICK, s->pressItem, s->pressSubItem, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            // Otherwise falls through to DefWindowProcW, which turns the release of the right
            // button into WM_CONTEXTMENU.
            if (!IsWindow(w)) return 0;
        }
        break;
    case WM_KEYDOWN:
        if (KeyDown(w, *s, wParam)) return 0;
        break;
    case WM_MOUSEWHEEL: {
        const LvLayout l = LvComputeLayout(w, *s);
        // One notch of 120 makes 3 rows, and multiplying first lets finer wheels work: a delta of
        // 40 still gives 1. Turning towards the user is negative and so raises the position.
        const int lines = 3 * GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
        Scroll(w, *s, SB_VERT, SB_THUMBPOSITION, s->scrollY - lines * l.rowHeight);
        return 0;
    }
    case WM_VSCROLL:
    case WM_HSCROLL: {
        // wParam carries only 16 bits of the thumb's position; nTrackPos has the full value for
        // long lists.
        SCROLLINFO si{sizeof si, SIF_TRACKPOS, 0, 0, 0, 0, 0};
        const int bar = message == WM_VSCROLL ? SB_VERT : SB_HORZ;
        GetScrollInfo(w, bar, &si);
        return Scroll(w, *s, bar, LOWORD(wParam), si.nTrackPos);
    }
    case WM_SETCURSOR:
        // The default handling asks the parent window first and returns TRUE if that has set a
        // cursor of its own.
        if (DefWindowProcW(w, message, wParam, lParam)) return TRUE;
        if (static_cast<SHORT>(LOWORD(lParam)) != HTCLIENT) return FALSE;
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));   // the class's cursor
        return TRUE;
    case WM_NOTIFY:
        if (reinterpret_cast<NMHDR*>(lParam)->hwndFrom == s->header) return FromHeader(w, *s, wParam, lParam);
        break;
    case WM_ERASEBKGND:
        // Claims the erasing as done, so the background is not wiped ahead of WM_PAINT, which
        // would flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        LvPaint(w, dc, *s, LvComputeLayout(w, *s));
        EndPaint(w, &ps);
        return 0;
    }

    case LVM_GETHEADER:
        return reinterpret_cast<LRESULT>(s->header);
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        const DWORD before = s->exStyle;
        SetExtendedStyle(w, *s, static_cast<DWORD>(wParam), static_cast<DWORD>(lParam));
        return static_cast<LRESULT>(before);
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return static_cast<LRESULT>(s->exStyle);
    case LVM_SETIMAGELIST: {
        // Bounds the index into the array of image lists. The previous list is handed back and
        // neither one is destroyed here.
        if (wParam > LVSIL_GROUPHEADER) return 0;
        HIMAGELIST before = s->images[wParam];
        s->images[wParam] = reinterpret_cast<HIMAGELIST>(lParam);
        Changed(w, *s);
        return reinterpret_cast<LRESULT>(before);
    }
    case LVM_GETIMAGELIST:
        return wParam > LVSIL_GROUPHEADER ? 0 : reinterpret_cast<LRESULT>(s->images[wParam]);

    case LVM_INSERTCOLUMNW:
        return InsertColumn(w, *s, static_cast<int>(wParam), reinterpret_cast<const LVCOLUMNW*>(lParam));
    case LVM_DELETECOLUMN: {
        const int c = static_cast<int>(wParam);
        if (c < 0 || c >= static_cast<int>(s->columns.size())) return FALSE;
        // The header's item and the list's column go together, so that the indexes of the two keep
        // matching.
        SendMessageW(s->header, HDM_DELETEITEM, wParam, 0);
        s->columns.erase(s->columns.begin() + c);
        Changed(w, *s);
        return TRUE;
    }
    case LVM_GETCOLUMNW: {
        const int c = static_cast<int>(wParam);
        auto* out = reinterpret_cast<LVCOLUMNW*>(lParam);
        if (!out || c < 0 || c >= static_cast<int>(s->columns.size())) return FALSE;
        const LvColumn& col = s->columns[static_cast<std::size_t>(c)];
        HDITEMW h{};
        // Width and title come from the header and go straight into the caller's buffer; format,
        // sub-item and image come from the list's own column.
        h.mask = HDI_WIDTH | ((out->mask & LVCF_TEXT) ? HDI_TEXT : 0u);
        h.pszText = out->pszText;
        h.cchTextMax = out->cchTextMax;
        SendMessageW(s->header, HDM_GETITEMW, wParam, reinterpret_cast<LPARAM>(&h));
        if (out->mask & LVCF_WIDTH) out->cx = h.cxy;
        if (out->mask & LVCF_FMT) out->fmt = col.fmt;
        if (out->mask & LVCF_SUBITEM) out->iSubItem = col.subItem;
        if (out->mask & LVCF_IMAGE) out->iImage = col.image;
        if (out->mask & LVCF_ORDER) out->iOrder = c;
        return TRUE;
    }
    case LVM_SETCOLUMNW: {
        const int c = static_cast<int>(wParam);
        const auto* in = reinterpret_cast<const LVCOLUMNW*>(lParam);
        if (!in || c < 0 || c >= static_cast<int>(s->columns.size())) return FALSE;
        LvColumn& col = s->columns[static_cast<std::size_t>(c)];
        if (in->mask & LVCF_FMT) col.fmt = in->fmt;
        if (in->mask & LVCF_SUBITEM) col.subItem = in->iSubItem;
        if (in->mask & LVCF_IMAGE) col.image = in->iImage;
        HDITEMW h{};
        h.mask = ((in->mask & LVCF_WIDTH) ? HDI_WIDTH : 0u) | ((in->mask & LVCF_TEXT) ? HDI_TEXT : 0u);
        h.cxy = in->cx;
        h.pszText = in->pszText;
        if (in->mask & LVCF_FMT) {
            // The sort arrows and bitmap are the header's own; only the alignment comes from here.
            HDITEMW cur{};
            cur.mask = HDI_FORMAT;
            SendMessageW(s->header, HDM_GETITEMW, wParam, reinterpret_cast<LPARAM>(&cur));
            h.mask |= HDI_FORMAT;
            h.fmt = (cur.fmt & ~HDF_JUSTIFYMASK) | (in->fmt & LVCFMT_JUSTIFYMASK);
        }
        if (h.mask) SendMessageW(s->header, HDM_SETITEMW, wParam, reinterpret_cast<LPARAM>(&h));
        Changed(w, *s);
        return TRUE;
    }
    case LVM_GETCOLUMNWIDTH: {
        const int c = static_cast<int>(wParam);
        return c < 0 || c >= static_cast<int>(s->columns.size()) ? 0 : ColumnWidth(*s, c);
    }
    case LVM_SETCOLUMNWIDTH: {
        // The width is the low word taken with its sign, so 0xFFFF becomes -1, LVSCW_AUTOSIZE, and
        // 0xFFFE becomes -2, LVSCW_AUTOSIZE_USEHEADER.
        const int width = static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lParam)));
        const int c = static_cast<int>(wParam);
        if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER)
            return AutoSize(w, *s, c, width == LVSCW_AUTOSIZE_USEHEADER) ? TRUE : FALSE;
        return SetColumnWidth(*s, c, width) ? TRUE : FALSE;
    }

    case LVM_GETITEMCOUNT:
        return Count(*s);
    case LVM_INSERTITEMW:
        return InsertRow(w, *s, reinterpret_cast<const LVITEMW*>(lParam));
    case LVM_DELETEITEM:
        return DeleteRow(w, *s, static_cast<int>(wParam)) ? TRUE : FALSE;
    case LVM_DELETEALLITEMS:
        if (s->sorting) return FALSE;
        DeleteAll(w, *s);
        return TRUE;
    case LVM_GETITEMW:
        return GetRow(*s, reinterpret_cast<LVITEMW*>(lParam)) ? TRUE : FALSE;
    case LVM_SETITEMW:
        return SetRow(w, *s, reinterpret_cast<const LVITEMW*>(lParam)) ? TRUE : FALSE;
    case LVM_GETITEMTEXTW: {
        auto* io = reinterpret_cast<LVITEMW*>(lParam);
        if (!io || !ValidRow(*s, static_cast<int>(wParam))) return 0;
        const LvRow& r = s->rows[wParam];
        static const std::u16string empty;
        const auto& t = io->iSubItem >= 0 && io->iSubItem < static_cast<int>(r.texts.size())
                            ? r.texts[static_cast<std::size_t>(io->iSubItem)] : empty;
        return static_cast<LRESULT>(CopyOut(t, io->pszText, io->cchTextMax));
    }
    case LVM_SETITEMTEXTW: {
        auto* in = reinterpret_cast<const LVITEMW*>(lParam);
        if (!in || in->iSubItem < 0 || !ValidRow(*s, static_cast<int>(wParam))) return FALSE;
        TextSlot(s->rows[wParam], in->iSubItem) = GivenText(in->pszText);
        Changed(w, *s);
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        return ValidRow(*s, static_cast<int>(wParam)) ? static_cast<LRESULT>(s->rows[wParam].state & static_cast<UINT>(lParam)) : 0;
    case LVM_SETITEMSTATE: {
        auto* in = reinterpret_cast<const LVITEMW*>(lParam);
        if (!in) return FALSE;
        const int row = static_cast<int>(wParam);
        if (row == -1) {
            bool ok = true;
            // An index of -1 stands for all rows. SetRowState is on the left of the && so that it
            // still runs for the rows after one that was refused.
            for (int i = 0; i < Count(*s); ++i) ok = SetRowState(w, *s, i, in->state, in->stateMask) && ok;
            return ok ? TRUE : FALSE;
        }
        return SetRowState(w, *s, row, in->state, in->stateMask) ? TRUE : FALSE;
    }
    case LVM_GETNEXTITEM: {
        // Only these two flags count. A row must have all that are asked for, and with none asked
        // for the next row matches; the search starts after wParam, so -1 starts at the top.
        const UINT flags = static_cast<UINT>(lParam) & (LVNI_SELECTED | LVNI_FOCUSED);
        for (int i = std::max(-1, static_cast<int>(wParam)) + 1; i < Count(*s); ++i)
            if ((s->rows[static_cast<std::size_t>(i)].state & flags) == flags) return i;
        return -1;
    }
    case LVM_GETSELECTEDCOUNT:
        return std::count_if(s->rows.begin(), s->rows.end(), [](const LvRow& r) { return (r.state & LVIS_SELECTED) != 0; });
    case LVM_GETSELECTIONMARK:
        return s->mark;
    case LVM_SETSELECTIONMARK: {
        const int before = s->mark;
        s->mark = ValidRow(*s, static_cast<int>(lParam)) ? static_cast<int>(lParam) : -1;
        return before;
    }
    case LVM_ENSUREVISIBLE:
        return EnsureVisible(w, *s, static_cast<int>(wParam), lParam != 0) ? TRUE : FALSE;
    case LVM_GETITEMRECT:
    case LVM_GETSUBITEMRECT: {
        auto* r = reinterpret_cast<RECT*>(lParam);
        const int row = static_cast<int>(wParam);
        if (!r || !ValidRow(*s, row)) return FALSE;
        const LvLayout l = LvComputeLayout(w, *s);
        if (l.rowTop[static_cast<std::size_t>(row)] == kLvHidden) return FALSE;
        // On entry left holds the part wanted and, for a sub-item, top holds its number. Both are
        // read before the rectangle is written over them.
        const int code = r->left;
        int column = 0;
        if (message == LVM_GETSUBITEMRECT) {
            column = -1;
            for (std::size_t c = 0; c < s->columns.size(); ++c)
                if (s->columns[c].subItem == r->top) column = static_cast<int>(c);
            if (column < 0) return FALSE;
            if (column > 0 || code == LVIR_BOUNDS) {
                // A sub-item is its cell; sub-item 0's bounds are the whole row.
                *r = column > 0 ? LvCellRect(l, row, column, false) : LvRowRect(l, row);
                return TRUE;
            }
        }
        const RECT cell0 = LvCellRect(l, row, 0, false);
        const RECT label = LvCellRect(l, row, 0, true);
        // Within the first cell the state image comes first and the icon after it: with a cell at
        // 0, a state width of 16 and an icon width of 20, the icon runs from 16 to 36.
        const RECT icon{cell0.left + l.stateWidth, cell0.top, cell0.left + l.stateWidth + l.iconWidth, cell0.bottom};
        switch (code) {
        case LVIR_BOUNDS: *r = LvRowRect(l, row); return TRUE;
        case LVIR_ICON: *r = icon; return TRUE;
        case LVIR_LABEL: *r = label; return TRUE;
        // Covers the icon and the label but not the check box; with full-row selection it reaches
        // to the right end of the columns.
        case LVIR_SELECTBOUNDS:
            *r = (s->exStyle & LVS_EX_FULLROWSELECT) ? RECT{icon.left, cell0.top, l.originX + l.totalWidth, cell0.bottom}
                                                     : RECT{icon.left, cell0.top, label.right, cell0.bottom};
            return TRUE;
        default: return FALSE;
        }
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
        auto* info = reinterpret_cast<LVHITTESTINFO*>(lParam);
        if (!info) return -1;
        return LvHitTest(LvComputeLayout(w, *s), *s, s->exStyle, info, message == LVM_SUBITEMHITTEST);
    }
    case LVM_FINDITEMW:
        return FindRow(*s, static_cast<int>(wParam), reinterpret_cast<const LVFINDINFOW*>(lParam));
    case LVM_SORTITEMS: {
        auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
        if (!compare || s->sorting) return FALSE;
        const LPARAM data = static_cast<LPARAM>(wParam);
        std::vector<LPARAM> params;
        // This comparison is given the rows' params, copied beforehand and indexed by the old
        // positions that SortRows hands out. Below 0 means that the first comes before the second.
        for (const LvRow& r : s->rows) params.push_back(r.param);
        SortRows(w, *s, [&](int a, int b) {
            return compare(params[static_cast<std::size_t>(a)], params[static_cast<std::size_t>(b)], data) < 0;
        });
        return TRUE;
    }
    case LVM_SORTITEMSEX: {
        auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
        if (!compare || s->sorting) return FALSE;
        const LPARAM data = static_cast<LPARAM>(wParam);
        // Here the comparison gets the row indexes themselves. They stay good for queries during
        // the sort, because SortRows moves no row until it is finished.
        SortRows(w, *s, [&](int a, int b) { return compare(a, b, data) < 0; });
        return TRUE;
    }
    default:
        if (IsGroupMessage(message)) return GroupMessage(w, *s, message, wParam, lParam);
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
