// The header control: a row of column buttons with text, a bitmap and a sort arrow, dividers
// dragged and double-clicked, in the classic look. The parent hears of everything through
// WM_NOTIFY and may refuse a drag (HDN_BEGINTRACKW) or a change (HDN_ITEMCHANGINGW).
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/controls/ListViewState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"

#include <algorithm>
#include <string>
#include <vector>

namespace win::ui_detail {

namespace {

struct HeaderItem {
    std::u16string text;
    int width = 0;
    int fmt = HDF_LEFT;
    HBITMAP bitmap = nullptr;   // not owned
    LPARAM lParam = 0;
    int image = 0;
};

// One of these belongs to each header window, made at WM_NCCREATE and freed at WM_NCDESTROY.
// pressed and tracking are indexes into items, with -1 for none, so whatever inserts or erases an
// item has to shift them too.
struct HeaderState {
    std::vector<HeaderItem> items;
    HFONT font = nullptr;
    int pressed = -1;        // the button held down
    bool pressedInside = false;
    int tracking = -1;       // the item whose divider is dragged
    int trackOffset = 0;     // from the pointer to the item's right edge
    // The last width the drag reached. Without HDS_FULLDRAG the item keeps its old width until
    // EndTrack, so the two can differ during a drag.
    int trackWidth = 0;
};

// The zone runs from right - 4 up to but not including right + 4, so a divider at 120 is grabbed
// from 116 to 123.
constexpr int kDividerSlop = 4;   // pixels either side of a divider that grab it
constexpr int kMargin = 6;        // between a button's edge and what it shows
constexpr int kArrowWidth = 7;
constexpr int kArrowHeight = 4;

using Kept = ControlState<HeaderState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
int Count(const HeaderState& s) { return static_cast<int>(s.items.size()); }

// Sends synchronously: the parent's handler runs, and may change or destroy this header, before
// the call returns. With no parent the answer is 0, which the callers that ask permission read as
// consent.
LRESULT Notify(HWND w, UINT code, int item, HDITEMW* pitem) {
    HWND parent = GetParent(w);
    if (!parent) return 0;
    NMHEADERW nm{};
    nm.hdr.hwndFrom = w;
    nm.hdr.idFrom = static_cast<UINT_PTR>(GetWindowLongPtrW(w, GWLP_ID));
    nm.hdr.code = code;
    nm.iItem = item;
    nm.iButton = 0;
    nm.pitem = pitem;
    return SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

int HeightOf(HWND w, const HeaderState& s) {
    HDC dc = GetDC(w);
    // Falls back to the same font as Paint, so the height measured here fits the text drawn there.
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return tm.tmHeight + 8;
}

// Adds up the widths of the items before this one. With widths 120, 80 and 60, item 2 runs from
// 200 to 260. The index is not checked here, so it must lie in 0 to Count - 1.
RECT ItemRect(HWND w, const HeaderState& s, int item) {
    RECT c{};
    GetClientRect(w, &c);
    int left = 0;
    for (int i = 0; i < item; ++i) left += s.items[static_cast<std::size_t>(i)].width;
    return {left, 0, left + s.items[static_cast<std::size_t>(item)].width, c.bottom};
}

// Which item a point is on, and whether it is on a divider (the item left of it).
int HitTest(HWND w, const HeaderState& s, POINT p, UINT* flags) {
    RECT c{};
    GetClientRect(w, &c);
    *flags = 0;
    // Each side is tested on its own, so a point above and to the left of the client area gets
    // both flags.
    if (p.y < 0) *flags |= HHT_ABOVE;
    if (p.y >= c.bottom) *flags |= HHT_BELOW;
    if (p.x < 0) *flags |= HHT_TOLEFT;
    if (p.x >= c.right) *flags |= HHT_TORIGHT;
    if (*flags) return -1;
    int left = 0;
    // Dividers are tried before the button body and the first match wins. With widths 120 and 80,
    // x = 122 lies in item 1 but grabs item 0's divider. An item of 8 pixels or fewer that follows
    // another has no body left to click.
    for (int i = 0; i < Count(s); ++i) {
        const int right = left + s.items[static_cast<std::size_t>(i)].width;
        // A divider belongs to the item on its left; a zero-width item after it opens from it.
        if (p.x >= right - kDividerSlop && p.x < right + kDividerSlop) {
            // With widths 120 and 0, x from 116 to 119 resizes item 0, while 120 to 123 pulls the
            // hidden item 1 open. Without this case a column dragged to nothing could not be
            // dragged back.
            if (p.x >= right && i + 1 < Count(s) && s.items[static_cast<std::size_t>(i) + 1].width == 0) {
                *flags = HHT_ONDIVOPEN;
                return i + 1;
            }
            *flags = HHT_ONDIVIDER;
            return i;
        }
        if (p.x >= left && p.x < right) {
            *flags = HHT_ONHEADER;
            return i;
        }
        left = right;
    }
    *flags = HHT_NOWHERE;
    return -1;
}

void Redraw(HWND w) { InvalidateRect(w, nullptr, TRUE); }

// The parent may refuse a change (HDN_ITEMCHANGINGW); it hears of the change made after.
bool ChangeItem(HWND w, HeaderState& s, int item, const HDITEMW& change) {
    // The parent is handed a copy, so what it writes into the structure's fields does not alter
    // the change being made.
    HDITEMW asked = change;
    if (Notify(w, HDN_ITEMCHANGINGW, item, &asked)) return false;
    HeaderItem& it = s.items[static_cast<std::size_t>(item)];
    // Widths are kept at zero or more; ItemRect and HitTest add them up and count on edges that
    // never run backwards.
    if (change.mask & HDI_WIDTH) it.width = std::max(0, change.cxy);
    if (change.mask & HDI_TEXT) it.text = GivenText(change.pszText);
    if (change.mask & HDI_FORMAT) it.fmt = change.fmt;
    if (change.mask & HDI_BITMAP) it.bitmap = change.hbm;
    if (change.mask & HDI_LPARAM) it.lParam = change.lParam;
    if (change.mask & HDI_IMAGE) it.image = change.iImage;
    Redraw(w);
    HDITEMW told = change;
    Notify(w, HDN_ITEMCHANGEDW, item, &told);
    return true;
}

// Fills the fields the caller's mask asks for and leaves the others as they were. The text buffer
// belongs to the caller.
void Fill(const HeaderItem& it, HDITEMW* out) {
    if (out->mask & HDI_WIDTH) out->cxy = it.width;
    if (out->mask & HDI_FORMAT) out->fmt = it.fmt;
    if (out->mask & HDI_BITMAP) out->hbm = it.bitmap;
    if (out->mask & HDI_LPARAM) out->lParam = it.lParam;
    if (out->mask & HDI_IMAGE) out->iImage = it.image;
    if ((out->mask & HDI_TEXT) && out->pszText && out->cchTextMax > 0) {
        // One place is kept for the terminating null: a cchTextMax of 4 turns "Name" into "Nam".
        // The test for cchTextMax > 0 above keeps the subtraction from going negative before the
        // cast to an unsigned size.
        const std::size_t n = std::min(it.text.size(), static_cast<std::size_t>(out->cchTextMax - 1));
        std::copy_n(it.text.begin(), n, out->pszText);
        out->pszText[n] = 0;
    }
}

// A null handle or a failed query gives a size of 0 by 0, so the layout reserves no width for the
// picture itself.
SIZE BitmapSize(HBITMAP bitmap) {
    BITMAP bm{};
    if (!bitmap || !GetObjectW(ToGdiObj(bitmap), sizeof bm, &bm)) return {0, 0};
    return {bm.bmWidth, bm.bmHeight};
}

// A filled triangle: pointing up for HDF_SORTUP, down for HDF_SORTDOWN.
void DrawArrow(HDC dc, int x, int y, bool up) {
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNTEXT));
    HGDIOBJ old = SelectObject(dc, ToGdiObj(pen));
    for (int row = 0; row < kArrowHeight; ++row) {
        // Going down the rows, half runs 0, 1, 2, 3 for an up arrow and 3, 2, 1, 0 for a down
        // arrow, which gives lines of 1, 3, 5, 7 pixels or the reverse.
        const int half = up ? row : kArrowHeight - 1 - row;
        const int cx = x + kArrowWidth / 2;
        MoveToEx(dc, cx - half, y + row, nullptr);
        // LineTo leaves out its end point, hence the + 1; without it the tip, where half is 0,
        // would not be drawn.
        LineTo(dc, cx + half + 1, y + row);
    }
    // The pen has to be out of the DC before it is deleted.
    SelectObject(dc, old);
    DeleteObject(ToGdiObj(pen));
}

// Draws the button's edge, then its content from left to right: bitmap, text, right-hand bitmap,
// arrow. The text is measured with the font that Paint has already selected into dc.
void PaintItem(HWND w, HDC dc, const HeaderState& s, int i) {
    const HeaderItem& it = s.items[static_cast<std::size_t>(i)];
    RECT r = ItemRect(w, s, i);
    if (r.right <= r.left) return;
    const bool down = i == s.pressed && s.pressedInside;
    RECT edge = r;
    DrawEdge(dc, &edge, down ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_MIDDLE | (down ? BF_FLAT : 0u));
    // The matching RestoreDC undoes the clip and the text settings. If the clip stayed, the next
    // item would be cut to this item's area and its content would vanish.
    const int saved = SaveDC(dc);
    IntersectClipRect(dc, r.left + 2, r.top + 2, r.right - 2, r.bottom - 2);
    const int shift = down ? 1 : 0;

    const bool hasBitmap = (it.fmt & HDF_BITMAP) && it.bitmap;
    const SIZE bm = hasBitmap ? BitmapSize(it.bitmap) : SIZE{0, 0};
    SIZE text{0, 0};
    if (!it.text.empty()) GetTextExtentPoint32W(dc, it.text.c_str(), static_cast<int>(it.text.size()), &text);
    const bool arrow = (it.fmt & (HDF_SORTUP | HDF_SORTDOWN)) != 0;
    const int gap = kMargin;
    // The total width, with a gap only between parts that are there. A 12 pixel bitmap, 30 pixels
    // of text and an arrow make 12 + 6 + 30 + 6 + 7 = 61. In a 120 pixel item at 0, that starts at
    // 120 - 6 - 61 = 53 when right-aligned and at 6 + (108 - 61) / 2 = 29 when centred.
    int content = text.cx;
    if (hasBitmap) content += bm.cx + (text.cx ? gap : 0);
    if (arrow) content += kArrowWidth + (content ? gap : 0);

    const int inner = r.right - r.left - 2 * kMargin;
    int x = r.left + kMargin;
    switch (it.fmt & HDF_JUSTIFYMASK) {
    case HDF_RIGHT: x = r.right - kMargin - content; break;
    case HDF_CENTER: x = r.left + kMargin + (inner - content) / 2; break;
    default: break;
    }
    // Content wider than the item would start left of the margin when centred or right-aligned.
    // This keeps its beginning in view and lets the clip cut the end.
    x = std::max(x, r.left + kMargin);
    x += shift;
    const int mid = (r.top + r.bottom) / 2 + shift;

    // BitBlt needs a source DC, so the bitmap is selected into a temporary one and taken out again
    // before that DC is deleted.
    auto drawBitmap = [&](int at) {
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, ToGdiObj(it.bitmap));
        BitBlt(dc, at, mid - bm.cy / 2, bm.cx, bm.cy, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
    };
    const bool bitmapRight = hasBitmap && (it.fmt & HDF_BITMAP_ON_RIGHT);
    if (hasBitmap && !bitmapRight) {
        drawBitmap(x);
        x += bm.cx + (text.cx ? gap : 0);
    }
    if (text.cx) {
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(IsWindowEnabled(w) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        TextOutW(dc, x, mid - text.cy / 2, it.text.c_str(), static_cast<int>(it.text.size()));
        x += text.cx;
    }
    if (bitmapRight) {
        x += text.cx ? gap : 0;
        drawBitmap(x);
        x += bm.cx;
    }
    if (arrow) {
        x += (text.cx || hasBitmap) ? gap : 0;
        // HDF_SORTUP wins if both sort flags are set.
        DrawArrow(dc, x, mid - kArrowHeight / 2, (it.fmt & HDF_SORTUP) != 0);
    }
    RestoreDC(dc, saved);
}

void Paint(HWND w, HDC dc, HeaderState& s) {
    RECT c{};
    GetClientRect(w, &c);
    // The whole client area is painted here because WM_ERASEBKGND paints nothing.
    FillRect(dc, &c, GetSysColorBrush(COLOR_BTNFACE));
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(DEFAULT_GUI_FONT));
    for (int i = 0; i < Count(s); ++i) PaintItem(w, dc, s, i);
    // The space right of the last item is an empty button.
    int right = 0;
    for (const HeaderItem& it : s.items) right += it.width;
    // Items ending at 260 in a 400 pixel header leave a blank raised button from 260 to 400.
    if (right < c.right) {
        RECT rest{right, 0, c.right, c.bottom};
        DrawEdge(dc, &rest, EDGE_RAISED, BF_RECT | BF_MIDDLE);
    }
    SelectObject(dc, old);
}

void EndTrack(HWND w, HeaderState& s);

// A move of the dragged divider; the parent that answers HDN_TRACKW with TRUE ends the drag there.
void Track(HWND w, HeaderState& s, int x) {
    const RECT r = ItemRect(w, s, s.tracking);
    // The offset keeps the divider at the same distance from the pointer. A divider at 120 grabbed
    // at 118 has offset 2, so moving to 138 gives item 0 a width of 138 + 2 - 0 = 140. Dragging
    // past the item's left edge stops at 0.
    const int width = std::max(0, x + s.trackOffset - r.left);
    // Vertical moves, and a release without any movement, send no HDN_TRACKW.
    if (width == s.trackWidth) return;
    HDITEMW item{};
    item.mask = HDI_WIDTH;
    item.cxy = width;
    if (Notify(w, HDN_TRACKW, s.tracking, &item)) {
        // EndTrack comes before ReleaseCapture because it sets tracking to -1. The
        // WM_CAPTURECHANGED that the release causes then finds no drag to end. The width refused
        // here is not yet in trackWidth, so the drag ends at the one before it.
        EndTrack(w, s);
        if (GetCapture() == w) ReleaseCapture();
        return;
    }
    // The parent may have deleted the dragged item while it handled HDN_TRACKW.
    if (s.tracking < 0 || s.tracking >= Count(s)) return;
    s.trackWidth = width;
    if (StyleOf(w) & HDS_FULLDRAG) ChangeItem(w, s, s.tracking, item);
}

void EndTrack(HWND w, HeaderState& s) {
    const int item = s.tracking;
    // Cleared before the parent is told, so that a capture change during its handler does not end
    // the same drag twice.
    s.tracking = -1;
    if (item < 0 || item >= Count(s)) return;
    HDITEMW change{};
    change.mask = HDI_WIDTH;
    change.cxy = s.trackWidth;
    Notify(w, HDN_ENDTRACKW, item, &change);
    // With HDS_FULLDRAG the item normally has this width already and no further change is asked
    // for. Otherwise this is where the drag takes effect, and the parent can still refuse it
    // through HDN_ITEMCHANGINGW, which leaves the old width.
    if (s.items[static_cast<std::size_t>(item)].width != s.trackWidth) ChangeItem(w, s, item, change);
}

void ButtonDown(HWND w, HeaderState& s, POINT p, bool doubleClick) {
    UINT flags = 0;
    const int item = HitTest(w, s, p, &flags);
    if (item < 0) return;
    if (flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN)) {
        if (doubleClick) {
            // The control only reports the double-click; any resizing to fit is left to the
            // parent.
            Notify(w, HDN_DIVIDERDBLCLICKW, item, nullptr);
            return;
        }
        HDITEMW start{};
        start.mask = HDI_WIDTH;
        start.cxy = s.items[static_cast<std::size_t>(item)].width;
        if (Notify(w, HDN_BEGINTRACKW, item, &start)) return;   // refused
        // While it was asked, the parent may have destroyed the window, and the state with it, or
        // removed items. The window is tested first because s is not to be read once it is gone.
        if (!IsWindow(w) || item >= Count(s)) return;
        s.tracking = item;
        // Read again rather than taken from start, as the parent may have changed the width in its
        // handler.
        s.trackWidth = s.items[static_cast<std::size_t>(item)].width;
        s.trackOffset = ItemRect(w, s, item).right - p.x;
        // Capture keeps the moves and the release coming after the pointer leaves the header.
        SetCapture(w);
        return;
    }
    // A double-click on the body counts as a press like any other, so two quick clicks can give
    // two HDN_ITEMCLICKW.
    if ((flags & HHT_ONHEADER) && (StyleOf(w) & HDS_BUTTONS)) {
        s.pressed = item;
        s.pressedInside = true;
        SetCapture(w);
        Redraw(w);
    }
}

