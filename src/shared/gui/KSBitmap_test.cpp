/*
 * Tests the loading of bitmaps from a BMP file and from a resource, each with the palette that
 * belongs to it. The input is built in memory by BmpFile, so the expected sizes and colours follow
 * from its formula. A palette is read back with Entries and compared with the picture's own table
 * or with the system's halftone palette. Bitmaps and palettes that a load hands out belong to the
 * caller, so the tests delete them before the variables are used again.
 */
#include "shared/gui/KSBitmap.h"

#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace {

using namespace win;

// Appends the low bytes of the value, lowest first, as BMP fields are stored: 0x0203 in two bytes
// becomes 03 02.
void Put(std::vector<BYTE>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// A BMP file image, 4 by 2 pixels: 8 bits with a table of `colours` entries (red rising), or
// 24 bits without one.
std::vector<BYTE> BmpFile(WORD bits, DWORD colours) {
    // Rows are padded to 32 bits: four pixels of 8 bits give 4 bytes, four of 24 bits give 12.
    // With five colours the pixels start at 54 + 20 = 74 and the file is 82 bytes long.
    const DWORD stride = (4 * bits + 31) / 32 * 4;
    const DWORD offset = 14 + 40 + 4 * colours;
    std::vector<BYTE> out{'B', 'M'};
    Put(out, offset + stride * 2, 4);
    Put(out, 0, 4);
    Put(out, offset, 4);
    for (std::uint32_t v : {40u, 4u, 2u}) Put(out, v, 4);
    Put(out, 1, 2);
    Put(out, bits, 2);
    for (std::uint32_t v : {0u, stride * 2, 0u, 0u, colours, 0u}) Put(out, v, 4);
    // Red is 10, 50, 90 and so on; beyond seven colours it would no longer fit into its byte.
    for (DWORD i = 0; i < colours; ++i) Put(out, (40 * i + 10) << 16 | 0x0203, 4);   // B 3, G 2, R rising
    out.resize(out.size() + stride * 2, 1);
    return out;
}

std::vector<PALETTEENTRY> Entries(HPALETTE palette) {
    // With no buffer, GetPaletteEntries returns the number of entries, which sizes the vector for
    // the second call.
    std::vector<PALETTEENTRY> entries(GetPaletteEntries(palette, 0, 0, nullptr));
    GetPaletteEntries(palette, 0, static_cast<UINT>(entries.size()), entries.data());
    return entries;
}

std::vector<PALETTEENTRY> Halftone() {
    HPALETTE halftone = CreateHalftonePalette(nullptr);
    auto entries = Entries(halftone);
    DeleteObject(ToGdiObj(halftone));
    return entries;
}

bool Same(const std::vector<PALETTEENTRY>& a, const std::vector<PALETTEENTRY>& b) {
    // The comparison covers peFlags as well as the colours.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(PALETTEENTRY)) == 0;
}

SIZE SizeOf(HBITMAP bitmap) {
    BITMAP shape{};
    GetObjectW(ToGdiObj(bitmap), sizeof shape, &shape);
    return SIZE{shape.bmWidth, shape.bmHeight};
}

class KSBitmapTest : public kes::test::TempRoot {
protected:
    static void Write(const char16_t* path, const std::vector<BYTE>& bytes) {
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement and can be loaded at once.
        std::ofstream(ToLinuxPath(path), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(KSBitmapTest, AFileGetsA256EntryPaletteFromItsTableOrTheHalftoneOne) {
    Write(u"C:\\logo8.bmp", BmpFile(8, 5));
    Write(u"C:\\logo24.bmp", BmpFile(24, 0));

    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    ASSERT_TRUE(KSLoadBitmapFile(u"C:\\logo8.bmp", 0, 0, &bitmap, &palette));
    EXPECT_EQ(SizeOf(bitmap).cx, 4);
    EXPECT_EQ(SizeOf(bitmap).cy, 2);
    const auto entries = Entries(palette);
    // The file has five colours, yet the palette has 256 entries; those after the table are black.
    ASSERT_EQ(entries.size(), 256u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].peRed, 40 * i + 10);
        EXPECT_EQ(entries[i].peGreen, 2);
        EXPECT_EQ(entries[i].peBlue, 3);
        EXPECT_EQ(entries[i].peFlags, 0);
    }
    for (std::size_t i = 5; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].peRed | entries[i].peGreen | entries[i].peBlue, 0) << "entry " << i;
    DeleteObject(ToGdiObj(palette));
    DeleteObject(ToGdiObj(bitmap));

    // A size of 0 keeps that side of the picture, as in the load above; a given height of 90
    // replaces the file's 2.
    ASSERT_TRUE(KSLoadBitmapFile(u"C:\\logo24.bmp", 0, 90, &bitmap, &palette));
    EXPECT_EQ(SizeOf(bitmap).cy, 90);
    EXPECT_TRUE(Same(Entries(palette), Halftone()));
    DeleteObject(ToGdiObj(palette));
    DeleteObject(ToGdiObj(bitmap));

    // Without a palette asked for, only the bitmap.
    ASSERT_TRUE(KSLoadBitmapFile(u"C:\\logo8.bmp", 8, 4, &bitmap));
    EXPECT_EQ(SizeOf(bitmap).cx, 8);
    DeleteObject(ToGdiObj(bitmap));

    // The last error is cleared so that a value left by an earlier call cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(KSLoadBitmapFile(u"C:\\no logo.bmp", 0, 0, &bitmap, &palette));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(KSBitmapTest, AResourceGetsAPaletteOfItsOwnColoursOrTheHalftoneOne) {
    // These vectors are declared before the resources made from their data, so they are destroyed
    // after them.
    const std::vector<BYTE> eight = BmpFile(8, 5), deep = BmpFile(24, 0);
    const DataResource r8(RT_BITMAP, MAKEINTRESOURCEW(77), eight.data(), static_cast<DWORD>(eight.size()));
    const DataResource r24(RT_BITMAP, MAKEINTRESOURCEW(78), deep.data(), static_cast<DWORD>(deep.size()));

    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    ASSERT_TRUE(KSLoadBitmapResource(MAKEINTRESOURCEW(77), &bitmap, &palette, 0, 0));
    const auto entries = Entries(palette);
    // Unlike the file loader, this one makes the palette just as long as the colour table. The
    // last entry has red 40 * 4 + 10 = 170.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[4].peRed, 170);
    DeleteObject(ToGdiObj(palette));
    DeleteObject(ToGdiObj(bitmap));

    ASSERT_TRUE(KSLoadBitmapResource(MAKEINTRESOURCEW(78), &bitmap, &palette, 12, 6));
    EXPECT_EQ(SizeOf(bitmap).cx, 12);
    EXPECT_EQ(SizeOf(bitmap).cy, 6);
    EXPECT_TRUE(Same(Entries(palette), Halftone()));
    DeleteObject(ToGdiObj(palette));
    DeleteObject(ToGdiObj(bitmap));

    // No resource was set up under 79, so the load has to report failure.
    EXPECT_FALSE(KSLoadBitmapResource(MAKEINTRESOURCEW(79), &bitmap, &palette, 0, 0));
}

}  // namespace
