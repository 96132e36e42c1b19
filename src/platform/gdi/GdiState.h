// The state behind the drawing functions: the process's table of drawing objects and device
// contexts, and the surfaces they draw into. Not for the system's code.
//
// Locking: one recursive lock guards all of it, cairo and pango included (neither is safe to
// share between threads). It is taken before the window system's lock, never after.
#pragma once
#include "platform/gdi/FontSet.h"
#include "platform/gdi/WinGdi.h"

#include <cairo.h>
#include <memory>
#include <mutex>
#include <vector>

namespace win::gdi_detail {

std::recursive_mutex& Lock();

enum class Kind { Pen, Brush, Font, DC, Region, Bitmap, Palette, Icon };

struct Bitmap;

// Holds the drawing lock. When the outermost guard of a thread goes, the pixels of the DIB
// sections that call touched are written back to their bits.
class Guard {
public:
    explicit Guard(std::recursive_mutex& lock);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};
// Under the lock: the DIB section's bits are read into its surface now (once per call), and
// written back when the call ends.
void TouchDib(const std::shared_ptr<Bitmap>& bitmap);

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    bool stock = false;   // DeleteObject leaves it alone
};

struct Pen : Object {
    Pen() : Object(Kind::Pen) {}
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
    bool dcPen = false;   // draws in the context's DC pen colour
};

struct Brush : Object {
    Brush() : Object(Kind::Brush) {}
    UINT style = BS_SOLID;
    COLORREF color = 0;
    bool dcBrush = false;
};

struct Font : Object {
    Font() : Object(Kind::Font) {}
    LOGFONTW logFont{};
    std::shared_ptr<const ResolvedFont> resolved;
};

struct Region : Object {
    Region();
    ~Region() override;
    cairo_region_t* region = nullptr;
};
// A region's kind as GDI answers it (NULLREGION, SIMPLEREGION, COMPLEXREGION).
int RegionType(const cairo_region_t* region);

// An image surface (CAIRO_FORMAT_RGB24: 32 bits a pixel).
struct Surface {
    explicit Surface(int width, int height, COLORREF fill);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    int Width() const;
    int Height() const;
    cairo_surface_t* image = nullptr;
};

struct Bitmap : Object {
    Bitmap() : Object(Kind::Bitmap) {}
    std::shared_ptr<Surface> surface;
    int bitsPixel = 32;   // as GetObjectW answers it; the surface is 32-bit whatever it is
    bool mono = false;    // black and white only, as monochrome bitmaps are
    // A DIB section: its header, colour table and the bits the program reads and writes.
    bool dib = false;
    BITMAPINFOHEADER header{};
    std::vector<RGBQUAD> colors;
    BYTE* bits = nullptr;
    std::size_t bitsSize = 0;
    ~Bitmap() override;
};

struct Palette : Object {
    Palette() : Object(Kind::Palette) {}
    std::vector<PALETTEENTRY> entries;
};

// DIB rows <-> 32-bit pixels (0x00RRGGBB), for 1, 4, 8, 16 (5-5-5), 24 and 32 bits a pixel.
std::size_t DibStride(LONG width, int bitCount);
// One row of a DIB into pixels; colors is the colour table for 8 bits and fewer.
void ReadDibRow(const BYTE* row, int bitCount, LONG width, const RGBQUAD* colors, std::size_t colorCount,
                std::uint32_t* out);
// Pixels into one DIB row; for 8 bits and fewer each pixel takes its nearest table colour.
void WriteDibRow(const std::uint32_t* pixels, int bitCount, LONG width, const RGBQUAD* colors,
                 std::size_t colorCount, BYTE* row);
// The twenty static colours of a palette display, and the 256 of the halftone palette.
const std::vector<PALETTEENTRY>& StaticEntries();
const std::vector<PALETTEENTRY>& HalftoneEntries();
// The stock bitmap a new memory context holds (one monochrome pixel).
HGDIOBJ DefaultBitmap();

// Under the lock: an icon (or cursor) from its mask and colour images of one size, the mask
// black where the colour is drawn and white where the background shows.
HICON AddIcon(bool isIcon, DWORD xHotspot, DWORD yHotspot, std::shared_ptr<Surface> mask,
              std::shared_ptr<Surface> color, bool shared);
