// Where a report view shows its rows and groups, what lies under a point, and the painting,
// all from one layout: group headers above their rows, the task link and the collapse
// button on the header line, the footer under the rows, a gap before the next group.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ListViewState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <algorithm>

namespace win::ui_detail {

namespace {

constexpr int kCellMargin = 6;     // a group header's parts from each other and its edges
constexpr int kImageSize = 16;     // check boxes, state images and small images
constexpr int kGroupIndent = 10;   // a group's title from the left
constexpr int kGroupGap = 8;       // between one group and the next
// An odd size gives the button a true middle pixel for its strokes, with six pixels on either
// side.
constexpr int kCollapseSize = 13;

// Falls back to a stock font, which must not be deleted. The functions that select the result put
// the previous font back afterwards.
HGDIOBJ FontOf(const LvState& s) { return s.font ? ToGdiObj(s.font) : GetStockObject(DEFAULT_GUI_FONT); }

// Measures with whatever font is selected in dc, so FontOf's font has to be selected first. Empty
// text gives 0 by 0, height included.
SIZE Extent(HDC dc, const std::u16string& t) {
    SIZE sz{0, 0};
    if (!t.empty()) GetTextExtentPoint32W(dc, t.c_str(), static_cast<int>(t.size()), &sz);
    return sz;
}

// The index is not checked; callers pass positions that come from looping over s.groups.
bool Shown(const LvState& s, int groupIndex) {
    return !(s.groups[static_cast<std::size_t>(groupIndex)].state & LVGS_HIDDEN);
}

// Left and top are inside, right and bottom outside, so adjoining rectangles never both claim a
// point. A rectangle left at zero contains nothing, which is how absent group parts drop out of
// hit testing.
bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// A row may hold fewer texts than there are columns; the gaps read as one shared empty string. The
// reference lasts only while the row's texts are unchanged.
const std::u16string& TextOf(const LvRow& row, int subItem) {
    static const std::u16string empty;
    return subItem >= 0 && subItem < static_cast<int>(row.texts.size()) ? row.texts[static_cast<std::size_t>(subItem)] : empty;
}

}  // namespace

bool LvReport(HWND w) { return (GetWindowLongPtrW(w, GWL_STYLE) & LVS_TYPEMASK) == LVS_REPORT; }

// Gives the bare text width. A caller sizing a column has to add the cell margins and any icon
// space itself.
int LvTextWidth(HWND w, const LvState& s, const std::u16string& text) {
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectObject(dc, FontOf(s));
    const int width = Extent(dc, text).cx;
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return width;
}

// Works everything out afresh from the state, in client coordinates with scrolling already
// applied. The result refers to rows and groups by index, so it must be used with the same state
// and recomputed after a change to rows, groups, columns, font, scrolling or window size.
LvLayout LvComputeLayout(HWND w, const LvState& s) {
    LvLayout l;
    GetClientRect(w, &l.client);
    HDC dc = GetDC(w);
    HGDIOBJ old = SelectObject(dc, FontOf(s));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    l.textHeight = tm.tmHeight;
    // The header's own style, so that rows stand where they will before the list is shown.
    if (s.header && (GetWindowLongPtrW(s.header, GWL_STYLE) & WS_VISIBLE)) {
        RECT hr{};
        GetWindowRect(s.header, &hr);
        // The rectangle is in screen coordinates, so only the difference is usable.
        l.headerHeight = hr.bottom - hr.top;
    }
    // Check boxes reserve the space even without a state image list, because they are drawn as
    // frame controls and not from images.
    l.stateWidth = (s.exStyle & LVS_EX_CHECKBOXES) || s.images[LVSIL_STATE] ? kImageSize : 0;
    l.iconWidth = s.images[LVSIL_SMALL] ? kImageSize : 0;
    // Text gets four spare pixels, and images need at least 17. A text height of 11 gives 15 and
    // is raised to 17 if images are present; a height of 16 gives 20 either way. Grid lines add
    // one more pixel for the line itself.
    l.rowHeight = std::max(tm.tmHeight + 4, (l.stateWidth || l.iconWidth) ? kImageSize + 1 : 0);
    if (s.exStyle & LVS_EX_GRIDLINES) l.rowHeight += 1;

    int x = -s.scrollX;
    l.originX = x;
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
        RECT r{};
        // Only the width is taken from the header; the left edges come from the running sum. Since
        // r starts at zero, a request that goes unanswered yields a column of no width.
        SendMessageW(s.header, HDM_GETITEMRECT, c, reinterpret_cast<LPARAM>(&r));
        l.columnLeft.push_back(x);
        l.columnWidth.push_back(r.right - r.left);
        x += r.right - r.left;
    }
    // Adding the scroll offset back gives the unscrolled width. With scrollX 30 and columns of 100
    // and 80, x runs from -30 to 150 and the total is 180.
    l.totalWidth = x + s.scrollX;