void ButtonUp(HWND w, HeaderState& s, POINT p) {
    if (s.tracking >= 0) {
        // The release point counts as a last move. Track may end the drag itself if the parent
        // answers TRUE, hence the second test of tracking.
        Track(w, s, p.x);
        if (s.tracking >= 0) EndTrack(w, s);
        if (GetCapture() == w) ReleaseCapture();
        return;
    }
    if (s.pressed < 0) return;
    const int item = s.pressed;
    const bool inside = s.pressedInside;
    // The press is cleared before the capture is released, so WM_CAPTURECHANGED finds nothing to
    // cancel. The click goes out last, when the header is at rest and this function no longer
    // needs s.
    s.pressed = -1;
    s.pressedInside = false;
    if (GetCapture() == w) ReleaseCapture();
    Redraw(w);
    if (inside && item < Count(s)) Notify(w, HDN_ITEMCLICKW, item, nullptr);
}

void MouseMove(HWND w, HeaderState& s, POINT p) {
    if (s.tracking >= 0) {
        Track(w, s, p.x);
        return;
    }
    if (s.pressed >= 0) {
        UINT flags = 0;
        // Sliding off the held button raises it, and coming back pushes it down again. The divider
        // zones count as outside: over a 120 pixel item 0, x = 118 raises it, and a release there
        // gives no click.
        const bool inside = HitTest(w, s, p, &flags) == s.pressed && (flags & HHT_ONHEADER);
        if (inside != s.pressedInside) {
            s.pressedInside = inside;
            Redraw(w);
        }
    }
}

