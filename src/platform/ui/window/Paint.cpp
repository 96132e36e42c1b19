/*
 * Keeps track of what each window has to redraw and turns that into paint messages. RedrawWindow,
 * which the invalidate, validate and update calls go through, has Apply change the update regions
 * and due flags and wake the owning threads; PaintDue then finds a thread's next window to paint.
 * BeginPaint takes the pending state and clips the DC to it, while DefWindowPaint supplies the
 * default answers and the frame. The window lock is released before messages are sent from here,
 * because handlers call back into these functions. Where both locks are held, the GDI lock is
 * taken first.
 */
#include "platform/ui/window/Paint.h"

#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowClassTable.h"
#include "platform/ui/window/WindowIcon.h"
#include "platform/ui/window/WindowSystem.h"

#include <utility>
#include <vector>

namespace win {

using namespace ui_detail;
using GdiGuard = gdi_detail::Guard;

namespace {

using RegionPtr = std::shared_ptr<cairo_region_t>;

// Takes over the region and destroys it with the last pointer, so pass only a new region or a
// copy, never one that something else owns.
RegionPtr Own(cairo_region_t* r) { return RegionPtr(r, cairo_region_destroy); }

// The client area in its own coordinates, hence at 0,0; w.client itself is an offset within the
// window.
cairo_rectangle_int_t ClientBox(const Window& w) {
    return {0, 0, w.client.right - w.client.left, w.client.bottom - w.client.top};
}

// Under the lock: the window and its parents are all shown.
bool Shown(const Window& w) {
    // The desktop ends the walk before its own style is looked at. A chain that ends without
    // reaching it counts as shown too.
    for (const Window* p = &w; p; p = Find(p->parent)) {
        if (p->hwnd == S().desktop) return true;
        if (!(p->style & WS_VISIBLE)) return false;
    }
    return true;
}

// The update region can exist and be empty after a validation, so the pointer alone proves
// nothing. internalPaint asks for WM_PAINT without any region.
bool NeedsPaint(const Window& w) {
    return w.internalPaint || (w.update && !cairo_region_is_empty(w.update.get()));
}

void WakeForPaint(const Window& w) {
    if (auto q = QueueOf(w.tid)) Wake(*q, QS_PAINT);
}

// Under the lock: RDW_* applied to one window and, as the flags say, its children. `area` is in
// the window's client coordinates; null is all of it.
void Apply(Window& w, const cairo_region_t* area, UINT flags, std::vector<HWND>* touched) {
    // A hidden window records nothing, and the return also leaves out its children.
    if (!(w.style & WS_VISIBLE)) return;
    const cairo_rectangle_int_t box = ClientBox(w);
    // Works on a copy, so that clipping to the client box leaves the caller's region as it was.
    RegionPtr part = Own(area ? cairo_region_copy(area) : cairo_region_create_rectangle(&box));
    cairo_region_intersect_rectangle(part.get(), &box);
    if (flags & RDW_INVALIDATE) {
        // An area outside the client box makes no erase due, but RDW_FRAME below still counts.
        if (!cairo_region_is_empty(part.get())) {
            if (!w.update) w.update = Own(cairo_region_create());
            cairo_region_union(w.update.get(), part.get());
            if (flags & RDW_ERASE) w.eraseDue = true;
        }
        if (flags & RDW_FRAME) w.frameDue = true;
    } else if (flags & RDW_VALIDATE) {
        if (w.update) cairo_region_subtract(w.update.get(), part.get());
        // Erasing stays due while some of the region is left; validating the last of it cancels
        // the erase.
        if (!w.update || cairo_region_is_empty(w.update.get())) w.eraseDue = false;
        if (flags & RDW_NOFRAME) w.frameDue = false;
    }
    if (flags & RDW_INTERNALPAINT) w.internalPaint = true;
    if (flags & RDW_NOINTERNALPAINT) w.internalPaint = false;
    if (flags & RDW_NOERASE) w.eraseDue = false;
    // Tested after all the flags are applied, so a validation that leaves something due wakes the
    // thread as well.
    if (NeedsPaint(w) || w.frameDue) WakeForPaint(w);
    // Parents are listed before their children, the order in which RedrawWindow later sends its
    // immediate messages.
    touched->push_back(w.hwnd);
    // RDW_NOCHILDREN wins over RDW_ALLCHILDREN. With neither, children are included unless the
    // parent has WS_CLIPCHILDREN.
    const bool children =
        !(flags & RDW_NOCHILDREN) && ((flags & RDW_ALLCHILDREN) || !(w.style & WS_CLIPCHILDREN));
    if (!children) return;
    for (HWND h : w.children) {
        Window* c = Find(h);
        if (!c) continue;
        RegionPtr inChild = Own(cairo_region_copy(part.get()));
        // Moves the area from the parent's client coordinates to the child's. For a child at x =
        // 10 whose client starts 2 further in, the parent's x = 15 becomes 3.
        cairo_region_translate(inChild.get(), -(c->rect.left + c->client.left), -(c->rect.top + c->client.top));
        Apply(*c, inChild.get(), flags, touched);
    }
}

// The region of a region handle, copied (null when there is none or it is not a region).
RegionPtr CopyRegion(HRGN region) {
    // Copied under the GDI lock, so the result stays usable after the lock is released and
    // whatever becomes of the handle.
    GdiGuard guard(gdi_detail::Lock());
    auto o = gdi_detail::FindObject(reinterpret_cast<HGDIOBJ>(region));
    if (!o || o->kind != gdi_detail::Kind::Region) return nullptr;
    return Own(cairo_region_copy(static_cast<gdi_detail::Region&>(*o).region));
}

// WM_NCPAINT and WM_ERASEBKGND that are due, sent now.
void EraseNow(HWND hwnd) {
    bool frame = false, erase = false;
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        // Returns with the flags untouched, so the frame and the erase stay due until the window
        // can be drawn.
        if (!w || w->redrawOff || !Shown(*w)) return;
        // Cleared before the message is sent, so that a frame made due by the handler is not lost.
        // The erase flag is only read here and cleared further down.
        frame = std::exchange(w->frameDue, false);
        erase = w->eraseDue;
    }
    if (frame) SendMessageW(hwnd, WM_NCPAINT, 1, 0);
    if (!erase) return;
    HDC dc = GetDC(hwnd);
    RECT box{};
    GetUpdateRect(hwnd, &box, FALSE);
    {
        // GDI lock outside, window lock inside; taking them the other way round elsewhere could
        // deadlock.
        GdiGuard guard(gdi_detail::Lock());
        RegionPtr update;
        {
            Guard g(Lock());
            // Looked up again, because the WM_NCPAINT handler may have destroyed the window or
            // changed its update region.
            Window* w = Find(hwnd);
            if (w) {
                w->eraseDue = false;
                if (w->update) update = Own(cairo_region_copy(w->update.get()));
            }
        }
        if (gdi_detail::DC* d = gdi_detail::FindDC(dc); d && update) {
            // The region is in client coordinates and the DC's visible region is offset by its
            // origin, so it is shifted before the two are intersected. The clip keeps the erase
            // off content that is still valid.
            cairo_region_translate(update.get(), d->origin.x, d->origin.y);
            if (d->visible) cairo_region_intersect(update.get(), d->visible.get());
            d->visible = update;
        }
    }
    if (dc) {
        // The update region stays in place, so a WM_PAINT still follows, with no erase due any
        // more.
        SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        ReleaseDC(hwnd, dc);
    }
}

// Asked again just before each WM_PAINT of RedrawWindow, since a handler run earlier may have
// painted, hidden or destroyed this window.
bool PaintPending(HWND hwnd) {
    Guard g(Lock());
    Window* w = Find(hwnd);
    return w && !w->redrawOff && Shown(*w) && NeedsPaint(*w);
}

// Searches depth first, a parent before its children. A window that is hidden or has redraw off
// cuts off its whole subtree, whereas one of another thread is only passed over, as its children
// may belong to `tid`. A null `passes` accepts every window.
HWND FirstDue(Window& w, DWORD tid, bool (*passes)(HWND, HWND), HWND filter) {
    if (!(w.style & WS_VISIBLE) || w.redrawOff) return nullptr;
    if (w.tid == tid && NeedsPaint(w) && (!passes || passes(filter, w.hwnd))) return w.hwnd;
    for (HWND h : w.children)
        if (Window* c = Find(h))
            if (HWND found = FirstDue(*c, tid, passes, filter)) return found;
    return nullptr;
}

bool ShownAndDrawn(HWND hwnd) {
    Guard g(Lock());
    Window* w = Find(hwnd);
    return w && !w->redrawOff && Shown(*w);
}

// Outlines a rectangle one pixel wide: top and left in one colour, bottom and right in another.
void Edge(HDC dc, RECT r, int topLeft, int bottomRight) {
    RECT t{r.left, r.top, r.right - 1, r.top + 1}, l{r.left, r.top, r.left + 1, r.bottom - 1};
    RECT b{r.left, r.bottom - 1, r.right, r.bottom}, rr{r.right - 1, r.top, r.right, r.bottom};
    FillRect(dc, &t, GetSysColorBrush(topLeft));
    FillRect(dc, &l, GetSysColorBrush(topLeft));
    FillRect(dc, &b, GetSysColorBrush(bottomRight));
    FillRect(dc, &rr, GetSysColorBrush(bottomRight));
}

RECT Shrink(RECT r, int by) { return {r.left + by, r.top + by, r.right - by, r.bottom - by}; }

// A raised caption button with its glyph.
void CaptionButton(HDC dc, RECT r, const char16_t* glyph) {
    FillRect(dc, &r, GetSysColorBrush(COLOR_3DFACE));
    Edge(dc, r, COLOR_3DHIGHLIGHT, COLOR_3DDKSHADOW);
    Edge(dc, Shrink(r, 1), COLOR_3DFACE, COLOR_3DSHADOW);
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    // DrawTextW takes a non-const pointer but doesn't write to the text with these flags; -1 has
    // it read up to the terminator.
    DrawTextW(dc, const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(glyph)), -1, &r,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

// The classic frame: borders by style, the caption in the active or inactive colours with the
// title and the close and help buttons, and the client edge.
// `activeNow` overrides the activation state while it changes.
void DrawFrame(HWND hwnd, int activeNow = -1) {
    // All window state is copied under the lock first, and the drawing happens after its release.
    DWORD style = 0, exStyle = 0;
    bool active = false;
    std::u16string title;
    RECT in{};
    HICON icon = nullptr;
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        if (!w) return;
        style = w->style;
        exStyle = w->exStyle;
        title = w->text;
        // The system menu's place shows the small icon; a tool window has neither.
        if ((style & WS_SYSMENU) && !(exStyle & WS_EX_TOOLWINDOW)) icon = ShownIcon(hwnd, false);
        in = NonClientInsets(style, exStyle, false);
        HWND top = hwnd;
        // Climbs from a child to its top-level window, because a child's caption follows the
        // activation of the window it sits in.
        for (Window* p = w; p && (p->style & WS_CHILD); p = Find(p->parent)) top = p->parent;
        if (auto q = QueueOf(w->tid)) active = q->active == top;
        if (activeNow >= 0) active = activeNow != 0;
    }
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    // The window DC starts at the window's own corner, so the frame is laid out from 0,0 and not
    // in screen coordinates.
    const RECT whole{0, 0, wr.right - wr.left, wr.bottom - wr.top};
    HDC dc = GetWindowDC(hwnd);
    if (!dc) return;
    RECT r = whole;
    if (style & (WS_THICKFRAME | WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) {
        // Raised outer edges; a sizing border shows its border colour between them.
        Edge(dc, r, COLOR_3DLIGHT, COLOR_3DDKSHADOW);
        Edge(dc, Shrink(r, 1), COLOR_3DHIGHLIGHT, COLOR_3DSHADOW);
        // Full border widths, of which the two edges above take 2 pixels. The loop fills the rest:
        // rings 2 to 7 of a sizing border, ring 2 alone of a dialog frame.
        const int b = (style & WS_THICKFRAME) ? 8 : 3;
        const int fill = (style & WS_THICKFRAME) ? (active ? COLOR_ACTIVEBORDER : COLOR_INACTIVEBORDER) : COLOR_3DFACE;
        for (int i = 2; i < b; ++i) Edge(dc, Shrink(r, i), fill, fill);
        r = Shrink(r, b);
    } else if (style & WS_BORDER) {
        Edge(dc, r, COLOR_WINDOWFRAME, COLOR_WINDOWFRAME);
        r = Shrink(r, 1);
    }
    // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so both bits are compared; a plain test
    // would also match a window that only has a border.
    if ((style & WS_CAPTION) == WS_CAPTION) {
        // The height includes the one pixel line under the caption: of 23 rows, 22 take the
        // caption colour and the last the face colour.
        const int height = (exStyle & WS_EX_TOOLWINDOW) ? 17 : 23;
        RECT caption{r.left, r.top, r.right, r.top + height - 1};
        RECT line{r.left, r.top + height - 1, r.right, r.top + height};
        FillRect(dc, &caption, GetSysColorBrush(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
        FillRect(dc, &line, GetSysColorBrush(COLOR_3DFACE));
        // For a height of 23 the side is 18, which makes a button 20 wide and 18 high, 2 pixels
        // off the caption's top and right.
        const int side = height - 5;
        RECT button{caption.right - 2 - side - 2, caption.top + 2, caption.right - 2, caption.top + 2 + side};
        int textRight = caption.right - 2;
        if (style & WS_SYSMENU) {
            CaptionButton(dc, button, u"x");
            textRight = button.left - 2;
            // Moves one button to the left: 18 + 4 = 22 is the button's width of 20 plus a gap of
            // 2.
            button.left -= side + 4;
            button.right -= side + 4;
            if (exStyle & WS_EX_CONTEXTHELP) {
                CaptionButton(dc, button, u"?");
                textRight = button.left - 2;
            }
        }
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
        int textLeft = caption.left + 4;
        if (icon && (style & WS_CAPTION) == WS_CAPTION) {
            const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
            DrawIconEx(dc, caption.left + 2, caption.top + (caption.bottom - caption.top - cy) / 2, icon, cx, cy, 0,
                       nullptr, DI_NORMAL);
            // With an icon 16 wide the title starts 21 pixels into the caption (2 + 16 + 3),
            // without one 4 pixels.
            textLeft = caption.left + 2 + cx + 3;
        }
        RECT text{textLeft, caption.top, textRight, caption.bottom};
        if (!title.empty())
            DrawTextW(dc, const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(title.c_str())), -1, &text,
                      DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        r.top += height;
    }
    if (exStyle & WS_EX_CLIENTEDGE) {
        // Starts two pixels above the end of the top inset, which leaves room for the two rings of
        // one pixel each.
        RECT edge{r.left, in.top - 2, r.right, r.bottom};
        Edge(dc, edge, COLOR_3DSHADOW, COLOR_3DHIGHLIGHT);
        Edge(dc, Shrink(edge, 1), COLOR_3DDKSHADOW, COLOR_3DLIGHT);
    }
    DrawWindowScrollBars(hwnd, dc);
    ReleaseDC(hwnd, dc);
}

}  // namespace

namespace ui_detail {

// Takes no lock itself, so the caller must hold the window lock while the window list is walked.
// Top-level windows are tried in the order of the desktop's children, and the desktop itself is
// never returned.
HWND PaintDue(DWORD tid, bool (*passes)(HWND, HWND), HWND filter) {
    Window* desktop = Find(S().desktop);
    if (!desktop) return nullptr;
    for (HWND h : desktop->children)
        if (Window* w = Find(h))
            if (HWND found = FirstDue(*w, tid, passes, filter)) return found;
    return nullptr;
}

// True means the message is dealt with and *result is its answer; false leaves the message to the
// caller.
bool DefWindowPaint(HWND hwnd, UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
    *result = 0;
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        // Nothing is drawn in between, yet the pair is needed: BeginPaint takes the update region,
        // and without that the window would stay due and get WM_PAINT again and again.
        if (BeginPaint(hwnd, &ps)) EndPaint(hwnd, &ps);
        return true;
    }
    case WM_NCPAINT:
        DrawFrame(hwnd);
        return true;
    case WM_NCACTIVATE:
        // The caption changes colour.
        if (ShownAndDrawn(hwnd)) DrawFrame(hwnd, wParam ? 1 : 0);
        *result = TRUE;
        return false;   // the activation code has its own share of this message
    case WM_ERASEBKGND: {
        HBRUSH brush = nullptr;
        {
            Guard g(Lock());
            if (Window* w = Find(hwnd); w && w->cls) brush = w->cls->wc.hbrBackground;
        }
        // Without a class brush the answer stays 0, from which BeginPaint sets fErase to tell the
        // painter that the background is not erased.
        if (!brush) return true;
        RECT client{};
        GetClientRect(hwnd, &client);
        // Fills the whole client area; a DC from BeginPaint or EraseNow is already clipped to the
        // update region.
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        *result = 1;
        return true;
    }
    case WM_SETREDRAW: {
        Guard g(Lock());
        if (Window* w = Find(hwnd)) {
            // Apply goes on recording while redraw is off, so turning it on again only has to wake
            // the thread for what has gathered.
            w->redrawOff = !wParam;
            if (!w->redrawOff && (NeedsPaint(*w) || w->frameDue)) WakeForPaint(*w);
        }
        return true;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: {
        // Edit and list boxes get the window colour, scroll bars their own, and the rest the
        // dialog face. The same colour goes into the DC and the returned brush, so text background
        // and fill match.
        const int back = (message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX) ? COLOR_WINDOW
                         : message == WM_CTLCOLORSCROLLBAR                             ? COLOR_SCROLLBAR
                                                                                       : COLOR_3DFACE;
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(back));
        *result = reinterpret_cast<LRESULT>(GetSysColorBrush(back));
        return true;
    }
    default:
        return false;
    }
}

}  // namespace ui_detail

BOOL RedrawWindow(HWND window, const RECT* update, HRGN region, UINT flags) {
    RegionPtr area;
    // A region takes precedence, and `update` is then ignored.
    if (region) {
        area = CopyRegion(region);
        if (!area) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    } else if (update) {
        cairo_rectangle_int_t r{update->left, update->top, update->right - update->left, update->bottom - update->top};
        // An empty rectangle has to become an empty region: a null area would mean the whole
        // window to Apply.
        area = Own(r.width > 0 && r.height > 0 ? cairo_region_create_rectangle(&r) : cairo_region_create());
    }
    std::vector<HWND> touched;
    {
        Guard g(Lock());
        if (!window) {
            // The desktop: every top-level window, whole.
            if (Window* d = Find(S().desktop))
                for (HWND h : d->children)
                    if (Window* w = Find(h)) Apply(*w, nullptr, flags | RDW_ALLCHILDREN, &touched);
        } else {
            Window* w = FindOrFail(window);
            if (!w) return FALSE;
            Apply(*w, area.get(), flags, &touched);
        }
    }
    // Runs after the lock is released, on handles and not pointers, because each message may
    // destroy windows further down the list.
    if (flags & (RDW_ERASENOW | RDW_UPDATENOW))
        for (HWND h : touched) {
            EraseNow(h);
            if ((flags & RDW_UPDATENOW) && PaintPending(h)) SendMessageW(h, WM_PAINT, 0, 0);
        }
    return TRUE;
}

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
    // With `erase` false, an erase that is already due stays due, since Apply only sets the flag
    // on request.
    return RedrawWindow(window, rect, nullptr, RDW_INVALIDATE | (erase ? RDW_ERASE : 0));
}