// The BMP file's header, colour table and bits, checked against its length; false for anything
// that is not a BMP this reads. A packed DIB without the file header (as bitmap resources
// store it) is read too.
bool ParseBmp(const std::vector<BYTE>& file, std::vector<BYTE>& info, const BYTE*& bits);
// A file's bytes (ERROR_FILE_NOT_FOUND when it cannot be read), or a resource's (the error of
// FindResourceW when the module has none).
bool ReadWholeFile(LPCWSTR name, std::vector<BYTE>& bytes);
bool ReadResource(HINSTANCE module, LPCWSTR name, LPCWSTR type, std::vector<BYTE>& bytes);
// LoadImageW of an icon or a cursor.
HANDLE LoadIconImage(HINSTANCE module, LPCWSTR name, bool icon, int cx, int cy, UINT flags);

// Under the lock: a top-level window's surface, if it has one yet (the screen backend's Expose).
std::shared_ptr<Surface> ExistingSurface(HWND top);

// The pixel row y of a surface (flushed by the caller).
std::uint32_t* SurfaceRow(const Surface& surface, int y);

// What SaveDC keeps.
struct DCState {
    std::shared_ptr<Pen> pen;
    std::shared_ptr<Brush> brush;
    std::shared_ptr<Font> font;
    HGDIOBJ penHandle = nullptr;
    HGDIOBJ brushHandle = nullptr;
    HGDIOBJ fontHandle = nullptr;
    COLORREF textColor = 0;
    COLORREF bkColor = 0xFFFFFF;
    COLORREF dcBrushColor = 0xFFFFFF;
    COLORREF dcPenColor = 0;
    int bkMode = OPAQUE;
    UINT textAlign = TA_LEFT | TA_TOP;
    POINT position{0, 0};
    // The clip region the program selected, in the context's coordinates; none is everywhere.
    std::shared_ptr<cairo_region_t> clipRegion;
};

enum class DCKind { Window, Screen, Info, Memory };

struct DC : Object {
    DC() : Object(Kind::DC) {}
    DCKind dcKind = DCKind::Memory;
    HWND hwnd = nullptr;
    bool fromGetDC = false;   // given back with ReleaseDC, not DeleteDC
    std::shared_ptr<Surface> surface;
    std::shared_ptr<Bitmap> bitmap;   // a memory context's selected bitmap
    HGDIOBJ bitmapHandle = nullptr;
    HGDIOBJ paletteHandle = nullptr;
    POINT origin{0, 0};   // logical (0,0) on the surface
    RECT clip{};          // on the surface
    // What window regions leave of a window's context, on the surface; none is all of it.
    std::shared_ptr<cairo_region_t> visible;
    DCState state;
    std::vector<DCState> saved;
};

// Under the lock.
HGDIOBJ AddObject(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindObject(HGDIOBJ handle);
void RemoveObject(HGDIOBJ handle);
// The context, or null with ERROR_INVALID_HANDLE.
DC* FindDC(HDC dc);
// A brush handle as FillRect takes it: an object, or a system colour index plus one.
std::shared_ptr<Brush> BrushOf(HBRUSH brush);
// A drawing context on the surface, moved to the logical origin and clipped, without
// antialiasing (GDI's shapes are aliased); null when nothing of it is visible.
cairo_t* BeginDrawing(DC& dc);   // null for an information context too
void SetSource(cairo_t* cr, COLORREF color);
COLORREF PenColor(const DC& dc);
COLORREF BrushColor(const DC& dc, const Brush& brush);
// Inverts the pixels (XOR with white) of the logical rectangle where keep(x, y) holds, inside
// the clip; device coordinates are passed to keep.
template <typename Keep>
void InvertPixels(DC& dc, RECT logical, Keep keep);
// The rectangle on the surface that a logical rectangle covers, cut to the clip rectangle.
RECT DeviceRect(const DC& dc, const RECT& logical);
// Whether a point on the surface lies inside the selected clip region (if any).
bool InClipRegion(const DC& dc, LONG x, LONG y);
std::shared_ptr<cairo_region_t> ShareRegion(cairo_region_t* region);   // takes ownership

template <typename Keep>
void InvertPixels(DC& dc, RECT logical, Keep keep) {
    if (dc.dcKind == DCKind::Info) return;
    const RECT r = DeviceRect(dc, logical);
    if (r.left >= r.right || r.top >= r.bottom) return;
    cairo_surface_flush(dc.surface->image);
    unsigned char* data = cairo_image_surface_get_data(dc.surface->image);
    const int stride = cairo_image_surface_get_stride(dc.surface->image);
    for (LONG y = r.top; y < r.bottom; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (LONG x = r.left; x < r.right; ++x)
            if (keep(x, y) && InClipRegion(dc, x, y)) row[x] ^= 0x00FFFFFFu;
    }
    cairo_surface_mark_dirty(dc.surface->image);
}

}  // namespace win::gdi_detail