// Fields missing from the mask keep the HeaderItem defaults, so an item inserted without HDI_WIDTH
// has width 0 and is not drawn. The parent is not asked, unlike in ChangeItem.
LRESULT Insert(HWND w, HeaderState& s, int at, const HDITEMW* in) {
    if (!in) return -1;
    HeaderItem it;
    if (in->mask & HDI_WIDTH) it.width = std::max(0, in->cxy);
    if (in->mask & HDI_TEXT) it.text = GivenText(in->pszText);
    if (in->mask & HDI_FORMAT) it.fmt = in->fmt;
    if (in->mask & HDI_BITMAP) it.bitmap = in->hbm;
    if (in->mask & HDI_LPARAM) it.lParam = in->lParam;
    if (in->mask & HDI_IMAGE) it.image = in->iImage;
    // An index past the end appends: with two items, 9 becomes 2. The clamped index is what the
    // caller gets back.
    at = std::clamp(at, 0, Count(s));
    s.items.insert(s.items.begin() + at, std::move(it));
    // A press or drag follows its item when that item moves right: pressed 1 becomes 2 after an
    // insertion at 0. The value -1 stays put, since at is not negative here.
    if (s.pressed >= at) ++s.pressed;
    if (s.tracking >= at) ++s.tracking;
    Redraw(w);
    return at;
}

}  // namespace

