/*
 * Maps handles to shared drawing objects, converts DIB rows to and from 32-bit cairo pixels, and
 * prepares clipped cairo contexts. A drawing call holds a Guard and then looks its context up with
 * FindDC, which also loads a selected DIB section's bits into its surface through TouchDib. The
 * object table is one per process and relies on the lock, while the guard depth and the list of
 * touched bitmaps belong to each thread. When a thread's outermost Guard ends, SyncDib writes the
 * touched surfaces back to their bits before the lock is released.
 */
#include "platform/gdi/GdiState.h"

#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <unordered_map>

namespace win::gdi_detail {
namespace {

struct Table {
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
    // Above the values FillRect reads as system colour indexes; steps of 4 as handles have.
    std::uintptr_t next = 0x10000;
};

Table& T() {
    static Table* table = new Table();   // outlives every static that might still release a DC
    return *table;
}

// Counts the nested guards of this thread, since the lock is recursive and only the last one out
// may write back.
thread_local int t_depth = 0;
// Created by the first TouchDib of a call and null otherwise. Its references keep a bitmap alive
// until the write-back, even if its handle is removed meanwhile.
thread_local std::vector<std::shared_ptr<Bitmap>>* t_touched = nullptr;

// Copies a DIB section's bits into its surface, or the surface back into the bits.
void SyncDib(Bitmap& b, bool toBits) {
    const LONG width = b.header.biWidth, height = b.header.biHeight < 0 ? -b.header.biHeight : b.header.biHeight;
    const std::size_t stride = DibStride(width, b.header.biBitCount);
    // Cairo may hold pending drawing, so it must be flushed before the pixels are accessed
    // directly.
    cairo_surface_flush(b.surface->image);
    for (LONG y = 0; y < height; ++y) {
        // A positive biHeight means the rows are stored bottom-up: with height 3, surface row 0 is
        // DIB row 2. A negative one stores them top-down, so y is used as it is.
        BYTE* row = b.bits + static_cast<std::size_t>(b.header.biHeight < 0 ? y : height - 1 - y) * stride;
        if (toBits) WriteDibRow(SurfaceRow(*b.surface, y), b.header.biBitCount, width, b.colors.data(), b.colors.size(), row);
        else ReadDibRow(row, b.header.biBitCount, width, b.colors.data(), b.colors.size(), SurfaceRow(*b.surface, y));
    }
    // Tells cairo that the pixels changed behind its back, so it drops anything it cached from
    // them.
    if (!toBits) cairo_surface_mark_dirty(b.surface->image);
}

}  // namespace

std::recursive_mutex& Lock() {
    // Never destroyed, so a guard taken while statics are being destroyed still finds a live
    // mutex.
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

// The destructor unlocks Lock() itself, so that is the mutex to pass here.
Guard::Guard(std::recursive_mutex& lock) {
    lock.lock();
    ++t_depth;
}

Guard::~Guard() {
    // The write-back runs while the lock is still held, because it reads surfaces and bitmaps that
    // other threads may use.
    if (--t_depth == 0 && t_touched) {
        for (auto& b : *t_touched) SyncDib(*b, true);
        delete t_touched;
        t_touched = nullptr;
    }
    Lock().unlock();
}

void TouchDib(const std::shared_ptr<Bitmap>& bitmap) {
    if (!bitmap || !bitmap->dib) return;
    if (!t_touched) t_touched = new std::vector<std::shared_ptr<Bitmap>>();
    for (auto& b : *t_touched)
        if (b == bitmap) return;
    // Read only on the first touch. Reading again later in the same call would overwrite drawing
    // that has not yet reached the bits.
    SyncDib(*bitmap, false);
    t_touched->push_back(bitmap);
}

// The bits must come from new BYTE[], or be null for a bitmap that has none.
Bitmap::~Bitmap() { delete[] bits; }

std::uint32_t* SurfaceRow(const Surface& surface, int y) {
    return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface.image) +
                                            static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface.image));
}

std::size_t DibStride(LONG width, int bitCount) {
    // Rows are padded to whole 32-bit words. Five pixels at 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, so 16 bytes.
    return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bitCount) + 31) / 32) * 4;
}

