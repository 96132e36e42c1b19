// Device contexts: windows' surfaces, the composed screen, memory and information contexts.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace win {
using namespace gdi_detail;

namespace {

// Only GetDeviceCaps reads this value; surfaces and drawing do not depend on it. It is atomic
// because test::SetDisplayDepth stores it without taking Lock().
std::atomic<int> g_displayDepth{32};

// The surfaces of top-level windows, each the size of its window rectangle.
std::unordered_map<HWND, std::shared_ptr<Surface>>& WindowSurfaces() {
    // The map is allocated once and never deleted, so it stays usable while other static objects
    // are being destroyed at exit.
    static auto* surfaces = new std::unordered_map<HWND, std::shared_ptr<Surface>>();
    return *surfaces;
}

// Edges are half-open, so rectangles that merely touch do not overlap: {0,0,10,10} and
// {10,0,20,10} give left 10 and right 10, which becomes the all-zero rectangle. Every empty result
// has that one form, so later intersections stay empty too.
RECT Intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.left >= r.right || r.top >= r.bottom) r = RECT{0, 0, 0, 0};
    return r;
}

// Window regions, in window coordinates.
std::unordered_map<HWND, std::shared_ptr<cairo_region_t>>& WindowRegions() {
    static auto* regions = new std::unordered_map<HWND, std::shared_ptr<cairo_region_t>>();
    return *regions;
}

// The top-level window's surface, made or resized (keeping what it shows) to its rectangle.
// Windows that no longer exist lose theirs here.
std::shared_ptr<Surface> SurfaceOf(HWND top, const RECT& rect) {
    auto& surfaces = WindowSurfaces();
    // The sweep covers all windows, not just the one asked for, so entries of destroyed windows
    // last until the next call for some window. erase() returns the following iterator, which
    // keeps the loop valid.
    for (auto it = surfaces.begin(); it != surfaces.end();)
        it = IsWindow(it->first) ? std::next(it) : surfaces.erase(it);
    auto& regions = WindowRegions();
    for (auto it = regions.begin(); it != regions.end();)
        it = IsWindow(it->first) ? std::next(it) : regions.erase(it);
    // A window with an empty rectangle still gets a surface of one pixel, so the image has a valid
    // size.
    const int width = std::max<LONG>(rect.right - rect.left, 1);
    const int height = std::max<LONG>(rect.bottom - rect.top, 1);
    // This is a reference to the map's own entry: a new window gets a null pointer here, and the
    // assignment below stores the new surface in the map.
    std::shared_ptr<Surface>& s = surfaces[top];
    if (!s || s->Width() != width || s->Height() != height) {
        // The fresh surface starts in the window colour and the old picture is copied to its top
        // left corner. Growing therefore leaves the added strip in that colour, and shrinking cuts
        // off what no longer fits.
        auto resized = std::make_shared<Surface>(width, height, GetSysColor(COLOR_WINDOW));
        if (s) {
            cairo_t* cr = cairo_create(resized->image);
            cairo_set_source_surface(cr, s->image, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
        }
        s = resized;   // contexts still holding the old surface draw on it harmlessly
    }
    return s;
}

// Builds a context with the stock pen, brush and font selected, but not yet registered and without
// a surface or clip; callers set those before AddDC. The state keeps each object both as a handle,
// to report what is selected, and as a shared pointer, which keeps the object alive. The casts
// rely on each stock handle naming an object of the matching type.
std::shared_ptr<DC> NewDC(DCKind kind) {
    auto dc = std::make_shared<DC>();
    dc->dcKind = kind;
    DCState& st = dc->state;
    st.penHandle = GetStockObject(BLACK_PEN);
    st.brushHandle = GetStockObject(WHITE_BRUSH);
    st.fontHandle = GetStockObject(SYSTEM_FONT);
    st.pen = std::static_pointer_cast<Pen>(FindObject(st.penHandle));
    st.brush = std::static_pointer_cast<Brush>(FindObject(st.brushHandle));
    st.font = std::static_pointer_cast<Font>(FindObject(st.fontHandle));
    return dc;
}

RECT ScreenRect() {
    RECT r{0, 0, 0, 0};
    GetWindowRect(GetDesktopWindow(), &r);
    return r;
}

// The screen as it looks now: the desktop colour, then the visible top-level windows from the
// bottom of the z-order up.
std::shared_ptr<Surface> ComposeScreen() {
    // On an X server the screen is what the server shows.
    if (auto backend = ui_detail::ScreenBackend()) {
        // The virtual screen need not start at (0,0), so pixel (0,0) of the picture stands for the
        // screen point (v.left, v.top).
        const RECT v = ui_detail::VirtualScreen();
        auto picture = std::make_shared<Surface>(v.right - v.left, v.bottom - v.top, GetSysColor(COLOR_DESKTOP));
        backend->ReadScreen(picture->image, v.left, v.top);
        return picture;
    }
    const RECT screen = ScreenRect();
    auto picture = std::make_shared<Surface>(screen.right - screen.left, screen.bottom - screen.top,
                                             GetSysColor(COLOR_DESKTOP));
    std::vector<HWND> order;
    // This walk goes from the topmost window down, so the list is painted in reverse and higher
    // windows cover lower ones.
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) order.push_back(w);
    cairo_t* cr = cairo_create(picture->image);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        RECT r{};
        if (!IsWindowVisible(*it) || IsIconic(*it) || !GetWindowRect(*it, &r)) continue;
        // A visible window that never drew gets its surface here and so appears as a plain
        // rectangle in the window colour.
        std::shared_ptr<Surface> s = SurfaceOf(*it, r);
        cairo_save(cr);
        auto region = WindowRegions().find(*it);
        if (region != WindowRegions().end()) {
            // The region's boxes are in window coordinates and move to the picture's: box.x 5 in a
            // window at left 20, on a screen starting at 0, lands at 25. A region without
            // rectangles leaves an empty path, and clipping to that hides the window entirely.
            const int n = cairo_region_num_rectangles(region->second.get());
            for (int i = 0; i < n; ++i) {
                cairo_rectangle_int_t box;
                cairo_region_get_rectangle(region->second.get(), i, &box);
                cairo_rectangle(cr, box.x + r.left - screen.left, box.y + r.top - screen.top, box.width, box.height);
            }
            cairo_clip(cr);
        }
        cairo_set_source_surface(cr, s->image, r.left - screen.left, r.top - screen.top);
        cairo_paint(cr);
        // cairo_clip can only narrow the current clip, so without this restore one window's region
        // would also cut every window painted after it.
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    return picture;
}

