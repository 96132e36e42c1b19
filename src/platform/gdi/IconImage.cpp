// Icons and cursors from .ico and .cur images (files or resources), and the system's own.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/resources/DataResource.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/SystemMetrics.h"

#include <cairo.h>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace win {
using namespace gdi_detail;

namespace {

constexpr WORD kIconType = 1, kCursorType = 2;
// The directory opens with six bytes (a zero word, the type, the number of entries), and then each
// entry takes sixteen.
constexpr std::size_t kDirectory = 6, kEntry = 16;
// Used in two ways: the size that a zero byte stands for in an entry, and the limit on both
// decoded images and the sizes Load accepts.
constexpr int kLargest = 256;

// Little-endian, like Read32 below, and without a bounds check of its own: the caller makes sure
// that the bytes from at onwards exist.
WORD Read16(const std::vector<BYTE>& d, std::size_t at) { return static_cast<WORD>(d[at] | (d[at + 1] << 8)); }
DWORD Read32(const std::vector<BYTE>& d, std::size_t at) {
    // The top byte becomes a DWORD before the shift, since a byte of 128 or more moved up 24
    // places does not fit a signed int.
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<DWORD>(d[at + 3]) << 24);
}

// One image of an .ico or .cur directory, with its place checked against the data.
struct Entry {
    // Width and height are what the directory claims. They serve to choose an image; the decoded
    // picture brings its own size.
    int width;
    int height;
    // Stays 0 for cursors, whose entries hold the hot spot in the place where icons keep planes
    // and bit count.
    int bitCount;
    DWORD hotX;
    DWORD hotY;
    std::size_t offset;
    std::size_t size;
};

// Refuses the whole directory if a single entry is bad, even one that would not be chosen. On
// success entries holds at least one item, which Nearest relies on.
bool ReadDirectory(const std::vector<BYTE>& data, WORD type, std::vector<Entry>& entries) {
    if (data.size() < kDirectory || Read16(data, 0) != 0 || Read16(data, 2) != type) return false;
    const WORD count = Read16(data, 4);
    // The table has to be complete before any entry is read: two entries need 6 + 2 * 16 = 38
    // bytes.
    if (count == 0 || data.size() < kDirectory + count * kEntry) return false;
    for (WORD i = 0; i < count; ++i) {
        const std::size_t at = kDirectory + i * kEntry;
        // A size byte cannot hold 256, so 0 stands for it.
        Entry e{data[at] ? data[at] : kLargest, data[at + 1] ? data[at + 1] : kLargest, 0, 0, 0, Read32(data, at + 12),
                Read32(data, at + 8)};
        if (type == kIconType) e.bitCount = Read16(data, at + 6);
        else e.hotX = Read16(data, at + 4), e.hotY = Read16(data, at + 6);
        // Compared by subtraction, so that a huge size cannot wrap a sum of offset and size. The
        // offset is tested first, which keeps the subtraction from going below zero. With 150
        // bytes and offset 100, a size of 50 passes and 51 fails.
        if (e.offset > data.size() || e.size > data.size() - e.offset || e.size == 0) return false;
        entries.push_back(e);
    }
    return true;
}

// The entry nearest the size asked, the deeper colours on a tie.
const Entry& Nearest(const std::vector<Entry>& entries, int cx, int cy) {
    const Entry* best = &entries.front();
    for (const Entry& e : entries) {
        // The distance is the sum of both differences. For 20x20, a 16x16 image is 8 away and a
        // 32x32 one 24, so the smaller wins; for 24x24 both are 16 away and the bit count decides.
        // If that is equal too, the earlier entry stays, as it does for cursors, whose bit counts
        // are all 0.
        const int d = std::abs(e.width - cx) + std::abs(e.height - cy);
        const int bestD = std::abs(best->width - cx) + std::abs(best->height - cy);
        if (d < bestD || (d == bestD && e.bitCount > best->bitCount)) best = &e;
    }
    return *best;
}

// Mask (black: drawn, white: background) and colour from pixels with alpha, half-transparent
// or more counting as background; colours are taken back from their premultiplied form.
struct Images {
    std::shared_ptr<Surface> mask;
    std::shared_ptr<Surface> color;
};