namespace {
std::uint32_t FromQuad(const RGBQUAD& q) { return (q.rgbRed << 16) | (q.rgbGreen << 8) | q.rgbBlue; }

// Picks the colour with the smallest squared RGB distance. The lowest index wins a tie, and an
// empty table gives 0.
std::size_t Nearest(std::uint32_t pixel, const RGBQUAD* colors, std::size_t count) {
    const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    std::size_t best = 0;
    // Negative means no candidate yet, so the first entry is always taken.
    long bestDistance = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const long dr = r - colors[i].rgbRed, dg = g - colors[i].rgbGreen, db = b - colors[i].rgbBlue;
        const long d = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || d < bestDistance) bestDistance = d, best = i;
        if (d == 0) break;
    }
    return best;
}
}  // namespace

void ReadDibRow(const BYTE* row, int bitCount, LONG width, const RGBQUAD* colors, std::size_t colorCount,
                std::uint32_t* out) {
    for (LONG x = 0; x < width; ++x) {
        std::uint32_t pixel = 0;
        switch (bitCount) {
        case 1:
        case 4:
        case 8: {
            const std::size_t bit = static_cast<std::size_t>(x) * bitCount;
            // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 2 starts at
            // bit 8 and gets shift 4, the high half of byte 1; x = 3 gets shift 0, the low half.
            const unsigned shift = 8 - bitCount - (bit % 8);
            const unsigned index = (row[bit / 8] >> shift) & ((1u << bitCount) - 1);
            // An index beyond the colour table reads as black instead of running past its end.
            pixel = index < colorCount ? FromQuad(colors[index]) : 0;
            break;
        }
        case 16: {
            const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
            const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
            // Repeats the top bits of each 5-bit channel in the low ones so the full range is
            // reached: 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
            pixel = (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
            break;
        }
        case 24: pixel = (row[3 * x + 2] << 16) | (row[3 * x + 1] << 8) | row[3 * x]; break;
        case 32: pixel = (row[4 * x + 2] << 16) | (row[4 * x + 1] << 8) | row[4 * x]; break;
        default: break;
        }
        out[x] = pixel;
    }
}

void WriteDibRow(const std::uint32_t* pixels, int bitCount, LONG width, const RGBQUAD* colors,
                 std::size_t colorCount, BYTE* row) {
    for (LONG x = 0; x < width; ++x) {
        const std::uint32_t p = pixels[x];
        const BYTE r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        switch (bitCount) {
        case 1:
        case 4:
        case 8: {
            const unsigned index = static_cast<unsigned>(Nearest(p, colors, colorCount));
            const std::size_t bit = static_cast<std::size_t>(x) * bitCount;
            const unsigned shift = 8 - bitCount - (bit % 8);
            const unsigned mask = ((1u << bitCount) - 1) << shift;
            // Replaces only this pixel's bits, as the byte also holds its neighbours. At 1 bit, x
            // = 10 gives shift 5 and mask 0x20 in byte 1.
            row[bit / 8] = static_cast<BYTE>((row[bit / 8] & ~mask) | ((index << shift) & mask));
            break;
        }
        case 16: {
            // Dropping the low three bits undoes the widening in ReadDibRow exactly (132 >> 3 is
            // 16 again), so untouched pixels survive a round trip.
            const unsigned v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
            row[2 * x] = static_cast<BYTE>(v & 0xFF);
            row[2 * x + 1] = static_cast<BYTE>(v >> 8);
            break;
        }
        case 24: row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r; break;
        case 32: row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r, row[4 * x + 3] = 0; break;
        default: break;
        }
    }
}

Surface::Surface(int width, int height, COLORREF fill) {
    // Sizes below 1 are raised to 1, so Width() and Height() may be larger than what was asked
    // for.
    image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
    cairo_t* cr = cairo_create(image);
    SetSource(cr, fill);
    cairo_paint(cr);
    cairo_destroy(cr);
}

Surface::~Surface() { cairo_surface_destroy(image); }
int Surface::Width() const { return cairo_image_surface_get_width(image); }
int Surface::Height() const { return cairo_image_surface_get_height(image); }

HGDIOBJ AddObject(std::shared_ptr<Object> object) {
    Table& t = T();
    const std::uintptr_t value = t.next;
    // Values only rise and are not reused after removal, so a stale handle finds nothing rather
    // than a newer object.
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HGDIOBJ>(value);
}

// Returns a counted reference, so the object outlives a RemoveObject for as long as the caller
// keeps it.
std::shared_ptr<Object> FindObject(HGDIOBJ handle) {
    Table& t = T();
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

// Drops only the table's reference; a context that still has the object selected keeps it alive.
// An unknown handle is ignored.
void RemoveObject(HGDIOBJ handle) { T().objects.erase(reinterpret_cast<std::uintptr_t>(handle)); }

DC* FindDC(HDC dc) {
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(dc));
    if (!o || o->kind != Kind::DC) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* context = static_cast<DC*>(o.get());   // the table keeps it while the caller holds the lock
    // Drawing must start from what the program last wrote into the bits. Contexts without a DIB
    // section pass straight through.
    TouchDib(context->bitmap);
    return context;
}

std::shared_ptr<Brush> BrushOf(HBRUSH brush) {
    const auto value = reinterpret_cast<std::uintptr_t>(brush);
    // Small values are colour indexes plus one: 6 asks for GetSysColor(5). Handles start far above
    // this range, so the two cannot be confused.
    if (value >= 1 && value <= COLOR_MENUBAR + 1) {
        auto b = std::make_shared<Brush>();
        b->color = GetSysColor(static_cast<int>(value - 1));
        return b;
    }
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(brush));
    if (!o || o->kind != Kind::Brush) return nullptr;
    return std::static_pointer_cast<Brush>(o);
}

