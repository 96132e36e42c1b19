/*
 * Saves what the screen shows of a window's client area as a BMP file, scaled to a requested size.
 * The picture passes through the screen twice: the client area is captured into a bitmap and read
 * out as pixels, then those pixels are stretched over a second capture, which is read out and
 * written to disk. A byte buffer holding a bitmap header plus colour table travels with the
 * pixels, and its size, height and colour count drive both the reading and the writing. Each step
 * reports failure by a null handle, an empty vector or false, which ends the save with false.
 */
#include "shared/gui/KSWindowImage.h"

#include "platform/file/File.h"
#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr win::DWORD kFileHeaderSize = 14;
constexpr win::DWORD kLargestWrite = 65535;

// Relies on an explicit entry count: zero gives no table bytes, even for a depth of 8 bits or
// less.
win::DWORD TableBytes(const win::BITMAPINFO* info) { return info->bmiHeader.biClrUsed * sizeof(win::RGBQUAD); }

// Stores the low byte first, as the BMP format requires, so 0x0102 becomes 02 01.
void Put16(win::BYTE* at, win::DWORD value) {
    at[0] = static_cast<win::BYTE>(value);
    at[1] = static_cast<win::BYTE>(value >> 8);
}
void Put32(win::BYTE* at, win::DWORD value) {
    Put16(at, value);
    Put16(at + 2, value >> 16);
}

// The bitmap's pixels in the described format; empty when they cannot be read. The call fills
// the colour table but would zero the count of its entries, which the file keeps.
std::vector<win::BYTE> ReadPixels(win::HDC dc, win::HBITMAP bitmap, std::vector<win::BYTE>& info) {
    auto* bmi = reinterpret_cast<win::BITMAPINFO*>(info.data());
    const win::DWORD colors = bmi->bmiHeader.biClrUsed;
    std::vector<win::BYTE> pixels(bmi->bmiHeader.biSizeImage);
    const int lines = win::GetDIBits(dc, bitmap, 0, static_cast<win::UINT>(bmi->bmiHeader.biHeight), pixels.data(), bmi,
                                     win::DIB_RGB_COLORS);
    bmi->bmiHeader.biClrUsed = colors;
    if (lines <= 0) pixels.clear();
    return pixels;
}

}  // namespace

bool KSGetClientOriginOnScreen(win::HWND window, win::POINT* origin) {
    win::POINT corner{0, 0};
    if (!origin || !win::ClientToScreen(window, &corner)) return false;
    *origin = corner;
    return true;
}

// Returns a bitmap the caller must release with DeleteObject, or null when the rectangle has no
// part on the screen. It covers just the visible part, so its size can be smaller than the
// rectangle's and should be read back from the bitmap.
win::HBITMAP KSCaptureScreenRect(const win::RECT& rect, const void* bits, const win::BITMAPINFO* info) {
    win::HDC screen = win::CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    if (!screen) return nullptr;
    // Clipping keeps the copy inside the display: a rectangle from -20 to 100 yields a bitmap 100
    // pixels wide.
    const win::LONG left = std::max<win::LONG>(rect.left, 0), top = std::max<win::LONG>(rect.top, 0);
    const win::LONG right = std::min<win::LONG>(rect.right, win::GetDeviceCaps(screen, win::HORZRES));
    const win::LONG bottom = std::min<win::LONG>(rect.bottom, win::GetDeviceCaps(screen, win::VERTRES));
    win::HBITMAP bitmap = nullptr;
    if (left < right && top < bottom) {
        win::HDC memory = win::CreateCompatibleDC(screen);
        bitmap = win::CreateCompatibleBitmap(screen, right - left, bottom - top);
        if (memory && bitmap) {
            win::HGDIOBJ old = win::SelectObject(memory, win::ToGdiObj(bitmap));
            win::BitBlt(memory, 0, 0, right - left, bottom - top, screen, left, top, win::SRCCOPY);
            if (bits && info) {
                // A negative height marks a top-down bitmap, while the source extent passed below
                // is a plain row count.
                const win::LONG height = info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
                win::StretchDIBits(memory, 0, 0, rect.right - rect.left, rect.bottom - rect.top, 0, 0,
                                   info->bmiHeader.biWidth, height, bits, info, win::DIB_RGB_COLORS, win::SRCCOPY);
            }
            // The bitmap must leave the memory DC before it is returned, because GetDIBits
            // requires one that is not selected into a DC.
            win::SelectObject(memory, old);
        }
        if (memory) win::DeleteDC(memory);
    }
    win::DeleteDC(screen);
    return bitmap;
}