LRESULT HeaderProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    HeaderState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        // Breaks out to DefWindowProcW, whose nonzero answer lets the creation go on.
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_SETFONT:
        if (!Kept::SetFont(s, wParam)) return 0;
        if (LOWORD(lParam)) Redraw(w);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case HDM_GETITEMCOUNT:
        return s ? Count(*s) : -1;
    case HDM_INSERTITEMW:
        return s ? Insert(w, *s, static_cast<int>(wParam), reinterpret_cast<const HDITEMW*>(lParam)) : -1;
    case HDM_DELETEITEM: {
        const int item = static_cast<int>(wParam);
        if (!s || item < 0 || item >= Count(*s)) return FALSE;
        s->items.erase(s->items.begin() + item);
        // Losing the pressed or dragged item cancels the action. The indexes are reset before the
        // capture is released; otherwise WM_CAPTURECHANGED would give the dragged width to the
        // item that moved into this place.
        if (s->pressed == item || s->tracking == item) {
            s->pressed = s->tracking = -1;
            if (GetCapture() == w) ReleaseCapture();
        }
        if (s->pressed > item) --s->pressed;
        if (s->tracking > item) --s->tracking;
        Redraw(w);
        return TRUE;
    }
    case HDM_GETITEMW: {
        const int item = static_cast<int>(wParam);
        if (!s || !lParam || item < 0 || item >= Count(*s)) return FALSE;
        Fill(s->items[static_cast<std::size_t>(item)], reinterpret_cast<HDITEMW*>(lParam));
        return TRUE;
    }
    case HDM_SETITEMW: {
        const int item = static_cast<int>(wParam);
        if (!s || !lParam || item < 0 || item >= Count(*s)) return FALSE;
        // FALSE also means that the parent refused the change.
        return ChangeItem(w, *s, item, *reinterpret_cast<const HDITEMW*>(lParam)) ? TRUE : FALSE;
    }
    case HDM_GETITEMRECT: {
        const int item = static_cast<int>(wParam);
        if (!s || !lParam || item < 0 || item >= Count(*s)) return FALSE;
        *reinterpret_cast<RECT*>(lParam) = ItemRect(w, *s, item);
        return TRUE;
    }
    case HDM_HITTEST: {
        auto* info = reinterpret_cast<HDHITTESTINFO*>(lParam);
        if (!s || !info) return -1;
        info->iItem = HitTest(w, *s, info->pt, &info->flags);
        return info->iItem;
    }
    // Moves nothing itself: the caller gets a position to pass to SetWindowPos, and its rectangle
    // shrinks to what is left below. With a text height of 13 the header is 21 high, so a top of 0
    // becomes 21. HDS_HIDDEN gives height 0 and leaves the rectangle alone.
    case HDM_LAYOUT: {
        auto* layout = reinterpret_cast<HDLAYOUT*>(lParam);
        if (!s || !layout || !layout->prc || !layout->pwpos) return FALSE;
        RECT& r = *layout->prc;
        const int height = (StyleOf(w) & HDS_HIDDEN) ? 0 : HeightOf(w, *s);
        *layout->pwpos = WINDOWPOS{w, nullptr, r.left, r.top, r.right - r.left, height, SWP_NOZORDER | SWP_NOACTIVATE};
        // Comes after the position is filled in, which needs the old top.
        r.top += height;
        return TRUE;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (s) ButtonDown(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, message == WM_LBUTTONDBLCLK);
        return 0;
    case WM_LBUTTONUP:
        if (s) ButtonUp(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    case WM_MOUSEMOVE:
        // The macros read signed coordinates, which matters under capture: a pointer left of the
        // header gives a small negative x, not one near 65535.
        if (s) MouseMove(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    case WM_CAPTURECHANGED:
        // Capture taken away ends a drag at its last width, as a release would, but drops a press
        // without a click. The control's own releases clear both indexes first and pass through
        // here without effect.
        if (s && reinterpret_cast<HWND>(lParam) != w) {
            if (s->tracking >= 0) EndTrack(w, *s);
            if (s->pressed >= 0) {
                s->pressed = -1;
                s->pressedInside = false;
                Redraw(w);
            }
        }
        return 0;
    case WM_SETCURSOR: {
        // The divider cursor over a divider, whatever the class cursor.
        if (!s || static_cast<SHORT>(LOWORD(lParam)) != HTCLIENT) break;
        POINT p{};
        // WM_SETCURSOR carries no position, so the pointer is asked for and turned from screen
        // into client coordinates.
        GetCursorPos(&p);
        ScreenToClient(w, &p);
        UINT flags = 0;
        if (s->tracking >= 0 || (HitTest(w, *s, p, &flags) >= 0 && (flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN)))) {
            SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
            return TRUE;
        }
        // DefWindowProcW offers the message to the parent first; TRUE means that a cursor has been
        // chosen, and it must not be replaced here.
        if (DefWindowProcW(w, message, wParam, lParam)) return TRUE;
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));   // the class's cursor
        return TRUE;
    }
    case WM_ENABLE:
        // PaintItem picks the text colour by the enabled state, so a repaint is all that is
        // needed.
        Redraw(w);
        return 0;
    case WM_ERASEBKGND:
        // Claims the erasing is done, since Paint fills the whole client area; erasing first would
        // only add flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        // BeginPaint and EndPaint run even without state, because they validate the area;
        // otherwise WM_PAINT would keep coming.
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