// Expects premultiplied ARGB32 pixels. Both results start as pure background, white mask over
// black colour, so the loop writes the drawn pixels only.
Images FromArgb(cairo_surface_t* argb) {
    cairo_surface_flush(argb);
    const int w = cairo_image_surface_get_width(argb), h = cairo_image_surface_get_height(argb);
    const int stride = cairo_image_surface_get_stride(argb);
    const unsigned char* data = cairo_image_surface_get_data(argb);
    Images out{std::make_shared<Surface>(w, h, RGB(255, 255, 255)), std::make_shared<Surface>(w, h, RGB(0, 0, 0))};
    // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards;
    // otherwise it may work from stale contents.
    cairo_surface_flush(out.mask->image);
    cairo_surface_flush(out.color->image);
    for (int y = 0; y < h; ++y) {
        // The stride counts bytes, so the row is found before the cast to 32-bit pixels.
        const auto* in = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        std::uint32_t* mask = SurfaceRow(*out.mask, y);
        std::uint32_t* color = SurfaceRow(*out.color, y);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t a = in[x] >> 24;
            // Besides choosing the background, this keeps zero alpha away from the division below.
            if (a < 128) continue;
            // At alpha 128 a stored 64 comes back as 64 * 255 / 128 = 127. The cap catches a
            // channel larger than its alpha, such as 200 at 128, which would give 398 and spill
            // into the next channel.
            auto un = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, c * 255 / a); };
            mask[x] = 0;
            color[x] = (un((in[x] >> 16) & 0xFF) << 16) | (un((in[x] >> 8) & 0xFF) << 8) | un(in[x] & 0xFF);
        }
    }
    cairo_surface_mark_dirty(out.mask->image);
    cairo_surface_mark_dirty(out.color->image);
    return out;
}

// A read position in bytes owned by someone else; they have to stay alive until cairo has finished
// with the stream.
struct PngReader {
    const BYTE* at;
    std::size_t left;
};

// Cairo asks for an exact number of bytes. A request beyond the end fails as a whole and shows up
// as the status of the surface being created.
cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (length > r->left) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->at, length);
    r->at += length;
    r->left -= length;
    return CAIRO_STATUS_SUCCESS;
}

