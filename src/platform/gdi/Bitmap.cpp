// Bitmaps, DIB sections, DIB transfers and block transfers.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace win {
using namespace gdi_detail;

namespace {

constexpr std::uint32_t kBlack = 0, kWhite = 0xFFFFFF;

// A COLORREF keeps red in its low byte, a surface pixel keeps it in bits 16 to 23: RGB(255, 0, 0)
// is 0x0000FF as a COLORREF and becomes 0xFF0000.
std::uint32_t PixelOf(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// Returns null and sets ERROR_INVALID_HANDLE for an unknown handle or one of another kind of
// object. The kind must be checked before the static cast, which checks nothing itself.
std::shared_ptr<Bitmap> FindBitmap(HBITMAP handle) {
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(handle));
    if (!o || o->kind != Kind::Bitmap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto b = std::static_pointer_cast<Bitmap>(o);
    TouchDib(b);
    return b;
}

std::shared_ptr<Bitmap> NewBitmap(int width, int height, int bitsPixel, bool mono) {
    auto b = std::make_shared<Bitmap>();
    b->surface = std::make_shared<Surface>(width, height, RGB(0, 0, 0));
    b->bitsPixel = bitsPixel;
    b->mono = mono;
    return b;
}

// The colours of a DIB's table, as many as it uses.
std::vector<RGBQUAD> TableOf(const BITMAPINFO* bmi) {
    // A biClrUsed of 0 means a full table, and a larger count than the depth allows is cut: at 8
    // bits, 0 gives 256 entries, 255 gives 255 and 300 gives 256. Callers run SupportedDib first,
    // so the shift sees only 1, 4 or 8.
    const int bits = bmi->bmiHeader.biBitCount;
    if (bits > 8) return {};
    std::size_t count = bmi->bmiHeader.biClrUsed ? bmi->bmiHeader.biClrUsed : (1u << bits);
    count = std::min<std::size_t>(count, 1u << bits);
    return std::vector<RGBQUAD>(bmi->bmiColors, bmi->bmiColors + count);
}

// Accepts uncompressed DIBs only. The height may be negative, which means the rows run from the
// top down, but not zero; the width must be positive.
bool SupportedDib(const BITMAPINFOHEADER& h) {
    static const int kBits[] = {1, 4, 8, 16, 24, 32};
    return h.biSize >= sizeof(BITMAPINFOHEADER) && h.biWidth > 0 && h.biHeight != 0 && h.biCompression == BI_RGB &&
           std::find(std::begin(kBits), std::end(kBits), h.biBitCount) != std::end(kBits);
}

// The table GetDIBits gives a bitmap read at 8 bits and fewer.
std::vector<RGBQUAD> DefaultTable(int bits) {
    std::vector<RGBQUAD> t;
    if (bits == 1) return {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
    if (bits == 4) {
        static const BYTE kVga[16][3] = {{0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                         {0, 0, 128},   {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                         {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
                                         {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
        // The triples above are red, green, blue, while RGBQUAD starts with blue, hence the
        // reversed indexes: {128, 0, 0} is stored as blue 0, green 0, red 128.
        for (const auto& c : kVga) t.push_back(RGBQUAD{c[2], c[1], c[0], 0});
        return t;
    }
    for (const PALETTEENTRY& e : HalftoneEntries()) t.push_back(RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0});
    return t;
}

bool KnownRop(DWORD rop) {
    return rop == SRCCOPY || rop == NOTSRCCOPY || rop == SRCINVERT || rop == DSTINVERT || rop == PATINVERT;
}

bool NeedsSource(DWORD rop) { return rop == SRCCOPY || rop == NOTSRCCOPY || rop == SRCINVERT; }

bool IsMono(const DC& dc) { return dc.bitmap && dc.bitmap->mono; }

// Pixels of a source rectangle as the destination takes them: monochrome sources become the
// destination's text (0) and background (1) colours, colour sources for a monochrome destination
// are white where they have the source context's background colour.
struct Source {
    // Not owned: the caller keeps the surface alive during Transfer. It stays null for operations
    // that read no source.
    const Surface* surface = nullptr;
    bool mono = false;
    std::uint32_t background = kWhite;
};

// The shared core of StretchBlt and StretchDIBits; both hold the lock while it runs. It samples
// the source into a w by h buffer with colours already converted, then combines that buffer with
// the destination inside its clip region. An empty or fully clipped rectangle counts as success.
BOOL Transfer(DC& dest, int x, int y, int width, int height, const Source& src, int xs, int ys, int ws, int hs, DWORD rop) {
    if (!KnownRop(rop)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (NeedsSource(rop) && !src.surface) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dest.dcKind == DCKind::Info) return FALSE;
    const int w = std::abs(width), h = std::abs(height);
    if (w == 0 || h == 0) return TRUE;
    // A copy of the source first: source and destination may be the same surface.
    std::vector<std::uint32_t> copy;
    if (src.surface) {
        cairo_surface_flush(src.surface->image);
        copy.assign(static_cast<std::size_t>(w) * h, kBlack);
        // Columns are flipped when just one of the two widths is negative, rows likewise for the
        // heights; with equal signs the order stays.
        const bool mirrorX = (width < 0) != (ws < 0), mirrorY = (height < 0) != (hs < 0);
        const int aws = std::abs(ws), ahs = std::abs(hs);
        for (int dy = 0; dy < h; ++dy) {
            const int sy = ys + ((mirrorY ? h - 1 - dy : dy) * ahs) / h;
            if (sy < 0 || sy >= src.surface->Height()) continue;
            const std::uint32_t* row = SurfaceRow(*src.surface, sy);
            for (int dx = 0; dx < w; ++dx) {
                // Nearest-pixel sampling. Multiplying before dividing keeps the fraction: with 20
                // source columns stretched to 40, dx 6 and 7 both give 120 / 40 = 3 and 140 / 40 =
                // 3.
                const int sx = xs + ((mirrorX ? w - 1 - dx : dx) * aws) / w;
                // A position outside the source keeps the black the buffer was filled with, so
                // SRCCOPY writes black there and SRCINVERT leaves the destination as it was.
                if (sx < 0 || sx >= src.surface->Width()) continue;
                // The top byte of a surface pixel is no part of the colour; left in, it would
                // upset the comparisons with kBlack and the background below.
                std::uint32_t p = row[sx] & 0xFFFFFF;
                if (src.mono && !IsMono(dest)) p = p == kBlack ? PixelOf(dest.state.textColor) : PixelOf(dest.state.bkColor);
                else if (!src.mono && IsMono(dest)) p = p == src.background ? kWhite : kBlack;
                copy[static_cast<std::size_t>(dy) * w + dx] = p;
            }
        }
    }
    // A negative extent reaches left of or above the starting point: x 10 with width -4 covers
    // columns 6 to 9, so left is 6.
    const int left = std::min(x, x + width), top = std::min(y, y + height);
    const RECT r = DeviceRect(dest, RECT{left, top, left + w, top + h});
    if (r.left >= r.right || r.top >= r.bottom) return TRUE;
    // A null brush counts as black, and an exclusive or with 0 leaves the pixels unchanged under
    // PATINVERT.
    const std::uint32_t pattern = dest.state.brush->style == BS_NULL ? kBlack : PixelOf(BrushColor(dest, *dest.state.brush));
    // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards;
    // without them it may work from stale contents.
    cairo_surface_flush(dest.surface->image);
    for (LONG dy = r.top; dy < r.bottom; ++dy) {
        std::uint32_t* row = SurfaceRow(*dest.surface, dy);
        for (LONG dx = r.left; dx < r.right; ++dx) {
            if (!InClipRegion(dest, dx, dy)) continue;
            // dx and dy are surface coordinates, the buffer starts at the unclipped left and top.
            // With origin 20 and left 5, dx 27 reads buffer column 2, also when clipping has
            // removed columns 0 and 1.
            const std::size_t i = static_cast<std::size_t>(dy - dest.origin.y - top) * w + (dx - dest.origin.x - left);
            std::uint32_t d = row[dx] & 0xFFFFFF;
            switch (rop) {
            case SRCCOPY: d = copy[i]; break;
            case NOTSRCCOPY: d = ~copy[i] & 0xFFFFFF; break;
            case SRCINVERT: d ^= copy[i]; break;
            case DSTINVERT: d = ~d & 0xFFFFFF; break;
            case PATINVERT: d ^= pattern; break;
            default: break;
            }
            // Keeps a monochrome surface to pure black and white. The sum of the three channels
            // decides: grey 128 gives 384 and turns white, grey 127 gives 381 and turns black, as
            // does pure red with 255.
            if (IsMono(dest)) d = d == kBlack ? kBlack : d == kWhite ? kWhite : ((d >> 16) + ((d >> 8) & 0xFF) + (d & 0xFF) >= 384 ? kWhite : kBlack);
            row[dx] = d;
        }
    }
    cairo_surface_mark_dirty(dest.surface->image);
    return TRUE;
}

}  // namespace

namespace gdi_detail {
const std::vector<PALETTEENTRY>& HalftoneEntries() {
    // The twenty static colours of a palette display, then a 6x6x6 cube and greys in between.
    static const std::vector<PALETTEENTRY> entries = [] {
        std::vector<PALETTEENTRY> e;
        for (const PALETTEENTRY& s : StaticEntries()) e.push_back(s);
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b)
                    e.push_back(PALETTEENTRY{static_cast<BYTE>(r * 51), static_cast<BYTE>(g * 51), static_cast<BYTE>(b * 51), 0});
        // Twenty static colours and 216 cube colours make 236, so twenty greys fill the table,
        // from 255 / 21 = 12 up to 5100 / 21 = 242. Dividing by 21 leaves out black and white,
        // which are there already.
        for (int i = 1; e.size() < 256; ++i) {
            const BYTE v = static_cast<BYTE>(i * 255 / 21);
            e.push_back(PALETTEENTRY{v, v, v, 0});
        }
        return e;
    }();
    return entries;
}
}  // namespace gdi_detail

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    // Depths of 4 and 8 bits are refused because this call brings no colour table to read them
    // with.
    if (width <= 0 || height <= 0 || planes != 1 ||
        (bitsPerPixel != 1 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    auto b = NewBitmap(width, height, static_cast<int>(bitsPerPixel), bitsPerPixel == 1);
    if (bits) {
        // Device-dependent rows are padded to 16 bits.
        const std::size_t stride = ((static_cast<std::size_t>(width) * bitsPerPixel + 15) / 16) * 2;
        // Ten one-bit pixels take (10 + 15) / 16 * 2 = 2 bytes a row, three 24-bit ones (72 + 15)
        // / 16 * 2 = 10. The first row in memory is the top one. In one-bit rows a 0 is black and
        // a 1 is white.
        const std::vector<RGBQUAD> mono = DefaultTable(1);
        for (int y = 0; y < height; ++y)
            ReadDibRow(static_cast<const BYTE*>(bits) + stride * static_cast<std::size_t>(y), static_cast<int>(bitsPerPixel),
                       width, mono.data(), mono.size(), SurfaceRow(*b->surface, y));
        cairo_surface_mark_dirty(b->surface->image);
    }
    return reinterpret_cast<HBITMAP>(AddObject(b));
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return nullptr;
    if (width <= 0 || height <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Compatible with a memory context that still holds its first bitmap means monochrome.
    const bool mono = IsMono(*dc);
    // A colour bitmap gets 32 bits whatever depth the display has.
    return reinterpret_cast<HBITMAP>(AddObject(NewBitmap(width, height, mono ? 1 : 32, mono)));
}

// The context and the offset are ignored, and a file mapping is refused. The caller's pointer is
// cleared first, so that it is null after a failure.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* bmi, UINT usage, void** bits, HANDLE section, DWORD) {
    if (bits) *bits = nullptr;
    if (!bmi || usage != DIB_RGB_COLORS || section || !SupportedDib(bmi->bmiHeader)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    const BITMAPINFOHEADER& h = bmi->bmiHeader;
    const LONG height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    // Even a one-bit section is not marked monochrome: it has its own two colours, and Transfer
    // must not swap them for text and background colours.
    auto b = NewBitmap(h.biWidth, height, h.biBitCount, false);
    b->dib = true;
    // The stored height keeps its sign, the only record of whether the rows run top-down or
    // bottom-up; the surface gets the positive height.
    b->header = h;
    b->header.biSize = sizeof(BITMAPINFOHEADER);
    b->colors = TableOf(bmi);
    b->bitsSize = DibStride(h.biWidth, h.biBitCount) * static_cast<std::size_t>(height);
    b->header.biSizeImage = static_cast<DWORD>(b->bitsSize);
    // The brackets zero the memory. The caller receives this same pointer and writes pixels
    // through it, so the block must not move or be freed while the bitmap is in use.
    b->bits = new BYTE[b->bitsSize]();
    if (bits) *bits = b->bits;
    return reinterpret_cast<HBITMAP>(AddObject(b));
}

// Works in three ways. A bit count of 0 only fills in the bitmap's own format; a null buffer
// completes the header and colour table and returns the height; otherwise rows are written and
// their number is returned.
int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* bmi, UINT usage) {
    Guard guard(Lock());
    std::shared_ptr<Bitmap> b = FindBitmap(bitmap);
    if (!b || !FindDC(hdc) || !bmi || usage != DIB_RGB_COLORS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER& h = bmi->bmiHeader;
    const LONG width = b->surface->Width(), height = b->surface->Height();
    if (h.biBitCount == 0) {   // the bitmap's own format is asked for
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = width;
        h.biHeight = height;
        h.biPlanes = 1;
        h.biBitCount = static_cast<WORD>(b->bitsPixel);
        h.biCompression = BI_RGB;
        h.biSizeImage = static_cast<DWORD>(DibStride(width, h.biBitCount) * static_cast<std::size_t>(height));
        h.biClrUsed = 0;
        return height;
    }
    // Only the depth, the compression and the height come from the caller here. A width or biSize
    // of 0 is no error, and a height of 0 is taken as bottom-up.
    if (!SupportedDib(BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 1, h.biHeight ? h.biHeight : 1, 1, h.biBitCount, h.biCompression, 0, 0, 0, 0, 0})) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool topDown = h.biHeight < 0;
    // A width given is the layout of the caller's buffer: rows are cut to it, or filled out with 0.
    const LONG dibWidth = h.biWidth > 0 ? h.biWidth : width;
    h.biWidth = dibWidth;
    h.biHeight = topDown ? -height : height;
    h.biPlanes = 1;
    const std::size_t stride = DibStride(dibWidth, h.biBitCount);
    h.biSizeImage = static_cast<DWORD>(stride * static_cast<std::size_t>(height));
    std::vector<RGBQUAD> table;
    if (h.biBitCount <= 8) {
        // The section's own table is used only at its own depth, where the pixels come from those
        // colours. Other reads get the standard table.
        table = b->dib && b->header.biBitCount == h.biBitCount && !b->colors.empty() ? b->colors : DefaultTable(h.biBitCount);
        // The caller must have room behind the header for the whole table: up to 2, 16 or 256
        // entries for 1, 4 or 8 bits.
        std::memcpy(bmi->bmiColors, table.data(), table.size() * sizeof(RGBQUAD));
        h.biClrUsed = 0;
    }
    if (!bits) return height;
    if (start >= static_cast<UINT>(height)) return 0;
    lines = std::min<UINT>(lines, static_cast<UINT>(height) - start);
    cairo_surface_flush(b->surface->image);
    for (UINT i = 0; i < lines; ++i) {
        const LONG scan = static_cast<LONG>(start + i);
        // Scan lines count from the bottom unless the DIB is top-down: at height 3, scan 0 is
        // surface row 2. The buffer itself starts with the first line asked for, not with scan 0.
        const LONG y = topDown ? scan : height - 1 - scan;
        BYTE* row = static_cast<BYTE*>(bits) + stride * i;
        std::memset(row, 0, stride);   // the padding too
        WriteDibRow(SurfaceRow(*b->surface, y), h.biBitCount, std::min(dibWidth, width), table.data(), table.size(), row);
    }
    return static_cast<int>(lines);
}

int SetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* bmi, UINT usage) {
    Guard guard(Lock());
    std::shared_ptr<Bitmap> b = FindBitmap(bitmap);
    // Unlike GetDIBits, a null context is accepted; one that is given must exist.
    if (!b || (hdc && !FindDC(hdc)) || !bmi || !bits || usage != DIB_RGB_COLORS || !SupportedDib(bmi->bmiHeader)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BITMAPINFOHEADER& h = bmi->bmiHeader;
    const bool topDown = h.biHeight < 0;
    const LONG dibHeight = topDown ? -h.biHeight : h.biHeight;
    const std::vector<RGBQUAD> table = TableOf(bmi);
    const std::size_t stride = DibStride(h.biWidth, h.biBitCount);
    const LONG width = std::min<LONG>(h.biWidth, b->surface->Width());
    // Each row is decoded at the DIB's full width first, since it may be wider than the bitmap;
    // only the shared columns are then copied.
    std::vector<std::uint32_t> row(static_cast<std::size_t>(h.biWidth));
    cairo_surface_flush(b->surface->image);
    UINT done = 0;
    // Rows that fall outside the bitmap are read and counted too, so the result is the number of
    // DIB rows taken, not of rows changed.
    for (UINT i = 0; i < lines && start + i < static_cast<UINT>(dibHeight); ++i, ++done) {
        const LONG scan = static_cast<LONG>(start + i);
        const LONG y = topDown ? scan : dibHeight - 1 - scan;
        ReadDibRow(static_cast<const BYTE*>(bits) + stride * i, h.biBitCount, h.biWidth, table.data(), table.size(), row.data());
        if (y < 0 || y >= b->surface->Height()) continue;
        std::uint32_t* out = SurfaceRow(*b->surface, y);
        // A monochrome bitmap takes every colour but black as white, without the brightness
        // threshold of Transfer.
        for (LONG x = 0; x < width; ++x) out[x] = b->mono ? (row[static_cast<std::size_t>(x)] == kBlack ? kBlack : kWhite) : row[static_cast<std::size_t>(x)];
    }
    cairo_surface_mark_dirty(b->surface->image);
    return static_cast<int>(done);
}

int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* bmi, UINT usage, DWORD rop) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return 0;
    // Dialog bases (bitmap control): a BITMAPINFO may sit anywhere, as one behind a BMP file's
    // 14-byte header does; it is read from an aligned copy of its header and colour table.
    std::vector<std::uint32_t> alignedInfo;
    if (bmi && reinterpret_cast<std::uintptr_t>(bmi) % alignof(BITMAPINFO) != 0) {
        // The fields of a misaligned header may not be read through the pointer, so the header is
        // copied bytewise before its depth and colour count are looked at.
        BITMAPINFOHEADER head{};
        std::memcpy(&head, bmi, sizeof head);
        const std::size_t entries = head.biBitCount > 8 ? 0
                                    : std::min<std::size_t>(head.biClrUsed ? head.biClrUsed : (1u << head.biBitCount),
                                                            1u << head.biBitCount);
        const std::size_t bytes = sizeof head + entries * sizeof(RGBQUAD);
        // Rounded up to whole 32-bit words, which give the alignment: 40 bytes of header and 2
        // colours are 48 bytes, 12 words. The size never falls below a full BITMAPINFO. Only the
        // description moves; bits still points into the caller's memory.
        alignedInfo.resize((std::max(bytes, sizeof(BITMAPINFO)) + 3) / 4);
        std::memcpy(alignedInfo.data(), bmi, bytes);
        bmi = reinterpret_cast<const BITMAPINFO*>(alignedInfo.data());
    }
    if (!bmi || !bits || usage != DIB_RGB_COLORS || !SupportedDib(bmi->bmiHeader)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BITMAPINFOHEADER& h = bmi->bmiHeader;
    const bool topDown = h.biHeight < 0;
    const LONG height = topDown ? -h.biHeight : h.biHeight;
    // The whole DIB is decoded into a temporary surface, top row first, so that Transfer can
    // stretch and clip it like the surface of a context.
    Surface image(h.biWidth, height, RGB(0, 0, 0));
    const std::vector<RGBQUAD> table = TableOf(bmi);
    const std::size_t stride = DibStride(h.biWidth, h.biBitCount);
    for (LONG row = 0; row < height; ++row) {
        const LONG y = topDown ? row : height - 1 - row;
        ReadDibRow(static_cast<const BYTE*>(bits) + stride * static_cast<std::size_t>(row), h.biBitCount, h.biWidth,
                   table.data(), table.size(), SurfaceRow(image, y));
    }
    cairo_surface_mark_dirty(image.image);
    // A bottom-up DIB counts its source rows from the bottom.
    const int top = topDown ? ySrc : height - ySrc - srcHeight;
    // For a bottom-up DIB 10 high, ySrc 2 and 3 rows give top 10 - 2 - 3 = 5, surface rows 5 to 7.
    // White as background means that on a monochrome destination only white pixels stay white.
    Source src{&image, false, kWhite};
    if (!Transfer(*dc, xDest, yDest, destWidth, destHeight, src, xSrc, top, srcWidth, srcHeight, rop)) return 0;
    return srcHeight;
}

UINT GetDIBColorTable(HDC hdc, UINT start, UINT count, RGBQUAD* colors) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    // Answers only for a context with a DIB section selected; the other cases give 0 without
    // setting an error here.
    if (!dc || !colors || !dc->bitmap || !dc->bitmap->dib) return 0;
    const auto& table = dc->bitmap->colors;
    if (start >= table.size()) return 0;
    // A table of 255 colours answers a request for 256 from 0 with 255, and one from 250 with 5.
    count = std::min<UINT>(count, static_cast<UINT>(table.size()) - start);
    std::memcpy(colors, table.data() + start, count * sizeof(RGBQUAD));
    return count;
}

BOOL StretchBlt(HDC destDC, int x, int y, int width, int height, HDC srcDC, int xs, int ys, int ws, int hs, DWORD rop) {
    Guard guard(Lock());
    DC* dest = FindDC(destDC);
    if (!dest) return FALSE;
    Source src;
    std::shared_ptr<Surface> keep;
    // The source context is looked up only when the operation reads it, so DSTINVERT and PATINVERT
    // work with a null one. An unknown operation also passes by here and is refused in Transfer.
    if (NeedsSource(rop)) {
        DC* s = FindDC(srcDC);
        if (!s) return FALSE;
        // Holds a reference while Transfer uses the bare pointer in src.
        keep = s->surface;
        src = Source{keep.get(), IsMono(*s), PixelOf(s->state.bkColor)};
        // Transfer adds only the destination's origin, so the source's has to go in here.
        xs += s->origin.x;
        ys += s->origin.y;
    }
    return Transfer(*dest, x, y, width, height, src, xs, ys, ws, hs, rop);
}

BOOL BitBlt(HDC destDC, int x, int y, int width, int height, HDC srcDC, int xs, int ys, DWORD rop) {
    // Equal extents make the sampling one to one. The lock is taken in StretchBlt.
    return StretchBlt(destDC, x, y, width, height, srcDC, xs, ys, width, height, rop);
}

}  // namespace win