// Without overlap the result is inverted, not zeroed: left 95 with origin 10 and a clip ending at
// 100 gives left 105, right 100. Callers must treat left >= right or top >= bottom as empty.
RECT DeviceRect(const DC& dc, const RECT& logical) {
    RECT r{logical.left + dc.origin.x, logical.top + dc.origin.y, logical.right + dc.origin.x,
           logical.bottom + dc.origin.y};
    r.left = std::max(r.left, dc.clip.left);
    r.top = std::max(r.top, dc.clip.top);
    r.right = std::min(r.right, dc.clip.right);
    r.bottom = std::min(r.bottom, dc.clip.bottom);
    return r;
}

// The caller destroys the returned context. Each cairo_clip intersects with the clip so far and
// clears the path, so the three limits add up.
cairo_t* BeginDrawing(DC& dc) {
    if (dc.dcKind == DCKind::Info) return nullptr;
    if (dc.clip.left >= dc.clip.right || dc.clip.top >= dc.clip.bottom) return nullptr;
    cairo_t* cr = cairo_create(dc.surface->image);
    cairo_rectangle(cr, dc.clip.left, dc.clip.top, dc.clip.right - dc.clip.left, dc.clip.bottom - dc.clip.top);
    cairo_clip(cr);
    // The visible region is in surface coordinates, so it has to be applied before the translation
    // below; the program's clip region is logical and comes after it.
    if (dc.visible) {
        const int n = cairo_region_num_rectangles(dc.visible.get());
        for (int i = 0; i < n; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(dc.visible.get(), i, &r);
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        }
        cairo_clip(cr);
    }
    cairo_translate(cr, dc.origin.x, dc.origin.y);
    if (dc.state.clipRegion) {
        const int n = cairo_region_num_rectangles(dc.state.clipRegion.get());
        for (int i = 0; i < n; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(dc.state.clipRegion.get(), i, &r);
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        }
        cairo_clip(cr);   // an empty region leaves nothing to draw on
    }
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    return cr;
}

void SetSource(cairo_t* cr, COLORREF color) {
    cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0, GetBValue(color) / 255.0);
}

// Tests the two regions only, not dc.clip, so callers first cut their rectangle with DeviceRect.
// With origin (100, 50), surface point (110, 60) is looked up in the clip region as (10, 10).
bool InClipRegion(const DC& dc, LONG x, LONG y) {
    if (dc.visible && !cairo_region_contains_point(dc.visible.get(), x, y)) return false;
    return !dc.state.clipRegion || cairo_region_contains_point(dc.state.clipRegion.get(), x - dc.origin.x, y - dc.origin.y);
}

std::shared_ptr<cairo_region_t> ShareRegion(cairo_region_t* region) {
    // The last copy of the pointer destroys the region, so the caller must not. Copies of a
    // DCState share one region this way.
    return std::shared_ptr<cairo_region_t>(region, cairo_region_destroy);
}

Region::Region() : Object(Kind::Region), region(cairo_region_create()) {}
Region::~Region() { cairo_region_destroy(region); }

int RegionType(const cairo_region_t* region) {
    if (cairo_region_is_empty(region)) return 1;   // NULLREGION
    return cairo_region_num_rectangles(region) == 1 ? 2 : 3;
}

// The DC pen's colour is looked up at each use, so a change in the context shows without a new
// pen. A pen must be selected.
COLORREF PenColor(const DC& dc) { return dc.state.pen->dcPen ? dc.state.dcPenColor : dc.state.pen->color; }

COLORREF BrushColor(const DC& dc, const Brush& brush) { return brush.dcBrush ? dc.state.dcBrushColor : brush.color; }

}  // namespace win::gdi_detail
