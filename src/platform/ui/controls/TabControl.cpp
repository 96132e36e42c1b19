// The tab control: one row of tabs over a raised body, text and images from an image list,
// owner-drawn tabs, and the selection changed by mouse and arrows with TCN_SELCHANGING (which
// may refuse) and TCN_SELCHANGE.
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommonControlClasses.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <string>
#include <vector>

namespace win::ui_detail {

namespace {

// Implements the tab control as one window procedure over a TabState per window. Tab positions are
// not stored: painting, hit tests, item rectangles and the display area each run Measure afresh,
// so they agree after a change of text, font or images, and such a change only has to invalidate
// the window. Mouse and arrow input goes through UserSelect, which notifies the parent before and
// after the change, while TCM_SETCURSEL writes the index directly and sends nothing. The selected
// index is either -1 or a valid position, and inserting or deleting tabs adjusts it.
constexpr int kMargin = 2;    // the row's distance from the control's top and left edge
constexpr int kPadX = 6;      // text and image from a tab's sides
constexpr int kImageGap = 3;  // between a tab's image and its text
constexpr int kBody = 4;      // the display area inside the body's edge

// One tab. An image of -1 means none; param is the caller's value, given back by TCM_GETITEMW and
// passed to an owner that draws the tab.
struct TabItem {
    std::u16string text;
    int image = -1;
    LPARAM param = 0;
};

// selected is -1 when no tab is chosen, as after the selected one was deleted. Otherwise it
// indexes items, so code that inserts or erases must move it along with the tab it stands for.
struct TabState {
    std::vector<TabItem> items;
    int selected = -1;
    HFONT font = nullptr;
    HIMAGELIST images = nullptr;
    bool focused = false;
};

using Kept = ControlState<TabState>;
DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }
int Count(const TabState& s) { return static_cast<int>(s.items.size()); }

// Zero in both directions without an image list, so callers can compare or add the size without
// testing for a list first.
SIZE ImageSize(const TabState& s) {
    SIZE size{0, 0};
    int cx = 0, cy = 0;
    if (s.images && ImageList_GetIconSize(s.images, &cx, &cy)) size = {cx, cy};
    return size;
}

// An index beyond the list's end counts as no image. A tab given its index before the list is set,
// or left with one after a shorter list is set, is measured, hit and drawn as text alone.
bool HasImage(const TabState& s, const TabItem& item) {
    return s.images && item.image >= 0 && item.image < ImageList_GetImageCount(s.images);
}

// Measures with the control's font: the row's tab height and each tab's width.
struct Layout {
    int height = 0;
    std::vector<RECT> rects;
};

// Lays the tabs side by side from kMargin, each as wide as its text and image need. A 40-pixel
// text gives 2 * 6 + 40 = 52, so the first tab spans 2 to 54 and the second starts at 54. The
// rectangles ignore the selection; DrawnRect adds its enlargement.
Layout Measure(HWND w, const TabState& s) {
    Layout l;
    HDC dc = GetDC(w);
    // Must be the font PaintTab selects, or the text would not fit the width worked out here.
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const SIZE image = ImageSize(s);
    // The list's image height counts even if no tab shows an image, which keeps the row one
    // height. A 13-pixel font with 16-pixel images gives max(13, 16) + 6 = 22.
    l.height = std::max<int>(tm.tmHeight, image.cy) + 6;
    int x = kMargin;
    for (const TabItem& item : s.items) {
        SIZE text{0, 0};
        GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(item.text.c_str()), static_cast<int>(item.text.size()), &text);
        int width = 2 * kPadX + text.cx;
        if (HasImage(s, item)) width += image.cx + kImageGap;
        l.rects.push_back(RECT{x, kMargin, x + width, kMargin + l.height});
        x += width;
    }
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return l;
}

int RowBottom(const Layout& l) { return kMargin + l.height; }

// The rectangle a tab is painted and hit in. The selected tab grows by 2 at the left, right and
// top, overlapping its neighbours, and by 1 at the bottom, into the body's edge. With kMargin at
// 2, its top, and the left of a selected first tab, land exactly on 0; a smaller margin would cut
// them off.
RECT DrawnRect(const TabState& s, const Layout& l, int i) {
    RECT r = l.rects[static_cast<std::size_t>(i)];
    if (i == s.selected) {
        r.left -= 2;
        r.right += 2;
        r.top -= 2;
        r.bottom += 1;
    }
    return r;
}