BOOL InvalidateRgn(HWND window, HRGN region, BOOL erase) {
    return RedrawWindow(window, nullptr, region, RDW_INVALIDATE | (erase ? RDW_ERASE : 0));
}

BOOL ValidateRect(HWND window, const RECT* rect) {
    // Children keep their own update regions when the parent is validated.
    return RedrawWindow(window, rect, nullptr, RDW_VALIDATE | RDW_NOCHILDREN);
}

BOOL ValidateRgn(HWND window, HRGN region) {
    return RedrawWindow(window, nullptr, region, RDW_VALIDATE | RDW_NOCHILDREN);
}

BOOL GetUpdateRect(HWND window, RECT* rect, BOOL erase) {
    RECT box{};
    {
        Guard g(Lock());
        Window* w = FindOrFail(window);
        if (!w) return FALSE;
        if (w->update && !cairo_region_is_empty(w->update.get())) {
            cairo_rectangle_int_t e;
            // The bounding box of the region, which may cover more than what is due: two small
            // areas in opposite corners give nearly the whole client area.
            cairo_region_get_extents(w->update.get(), &e);
            box = {e.x, e.y, e.x + e.width, e.y + e.height};
        }
    }
    if (rect) *rect = box;
    const bool any = box.right > box.left && box.bottom > box.top;
    // Done last, so the rectangle and the result describe the state before the erase handlers ran.
    if (any && erase) EraseNow(window);
    return any ? TRUE : FALSE;
}

