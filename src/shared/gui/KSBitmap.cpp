/*
 * Loads a bitmap from a file or from the program's resources and chooses a palette by its colour
 * depth. Both loaders load first, return early when no palette is wanted, then inspect the bitmap
 * and take either the screen's halftone palette or the picture's own colours. Bitmaps are loaded
 * as DIB sections because GetDIBColorTable can read colours only from those. Bitmap and palette
 * belong to the caller, who deletes them.
 */
#include "shared/gui/KSBitmap.h"

#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/rt/Module.h"

#include <vector>

namespace {

// A palette of `entries` colours from the bitmap's colour table, `size` entries long.
win::HPALETTE PaletteFromTable(win::HBITMAP bitmap, win::UINT entries, win::UINT size) {
    std::vector<win::RGBQUAD> table(256);
    // The colour table can be read only while the bitmap is selected into a device context. The
    // old object is selected back before the context is deleted, which leaves the bitmap free for
    // other use.
    win::HDC dc = win::CreateCompatibleDC(nullptr);
    win::HGDIOBJ old = win::SelectObject(dc, win::ToGdiObj(bitmap));
    const win::UINT read = win::GetDIBColorTable(dc, 0, entries, table.data());
    win::SelectObject(dc, old);
    win::DeleteDC(dc);
    std::vector<win::BYTE> block(sizeof(win::LOGPALETTE) + size * sizeof(win::PALETTEENTRY));
    auto* log = reinterpret_cast<win::LOGPALETTE*>(block.data());
    log->palVersion = 0x300;
    log->palNumEntries = static_cast<win::WORD>(size);
    // With 16 colours read and a size of 256, entries 0 to 15 come from the table and 16 to 255
    // stay black.
    for (win::UINT i = 0; i < size; ++i) {
        win::PALETTEENTRY& e = log->palPalEntry[i];
        e = win::PALETTEENTRY{0, 0, 0, 0};   // past the table: black
        if (i < read) e = win::PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
    }
    return win::CreatePalette(log);
}

win::HPALETTE ScreenHalftone() {
    win::HDC screen = win::GetDC(nullptr);
    win::HPALETTE palette = win::CreateHalftonePalette(screen);
    win::ReleaseDC(nullptr, screen);
    return palette;
}

}  // namespace

bool KSLoadBitmapFile(const win::WCHAR* fileName, int width, int height, win::HBITMAP* bitmap, win::HPALETTE* palette) {
    if (!bitmap) return false;
    *bitmap = static_cast<win::HBITMAP>(win::LoadImageW(nullptr, fileName, win::IMAGE_BITMAP, width, height,
                                                        win::LR_LOADFROMFILE | win::LR_CREATEDIBSECTION | win::LR_DEFAULTSIZE));
    if (!*bitmap) return false;
    if (!palette) return true;
    win::BITMAP shape{};
    win::GetObjectW(win::ToGdiObj(*bitmap), sizeof shape, &shape);
    *palette = shape.bmPlanes * shape.bmBitsPixel > 8 ? ScreenHalftone() : PaletteFromTable(*bitmap, 256, 256);
    return true;
}

bool KSLoadBitmapResource(const win::WCHAR* resourceName, win::HBITMAP* bitmap, win::HPALETTE* palette, int width,
                          int height) {
    if (!bitmap) return false;
    *bitmap = static_cast<win::HBITMAP>(win::LoadImageW(win::GetModuleHandleW(nullptr), resourceName, win::IMAGE_BITMAP,
                                                        width, height, win::LR_CREATEDIBSECTION));
    if (!*bitmap) return false;
    if (!palette) return true;
    win::DIBSECTION dib{};
    win::GetObjectW(win::ToGdiObj(*bitmap), sizeof dib, &dib);
    const win::WORD bits = dib.dsBmih.biBitCount;
    // A biClrUsed of 0 means the full table of that depth: 4 bits give 1 << 4 = 16 colours, 8 bits
    // give 256. Shifting by 32 would be undefined, so that depth gets 0; the test on bits sends it
    // to the halftone palette anyway.
    const win::DWORD colors = dib.dsBmih.biClrUsed ? dib.dsBmih.biClrUsed : (bits < 32 ? 1u << bits : 0u);
    *palette = bits > 8 || colors > 256 ? ScreenHalftone() : PaletteFromTable(*bitmap, colors, colors);
    return true;
}