// The header can live on the stack because SendMessageW returns only after the parent has handled
// it. Without a parent the answer is 0, which UserSelect takes as consent.
LRESULT Notify(HWND w, UINT code) {
    NMHDR header{w, static_cast<UINT_PTR>(GetWindowLongPtrW(w, GWLP_ID)), code};
    HWND parent = GetParent(w);
    return parent ? SendMessageW(parent, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header)) : 0;
}

// A change the user asked for: the parent may refuse it while TCN_SELCHANGING is handled.
void UserSelect(HWND w, int index) {
    TabState* s = Kept::Of(w);
    // Choosing the selected tab again ends here, so the parent hears nothing about it.
    if (!s || index < 0 || index >= Count(*s) || index == s->selected) return;
    if (Notify(w, TCN_SELCHANGING) != 0) return;
    // The parent's handler may have deleted tabs or destroyed the control, so the state is fetched
    // and the index checked again before it is written.
    s = Kept::Of(w);
    if (!s || index >= Count(*s)) return;
    s->selected = index;
    InvalidateRect(w, nullptr, TRUE);
    // Sent after the new index is stored, so a handler asking for TCM_GETCURSEL gets the new tab.
    // The state is not touched afterwards, whatever the handler does to the window.
    Notify(w, TCN_SELCHANGE);
}

// Returns the tab under a client point, or -1 with TCHT_NOWHERE. Right and bottom edges are
// exclusive, and where the enlarged selected tab overlaps a neighbour the lower index answers.
// flags may be null when only the index matters.
int HitTest(HWND w, const TabState& s, POINT p, UINT* flags) {
    const Layout l = Measure(w, s);
    for (int i = 0; i < Count(s); ++i) {
        const RECT r = DrawnRect(s, l, i);
        if (p.x < r.left || p.x >= r.right || p.y < r.top || p.y >= r.bottom) continue;
        if (flags) {
            const SIZE image = ImageSize(s);
            // Matches where PaintTab puts the image: for a 16-pixel image, from r.left + 6 up to
            // but not including r.left + 22. The rest of the tab counts as label, padding
            // included.
            const bool onImage = HasImage(s, s.items[static_cast<std::size_t>(i)]) && p.x >= r.left + kPadX &&
                                 p.x < r.left + kPadX + image.cx;
            *flags = onImage ? TCHT_ONITEMICON : TCHT_ONITEMLABEL;
        }
        return i;
    }
    if (flags) *flags = TCHT_NOWHERE;
    return -1;
}