int GetUpdateRgn(HWND window, HRGN region, BOOL erase) {
    RegionPtr copy;
    {
        Guard g(Lock());
        Window* w = FindOrFail(window);
        if (!w) return RGN_ERROR;
        // Copied under the window lock and stored under the GDI lock afterwards, so the two are
        // never held together here.
        copy = Own(w->update ? cairo_region_copy(w->update.get()) : cairo_region_create());
    }
    int type;
    {
        GdiGuard guard(gdi_detail::Lock());
        auto o = gdi_detail::FindObject(reinterpret_cast<HGDIOBJ>(region));
        if (!o || o->kind != gdi_detail::Kind::Region) {
            SetLastError(ERROR_INVALID_HANDLE);
            return RGN_ERROR;
        }
        auto& r = static_cast<gdi_detail::Region&>(*o);
        // Replaces the contents inside the caller's region object, so the handle stays the same.
        cairo_region_destroy(r.region);
        r.region = cairo_region_copy(copy.get());
        type = gdi_detail::RegionType(r.region);
    }
    if (erase && type != NULLREGION) EraseNow(window);
    return type;
}

BOOL UpdateWindow(HWND window) {
    {
        Guard g(Lock());
        if (!FindOrFail(window)) return FALSE;
    }
    // Without RDW_INVALIDATE nothing new becomes due; only what was already pending is sent.
    // RDW_ALLCHILDREN reaches the children of WS_CLIPCHILDREN parents too.
    return RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
    if (!paint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *paint = PAINTSTRUCT{};
    bool frame = false, erase = false;
    RegionPtr update;
    {
        Guard g(Lock());
        Window* w = FindOrFail(window);
        if (!w) return nullptr;
        // All pending state is taken in one step before any message goes out. Whatever is
        // invalidated during the painting then starts a new region and leads to another WM_PAINT.
        frame = std::exchange(w->frameDue, false);
        erase = std::exchange(w->eraseDue, false);
        update = w->update ? w->update : Own(cairo_region_create());
        w->update = nullptr;
        w->internalPaint = false;
    }
    if (frame) SendMessageW(window, WM_NCPAINT, 1, 0);
    HDC dc = GetDC(window);
    if (!dc) return nullptr;
    {
        GdiGuard guard(gdi_detail::Lock());
        if (gdi_detail::DC* d = gdi_detail::FindDC(dc)) {
            // A copy is shifted, because `update` must stay in client coordinates for rcPaint
            // below.
            RegionPtr onSurface = Own(cairo_region_copy(update.get()));
            cairo_region_translate(onSurface.get(), d->origin.x, d->origin.y);
            if (d->visible) cairo_region_intersect(onSurface.get(), d->visible.get());
            d->visible = onSurface;
        }
    }
    cairo_rectangle_int_t e;
    cairo_region_get_extents(update.get(), &e);
    paint->hdc = dc;
    paint->rcPaint = {e.x, e.y, e.x + e.width, e.y + e.height};
    // The erase comes after the clip is set, so it touches only the update region. fErase is true
    // only when an erase was due and the handler answered 0.
    paint->fErase = erase && SendMessageW(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0;
    return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
    if (!paint || !paint->hdc) return FALSE;
    // Only the DC is left to give back, as BeginPaint has already cleared the update region.
    // Validating here would drop areas invalidated during the painting.
    ReleaseDC(window, paint->hdc);
    return TRUE;
}

}  // namespace win