    const int top = l.headerHeight - s.scrollY;
    // Rows start out hidden and get a top only when they are placed. order lists just the placed
    // rows from top to bottom, so loops over it never meet kLvHidden.
    l.rowTop.assign(s.rows.size(), kLvHidden);
    if (!s.groupView) {
        for (std::size_t i = 0; i < s.rows.size(); ++i) {
            // With a header of 20, scrollY 34 and rows of 17, row 0 stands at -14, partly under
            // the header, and row 3 at 37.
            l.rowTop[i] = top + static_cast<int>(i) * l.rowHeight;
            l.order.push_back(static_cast<int>(i));
        }
        l.contentHeight = static_cast<int>(s.rows.size()) * l.rowHeight;
    } else {
        const int bandLeft = -s.scrollX;
        // Bands reach across the wider of the columns and the window, then shift with the
        // scrolling. Columns of 500 in a window of 300, scrolled by 50, end at 450.
        const int bandRight = std::max(l.totalWidth, static_cast<int>(l.client.right)) - s.scrollX;
        int y = top;
        for (std::size_t g = 0; g < s.groups.size(); ++g) {
            if (!Shown(s, static_cast<int>(g))) continue;
            const LvGroup& group = s.groups[g];
            std::vector<int> members;
            // Members keep their order in s.rows, so sorting the rows also sorts them within each
            // group. The scan runs once per shown group.
            for (std::size_t i = 0; i < s.rows.size(); ++i)
                if (s.rows[i].groupId == group.id) members.push_back(static_cast<int>(i));
            if (members.empty()) continue;   // an empty group is not shown
            LvBand band;
            band.group = static_cast<int>(g);
            const int bandTop = y;
            if (!(group.state & LVGS_NOHEADER)) {
                // Title, task and button share one line centred on mid; a subtitle adds its own
                // line below. With text 13 high the line is 23, and the header is 38 with a
                // subtitle.
                const int lineHeight = l.textHeight + 10;
                const int height = lineHeight + (group.subtitle.empty() ? 0 : l.textHeight + 2);
                band.header = {bandLeft, y, bandRight, y + height};
                const int mid = y + lineHeight / 2;
                // right is the space still free and moves left as parts are placed: button first,
                // then task, then title. With bandRight 300 the button takes 281 to 294, a task 60
                // wide takes 215 to 275, and the title must end by 209.
                int right = bandRight - kCellMargin;
                if (group.state & LVGS_COLLAPSIBLE) {
                    band.collapse = {right - kCollapseSize, mid - kCollapseSize / 2, right, mid - kCollapseSize / 2 + kCollapseSize};
                    right = band.collapse.left - kCellMargin;
                }
                if (!group.task.empty()) {
                    const SIZE t = Extent(dc, group.task);
                    band.task = {right - t.cx, mid - t.cy / 2, right, mid - t.cy / 2 + t.cy};
                    right = band.task.left - kCellMargin;
                }
                const SIZE t = Extent(dc, group.header);
                int left = bandLeft + kGroupIndent;
                // Centring is between the band's left edge and the remaining space, not across the
                // whole band.
                if (group.align & LVGA_HEADER_CENTER) left = (bandLeft + right - t.cx) / 2;
                else if (group.align & LVGA_HEADER_RIGHT) left = right - t.cx;
                // A title too long for its alignment starts at the indent instead of running off
                // to the left.
                left = std::max(left, bandLeft + kGroupIndent);
                // The right edge is cut at the free space but never falls left of the start, so
                // the rectangle cannot turn inside out. A title 250 wide with 209 free gets 10 to
                // 209, and the drawing ends it with an ellipsis.
                band.label = {left, mid - t.cy / 2, std::min<LONG>(left + t.cx, std::max(left, right)), mid - t.cy / 2 + t.cy};
                y += height;
            }
            // When collapsed, the members keep kLvHidden and stay out of order, so they are
            // neither painted nor hit.
            if (!(group.state & LVGS_COLLAPSED)) {
                for (int i : members) {
                    l.rowTop[static_cast<std::size_t>(i)] = y;
                    l.order.push_back(i);
                    y += l.rowHeight;
                }
                if (!group.footer.empty()) {
                    band.footer = {bandLeft, y, bandRight, y + l.textHeight + 6};
                    y = band.footer.bottom;
                }
            }
            band.whole = {bandLeft, bandTop, bandRight, y};
            l.bands.push_back(band);
            y += kGroupGap;
        }
        // The gap after the last band is not content. Two bands of 50 advance y by 116 and give
        // 108. Subtracting top removes the header height and the scrolling.
        l.contentHeight = std::max(0, y - top - (l.bands.empty() ? 0 : kGroupGap));
    }
    // The old font goes back before the context is released, so that the list's font is not left
    // selected in it.
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return l;
}