// One image of the directory: a PNG, or a DIB of twice the height (colour rows, then the
// AND mask of one bit a pixel), bottom-up.
bool DecodeImage(const std::vector<BYTE>& data, const Entry& e, Images& out) {
    static const BYTE kPng[] = {0x89, 'P', 'N', 'G'};
    if (e.size >= sizeof kPng && std::memcmp(data.data() + e.offset, kPng, sizeof kPng) == 0) {
        PngReader reader{data.data() + e.offset, e.size};
        cairo_surface_t* png = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
        const bool ok = cairo_surface_status(png) == CAIRO_STATUS_SUCCESS &&
                        cairo_image_surface_get_width(png) <= kLargest && cairo_image_surface_get_height(png) <= kLargest;
        if (ok) {
            // A PNG without alpha is decoded to a format whose top byte means nothing. Painting it
            // onto ARGB32 makes such pixels opaque, and gives FromArgb the one layout it reads.
            cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(png),
                                                               cairo_image_surface_get_height(png));
            cairo_t* cr = cairo_create(argb);
            cairo_set_source_surface(cr, png, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
            out = FromArgb(argb);
            cairo_surface_destroy(argb);
        }
        cairo_surface_destroy(png);
        return ok;
    }
    // A copy of just this entry's bytes, so the length checks below are against the image and not
    // the whole directory.
    const std::vector<BYTE> image(data.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                  data.begin() + static_cast<std::ptrdiff_t>(e.offset + e.size));
    if (image.size() < sizeof(BITMAPINFOHEADER)) return false;
    BITMAPINFOHEADER h;
    // Copied out because the image may start at an address not aligned for the header.
    std::memcpy(&h, image.data(), sizeof h);
    // The height covers colour and mask together, so it must be even: 64 means a picture of 32
    // rows.
    if (h.biHeight <= 0 || h.biHeight % 2 || h.biWidth > kLargest || h.biHeight / 2 > kLargest) return false;
    const LONG w = h.biWidth, height = h.biHeight / 2;
    // The colour rows alone read as a packed DIB of the image's own height.
    std::vector<BYTE> colorDib = image;
    // Only the copy gets the halved height; image keeps the original bytes, from which the mask is
    // read later.
    reinterpret_cast<BITMAPINFOHEADER*>(colorDib.data())->biHeight = height;
    std::vector<BYTE> info;
    const BYTE* bits = nullptr;
    if (!ParseBmp(colorDib, info, bits)) return false;
    const auto* bmi = reinterpret_cast<const BITMAPINFO*>(info.data());
    const std::size_t colorBytes = DibStride(w, h.biBitCount) * static_cast<std::size_t>(height);
    const std::size_t maskStride = DibStride(w, 1);
    // The two buffers have the same layout, so an offset measured in colorDib is also right in
    // image.
    const std::size_t bitsAt = static_cast<std::size_t>(bits - colorDib.data());
    // The mask must be there in full, even for an image that will be drawn by its alpha. Its rows
    // are padded to four bytes: 32 pixels take 4 bytes, 48 take 8.
    if (image.size() - bitsAt - colorBytes < maskStride * static_cast<std::size_t>(height)) return false;
    const BYTE* maskBits = image.data() + bitsAt + colorBytes;

    std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
    // 32-bit images with any alpha are drawn by their alpha; the others by their AND mask.
    bool alpha = false;
    // One non-zero alpha byte is enough, and the search stops there. If all are zero the fourth
    // byte carries no transparency, and treating it as alpha would make the whole picture vanish.
    if (h.biBitCount == 32)
        for (std::size_t i = 0; i < colorBytes && !alpha; i += 4) alpha = bits[i + 3] != 0;
    // This path leaves the AND mask aside; FromArgb makes a new one from the alpha.
    if (alpha) {
        cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, height);
        cairo_surface_flush(argb);
        unsigned char* px = cairo_image_surface_get_data(argb);
        const int stride = cairo_image_surface_get_stride(argb);
        for (LONG y = 0; y < height; ++y) {
            // The rows are stored bottom-up: output row 0 comes from stored row height - 1.
            const BYTE* in = bits + static_cast<std::size_t>(height - 1 - y) * DibStride(w, 32);
            auto* o = reinterpret_cast<std::uint32_t*>(px + static_cast<std::ptrdiff_t>(y) * stride);
            for (LONG x = 0; x < w; ++x) {
                const std::uint32_t a = in[x * 4 + 3];
                // Premultiplied because FromArgb divides the alpha out again. Both steps round
                // down, so a channel can lose a little: 100 at alpha 128 becomes 50 and returns as
                // 99.
                auto pre = [a](std::uint32_t c) { return c * a / 255; };
                // The stored bytes run blue, green, red, alpha.
                o[x] = (a << 24) | (pre(in[x * 4 + 2]) << 16) | (pre(in[x * 4 + 1]) << 8) | pre(in[x * 4]);
            }
        }
        cairo_surface_mark_dirty(argb);
        out = FromArgb(argb);
        cairo_surface_destroy(argb);
        return true;
    }
    out.mask = std::make_shared<Surface>(w, height, RGB(0, 0, 0));
    out.color = std::make_shared<Surface>(w, height, RGB(0, 0, 0));
    cairo_surface_flush(out.mask->image);
    cairo_surface_flush(out.color->image);
    for (LONG y = 0; y < height; ++y) {
        // Colour and mask rows are both bottom-up, so the same source row serves the two.
        const std::size_t from = static_cast<std::size_t>(height - 1 - y);
        ReadDibRow(bits + from * DibStride(w, h.biBitCount), h.biBitCount, w, bmi->bmiColors, bmi->bmiHeader.biClrUsed,
                   SurfaceRow(*out.color, static_cast<int>(y)));
        std::uint32_t* mask = SurfaceRow(*out.mask, static_cast<int>(y));
        const BYTE* m = maskBits + from * maskStride;
        // The highest bit is the leftmost pixel: x = 10 is bit 5 of byte 1. A set bit turns white,
        // meaning background, while the colour below it stays as the DIB has it.
        for (LONG x = 0; x < w; ++x) mask[x] = (m[x / 8] >> (7 - x % 8)) & 1 ? 0xFFFFFF : 0;
    }
    cairo_surface_mark_dirty(out.mask->image);
    cairo_surface_mark_dirty(out.color->image);
    return true;
}

