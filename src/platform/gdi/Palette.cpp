// Logical palettes.
#include "platform/gdi/Gdi.h"
#include "platform/gdi/GdiState.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <cstring>

namespace win {
using namespace gdi_detail;

namespace {

// A live object of another kind fails just like an unknown handle, so the static cast is reached
// only for a Palette. The shared pointer keeps the palette alive while the caller works on it.
std::shared_ptr<Palette> FindPalette(HPALETTE handle) {
    std::shared_ptr<Object> o = FindObject(reinterpret_cast<HGDIOBJ>(handle));
    if (!o || o->kind != Kind::Palette) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Palette>(o);
}

// Takes no lock itself, so callers must already hold the Guard, as both creators below do.
HPALETTE AddPalette(std::vector<PALETTEENTRY> entries) {
    auto p = std::make_shared<Palette>();
    p->entries = std::move(entries);
    return reinterpret_cast<HPALETTE>(AddObject(p));
}

}  // namespace

namespace gdi_detail {
// These 20 colours and the 236 free places that RealizePalette counts add up to the 256 entries of
// an 8-bit palette. The vector is built on the first call and the reference stays valid
// afterwards.
const std::vector<PALETTEENTRY>& StaticEntries() {
    static const std::vector<PALETTEENTRY> entries = {
        {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},   {0, 0, 128, 0},
        {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0}, {192, 220, 192, 0}, {166, 202, 240, 0},
        {255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},
        {255, 255, 0, 0},   {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0},
    };
    return entries;
}
}  // namespace gdi_detail

HPALETTE CreatePalette(const LOGPALETTE* palette) {
    if (!palette || palette->palVersion != 0x300 || palette->palNumEntries == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard guard(Lock());
    return AddPalette(std::vector<PALETTEENTRY>(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries));
}

HPALETTE CreateHalftonePalette(HDC) {
    Guard guard(Lock());
    return AddPalette(HalftoneEntries());
}

// The context keeps the handle, not the palette, so RealizePalette has to look it up again. A
// first selection reports the stock default palette as the previous one.
HPALETTE SelectPalette(HDC hdc, HPALETTE palette, BOOL) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc || !FindPalette(palette)) return nullptr;
    HGDIOBJ previous = dc->paletteHandle ? dc->paletteHandle : GetStockObject(DEFAULT_PALETTE);
    dc->paletteHandle = reinterpret_cast<HGDIOBJ>(palette);
    return reinterpret_cast<HPALETTE>(previous);
}

// Only counts; neither the palette nor the context changes. Black, (10, 20, 30) twice and (1, 2,
// 3) give 2: black is static and the repeat is skipped.
UINT RealizePalette(HDC hdc) {
    Guard guard(Lock());
    DC* dc = FindDC(hdc);
    if (!dc) return GDI_ERROR;
    if (GetDeviceCaps(hdc, BITSPIXEL) != 8 || !dc->paletteHandle) return 0;
    std::shared_ptr<Palette> p = FindPalette(reinterpret_cast<HPALETTE>(dc->paletteHandle));
    if (!p) return 0;
    // The entries that are not static colours take free places of the system palette (236).
    std::vector<PALETTEENTRY> mapped;
    auto same = [](const PALETTEENTRY& a, const PALETTEENTRY& b) {
        return a.peRed == b.peRed && a.peGreen == b.peGreen && a.peBlue == b.peBlue;
    };
    for (const PALETTEENTRY& e : p->entries) {
        if (std::any_of(StaticEntries().begin(), StaticEntries().end(), [&](const PALETTEENTRY& s) { return same(s, e); }))
            continue;
        if (std::any_of(mapped.begin(), mapped.end(), [&](const PALETTEENTRY& m) { return same(m, e); })) continue;
        // Distinct colours past the 236th are dropped without an error.
        if (mapped.size() < 236) mapped.push_back(e);
    }
    return static_cast<UINT>(mapped.size());
}

UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries) {
    Guard guard(Lock());
    std::shared_ptr<Palette> p = FindPalette(palette);
    if (!p) return 0;
    const UINT size = static_cast<UINT>(p->entries.size());
    // Without a buffer the answer is the palette's full size, whatever start and count say.
    if (!entries) return size;
    if (start >= size) return 0;
    // The check above keeps this subtraction from wrapping. With 20 entries, start 18 and count 5
    // copy 2.
    count = std::min(count, size - start);
    std::memcpy(entries, p->entries.data() + start, count * sizeof(PALETTEENTRY));
    return count;
}

}  // namespace win