// The index is not checked, and a hidden row yields a rectangle at kLvHidden, so callers must rule
// out both beforehand.
RECT LvRowRect(const LvLayout& l, int row) {
    const int top = l.rowTop[static_cast<std::size_t>(row)];
    return {l.originX, top, l.originX + l.totalWidth, top + l.rowHeight};
}

// A column out of range gives an empty rectangle with the row's height. With label set, the first
// column starts after its state and icon space; the row index itself is not checked.
RECT LvCellRect(const LvLayout& l, int row, int column, bool label) {
    const int top = l.rowTop[static_cast<std::size_t>(row)];
    if (column < 0 || column >= static_cast<int>(l.columnLeft.size())) return {0, top, 0, top + l.rowHeight};
    const int left = l.columnLeft[static_cast<std::size_t>(column)];
    RECT r{left, top, left + l.columnWidth[static_cast<std::size_t>(column)], top + l.rowHeight};
    // In a column narrower than its icons the label shrinks to nothing at the right edge: 20 wide
    // with two images of 16 gives left and right both 20.
    if (column == 0 && label) r.left = std::min<LONG>(r.right, r.left + l.stateWidth + l.iconWidth);
    return r;
}

// Takes a group id, unlike band.group, which is an index. Returns null for a group that is
// unknown, hidden or empty. The pointer leads into l.bands and is good only while that layout
// exists unchanged.
const LvBand* LvBandOf(const LvLayout& l, const LvState& s, int groupId) {
    for (const LvBand& b : l.bands)
        if (s.groups[static_cast<std::size_t>(b.group)].id == groupId) return &b;
    return nullptr;
}

