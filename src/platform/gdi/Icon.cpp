// Icons and cursors made from bitmaps.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace win {
using namespace gdi_detail;

namespace {

// An icon or cursor as two images of one size, combined per pixel as (destination AND mask) XOR
// colour. Black mask shows the colour, white mask with black colour leaves the destination, and
// white with white inverts it.
struct Icon : Object {
    Icon() : Object(Kind::Icon) {}
    bool isIcon = true;
    // Kept as given, but GetIconInfo reports it only for cursors.
    DWORD xHotspot = 0;
    DWORD yHotspot = 0;
    int width = 0;
    int height = 0;
    std::shared_ptr<Surface> mask;    // width x height, black and white
    std::shared_ptr<Surface> color;   // width x height
    bool monochrome = false;          // made from a double-height mask alone
    bool shared = false;              // loaded with LR_SHARED: lives as long as the process
};

// Returns null without setting an error; the caller chooses one. A DIB section's current bits are
// brought into its surface first, so a copy taken afterwards sees them.
std::shared_ptr<Bitmap> BitmapOf(HBITMAP handle) {
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(handle));
    if (!o || o->kind != Kind::Bitmap) return nullptr;
    auto b = std::static_pointer_cast<Bitmap>(o);
    TouchDib(b);
    return b;
}

std::shared_ptr<Icon> IconOf(HICON handle) {
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(handle));
    if (!o || o->kind != Kind::Icon) {
        SetLastError(ERROR_INVALID_HANDLE);   // ERROR_INVALID_CURSOR_HANDLE's kin; handles are checked first
        return nullptr;
    }
    return std::static_pointer_cast<Icon>(o);
}

// A part of a surface, copied.
std::shared_ptr<Surface> Copy(const Surface& from, int top, int width, int height) {
    // The black fill matters when the source is smaller than the copy. Taking 32 x 32 from a 16 x
    // 16 surface leaves the rest 0, which changes nothing when XORed in DrawIconEx.
    auto to = std::make_shared<Surface>(width, height, RGB(0, 0, 0));
    cairo_surface_flush(from.image);
    for (int y = 0; y < height && top + y < from.Height(); ++y)
        std::memcpy(SurfaceRow(*to, y), SurfaceRow(from, top + y), sizeof(std::uint32_t) * static_cast<std::size_t>(std::min(width, from.Width())));
    // The rows were written with memcpy, past cairo, so it has to be told.
    cairo_surface_mark_dirty(to->image);
    return to;
}

// The bitmap gets its own pixels, so drawing into it cannot change the icon. The new handle
// belongs to whoever receives it.
HBITMAP ToBitmap(const Surface& s, bool mono) {
    auto b = std::make_shared<Bitmap>();
    b->surface = Copy(s, 0, s.Width(), s.Height());
    b->bitsPixel = mono ? 1 : 32;
    b->mono = mono;
    return reinterpret_cast<HBITMAP>(AddObject(b));
}

}  // namespace