// The window system's copy, for hit tests (the window system's lock is taken inside this one).
void SetWindowShape(HWND window, std::shared_ptr<cairo_region_t> shape) {
    ui_detail::Guard g(ui_detail::Lock());
    if (ui_detail::Window* w = ui_detail::Find(window)) w->shape = std::move(shape);
    ui_detail::ScreenNote();   // on a screen, the X window takes the shape
}

HDC AddDC(std::shared_ptr<DC> dc) { return reinterpret_cast<HDC>(AddObject(std::move(dc))); }

// The context draws on a picture composed at this moment. Later changes to windows do not show in
// it, and drawing on it does not reach any window's surface. fromGetDC decides which call may end
// the context: ReleaseDC if true, DeleteDC if false.
HDC ScreenDC(DCKind kind, bool fromGetDC) {
    auto dc = NewDC(kind);
    dc->surface = ComposeScreen();
    dc->clip = RECT{0, 0, dc->surface->Width(), dc->surface->Height()};
    dc->fromGetDC = fromGetDC;
    return AddDC(dc);
}

// Makes a context on the surface of the window's top-level ancestor, since children have no
// surface of their own. Three things place it there: origin, where the context's (0,0) lies; clip,
// the rectangle it may touch; and visible, the combined window regions, left null if no window in
// the chain has one. A null hwnd means the screen.
HDC WindowDC(HWND hwnd, bool wholeWindow) {
    if (!hwnd) return ScreenDC(DCKind::Screen, true);
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND top = GetAncestor(hwnd, GA_ROOT);
    if (!top) top = hwnd;
    RECT topRect{}, windowRect{}, client{};
    GetWindowRect(top, &topRect);
    GetWindowRect(hwnd, &windowRect);
    GetClientRect(hwnd, &client);
    auto dc = NewDC(DCKind::Window);
    dc->hwnd = hwnd;
    dc->fromGetDC = true;
    dc->surface = SurfaceOf(top, topRect);
    // Where a rectangle given in a window's client coordinates lies on the surface.
    auto clientOnSurface = [&](HWND w, const RECT& r) {
        // The point goes through screen coordinates: for a client area starting at screen (50,50)
        // under a top-level window at (20,30), the rectangle {0,0,50,40} becomes {30,20,80,60} on
        // the surface.
        POINT p{0, 0};
        ClientToScreen(w, &p);
        return RECT{r.left + p.x - topRect.left, r.top + p.y - topRect.top, r.right + p.x - topRect.left,
                    r.bottom + p.y - topRect.top};
    };
    RECT area;
    if (wholeWindow) {
        area = RECT{windowRect.left - topRect.left, windowRect.top - topRect.top, windowRect.right - topRect.left,
                    windowRect.bottom - topRect.top};
    } else {
        area = clientOnSurface(hwnd, client);
    }
    // The origin comes from the unclipped area. A child that starts 10 pixels left of the surface
    // keeps origin -10, while its clip starts at 0, so its drawing is cut rather than shifted.
    dc->origin = POINT{area.left, area.top};
    RECT clip = Intersect(area, RECT{0, 0, dc->surface->Width(), dc->surface->Height()});
    // A child shows only inside its parents' client areas.
    for (HWND w = hwnd; w && w != top && (GetWindowLongW(w, GWL_STYLE) & WS_CHILD);) {
        w = GetParent(w);
        if (!w) break;
        RECT parentClient{};
        GetClientRect(w, &parentClient);
        clip = Intersect(clip, clientOnSurface(w, parentClient));
    }
    dc->clip = clip;
    // The window's region and those of its parents, each at its window's place on the surface.
    for (HWND w = hwnd; w; w = (w == top) ? nullptr : GetParent(w)) {
        auto found = WindowRegions().find(w);
        if (found != WindowRegions().end()) {
            RECT r{};
            GetWindowRect(w, &r);
            // The stored region must stay in window coordinates, so a copy is moved and
            // intersected with what earlier passes left in visible.
            cairo_region_t* part = cairo_region_copy(found->second.get());
            cairo_region_translate(part, r.left - topRect.left, r.top - topRect.top);
            if (dc->visible) cairo_region_intersect(part, dc->visible.get());
            dc->visible = ShareRegion(part);
        }
        if (w == top) break;
    }
    return AddDC(dc);
}