void PaintTab(HWND w, HDC dc, const TabState& s, const Layout& l, int i) {
    const RECT r = DrawnRect(s, l, i);
    const TabItem& item = s.items[static_cast<std::size_t>(i)];
    // The tab's edges: highlight left and top, shadows right; open at the bottom.
    RECT edge = r;
    DrawEdge(dc, &edge, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
    // EDGE_RAISED is 2 pixels thick, so the content starts 2 in from the left, top and right. The
    // bottom is not inset because no edge is drawn there.
    RECT inside{r.left + 2, r.top + 2, r.right - 2, r.bottom};
    if (StyleOf(w) & TCS_OWNERDRAWFIXED) {
        // The owner draws within the tab's edges, which stay the control's.
        DRAWITEMSTRUCT dis{ODT_TAB, static_cast<UINT>(GetWindowLongPtrW(w, GWLP_ID)), static_cast<UINT>(i),
                           ODA_DRAWENTIRE, i == s.selected ? ODS_SELECTED : 0u, w, dc, inside,
                           static_cast<ULONG_PTR>(item.param)};
        if (!IsWindowEnabled(w)) dis.itemState |= ODS_DISABLED;
        if (HWND parent = GetParent(w)) SendMessageW(parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
        return;
    }
    // The 2 already taken by the edge is subtracted, so the content starts at r.left + kPadX, as
    // Measure and HitTest assume.
    int x = inside.left + kPadX - 2;
    const SIZE image = ImageSize(s);
    if (HasImage(s, item)) {
        // Centred in the height: 16 pixels of image in 20 of space start 2 below the inside's top.
        ImageList_Draw(s.images, item.image, dc, x, inside.top + (inside.bottom - inside.top - image.cy) / 2,
                       ILD_TRANSPARENT);
        x += image.cx + kImageGap;
    }
    HGDIOBJ old = SelectObject(dc, s.font ? ToGdiObj(s.font) : GetStockObject(SYSTEM_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(w) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    RECT text{x, inside.top, inside.right, inside.bottom};
    DrawTextW(dc, const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(item.text.c_str())), static_cast<int>(item.text.size()),
              &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    SelectObject(dc, old);
    if (i == s.selected && s.focused) {
        RECT focus{inside.left + 1, inside.top + 1, inside.right - 1, inside.bottom - 1};
        DrawFocusRect(dc, &focus);
    }
}

// WS_CLIPSIBLINGS: what lies under a shown sibling above this control (a property sheet's page
// over its display area) is left to that sibling.
void ClipSiblings(HWND w, HDC dc) {
    if (!(StyleOf(w) & WS_CLIPSIBLINGS)) return;
    // GW_HWNDPREV steps towards the top of the Z order, so just the siblings lying over this
    // control are visited.
    for (HWND above = GetWindow(w, GW_HWNDPREV); above; above = GetWindow(above, GW_HWNDPREV)) {
        if (!IsWindowVisible(above)) continue;
        RECT r{};
        GetWindowRect(above, &r);
        POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
        // GetWindowRect answers in screen coordinates, while the clip region of this DC is in the
        // control's client coordinates.
        ScreenToClient(w, &corners[0]);
        ScreenToClient(w, &corners[1]);
        ExcludeClipRect(dc, corners[0].x, corners[0].y, corners[1].x, corners[1].y);
    }
}

void Paint(HWND w, HDC dc, const TabState& s) {
    RECT client{};
    GetClientRect(w, &client);
    ClipSiblings(w, dc);
    const Layout l = Measure(w, s);
    HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
    FillRect(dc, &client, face);
    RECT body{client.left, RowBottom(l), client.right, client.bottom};
    DrawEdge(dc, &body, EDGE_RAISED, BF_RECT);
    // The selected tab is left for last, since it overlaps both its neighbours and the body's top
    // edge.
    for (int i = 0; i < Count(s); ++i)
        if (i != s.selected) PaintTab(w, dc, s, l, i);
    if (s.selected >= 0 && s.selected < Count(s)) {
        // The selected tab stands in front and opens into the body.
        const RECT r = DrawnRect(s, l, s.selected);
        // Three rows across the seam: the last row above the body and the two rows of the body's
        // top edge. It stays 2 pixels clear of each side, so the tab's own edges survive.
        RECT join{r.left + 2, RowBottom(l) - 1, r.right - 2, RowBottom(l) + 2};
        RECT back{r.left, r.top, r.right, r.bottom};
        // Wipes the neighbours' edges from under the enlarged tab before it is drawn.
        FillRect(dc, &back, face);
        PaintTab(w, dc, s, l, s.selected);
        // Has to follow PaintTab, or an owner's drawing could close the opening into the body
        // again.
        FillRect(dc, &join, face);
    }
}

// Copies only the fields named in the mask. An inserted tab keeps TabItem's defaults for the rest,
// and TCM_SETITEMW leaves the existing tab's other values alone. Null text with TCIF_TEXT set
// empties the text.
bool ReadItem(const TCITEMW* in, TabItem& item) {
    if (!in) return false;
    if (in->mask & TCIF_TEXT) item.text = in->pszText ? std::u16string(in->pszText) : std::u16string();
    if (in->mask & TCIF_IMAGE) item.image = in->iImage;
    if (in->mask & TCIF_PARAM) item.param = in->lParam;
    return true;
}

}  // namespace

LRESULT TabControlProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    TabState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_GETDLGCODE:
        // Without DLGC_WANTARROWS a dialog would use the arrows to move between its controls, and
        // WM_KEYDOWN below would not see them.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
        if (!Kept::SetFont(s, wParam)) return 0;
        if (LOWORD(lParam)) InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return Kept::Font(s);
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        if (s) s->focused = message == WM_SETFOCUS;
        // The focus rectangle on the selected tab appears or goes with the focus.
        InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_ENABLE:
    case WM_SIZE:
        InvalidateRect(w, nullptr, TRUE);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        if (!s) return 0;
        const int hit = HitTest(w, *s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, nullptr);
        if (hit >= 0) UserSelect(w, hit);
        return 0;
    }
    case WM_KEYDOWN:
        if (!s) return 0;
        if (wParam == VK_LEFT && s->selected > 0) UserSelect(w, s->selected - 1);
        else if (wParam == VK_RIGHT && s->selected + 1 < Count(*s)) UserSelect(w, s->selected + 1);
        return 0;
    case WM_ERASEBKGND:
        // Paint fills the whole client area itself, so erasing first would only add flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    case TCM_GETITEMCOUNT:
        return s ? Count(*s) : 0;
    case TCM_INSERTITEMW: {
        TabItem item;
        if (!s || !ReadItem(reinterpret_cast<const TCITEMW*>(lParam), item)) return -1;
        // An index past the end appends: 99 with three tabs becomes 3. The position really used is
        // the return value.
        const int at = std::clamp(static_cast<int>(wParam), 0, Count(*s));
        s->items.insert(s->items.begin() + at, std::move(item));
        // With nothing selected, the first tab becomes the selection wherever the new one went.
        // Otherwise a tab inserted at or before the selected one pushes it along: selected 1,
        // insert at 0, selected 2.
        if (s->selected < 0) s->selected = 0;
        else if (at <= s->selected && Count(*s) > 1) ++s->selected;
        InvalidateRect(w, nullptr, TRUE);
        return at;
    }
    case TCM_DELETEITEM: {
        const int at = static_cast<int>(wParam);
        if (!s || at < 0 || at >= Count(*s)) return FALSE;
        s->items.erase(s->items.begin() + at);
        // Deleting the selected tab leaves no selection rather than choosing a neighbour. Deleting
        // an earlier one shifts the index down, so the same tab stays selected.
        if (at == s->selected) s->selected = -1;
        else if (at < s->selected) --s->selected;
        InvalidateRect(w, nullptr, TRUE);
        return TRUE;
    }
    case TCM_DELETEALLITEMS:
        if (!s) return FALSE;
        s->items.clear();
        s->selected = -1;
        InvalidateRect(w, nullptr, TRUE);
        return TRUE;
    case TCM_GETITEMW: {
        const int at = static_cast<int>(wParam);
        auto* out = reinterpret_cast<TCITEMW*>(lParam);
        if (!s || !out || at < 0 || at >= Count(*s)) return FALSE;
        const TabItem& item = s->items[static_cast<std::size_t>(at)];
        if ((out->mask & TCIF_TEXT) && out->pszText && out->cchTextMax > 0) {
            // One place is kept for the terminator: with cchTextMax 5, "General" comes back as
            // "Gene".
            const std::size_t n = std::min(item.text.size(), static_cast<std::size_t>(out->cchTextMax - 1));
            std::copy_n(item.text.data(), n, out->pszText);
            out->pszText[n] = u'\0';
        }
        if (out->mask & TCIF_IMAGE) out->iImage = item.image;
        if (out->mask & TCIF_PARAM) out->lParam = item.param;
        return TRUE;
    }
    case TCM_SETITEMW: {
        const int at = static_cast<int>(wParam);
        if (!s || at < 0 || at >= Count(*s)) return FALSE;
        if (!ReadItem(reinterpret_cast<const TCITEMW*>(lParam), s->items[static_cast<std::size_t>(at)])) return FALSE;
        InvalidateRect(w, nullptr, TRUE);
        return TRUE;
    }
    case TCM_GETCURSEL:
        return s ? s->selected : -1;
    case TCM_SETCURSEL: {
        const int at = static_cast<int>(wParam);
        if (!s || at < 0 || at >= Count(*s)) return -1;
        // The previous index is the return value. An index out of range has already returned -1
        // and left the selection as it was.
        const int previous = s->selected;
        s->selected = at;
        InvalidateRect(w, nullptr, TRUE);
        return previous;
    }
    case TCM_GETITEMRECT: {
        const int at = static_cast<int>(wParam);
        auto* out = reinterpret_cast<RECT*>(lParam);
        // Gives the plain rectangle from Measure, without the enlargement of the selected tab.
        if (!s || !out || at < 0 || at >= Count(*s)) return FALSE;
        *out = Measure(w, *s).rects[static_cast<std::size_t>(at)];
        return TRUE;
    }
    case TCM_HITTEST: {
        auto* info = reinterpret_cast<TCHITTESTINFO*>(lParam);
        if (!s || !info) return -1;
        return HitTest(w, *s, info->pt, &info->flags);
    }
    case TCM_ADJUSTRECT: {
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (!s || !r) return 0;
        // With a row 19 high, RowBottom is 21 and top is 25. A wParam of 0 turns a window
        // rectangle {0, 0, 200, 120} into the display area {4, 25, 196, 116}; a nonzero one adds
        // the same amounts back.
        const int top = RowBottom(Measure(w, *s)) + kBody;
        const int sign = wParam ? -1 : 1;
        r->left += sign * kBody;
        r->right -= sign * kBody;
        r->top += sign * top;
        r->bottom -= sign * kBody;
        return 0;
    }
    case TCM_SETIMAGELIST: {
        if (!s) return 0;
        HIMAGELIST previous = s->images;
        s->images = reinterpret_cast<HIMAGELIST>(lParam);
        InvalidateRect(w, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(previous);
    }
    case TCM_GETIMAGELIST:
        return s ? reinterpret_cast<LRESULT>(s->images) : 0;
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