// Copies the pixels of both bitmaps, so the program may delete or redraw its own afterwards. The
// guard is declared first so that the references below are released before the lock.
HICON CreateIconIndirect(ICONINFO* info) {
    Guard guard(Lock());
    std::shared_ptr<Bitmap> mask = info ? BitmapOf(info->hbmMask) : nullptr;
    std::shared_ptr<Bitmap> color = info && info->hbmColor ? BitmapOf(info->hbmColor) : nullptr;
    // A null info leaves mask null, so info is not dereferenced here. A colour handle that is
    // given but is not a bitmap fails, rather than producing a monochrome icon.
    if (!mask || (info->hbmColor && !color)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto icon = std::make_shared<Icon>();
    icon->isIcon = info->fIcon != FALSE;
    icon->xHotspot = info->xHotspot;
    icon->yHotspot = info->yHotspot;
    // The mask decides the icon's size; a colour bitmap of another size is cropped or filled out
    // with black by Copy.
    icon->width = mask->surface->Width();
    if (color) {
        icon->height = mask->surface->Height();
        icon->mask = Copy(*mask->surface, 0, icon->width, icon->height);
        icon->color = Copy(*color->surface, 0, icon->width, icon->height);
    } else {
        // Without a colour bitmap the mask holds both images, one above the other. A 32 x 64 mask
        // makes a 32 x 32 icon: rows 0 to 31 are the mask and rows 32 to 63 the colour image.
        icon->height = mask->surface->Height() / 2;
        icon->mask = Copy(*mask->surface, 0, icon->width, icon->height);
        icon->color = Copy(*mask->surface, icon->height, icon->width, icon->height);
        icon->monochrome = true;
    }
    // The mask works as black and white whatever bitmap it came in.
    cairo_surface_flush(icon->mask->image);
    for (int y = 0; y < icon->height; ++y) {
        std::uint32_t* row = SurfaceRow(*icon->mask, y);
        // Only pure white stays white; 0xFEFEFE becomes black. Grey would otherwise let some
        // destination bits through the AND when drawing.
        for (int x = 0; x < icon->width; ++x) row[x] = (row[x] & 0xFFFFFF) == 0xFFFFFF ? 0xFFFFFF : 0;
    }
    cairo_surface_mark_dirty(icon->mask->image);
    return reinterpret_cast<HICON>(AddObject(icon));
}

// Creates new bitmaps on each successful call, which the caller has to delete.
BOOL GetIconInfo(HICON handle, ICONINFO* info) {
    Guard guard(Lock());
    std::shared_ptr<Icon> icon = IconOf(handle);
    if (!icon || !info) return FALSE;
    info->fIcon = icon->isIcon;
    // An icon's hot spot is its centre.
    info->xHotspot = icon->isIcon ? static_cast<DWORD>(icon->width / 2) : icon->xHotspot;
    info->yHotspot = icon->isIcon ? static_cast<DWORD>(icon->height / 2) : icon->yHotspot;
    if (icon->monochrome) {   // as it came: one mask of twice the height, no colour bitmap
        Surface both(icon->width, icon->height * 2, RGB(0, 0, 0));
        cairo_t* cr = cairo_create(both.image);
        cairo_set_source_surface(cr, icon->mask->image, 0, 0);
        cairo_paint(cr);
        // Cairo treats a source as transparent outside its own area, so this paint fills the lower
        // half and leaves the mask above it alone.
        cairo_set_source_surface(cr, icon->color->image, 0, icon->height);
        cairo_paint(cr);
        cairo_destroy(cr);
        info->hbmMask = ToBitmap(both, true);
        info->hbmColor = nullptr;
        return TRUE;
    }
    info->hbmMask = ToBitmap(*icon->mask, true);
    info->hbmColor = ToBitmap(*icon->color, false);
    return TRUE;
}

// Writes the pixels directly, because the AND and XOR work on the bits of each pixel. If the
// context holds a DIB section, the result reaches its bits when the guard ends.
BOOL DrawIconEx(HDC hdc, int x, int y, HICON handle, int width, int height, UINT, HBRUSH, UINT flags) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    std::shared_ptr<Icon> icon = IconOf(handle);
    if (!dc || !icon) return FALSE;
    if (dc->dcKind == DCKind::Info) return FALSE;
    // Flags that name neither the mask nor the image draw both.
    if ((flags & DI_NORMAL) == 0) flags |= DI_NORMAL;
    // A size of zero or less means the icon's own size in that direction.
    const int w = width > 0 ? width : icon->width, h = height > 0 ? height : icon->height;
    // Cutting to the clip first keeps the loops inside the surface. If the height is still 0 the
    // rectangle is empty, so the division by h below is not reached.
    const RECT r = DeviceRect(*dc, RECT{x, y, x + w, y + h});
    cairo_surface_flush(dc->surface->image);
    cairo_surface_flush(icon->mask->image);
    cairo_surface_flush(icon->color->image);
    for (LONG dy = r.top; dy < r.bottom; ++dy) {
        // Maps back to the nearest source row, rounding down. A 32-row icon drawn 16 high takes
        // source row 5 * 32 / 16 = 10 for its row 5. The offset stays within 0 to h - 1, so sy
        // stays inside the icon.
        const int sy = static_cast<int>((dy - dc->origin.y - y) * icon->height / h);
        const std::uint32_t* maskRow = SurfaceRow(*icon->mask, sy);
        const std::uint32_t* colorRow = SurfaceRow(*icon->color, sy);
        std::uint32_t* row = SurfaceRow(*dc->surface, dy);
        for (LONG dx = r.left; dx < r.right; ++dx) {
            if (!InClipRegion(*dc, dx, dy)) continue;
            const int sx = static_cast<int>((dx - dc->origin.x - x) * icon->width / w);
            std::uint32_t d = row[dx] & 0xFFFFFF;
            // The mask must come first: it clears the pixels that the colour then fills. DI_MASK
            // or DI_IMAGE alone does just its half.
            if (flags & DI_MASK) d &= maskRow[sx] & 0xFFFFFF;
            if (flags & DI_IMAGE) d ^= colorRow[sx] & 0xFFFFFF;
            row[dx] = d;
        }
    }
    cairo_surface_mark_dirty(dc->surface->image);
    return TRUE;
}