// Builds the header with zeroed room for the colour table behind it; ReadPixels fills that table
// later. Empty when the bitmap cannot be queried.
std::vector<win::BYTE> KSCreateBitmapInfo(win::HBITMAP bitmap) {
    win::BITMAP shape{};
    if (!win::GetObjectW(win::ToGdiObj(bitmap), sizeof shape, &shape)) return {};
    int depth = shape.bmPlanes * shape.bmBitsPixel;
    // 16-bit bitmaps are described as 24-bit, which needs no colour table; GetDIBits converts the
    // pixels.
    if (depth == 16) depth = 24;
    for (int step : {1, 4, 8, 16, 24, 32})
        if (depth <= step) {
            depth = step;
            break;
        }
    if (depth > 32) depth = 32;
    // An 8-bit bitmap gets 256 entries, a 24-bit or 32-bit one none.
    const win::DWORD colors = depth < 24 ? 1u << depth : 0u;
    std::vector<win::BYTE> info(sizeof(win::BITMAPINFOHEADER) + colors * sizeof(win::RGBQUAD));
    auto* h = reinterpret_cast<win::BITMAPINFOHEADER*>(info.data());
    h->biSize = sizeof(win::BITMAPINFOHEADER);
    h->biWidth = shape.bmWidth;
    h->biHeight = shape.bmHeight;
    h->biPlanes = shape.bmPlanes;
    h->biBitCount = static_cast<win::WORD>(depth);
    h->biCompression = win::BI_RGB;
    // Rows are padded to whole DWORDs; a size of whole bytes per 8 pixels would fall short of
    // that for 1-bit rows and lose the last ones.
    h->biSizeImage = static_cast<win::DWORD>((shape.bmWidth * depth + 31) / 32 * 4 * shape.bmHeight);
    h->biClrUsed = colors;
    h->biClrImportant = 0;
    return info;
}

// Expects the colour table directly behind the header and at least biSizeImage bytes in bits. An
// existing file of that name is overwritten.
bool KSWriteBitmapFile(const win::WCHAR* fileName, const win::BITMAPINFO* info, const void* bits) {
    if (!info || !bits) return false;
    const win::DWORD headers = kFileHeaderSize + sizeof(win::BITMAPINFOHEADER) + TableBytes(info);
    const win::DWORD imageSize = info->bmiHeader.biSizeImage;
    win::BYTE fileHeader[kFileHeaderSize] = {'B', 'M'};
    Put32(fileHeader + 2, headers + imageSize);
    Put32(fileHeader + 6, 0);   // two reserved words
    // Offset of the pixels from the start of the file: 14 + 40 = 54 without a table, 1078 with 256
    // entries.
    Put32(fileHeader + 10, headers);

    win::HANDLE file = win::CreateFileW(fileName, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win::INVALID_HANDLE_VALUE) return false;
    const auto write = [file](const void* data, win::DWORD size) {
        win::DWORD written = 0;
        // A short write counts as failure too.
        return win::WriteFile(file, data, size, &written, nullptr) && written == size;
    };
    bool ok = write(fileHeader, kFileHeaderSize) && write(info, sizeof(win::BITMAPINFOHEADER) + TableBytes(info));
    const auto* pixels = static_cast<const win::BYTE*>(bits);
    for (win::DWORD done = 0; ok && done < imageSize;) {
        // An image of 100000 bytes goes out as 65535 and then 34465.
        const win::DWORD chunk = std::min(imageSize - done, kLargestWrite);
        ok = write(pixels + done, chunk);
        done += chunk;
    }
    win::CloseHandle(file);
    return ok;
}

// For either dimension, 0 means 32 pixels and -1 keeps the captured size, so 0 and -1 on an 800 by
// 600 capture ask for 32 by 600.
bool KSSaveWindowImage(win::HWND window, const win::WCHAR* fileName, int width, int height) {
    win::POINT origin{};
    win::RECT client{};
    if (!KSGetClientOriginOnScreen(window, &origin) || !win::GetClientRect(window, &client)) return false;
    // GetClientRect puts the left and top at zero, so right and bottom are the width and height to
    // add to the origin.
    const win::RECT area{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    win::HBITMAP captured = KSCaptureScreenRect(area);
    if (!captured) return false;
    std::vector<win::BYTE> info = KSCreateBitmapInfo(captured);
    bool saved = false;
    if (!info.empty()) {
        const auto* h = reinterpret_cast<const win::BITMAPINFOHEADER*>(info.data());
        if (width == 0) width = 32;
        if (height == 0) height = 32;
        if (width == -1) width = h->biWidth;
        if (height == -1) height = h->biHeight;
        win::HDC dc = win::GetDC(window);
        const std::vector<win::BYTE> pixels = ReadPixels(dc, captured, info);
        if (!pixels.empty()) {
            const win::RECT wanted{origin.x, origin.y, origin.x + width, origin.y + height};
            win::HBITMAP scaled =
                KSCaptureScreenRect(wanted, pixels.data(), reinterpret_cast<const win::BITMAPINFO*>(info.data()));
            if (scaled) {
                // Described afresh, since the second bitmap has its own dimensions and the first
                // header no longer fits.
                std::vector<win::BYTE> scaledInfo = KSCreateBitmapInfo(scaled);
                const std::vector<win::BYTE> scaledPixels =
                    scaledInfo.empty() ? std::vector<win::BYTE>{} : ReadPixels(dc, scaled, scaledInfo);
                saved = !scaledPixels.empty() &&
                        KSWriteBitmapFile(fileName, reinterpret_cast<const win::BITMAPINFO*>(scaledInfo.data()),
                                          scaledPixels.data());
                win::DeleteObject(win::ToGdiObj(scaled));
            }
        }
        win::ReleaseDC(window, dc);
    }
    win::DeleteObject(win::ToGdiObj(captured));
    return saved;
}
