// LoadImageW: bitmaps from BMP files and bitmap resources; icons and cursors go to the icon loader.
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/resources/DataResource.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace win {
using namespace gdi_detail;

namespace {

// On disk the file header takes 14 bytes and the bitmap header follows at once, at an offset that
// is not a multiple of four.
constexpr std::size_t kFileHeader = 14;
// Bounding both sides also lets a negative height be negated without overflowing a LONG.
constexpr LONG kLargestSide = 32768;

// Reads little-endian, so the bytes 36 04 00 00 give 0x436, which is 1078. Nothing is
// bounds-checked here: the caller must know that at + 3 lies inside the data.
std::uint32_t Read32(const std::vector<BYTE>& d, std::size_t at) {
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// The header at headerAt, then the colour table and the bits: at offBits from the start of the
// data, or right after the table when there is no file header (a packed DIB).
bool ParseBmpAt(const std::vector<BYTE>& file, std::size_t headerAt, bool packed, std::vector<BYTE>& info,
                const BYTE*& bits) {
    if (file.size() < headerAt + sizeof(BITMAPINFOHEADER)) return false;
    const std::uint32_t headerSize = Read32(file, headerAt);
    // Longer headers are accepted, since the colour table is looked for after the stated size. A
    // shorter one, such as the 12-byte core header, is refused.
    if (headerSize < sizeof(BITMAPINFOHEADER) || headerSize > file.size() - headerAt) return false;
    BITMAPINFOHEADER h;
    // Copied out rather than cast, because the header may sit unaligned in the buffer.
    std::memcpy(&h, file.data() + headerAt, sizeof h);
    static const int kBits[] = {1, 4, 8, 16, 24, 32};
    if (h.biWidth <= 0 || h.biWidth > kLargestSide || h.biHeight == 0 || h.biHeight > kLargestSide ||
        h.biHeight < -kLargestSide || h.biCompression != BI_RGB || h.biPlanes != 1 ||
        std::find(std::begin(kBits), std::end(kBits), h.biBitCount) == std::end(kBits))
        return false;
    std::size_t colors = 0;
    // A count of 0 means a full table, so 4 bits give 16 colours. Too large a count is cut: 300 at
    // 8 bits becomes 256.
    if (h.biBitCount <= 8) colors = h.biClrUsed ? std::min<std::size_t>(h.biClrUsed, 1u << h.biBitCount) : (1u << h.biBitCount);
    const std::size_t tableAt = headerAt + headerSize;
    if (tableAt + colors * sizeof(RGBQUAD) > file.size()) return false;
    // A packed 8-bit image with a 40-byte header and a full table has its bits at 40 + 256 * 4 =
    // 1064.
    const std::size_t offBits = packed ? tableAt + colors * sizeof(RGBQUAD) : Read32(file, 10);
    const std::size_t height = static_cast<std::size_t>(h.biHeight < 0 ? -h.biHeight : h.biHeight);
    const std::size_t bytes = DibStride(h.biWidth, h.biBitCount) * height;
    // offBits is compared with the size first, so the subtraction after it cannot wrap.
    if (offBits < tableAt || offBits > file.size() || file.size() - offBits < bytes) return false;
    // The caller gets a plain 40-byte header whatever the source had, with biClrUsed holding the
    // number of entries really copied. MapThreeDColors relies on that count.
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biClrUsed = static_cast<DWORD>(colors);
    // BITMAPINFO declares one colour entry, so room for one is kept even when there is no table.
    info.assign(sizeof(BITMAPINFOHEADER) + std::max<std::size_t>(colors, 1) * sizeof(RGBQUAD), 0);
    std::memcpy(info.data(), &h, sizeof h);
    std::memcpy(info.data() + sizeof h, file.data() + tableAt, colors * sizeof(RGBQUAD));
    // This points into file, so the caller must keep that vector alive and unchanged while it uses
    // the bits.
    bits = file.data() + offBits;
    return true;
}

// The greys of buttons drawn for the old scheme become the current 3-D colours.
void MapThreeDColors(BITMAPINFO* bmi) {
    struct Map { BYTE grey; int index; };
    static const Map kMaps[] = {{128, COLOR_3DSHADOW}, {192, COLOR_3DFACE}, {223, COLOR_3DLIGHT}};
    // Images deeper than 8 bits arrive with a count of 0 and stay as they are.
    for (DWORD i = 0; i < bmi->bmiHeader.biClrUsed; ++i) {
        RGBQUAD& q = bmi->bmiColors[i];
        for (const Map& m : kMaps)
            if (q.rgbRed == m.grey && q.rgbGreen == m.grey && q.rgbBlue == m.grey) {
                const COLORREF c = GetSysColor(m.index);
                // RGBQUAD stores blue first. With this scheme, grey 128 becomes 160, 192 becomes
                // 240 and 223 becomes 227.
                q = RGBQUAD{GetBValue(c), GetGValue(c), GetRValue(c), 0};
                break;
            }
    }
}

HBITMAP BitmapFromBmp(const std::vector<BYTE>& file, int cx, int cy, UINT flags) {
    std::vector<BYTE> info;
    const BYTE* bits = nullptr;
    if (!ParseBmp(file, info, bits)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    if (flags & LR_LOADMAP3DCOLORS) MapThreeDColors(bmi);
    const LONG width = bmi->bmiHeader.biWidth;
    const LONG height = bmi->bmiHeader.biHeight < 0 ? -bmi->bmiHeader.biHeight : bmi->bmiHeader.biHeight;
    // Each side falls back by itself: a 16x16 image with cx 32 and cy 0 comes out 32x16.
    const LONG outWidth = cx > 0 ? cx : width, outHeight = cy > 0 ? cy : height;

    HDC screen = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = nullptr;
    if (flags & LR_CREATEDIBSECTION) {
        BITMAPINFO* shape = bmi;
        std::vector<BYTE> resized;
        // The new size goes into a copy, because bmi must go on describing the source bits for
        // StretchDIBits below. The height keeps its sign, and with it the row order.
        if (outWidth != width || outHeight != height) {
            resized = info;
            shape = reinterpret_cast<BITMAPINFO*>(resized.data());
            shape->bmiHeader.biWidth = outWidth;
            shape->bmiHeader.biHeight = bmi->bmiHeader.biHeight < 0 ? -outHeight : outHeight;
        }
        void* out = nullptr;
        bitmap = CreateDIBSection(screen, shape, DIB_RGB_COLORS, &out, nullptr, 0);
    } else {
        bitmap = CreateBitmap(outWidth, outHeight, 1, 32, nullptr);
    }
    if (bitmap) {
        HGDIOBJ old = SelectObject(screen, ToGdiObj(bitmap));
        StretchDIBits(screen, 0, 0, outWidth, outHeight, 0, 0, width, height, bits, bmi, DIB_RGB_COLORS, SRCCOPY);
        SelectObject(screen, old);
    }
    DeleteDC(screen);
    return bitmap;
}

}  // namespace

namespace gdi_detail {

// The letters BM mark a file. Bitmap resources lack that header and start with the header size, 40
// for the usual one, so they take the packed path.
bool ParseBmp(const std::vector<BYTE>& file, std::vector<BYTE>& info, const BYTE*& bits) {
    if (file.size() >= kFileHeader && file[0] == 'B' && file[1] == 'M') return ParseBmpAt(file, kFileHeader, false, info, bits);
    return ParseBmpAt(file, 0, true, info, bits);
}

// Any failure to open is reported as file not found. An empty file reads successfully and is
// refused later by ParseBmp.
bool ReadWholeFile(LPCWSTR name, std::vector<BYTE>& bytes) {
    std::ifstream in(ToLinuxPath(name), std::ios::binary);
    if (!in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool ReadResource(HINSTANCE module, LPCWSTR name, LPCWSTR type, std::vector<BYTE>& bytes) {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return false;   // FindResourceW said why
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    bytes.assign(data, data + SizeofResource(module, found));
    return true;
}

}  // namespace gdi_detail

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    if (!name || (type != IMAGE_BITMAP && type != IMAGE_ICON && type != IMAGE_CURSOR)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (type != IMAGE_BITMAP) return LoadIconImage(instance, name, type == IMAGE_ICON, cx, cy, flags);
    std::vector<BYTE> file;
    // Whichever step fails has set the last error, so nullptr is returned without another one.
    const bool read = (flags & LR_LOADFROMFILE) ? ReadWholeFile(name, file) : ReadResource(instance, name, RT_BITMAP, file);
    return read ? BitmapFromBmp(file, cx, cy, flags) : nullptr;
}

}  // namespace win