// Tries outside, header, rows and then group bands, and returns the row or -1. A group hit also
// returns -1, so its caller has to read iGroup and flags.
int LvHitTest(const LvLayout& l, const LvState& s, DWORD exStyle, LVHITTESTINFO* info, bool subItems) {
    const POINT p = info->pt;
    info->flags = 0;
    info->iItem = -1;
    info->iSubItem = 0;
    info->iGroup = -1;
    // These flags can combine, as for a point above and to the left, and any of them ends the
    // test.
    if (p.y < l.client.top) info->flags |= LVHT_ABOVE;
    if (p.y >= l.client.bottom) info->flags |= LVHT_BELOW;
    if (p.x < l.client.left) info->flags |= LVHT_TOLEFT;
    if (p.x >= l.client.right) info->flags |= LVHT_TORIGHT;
    if (info->flags) return -1;
    if (p.y < l.headerHeight) {
        info->flags = LVHT_NOWHERE;
        return -1;
    }
    // Rows go before bands because a band's whole rectangle covers its rows too; the other way
    // round, every row in group view would count as group background.
    for (int row : l.order) {
        const int top = l.rowTop[static_cast<std::size_t>(row)];
        if (p.y < top || p.y >= top + l.rowHeight) continue;
        int column = -1;
        for (std::size_t c = 0; c < l.columnLeft.size(); ++c)
            if (p.x >= l.columnLeft[c] && p.x < l.columnLeft[c] + l.columnWidth[c]) column = static_cast<int>(c);
        // Beside the last column there is no item. Leaving the loop lets the point still count as
        // its group's background, or as nowhere without groups.
        if (column < 0) break;
        const int left0 = l.originX;
        if (column == 0) {
            // With originX 0 and both widths 16, x of 5 is the state icon, 20 the icon and 40 the
            // label. A width of zero makes its test fail and the next one take over.
            if (p.x < left0 + l.stateWidth) info->flags = LVHT_ONITEMSTATEICON;
            else if (p.x < left0 + l.stateWidth + l.iconWidth) info->flags = LVHT_ONITEMICON;
            else info->flags = LVHT_ONITEMLABEL;
        } else if (subItems || (exStyle & LVS_EX_FULLROWSELECT)) {
            // Later columns count only when the caller wants subitems or the whole row selects;
            // otherwise the point is treated as being off the item.
            info->flags = LVHT_ONITEMLABEL;
        } else {
            break;
        }
        info->iItem = row;
        // Reports the subitem the column shows, which can differ from the column's position.
        info->iSubItem = subItems ? s.columns[static_cast<std::size_t>(column)].subItem : 0;
        return row;
    }
    for (std::size_t b = 0; b < l.bands.size(); ++b) {
        const LvBand& band = l.bands[b];
        if (!Contains(band.whole, p)) continue;
        info->iGroup = band.group;
        // The button lies inside the header, so it is tested first and carries both flags. A point
        // on the task link gets just the header flag; telling it apart needs band.task.
        if (Contains(band.collapse, p)) info->flags = LVHT_EX_GROUP_HEADER | LVHT_EX_GROUP_COLLAPSE;
        else if (Contains(band.header, p)) info->flags = LVHT_EX_GROUP_HEADER;
        else if (Contains(band.footer, p)) info->flags = LVHT_EX_GROUP_FOOTER;
        else info->flags = LVHT_EX_GROUP_BACKGROUND;
        return -1;
    }
    info->flags = LVHT_NOWHERE;
    return -1;
}

namespace {

// LineTo leaves out the end pixel, so callers who want it pass one more. The pen has to be
// deselected before it can be deleted.
void Line(HDC dc, int x1, int y1, int x2, int y2, COLORREF color) {
    HPEN pen = CreatePen(PS_SOLID, 1, color);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(pen));
    MoveToEx(dc, x1, y1, nullptr);
    LineTo(dc, x2, y2);
    SelectObject(dc, old);
    DeleteObject(ToGdiObj(pen));
}

