// LoadImageW for BMP files.
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace win {
using namespace gdi_detail;

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr LONG kLargestSide = 32768;

std::uint32_t Read32(const std::vector<BYTE>& d, std::size_t at) {
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// The file's header, colour table and bits, checked against its length; false for anything
// that is not a BMP this reads.
bool ParseBmp(const std::vector<BYTE>& file, std::vector<BYTE>& info, const BYTE*& bits) {
    if (file.size() < kFileHeader + sizeof(BITMAPINFOHEADER) || file[0] != 'B' || file[1] != 'M') return false;
    const std::uint32_t offBits = Read32(file, 10);
    const std::uint32_t headerSize = Read32(file, kFileHeader);
    if (headerSize < sizeof(BITMAPINFOHEADER) || headerSize > file.size() - kFileHeader) return false;
    BITMAPINFOHEADER h;
    std::memcpy(&h, file.data() + kFileHeader, sizeof h);
    static const int kBits[] = {1, 4, 8, 16, 24, 32};
    if (h.biWidth <= 0 || h.biWidth > kLargestSide || h.biHeight == 0 || h.biHeight > kLargestSide ||
        h.biHeight < -kLargestSide || h.biCompression != BI_RGB || h.biPlanes != 1 ||
        std::find(std::begin(kBits), std::end(kBits), h.biBitCount) == std::end(kBits))
        return false;
    std::size_t colors = 0;
    if (h.biBitCount <= 8) colors = h.biClrUsed ? std::min<std::size_t>(h.biClrUsed, 1u << h.biBitCount) : (1u << h.biBitCount);
    const std::size_t tableAt = kFileHeader + headerSize;
    if (tableAt + colors * sizeof(RGBQUAD) > file.size()) return false;
    const std::size_t height = static_cast<std::size_t>(h.biHeight < 0 ? -h.biHeight : h.biHeight);
    const std::size_t bytes = DibStride(h.biWidth, h.biBitCount) * height;
    if (offBits < tableAt || offBits > file.size() || file.size() - offBits < bytes) return false;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biClrUsed = static_cast<DWORD>(colors);
    info.assign(sizeof(BITMAPINFOHEADER) + std::max<std::size_t>(colors, 1) * sizeof(RGBQUAD), 0);
    std::memcpy(info.data(), &h, sizeof h);
    std::memcpy(info.data() + sizeof h, file.data() + tableAt, colors * sizeof(RGBQUAD));
    bits = file.data() + offBits;
    return true;
}

// The greys of buttons drawn for the old scheme become the current 3-D colours.
void MapThreeDColors(BITMAPINFO* bmi) {
    struct Map { BYTE grey; int index; };
    static const Map kMaps[] = {{128, COLOR_3DSHADOW}, {192, COLOR_3DFACE}, {223, COLOR_3DLIGHT}};
    for (DWORD i = 0; i < bmi->bmiHeader.biClrUsed; ++i) {
        RGBQUAD& q = bmi->bmiColors[i];
        for (const Map& m : kMaps)
            if (q.rgbRed == m.grey && q.rgbGreen == m.grey && q.rgbBlue == m.grey) {
                const COLORREF c = GetSysColor(m.index);
                q = RGBQUAD{GetBValue(c), GetGValue(c), GetRValue(c), 0};
                break;
            }
    }
}

}  // namespace

HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    if (type != IMAGE_BITMAP || !name) {
        SetLastError(type == IMAGE_BITMAP ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (!(flags & LR_LOADFROMFILE)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    std::ifstream in(ToLinuxPath(name), std::ios::binary);
    if (!in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    const LONG outWidth = cx > 0 ? cx : width, outHeight = cy > 0 ? cy : height;

    HDC screen = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = nullptr;
    if (flags & LR_CREATEDIBSECTION) {
        BITMAPINFO* shape = bmi;
        std::vector<BYTE> resized;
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

}  // namespace win