// The comparison folds only ASCII letters of the caller's text, so the wanted names must be given
// in upper case. The device name counts only when driver is null: "display" as the driver matches,
// while "WINSPOOL" fails whatever the device is.
bool NamesDisplay(LPCWSTR driver, LPCWSTR device) {
    auto same = [](LPCWSTR text, std::u16string_view want) {
        if (!text) return false;
        std::u16string_view t(text);
        if (t.size() != want.size()) return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            char16_t c = t[i];
            if (c >= u'a' && c <= u'z') c = c - u'a' + u'A';
            if (c != want[i]) return false;
        }
        return true;
    };
    return same(driver, u"DISPLAY") || (!driver && same(device, u"\\\\.\\DISPLAY1"));
}

}  // namespace

// The screen backend answers Expose from the surface (null before the window first drew).
std::shared_ptr<Surface> gdi_detail::ExistingSurface(HWND top) {
    // A pure lookup: unlike SurfaceOf it neither makes nor resizes a surface. The returned pointer
    // keeps the picture alive even if a resize replaces the map's entry.
    auto found = WindowSurfaces().find(top);
    return found == WindowSurfaces().end() ? nullptr : found->second;
}

HDC GetDC(HWND window) {
    Guard guard(Lock());
    return WindowDC(window, false);
}

HDC GetWindowDC(HWND window) {
    Guard guard(Lock());
    return WindowDC(window, true);
}

// Only DCX_WINDOW is looked at; without it the result is the same as from GetDC.
HDC GetDCEx(HWND window, HRGN, DWORD flags) {
    Guard guard(Lock());
    return WindowDC(window, (flags & DCX_WINDOW) != 0);
}

int ReleaseDC(HWND, HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    // Contexts from CreateDCW, CreateICW and CreateCompatibleDC are refused here and stay valid;
    // DeleteDC ends those.
    if (!dc || !dc->fromGetDC) return 0;
    // What a window drew reaches its X window when it gives the context back (EndPaint too).
    if (dc->dcKind == DCKind::Window && dc->hwnd)
        if (auto backend = ui_detail::ScreenBackend())
            if (HWND top = GetAncestor(dc->hwnd, GA_ROOT)) backend->SurfaceChanged(top, dc->surface->image, dc->clip);
    // The removal comes last because the code above still reads the surface and clip through the
    // raw pointer dc.
    RemoveObject(reinterpret_cast<HGDIOBJ>(hdc));
    return 1;
}

HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const void*) {
    if (!NamesDisplay(driver, device)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    return ScreenDC(DCKind::Screen, false);
}

HDC CreateICW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const void*) {
    if (!NamesDisplay(driver, device)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    return ScreenDC(DCKind::Info, false);
}

// hdc is only checked for validity and nothing is taken from it; null is accepted.
HDC CreateCompatibleDC(HDC hdc) {
    Guard guard(Lock());
    if (hdc && !FindDC(hdc)) return nullptr;
    // A new memory context holds a one-pixel bitmap until another is selected.
    auto dc = NewDC(DCKind::Memory);
    dc->bitmapHandle = DefaultBitmap();
    dc->bitmap = std::static_pointer_cast<Bitmap>(FindObject(dc->bitmapHandle));
    dc->surface = dc->bitmap->surface;
    dc->clip = RECT{0, 0, 1, 1};
    return AddDC(dc);
}

BOOL DeleteDC(HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc || dc->fromGetDC) {   // those go back through ReleaseDC
        if (dc) SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    RemoveObject(reinterpret_cast<HGDIOBJ>(hdc));
    return TRUE;
}

// Returns the new depth of the stack, which is also the number that RestoreDC accepts for this
// level: the first save gives 1. A failure gives 0, which is never a valid level.
int SaveDC(HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return 0;
    dc->saved.push_back(dc->state);
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int savedDC) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return FALSE;
    const long count = static_cast<long>(dc->saved.size());
    // A positive number names a level, a negative one counts back from the newest. With three
    // saved, -1 gives 3 + 1 - 1 = 3 and -3 gives 1, while -4 gives 0 and is refused.
    const long level = savedDC < 0 ? count + 1 + savedDC : savedDC;
    if (savedDC == 0 || level < 1 || level > count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    dc->state = dc->saved[static_cast<std::size_t>(level - 1)];
    // The restored level goes as well as those above it, so each level can be restored once. The
    // copy above must come first.
    dc->saved.resize(static_cast<std::size_t>(level - 1));
    return TRUE;
}

// The context only has to be valid; window, screen and memory contexts all get the same answers,
// and an unknown index gives 0.
int GetDeviceCaps(HDC hdc, int index) {
    Guard guard(Lock());
    if (!FindDC(hdc)) return 0;
    const int depth = g_displayDepth.load();
    const RECT screen = ScreenRect();
    switch (index) {
    case HORZRES: return screen.right - screen.left;
    case VERTRES: return screen.bottom - screen.top;
    case BITSPIXEL: return depth;
    case PLANES: return 1;
    // A palette display answers its twenty reserved colours; true colour has no count.
    case NUMCOLORS: return depth == 8 ? 20 : depth == 4 ? 16 : -1;
    case RASTERCAPS:
        return RC_BITBLT | RC_BITMAP64 | RC_GDI20_OUTPUT | RC_DI_BITMAP | RC_DIBTODEV | RC_BIGFONT | RC_STRETCHBLT |
               RC_FLOODFILL | RC_STRETCHDIB | RC_OP_DX_OUTPUT | (depth == 8 ? RC_PALETTE : 0);
    case SIZEPALETTE: return depth == 8 ? 256 : 0;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    default: return 0;
    }
}

int SetWindowRgn(HWND window, HRGN region, BOOL) {
    Guard guard(Lock());
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!region) {
        WindowRegions().erase(window);
        SetWindowShape(window, nullptr);
        return 1;
    }
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(region));
    if (!o || o->kind != Kind::Region) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // On success the region's contents are copied and the caller's handle is removed, so the
    // caller must not use or delete it afterwards. On the error returns above, the handle still
    // belongs to the caller.
    WindowRegions()[window] = ShareRegion(cairo_region_copy(static_cast<Region&>(*o).region));
    // The window system gets a separate copy, so the two sides, each under its own lock, never
    // share one region object.
    SetWindowShape(window, ShareRegion(cairo_region_copy(WindowRegions()[window].get())));
    RemoveObject(reinterpret_cast<HGDIOBJ>(region));
    return 1;
}

// Fills a region the caller already made, replacing its contents. All checks come before the old
// contents are destroyed, so RGN_ERROR leaves that region as it was.
int GetWindowRgn(HWND window, HRGN region) {
    Guard guard(Lock());
    auto found = WindowRegions().find(window);
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(region));
    if (found == WindowRegions().end() || !IsWindow(window) || !o || o->kind != Kind::Region) return RGN_ERROR;
    auto& r = static_cast<Region&>(*o);
    cairo_region_destroy(r.region);
    r.region = cairo_region_copy(found->second.get());
    return RegionType(r.region);
}

namespace test {
// Accepts 32, 8 and 4; any other value returns false and leaves the current depth in place.
bool SetDisplayDepth(int bitsPerPixel) {
    if (bitsPerPixel != 32 && bitsPerPixel != 8 && bitsPerPixel != 4) return false;
    g_displayDepth = bitsPerPixel;
    return true;
}

bool WriteWindowPng(HWND window, const std::string& path) {
    Guard guard(Lock());
    RECT r{};
    // Children are refused because SurfaceOf keeps one surface for each top-level window, sized to
    // its rectangle.
    if (!IsWindow(window) || GetAncestor(window, GA_ROOT) != window || !GetWindowRect(window, &r)) return false;
    return cairo_surface_write_to_png(SurfaceOf(window, r)->image, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

bool WriteScreenPng(const std::string& path) {
    Guard guard(Lock());
    return cairo_surface_write_to_png(ComposeScreen()->image, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// x and y count from the corner of the whole window, frame included, not from its client area.
COLORREF WindowPixel(HWND window, int x, int y) {
    HDC dc = GetWindowDC(window);
    if (!dc) return CLR_INVALID;
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}
}  // namespace test

}  // namespace win