// DT_VCENTER works only together with DT_SINGLELINE, and DT_NOPREFIX keeps an ampersand in the
// text from turning into an underline.
void Text(HDC dc, const std::u16string& t, RECT r, UINT format, COLORREF color) {
    if (t.empty()) return;
    SetTextColor(dc, color);
    std::u16string copy = t;
    DrawTextW(dc, copy.data(), static_cast<int>(copy.size()), &r, format | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
}

// Masking drops other format bits, and the unused value 3 falls back to left.
UINT Justify(int fmt) {
    switch (fmt & LVCFMT_JUSTIFYMASK) {
    case LVCFMT_RIGHT: return DT_RIGHT;
    case LVCFMT_CENTER: return DT_CENTER;
    default: return DT_LEFT;
    }
}

// Draws only from the rectangles the layout made, taking an empty one to mean the part is absent.
// Font and background mode must already be set, as LvPaint does.
void PaintBand(HDC dc, const LvState& s, const LvBand& band) {
    const LvGroup& g = s.groups[static_cast<std::size_t>(band.group)];
    const COLORREF title = GetSysColor(COLOR_HOTLIGHT);
    if (band.header.bottom > band.header.top) {
        Text(dc, g.header, band.label, DT_LEFT, title);
        const int mid = (band.label.top + band.label.bottom) / 2;
        // The rule after the title stops short of the nearest part to its right: the task, else
        // the button, else the band's edge. A title ending at 110 with the task at 215 gets a line
        // from 116 to 209.
        const int lineRight = band.task.right > band.task.left ? band.task.left - kCellMargin
                              : band.collapse.right > band.collapse.left ? band.collapse.left - kCellMargin
                                                                         : band.header.right - kCellMargin;
        // A title that fills its space leaves no room, and without this test the line would run
        // backwards through it.
        if (band.label.right + kCellMargin < lineRight) Line(dc, band.label.right + kCellMargin, mid, lineRight, mid, title);
        if (!g.subtitle.empty()) {
            RECT sub{band.label.left, band.label.bottom + 2, band.header.right - kCellMargin, band.header.bottom - 2};
            Text(dc, g.subtitle, sub, DT_LEFT, GetSysColor(COLOR_GRAYTEXT));
        }
        if (band.task.right > band.task.left) Text(dc, g.task, band.task, DT_LEFT, title);
        if (band.collapse.right > band.collapse.left) {
            RECT box = band.collapse;
            FrameRect(dc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
            const int cy = (box.top + box.bottom) / 2, cx = (box.left + box.right) / 2;
            Line(dc, box.left + 3, cy, box.right - 3, cy, GetSysColor(COLOR_BTNTEXT));
            // The upright stroke turns the minus of an open group into the plus of a collapsed
            // one.
            if (g.state & LVGS_COLLAPSED) Line(dc, cx, box.top + 3, cx, box.bottom - 3, GetSysColor(COLOR_BTNTEXT));
        }
    }
    if (band.footer.bottom > band.footer.top) {
        RECT f{band.footer.left + kGroupIndent, band.footer.top, band.footer.right - kGroupIndent, band.footer.bottom};
        const UINT format = (g.align & LVGA_FOOTER_CENTER) ? DT_CENTER : (g.align & LVGA_FOOTER_RIGHT) ? DT_RIGHT : DT_LEFT;
        Text(dc, g.footer, f, format, GetSysColor(COLOR_GRAYTEXT));
    }
}

// Layers go down in order: selection, cells, grid lines, focus rectangle. Filling the selection
// any later would cover the text.
void PaintRow(HWND w, HDC dc, const LvState& s, const LvLayout& l, int row) {
    const LvRow& r = s.rows[static_cast<std::size_t>(row)];
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    // Without focus a selected row looks ordinary unless the style asks otherwise, and even then
    // it uses the muted colours below.
    const bool showSelection = (r.state & LVIS_SELECTED) && (s.focused || (style & LVS_SHOWSELALWAYS));
    const bool fullRow = (s.exStyle & LVS_EX_FULLROWSELECT) != 0;
    const COLORREF normal = GetSysColor(IsWindowEnabled(w) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT);
    const int hot = s.focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE;
    const COLORREF hotText = GetSysColor(s.focused ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT);
    if (showSelection) {
        // The highlight starts after the icons, so they keep the plain background even with
        // full-row selection.
        RECT sel = LvCellRect(l, row, 0, true);
        if (fullRow) sel.right = l.originX + l.totalWidth;
        FillRect(dc, &sel, GetSysColorBrush(hot));
    }
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
        RECT cell = LvCellRect(l, row, static_cast<int>(c), false);
        if (cell.right <= cell.left) continue;
        // Clipping can only be narrowed, so each cell saves and restores the context; otherwise
        // the second column would be clipped to the first and vanish.
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, cell.left, cell.top, cell.right, cell.bottom);
        if (c == 0 && l.stateWidth) {
            // A state of 0x2000 gives 2, a checked box. A row with 0 has no box, though its space
            // stays reserved.
            const UINT index = (r.state & LVIS_STATEIMAGEMASK) >> 12;
            if ((s.exStyle & LVS_EX_CHECKBOXES) && (index == 1 || index == 2)) {
                const int y = cell.top + (l.rowHeight - 13) / 2;
                RECT box{cell.left + 2, y, cell.left + 15, y + 13};
                DrawFrameControl(dc, &box, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_FLAT | (index == 2 ? DFCS_CHECKED : 0u));
            } else if (!(s.exStyle & LVS_EX_CHECKBOXES) && s.images[LVSIL_STATE] && index > 0) {
                // The stored number starts at one and the image list at zero, hence the
                // subtraction.
                ImageList_Draw(s.images[LVSIL_STATE], static_cast<int>(index) - 1, dc, cell.left, cell.top + (l.rowHeight - kImageSize) / 2,
                               ILD_TRANSPARENT);
            }
        }
        if (c == 0 && l.iconWidth)
            ImageList_Draw(s.images[LVSIL_SMALL], r.image, dc, cell.left + l.stateWidth, cell.top + (l.rowHeight - kImageSize) / 2,
                           ILD_TRANSPARENT);
        RECT text = c == 0 ? LvCellRect(l, row, 0, true) : cell;
        text.left += kLvTextMargin;
        text.right -= kLvTextMargin;
        // Highlighted text colour must follow the filled area; without full-row selection, later
        // columns stand on the plain background.
        const bool lit = showSelection && (fullRow || c == 0);
        // The first column is always left-aligned.
        Text(dc, TextOf(r, s.columns[c].subItem), text, c == 0 ? DT_LEFT : Justify(s.columns[c].fmt), lit ? hotText : normal);
        RestoreDC(dc, saved);
    }
    if (s.exStyle & LVS_EX_GRIDLINES) {
        // The line takes the last pixel of the row, the one the layout added for it, so it does
        // not cut into the text.
        const int bottom = l.rowTop[static_cast<std::size_t>(row)] + l.rowHeight - 1;
        const int left = l.originX;
        Line(dc, left, bottom, left + l.totalWidth, bottom, GetSysColor(COLOR_BTNFACE));
        for (std::size_t c = 0; c < s.columns.size(); ++c) {
            const int x = l.columnLeft[c] + l.columnWidth[c] - 1;
            // One past bottom, so that the upright reaches the horizontal line's own pixel row.
            Line(dc, x, l.rowTop[static_cast<std::size_t>(row)], x, bottom + 1, GetSysColor(COLOR_BTNFACE));
        }
    }
    if (s.focused && (r.state & LVIS_FOCUSED)) {
        RECT focus = LvCellRect(l, row, 0, true);
        if (fullRow) focus.right = l.originX + l.totalWidth;
        // Drawn by inverting pixels, so a second call on the same rectangle would erase it. It
        // relies on the background having been repainted.
        DrawFocusRect(dc, &focus);
    }
}

}  // namespace