// Null means the surface already has this size and should be kept; it does not signal a failure.
std::shared_ptr<Surface> Scaled(const Surface& from, int w, int h) {
    if (from.Width() == w && from.Height() == h) return nullptr;
    auto to = std::make_shared<Surface>(w, h, RGB(0, 0, 0));
    cairo_t* cr = cairo_create(to->image);
    cairo_scale(cr, static_cast<double>(w) / from.Width(), static_cast<double>(h) / from.Height());
    cairo_set_source_surface(cr, from.image, 0, 0);
    // Nearest-neighbour sampling keeps the mask strictly black and white; a smoothing filter would
    // produce greys along its edges.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_destroy(cr);
    return to;
}

// The system's pictures, drawn at the size asked on a transparent ground.
using Painter = void (*)(cairo_t* cr, double s);

void Disc(cairo_t* cr, double s, double r, double g, double b) {
    cairo_arc(cr, s / 2, s / 2, s * 0.45, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, r, g, b);
    // Keeps the path so that the stroke below outlines the same circle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Never thinner than one unit: at size 16, s / 32 would be only half of one.
    cairo_set_line_width(cr, std::max(1.0, s / 32));
    cairo_stroke(cr);
}
// The size sets the centre as well as the font, so a smaller s also moves the letter up and left.
// WarningIcon passes 0.9 of its size, which puts the centre at 0.45.
void Letter(cairo_t* cr, double s, const char* text, double r, double g, double b) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, s * 0.6);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text, &ext);
    // Centres the inked box, not the advance width. The bearings are subtracted because the ink
    // does not begin exactly at the text origin.
    cairo_move_to(cr, (s - ext.width) / 2 - ext.x_bearing, (s - ext.height) / 2 - ext.y_bearing);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_show_text(cr, text);
}
void ErrorIcon(cairo_t* cr, double s) {
    Disc(cr, s, 0.85, 0.1, 0.1);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, s / 8);
    cairo_move_to(cr, s * 0.32, s * 0.32), cairo_line_to(cr, s * 0.68, s * 0.68);
    cairo_move_to(cr, s * 0.68, s * 0.32), cairo_line_to(cr, s * 0.32, s * 0.68);
    cairo_stroke(cr);
}
void QuestionIcon(cairo_t* cr, double s) { Disc(cr, s, 0.1, 0.3, 0.85), Letter(cr, s, "?", 1, 1, 1); }
void InformationIcon(cairo_t* cr, double s) { Disc(cr, s, 0.1, 0.3, 0.85), Letter(cr, s, "i", 1, 1, 1); }
void WarningIcon(cairo_t* cr, double s) {
    cairo_move_to(cr, s / 2, s * 0.05), cairo_line_to(cr, s * 0.97, s * 0.92), cairo_line_to(cr, s * 0.03, s * 0.92);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 0.85, 0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, std::max(1.0, s / 32));
    cairo_stroke(cr);
    Letter(cr, s * 0.9, "!", 0, 0, 0);
}
void ApplicationIcon(cairo_t* cr, double s) {
    cairo_rectangle(cr, s * 0.06, s * 0.12, s * 0.88, s * 0.76);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, std::max(1.0, s / 32));
    cairo_stroke(cr);
    // Drawn last, so this bar covers the upper part of the frame's outline.
    cairo_rectangle(cr, s * 0.06, s * 0.12, s * 0.88, s * 0.16);
    cairo_set_source_rgb(cr, 0, 0, 0.5);
    cairo_fill(cr);
}
void ShieldIcon(cairo_t* cr, double s) {
    cairo_move_to(cr, s / 2, s * 0.05);
    cairo_line_to(cr, s * 0.9, s * 0.2), cairo_line_to(cr, s * 0.8, s * 0.7), cairo_line_to(cr, s / 2, s * 0.95);
    cairo_line_to(cr, s * 0.2, s * 0.7), cairo_line_to(cr, s * 0.1, s * 0.2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.1, 0.3, 0.85);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 0.85, 0);
    cairo_set_line_width(cr, std::max(1.0, s / 16));
    cairo_stroke(cr);
}
// Fills and outlines the path the caller has built, and leaves it empty for the next shape.
void Outlined(cairo_t* cr, double s) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, std::max(1.0, s / 32));
    cairo_stroke(cr);
}
void ArrowCursor(cairo_t* cr, double s) {
    // Coordinates are on a grid of 32 units, whatever the real size. The tip at (1, 1) matches the
    // hot spot in kSystemImages.
    const double u = s / 32;
    cairo_move_to(cr, 1 * u, 1 * u), cairo_line_to(cr, 1 * u, 22 * u), cairo_line_to(cr, 6 * u, 17 * u);
    cairo_line_to(cr, 10 * u, 26 * u), cairo_line_to(cr, 13 * u, 25 * u), cairo_line_to(cr, 9 * u, 16 * u);
    cairo_line_to(cr, 16 * u, 16 * u);
    cairo_close_path(cr);
    Outlined(cr, s);
}
// Takes four numbers for each segment, from and to, on the 32-unit grid. Twelve numbers make three
// separate lines; an incomplete group at the end is left out.
void Lines(cairo_t* cr, double s, std::initializer_list<double> xy) {
    const double u = s / 32;
    const double* p = xy.begin();
    for (std::size_t i = 0; i + 3 < xy.size(); i += 4)
        cairo_move_to(cr, p[i] * u, p[i + 1] * u), cairo_line_to(cr, p[i + 2] * u, p[i + 3] * u);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, std::max(1.0, 2 * u));
    cairo_stroke(cr);
}
void IBeamCursor(cairo_t* cr, double s) { Lines(cr, s, {16, 4, 16, 28, 12, 4, 20, 4, 12, 28, 20, 28}); }
void CrossCursor(cairo_t* cr, double s) { Lines(cr, s, {16, 2, 16, 30, 2, 16, 30, 16}); }
void UpArrowCursor(cairo_t* cr, double s) { Lines(cr, s, {16, 2, 16, 30, 16, 2, 10, 10, 16, 2, 22, 10}); }
void SizeNwseCursor(cairo_t* cr, double s) { Lines(cr, s, {6, 6, 26, 26, 6, 6, 6, 13, 6, 6, 13, 6, 26, 26, 26, 19, 26, 26, 19, 26}); }
void SizeNeswCursor(cairo_t* cr, double s) { Lines(cr, s, {26, 6, 6, 26, 26, 6, 26, 13, 26, 6, 19, 6, 6, 26, 6, 19, 6, 26, 13, 26}); }
void SizeWeCursor(cairo_t* cr, double s) { Lines(cr, s, {2, 16, 30, 16, 2, 16, 8, 10, 2, 16, 8, 22, 30, 16, 24, 10, 30, 16, 24, 22}); }
void SizeNsCursor(cairo_t* cr, double s) { Lines(cr, s, {16, 2, 16, 30, 16, 2, 10, 8, 16, 2, 22, 8, 16, 30, 10, 24, 16, 30, 22, 24}); }
void SizeAllCursor(cairo_t* cr, double s) { SizeWeCursor(cr, s), SizeNsCursor(cr, s); }
void WaitCursor(cairo_t* cr, double s) {
    const double u = s / 32;
    // The path crosses itself in the middle, so the closed shape is two triangles meeting at a
    // point.
    cairo_move_to(cr, 8 * u, 2 * u), cairo_line_to(cr, 24 * u, 2 * u), cairo_line_to(cr, 8 * u, 30 * u);
    cairo_line_to(cr, 24 * u, 30 * u);
    cairo_close_path(cr);
    Outlined(cr, s);
}
void NoCursor(cairo_t* cr, double s) {
    cairo_arc(cr, s / 2, s / 2, s * 0.4, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    cairo_set_line_width(cr, s / 10);
    cairo_stroke(cr);
    Lines(cr, s, {7, 7, 25, 25});
}
void HandCursor(cairo_t* cr, double s) {
    const double u = s / 32;
    // The upright finger; its top edge at y = 2 holds the hot spot (12, 2) given in the table.
    cairo_rectangle(cr, 10 * u, 2 * u, 5 * u, 14 * u);
    cairo_rectangle(cr, 6 * u, 14 * u, 18 * u, 14 * u);
    Outlined(cr, s);
}
void HelpCursor(cairo_t* cr, double s) { ArrowCursor(cr, s), Letter(cr, s * 0.5, "?", 0, 0, 0.6); }

// Id and kind are matched together, because icons and cursors share numbers: 32512 is both
// ApplicationIcon and ArrowCursor.
struct SystemImage {
    WORD id;
    bool icon;
    Painter paint;
    int hotX;   // in 32nds of the size
    int hotY;
};
const SystemImage kSystemImages[] = {
    {32512, true, ApplicationIcon, 16, 16}, {32513, true, ErrorIcon, 16, 16},
    {32514, true, QuestionIcon, 16, 16},     {32515, true, WarningIcon, 16, 16},
    {32516, true, InformationIcon, 16, 16},  {32517, true, ApplicationIcon, 16, 16},
    {32518, true, ShieldIcon, 16, 16},       {32512, false, ArrowCursor, 1, 1},
    {32513, false, IBeamCursor, 16, 16},     {32514, false, WaitCursor, 16, 16},
    {32515, false, CrossCursor, 16, 16},     {32516, false, UpArrowCursor, 16, 2},
    {32640, false, SizeAllCursor, 16, 16},   {32641, false, SizeAllCursor, 16, 16},
    {32642, false, SizeNwseCursor, 16, 16},  {32643, false, SizeNeswCursor, 16, 16},
    {32644, false, SizeWeCursor, 16, 16},    {32645, false, SizeNsCursor, 16, 16},
    {32646, false, SizeAllCursor, 16, 16},   {32648, false, NoCursor, 16, 16},
    {32649, false, HandCursor, 12, 2},       {32650, false, ArrowCursor, 1, 1},
    {32651, false, HelpCursor, 1, 1},
};

// Needs cx and cy of at least 1, which Load sees to; cx is a divisor here. A string name matches
// no row and ends in the not-found error.
HICON SystemImageOf(LPCWSTR name, bool icon, int cx, int cy, bool shared) {
    for (const SystemImage& s : kSystemImages) {
        if (s.icon != icon || !IS_INTRESOURCE(name) || s.id != reinterpret_cast<std::uintptr_t>(name)) continue;
        cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cx, cy);
        cairo_t* cr = cairo_create(argb);
        // The painter draws a cx by cx square and this fits its height to cy: 32x16 gives a
        // vertical factor of 0.5.
        cairo_scale(cr, 1, static_cast<double>(cy) / cx);
        s.paint(cr, cx);
        cairo_destroy(cr);
        Images images = FromArgb(argb);
        cairo_surface_destroy(argb);
        // Scales from 32nds, rounding down: 12 becomes 24 at size 64, and 1 becomes 0 at size 16.
        return AddIcon(icon, static_cast<DWORD>(s.hotX * cx / 32), static_cast<DWORD>(s.hotY * cy / 32),
                       std::move(images.mask), std::move(images.color), shared);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

// With ownSize the picture keeps its decoded size, and cx and cy only steer the choice of image.
HICON FromDirectory(const std::vector<BYTE>& data, bool icon, int cx, int cy, bool ownSize, bool shared) {
    std::vector<Entry> entries;
    if (!ReadDirectory(data, icon ? kIconType : kCursorType, entries)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const Entry& e = Nearest(entries, cx, cy);
    Images images;
    if (!DecodeImage(data, e, images)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const int w = ownSize ? images.mask->Width() : cx, h = ownSize ? images.mask->Height() : cy;
    DWORD hotX = e.hotX, hotY = e.hotY;
    // Mask and colour have equal sizes, so when one needs scaling the other does too.
    if (auto m = Scaled(*images.mask, w, h)) {
        // Done before the mask is replaced, since the divisor is the old width: 5 in a 32-wide
        // cursor becomes 5 * 64 / 32 = 10 at 64.
        hotX = static_cast<DWORD>(hotX * w / images.mask->Width());
        hotY = static_cast<DWORD>(hotY * h / images.mask->Height());
        images.mask = m;
        images.color = Scaled(*images.color, w, h);
    }
    return AddIcon(icon, hotX, hotY, std::move(images.mask), std::move(images.color), shared);
}

// Shared images: one handle for each module, kind, name and size.
using SharedKey = std::tuple<HINSTANCE, bool, std::u16string, int, int>;
// Used by Load while it holds the lock. Nothing here takes entries out, so a shared handle has to
// remain usable for later callers.
std::map<SharedKey, HICON>& SharedImages() {
    static std::map<SharedKey, HICON> images;
    return images;
}

// "#101" names the resource of id 101, as FindResourceW reads it.
std::u16string NameKey(LPCWSTR name) {
    if (IS_INTRESOURCE(name)) return u"#" + std::u16string(1, static_cast<char16_t>(reinterpret_cast<std::uintptr_t>(name)));
    std::u16string key(name);
    // At most five digits follow the sign, so the number cannot overflow. A value above 65535,
    // such as "#70000", is kept as an ordinary name.
    if (key.size() > 1 && key.size() <= 6 && key[0] == u'#') {
        unsigned id = 0;
        bool digits = true;
        for (std::size_t i = 1; i < key.size(); ++i) {
            digits = digits && key[i] >= u'0' && key[i] <= u'9';
            id = id * 10 + static_cast<unsigned>(key[i] - u'0');
        }
        if (digits && id <= 0xFFFF) return u"#" + std::u16string(1, static_cast<char16_t>(id));
    }
    // Folds ASCII letters only, so that "Logo" and "LOGO" share one key.
    for (char16_t& c : key)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return key;
}

HICON Load(HINSTANCE module, LPCWSTR name, bool icon, int cx, int cy, UINT flags) {
    const bool fromFile = flags & LR_LOADFROMFILE;
    // Worked out before the missing sizes are filled in below, because afterwards a zero can no
    // longer be seen.
    const bool ownSize = (cx == 0 || cy == 0) && !(flags & LR_DEFAULTSIZE);
    const int systemX = GetSystemMetrics(icon ? SM_CXICON : SM_CXCURSOR);
    const int systemY = GetSystemMetrics(icon ? SM_CYICON : SM_CYCURSOR);
    // Also needed with ownSize: the system size is then the target by which Nearest picks an
    // image.
    if (cx <= 0) cx = systemX;
    if (cy <= 0) cy = systemY;
    if (cx > kLargest || cy > kLargest) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // File images are never shared, so each load reads the file again and makes a new handle.
    const bool shared = (flags & LR_SHARED) && !fromFile;
    // Held from the lookup to the insertion, so two threads asking for the same shared image
    // cannot each make one.
    Guard guard(Lock());
    // Own-size requests are stored under 0x0, apart from those for a definite size, since the same
    // name can give different pictures. With LR_DEFAULTSIZE a 0x0 request is stored under the
    // system size and meets an explicit request for it.
    SharedKey key{module, icon, NameKey(name), ownSize ? 0 : cx, ownSize ? 0 : cy};
    if (shared) {
        auto found = SharedImages().find(key);
        if (found != SharedImages().end()) return found->second;
    }
    HICON made = nullptr;
    if (!module && !fromFile) {
        made = SystemImageOf(name, icon, cx, cy, shared);
    } else {
        std::vector<BYTE> data;
        // The group resource is treated as a complete .ico or .cur image, with offsets into its
        // own bytes, so files and resources take the same path from here.
        const bool read = fromFile ? ReadWholeFile(name, data)
                                   : ReadResource(module, name, icon ? RT_GROUP_ICON : RT_GROUP_CURSOR, data);
        if (read) made = FromDirectory(data, icon, cx, cy, ownSize, shared);
    }
    // Failures are not remembered; the next request tries again.
    if (made && shared) SharedImages()[key] = made;
    return made;
}

}  // namespace

namespace gdi_detail {

HANDLE LoadIconImage(HINSTANCE module, LPCWSTR name, bool icon, int cx, int cy, UINT flags) {
    return reinterpret_cast<HANDLE>(Load(module, name, icon, cx, cy, flags));
}

}  // namespace gdi_detail

HICON LoadIconW(HINSTANCE module, LPCWSTR name) {
    // IS_INTRESOURCE takes null for id 0, so it has to be caught before Load.
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Zero sizes with LR_DEFAULTSIZE select the system size, and LR_SHARED makes repeated calls
    // return the same handle.
    return Load(module, name, true, 0, 0, LR_DEFAULTSIZE | LR_SHARED);
}

HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(module, name, false, 0, 0, LR_DEFAULTSIZE | LR_SHARED);
}

}  // namespace win