// Draws icons only. The normal state is left to DrawIconEx, and the disabled state is drawn here
// as an embossed shape from the mask, ignoring the icon's colours.
BOOL DrawStateW(HDC hdc, HBRUSH, DRAWSTATEPROC, LPARAM lData, WPARAM, int x, int y, int cx, int cy, UINT flags) {
    // The low four bits of the flags say what kind of thing is drawn.
    if ((flags & 0x000F) != DST_ICON) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto icon = reinterpret_cast<HICON>(lData);
    if (!(flags & DSS_DISABLED)) return DrawIconEx(hdc, x, y, icon, cx, cy, 0, nullptr, DI_NORMAL);
    const COLORREF light = GetSysColor(COLOR_3DHIGHLIGHT), dark = GetSysColor(COLOR_3DSHADOW);
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    std::shared_ptr<Icon> found = IconOf(icon);
    if (!dc || !found || dc->dcKind == DCKind::Info) return FALSE;
    const int w = cx > 0 ? cx : found->width, h = cy > 0 ? cy : found->height;
    cairo_surface_flush(dc->surface->image);
    cairo_surface_flush(found->mask->image);
    // A COLORREF has red in its low byte while a surface pixel has blue there, so the two are
    // swapped: 0x0000FF, pure red, becomes 0xFF0000.
    auto bgr = [](COLORREF c) {
        return static_cast<std::uint32_t>(GetBValue(c)) | (static_cast<std::uint32_t>(GetGValue(c)) << 8) |
               (static_cast<std::uint32_t>(GetRValue(c)) << 16);
    };
    // The shape is where the mask is black; the highlight pass goes first so the shadow covers it.
    for (const auto& [offset, colour] : {std::pair{1, bgr(light)}, std::pair{0, bgr(dark)}}) {
        // The highlight is shifted one pixel right and down, so after the shadow pass it shows
        // only along the lower right edges.
        const RECT r = DeviceRect(*dc, RECT{x + offset, y + offset, x + offset + w, y + offset + h});
        for (LONG dy = r.top; dy < r.bottom; ++dy) {
            // The offset is taken off again so that both passes sample the same mask rows; without
            // this the highlight's last row could read past the mask.
            const int sy = static_cast<int>((dy - dc->origin.y - y - offset) * found->height / h);
            const std::uint32_t* maskRow = SurfaceRow(*found->mask, sy);
            std::uint32_t* row = SurfaceRow(*dc->surface, dy);
            for (LONG dx = r.left; dx < r.right; ++dx) {
                if (!InClipRegion(*dc, dx, dy)) continue;
                const int sx = static_cast<int>((dx - dc->origin.x - x - offset) * found->width / w);
                if ((maskRow[sx] & 0xFFFFFF) == 0) row[dx] = colour;
            }
        }
    }
    cairo_surface_mark_dirty(dc->surface->image);
    return TRUE;
}

HICON CopyIcon(HICON handle) {
    Guard guard(Lock());
    std::shared_ptr<Icon> icon = IconOf(handle);
    if (!icon) return nullptr;
    // This copies the surface pointers, not the pixels, so both surfaces are replaced below to
    // make the copy independent.
    auto copy = std::make_shared<Icon>(*icon);
    copy->mask = Copy(*icon->mask, 0, icon->width, icon->height);
    copy->color = Copy(*icon->color, 0, icon->width, icon->height);
    return reinterpret_cast<HICON>(AddObject(copy));
}

// Returns TRUE for a shared icon too, although its handle stays valid. An unknown handle gives
// FALSE with the error set by IconOf.
BOOL DestroyIcon(HICON handle) {
    Guard guard(Lock());
    std::shared_ptr<Icon> icon = IconOf(handle);
    if (!icon) return FALSE;
    // A shared icon may be in use anywhere in the process, so it stays.
    if (!icon->shared) RemoveObject(reinterpret_cast<HGDIOBJ>(handle));
    return TRUE;
}

namespace gdi_detail {

// Takes over the surfaces without copying them or forcing the mask to black and white, so both
// must be ready and not null. The colour image must be as large as the mask, since drawing uses
// the mask's size for both.
HICON AddIcon(bool isIcon, DWORD xHotspot, DWORD yHotspot, std::shared_ptr<Surface> mask,
              std::shared_ptr<Surface> color, bool shared) {
    auto icon = std::make_shared<Icon>();
    icon->isIcon = isIcon;
    icon->xHotspot = xHotspot;
    icon->yHotspot = yHotspot;
    // The size is read before the mask is moved away, as the parameter is null afterwards.
    icon->width = mask->Width();
    icon->height = mask->Height();
    icon->mask = std::move(mask);
    icon->color = std::move(color);
    icon->shared = shared;
    return reinterpret_cast<HICON>(AddObject(icon));
}

}  // namespace gdi_detail

}  // namespace win