// Takes a layout computed from the same state. Outside report view only the background is filled.
void LvPaint(HWND w, HDC dc, const LvState& s, const LvLayout& l) {
    FillRect(dc, &l.client, GetSysColorBrush(COLOR_WINDOW));
    if (!LvReport(w)) return;
    HGDIOBJ old = SelectObject(dc, FontOf(s));
    SetBkMode(dc, TRANSPARENT);
    // Saved after the font and background mode are set, so the restore undoes just the clipping;
    // the font is put back separately.
    const int saved = SaveDC(dc);
    // Starting below the header keeps rows that are scrolled partly under it from being painted
    // over it.
    IntersectClipRect(dc, l.client.left, l.headerHeight, l.client.right, l.client.bottom);
    for (const LvBand& band : l.bands)
        if (band.whole.bottom > l.headerHeight && band.whole.top < l.client.bottom) PaintBand(dc, s, band);
    for (int row : l.order) {
        const int top = l.rowTop[static_cast<std::size_t>(row)];
        // Skips rows wholly out of sight. One that shows a single pixel is still painted and left
        // to the clipping.
        if (top + l.rowHeight <= l.headerHeight || top >= l.client.bottom) continue;
        PaintRow(w, dc, s, l, row);
    }
    RestoreDC(dc, saved);
    SelectObject(dc, old);
}

}  // namespace win::ui_detail
