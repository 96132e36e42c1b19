/*
 * Tests bitmaps by drawing known colours, moving them through DIB calls, block transfers or image
 * loading, and comparing single pixels or bytes with values worked out by hand. The fixture
 * supplies a window and its context; Memory adds contexts with a colour bitmap as sources, and
 * TearDown frees them. Objects a test makes itself must be deselected before they are deleted, and
 * a changed display depth must be put back. The last tests cover palettes and the PNG pictures of
 * a window and the screen.
 */
#include "platform/gdi/DrawingWindow_test.h"
#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/PeerProcess.h"

#include <cairo.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace win;

constexpr COLORREF kRed = RGB(255, 0, 0), kGreen = RGB(0, 255, 0), kBlue = RGB(0, 0, 255);
constexpr COLORREF kWhite = RGB(255, 255, 255), kBlack = RGB(0, 0, 0);

struct BitmapTest : kes::test::DrawingWindow {
    // A memory context with a new colour bitmap selected.
    HDC Memory(int width, int height, HBITMAP* bitmap = nullptr) {
        HDC m = CreateCompatibleDC(dc);
        // Made from the window's context, not from m: a fresh memory context holds a monochrome
        // bitmap, and a bitmap compatible with it would have no colours.
        HBITMAP b = CreateCompatibleBitmap(dc, width, height);
        SelectObject(m, ToGdiObj(b));
        // TearDown deletes both, so tests must not delete what Memory returns.
        memories.push_back({m, b});
        if (bitmap) *bitmap = b;
        return m;
    }
    void TearDown() override {
        for (auto& [m, b] : memories) {
            // The context goes first, because a bitmap still selected into one cannot be deleted.
            DeleteDC(m);
            DeleteObject(ToGdiObj(b));
        }
        DrawingWindow::TearDown();
    }
    std::vector<std::pair<HDC, HBITMAP>> memories;
};

// A positive height describes bottom-up rows, a negative one top-down rows. The other fields stay
// 0, so a depth up to 8 bits means a full colour table.
BITMAPINFO Header(LONG width, LONG height, WORD bits) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    bmi.bmiHeader.biHeight = height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = bits;
    bmi.bmiHeader.biCompression = BI_RGB;
    return bmi;
}

TEST_F(BitmapTest, GetDIBitsGivesTopDownRowsWhenAskedAndBottomUpOtherwise) {
    HBITMAP bitmap = nullptr;
    HDC m = Memory(3, 2, &bitmap);
    SetPixel(m, 0, 0, kRed);     // top row: red green blue
    SetPixel(m, 1, 0, kGreen);
    SetPixel(m, 2, 0, kBlue);
    SetPixel(m, 0, 1, kWhite);   // bottom row: white black RGB(1,2,3)
    SetPixel(m, 1, 1, kBlack);
    SetPixel(m, 2, 1, RGB(1, 2, 3));
    const std::vector<BYTE> top = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};     // B G R, padded to 12
    const std::vector<BYTE> bottom = {255, 255, 255, 0, 0, 0, 3, 2, 1, 0, 0, 0};
    for (LONG height : {-2, 2}) {
        SCOPED_TRACE(height);
        BITMAPINFO bmi = Header(3, height, 24);
        // The 0xEE filling shows whether the padding is really written: the expected rows end in
        // zeros.
        std::vector<BYTE> bits(24, 0xEE);
        ASSERT_EQ(GetDIBits(dc, bitmap, 0, 2, bits.data(), &bmi, DIB_RGB_COLORS), 2);
        // Three pixels of 3 bytes are 9, padded to 12, and two rows make 24.
        EXPECT_EQ(bmi.bmiHeader.biSizeImage, 24u);
        const std::vector<BYTE> first(bits.begin(), bits.begin() + 12), second(bits.begin() + 12, bits.end());
        EXPECT_EQ(first, height < 0 ? top : bottom);
        EXPECT_EQ(second, height < 0 ? bottom : top);
    }
    // Asked with no bit count, it describes the bitmap.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    // No buffer and no lines are needed for this; the result is only a sign of success.
    EXPECT_NE(GetDIBits(dc, bitmap, 0, 0, nullptr, &info, DIB_RGB_COLORS), 0);
    EXPECT_EQ(info.bmiHeader.biWidth, 3);
    EXPECT_EQ(info.bmiHeader.biHeight, 2);
    EXPECT_EQ(info.bmiHeader.biBitCount, 32);
    // SetDIBits puts rows back the same way, here a one-bit DIB with its own two colours.
    struct { BITMAPINFOHEADER h; RGBQUAD c[2]; } mono{Header(3, -2, 1).bmiHeader, {{0, 0, 255, 0}, {255, 0, 0, 0}}};
    // The highest bit is the leftmost pixel: 0xA0 is 1010 0000. Each row is padded to 4 bytes.
    const BYTE rows[8] = {0xA0, 0, 0, 0, 0x40, 0, 0, 0};   // 1 0 1 / 0 1 0
    ASSERT_EQ(SetDIBits(dc, bitmap, 0, 2, rows, reinterpret_cast<BITMAPINFO*>(&mono), DIB_RGB_COLORS), 2);
    EXPECT_EQ(GetPixel(m, 0, 0), kBlue);
    EXPECT_EQ(GetPixel(m, 1, 0), kRed);
    EXPECT_EQ(GetPixel(m, 1, 1), kBlue);
}

// GetDIBits at a width other than the bitmap's.
TEST_F(BitmapTest, GetDIBitsLaysRowsOutAtTheWidthAskedCuttingOrFillingThem) {
    HBITMAP bitmap = nullptr;
    HDC m = Memory(6, 2, &bitmap);
    for (int x = 0; x < 6; ++x) {
        // Every pixel gets its own value, red in the top row and blue in the bottom one, so a
        // shifted column or swapped row would show.
        SetPixel(m, x, 0, RGB(static_cast<BYTE>(10 + x), 0, 0));
        SetPixel(m, x, 1, RGB(0, 0, static_cast<BYTE>(20 + x)));
    }
    for (LONG width : {4, 8}) {
        SCOPED_TRACE(width);
        BITMAPINFO bmi = Header(width, -2, 24);
        const std::size_t stride = static_cast<std::size_t>(width) * 3;   // 12 and 24: no padding
        // The extra bytes must still be 0xEE at the end, which proves that a narrower or wider
        // layout does not write past its two rows.
        std::vector<BYTE> bits(stride * 2 + 16, 0xEE);                      // 16 bytes past the rows
        ASSERT_EQ(GetDIBits(dc, bitmap, 0, 2, bits.data(), &bmi, DIB_RGB_COLORS), 2);
        EXPECT_EQ(bmi.bmiHeader.biWidth, width);
        EXPECT_EQ(bmi.bmiHeader.biSizeImage, stride * 2);
        std::vector<BYTE> want;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < width; ++x) {
                // At width 8, columns 6 and 7 lie outside the bitmap and come back as 0; at width
                // 4 the last two columns are cut off.
                const BYTE v = x < 6 ? static_cast<BYTE>((y == 0 ? 10 : 20) + x) : 0;
                // In memory a pixel is blue, green, red, so the red value of the top row is the
                // third byte and the blue one of the bottom row the first.
                want.insert(want.end(), y == 0 ? std::initializer_list<BYTE>{0, 0, v} : std::initializer_list<BYTE>{v, 0, 0});
            }
        want.insert(want.end(), 16, 0xEE);
        EXPECT_EQ(bits, want);
    }
}

TEST_F(BitmapTest, BlockTransfersCopyAndInvert) {
    HDC src = Memory(20, 10);
    HBRUSH red = CreateSolidBrush(kRed);
    RECT all{0, 0, 20, 10};
    FillRect(src, &all, red);
    // A single odd pixel away from the corners and diagonal catches swapped or shifted
    // coordinates, which a plain red surface would hide.
    SetPixel(src, 3, 4, kGreen);
    Clear(kWhite);
    ASSERT_TRUE(BitBlt(dc, 50, 60, 20, 10, src, 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(dc, 50, 60), kRed);
    EXPECT_EQ(GetPixel(dc, 53, 64), kGreen);
    // Column 70 is the first one past the 20 copied from column 50.
    EXPECT_EQ(GetPixel(dc, 70, 60), kWhite);
    // No source context is needed for an inversion. Red turns into its complement, cyan.
    ASSERT_TRUE(BitBlt(dc, 50, 60, 20, 10, nullptr, 0, 0, DSTINVERT));
    EXPECT_EQ(GetPixel(dc, 50, 60), RGB(0, 255, 255));
    // The same exclusive or applied twice must restore the whole window, so all its pixels are
    // compared, not just the rectangle.
    const auto before = Pixels(RECT{0, 0, kWidth, kHeight});
    ASSERT_TRUE(BitBlt(dc, 10, 10, 20, 10, src, 0, 0, SRCINVERT));
    EXPECT_EQ(GetPixel(dc, 10, 10), RGB(0, 255, 255));
    ASSERT_TRUE(BitBlt(dc, 10, 10, 20, 10, src, 0, 0, SRCINVERT));
    EXPECT_EQ(Pixels(RECT{0, 0, kWidth, kHeight}), before);
    SelectObject(dc, ToGdiObj(red));
    SetPixel(dc, 200, 100, kWhite);
    ASSERT_TRUE(BitBlt(dc, 200, 100, 5, 5, nullptr, 0, 0, PATINVERT));   // with the red brush
    // White combined with red by exclusive or: 0xFFFFFF ^ 0xFF0000 = 0x00FFFF.
    EXPECT_EQ(GetPixel(dc, 200, 100), RGB(0, 255, 255));
    ASSERT_TRUE(BitBlt(dc, 100, 10, 5, 5, src, 0, 0, NOTSRCCOPY));
    EXPECT_EQ(GetPixel(dc, 100, 10), RGB(0, 255, 255));
    // Stretching doubles pixels; operations beyond copy and inversion are refused.
    ASSERT_TRUE(StretchBlt(dc, 120, 10, 40, 20, src, 0, 0, 20, 10, SRCCOPY));
    // The green source pixel (3, 4) doubles to columns 6 and 7, rows 8 and 9; with the offset
    // (120, 10) that is 126 to 127 and 18 to 19. Column 128 already belongs to the red neighbour.
    EXPECT_EQ(GetPixel(dc, 126, 18), kGreen);
    EXPECT_EQ(GetPixel(dc, 127, 19), kGreen);
    EXPECT_EQ(GetPixel(dc, 128, 18), kRed);
    SetLastError(0);
    EXPECT_FALSE(BitBlt(dc, 0, 0, 5, 5, src, 0, 0, 0x008800C6));   // SRCAND
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The red brush is still selected, and has to be replaced before it can be deleted.
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(ToGdiObj(red));
}

TEST_F(BitmapTest, MonochromeBitmapsUseTheTextAndBackgroundColours) {
    // Ten pixels a row, padded to 16 bits: 1100000001 / 0011111110.
    const BYTE rows[] = {0xC0, 0x40, 0x3F, 0x80};
    HBITMAP mono = CreateBitmap(10, 2, 1, 1, rows);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(ToGdiObj(mono), sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmBitsPixel, 1);
    // Rows of a bitmap made by CreateBitmap are padded to 16 bits, so ten one-bit pixels report 2
    // bytes.
    EXPECT_EQ(bm.bmWidthBytes, 2);
    HDC m = CreateCompatibleDC(dc);
    HGDIOBJ first = SelectObject(m, ToGdiObj(mono));
    // The colours are set on the destination, not on m: a 0 bit becomes its text colour red, a 1
    // bit its background blue. The first row, 1100000001, therefore starts and ends in blue.
    SetTextColor(dc, kRed);
    SetBkColor(dc, kBlue);
    ASSERT_TRUE(BitBlt(dc, 0, 0, 10, 2, m, 0, 0, SRCCOPY));
    const std::vector<COLORREF> expected = {kBlue, kBlue, kRed, kRed, kRed, kRed, kRed, kRed, kRed, kBlue,
                                            kRed,  kRed,  kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kRed};
    EXPECT_EQ(Pixels(RECT{0, 0, 10, 2}), expected);
    // A bitmap compatible with a fresh memory context is monochrome as well; with a window's
    // context it has colour.
    SelectObject(m, first);
    // The context's first bitmap has just been selected again, which makes m count as monochrome
    // whatever was in it before.
    HBITMAP fromMemory = CreateCompatibleBitmap(m, 4, 4);
    HBITMAP fromWindow = CreateCompatibleBitmap(dc, 4, 4);
    GetObjectW(ToGdiObj(fromMemory), sizeof bm, &bm);
    EXPECT_EQ(bm.bmBitsPixel, 1);
    GetObjectW(ToGdiObj(fromWindow), sizeof bm, &bm);
    EXPECT_EQ(bm.bmBitsPixel, 32);
    // Colour to monochrome: the source's background colour is white, the rest black.
    SelectObject(m, ToGdiObj(fromMemory));
    // In this direction the background colour of the source counts, so it is set on dc, which is
    // now the source.
    SetBkColor(dc, kGreen);
    SetPixel(dc, 0, 0, kGreen);
    SetPixel(dc, 1, 0, kRed);
    ASSERT_TRUE(BitBlt(m, 0, 0, 2, 1, dc, 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(m, 0, 0), kWhite);
    EXPECT_EQ(GetPixel(m, 1, 0), kBlack);
    // Takes fromMemory out of the context, so that the loop below can delete it.
    SelectObject(m, first);
    DeleteDC(m);
    for (HBITMAP b : {mono, fromMemory, fromWindow}) DeleteObject(ToGdiObj(b));
}

TEST_F(BitmapTest, DibSectionBitsAndDrawingAreOneImage) {
    // Run for both row orders, since they differ in which surface row the first row in memory
    // stands for.
    for (LONG height : {4, -4}) {
        SCOPED_TRACE(height);
        BITMAPINFO bmi = Header(2, height, 32);
        void* bits = nullptr;
        HBITMAP dib = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(dib, nullptr);
        ASSERT_NE(bits, nullptr);
        auto* pixels = static_cast<std::uint32_t*>(bits);
        // A 32-bit DIB pixel holds red in bits 16 to 23, so this is red, unlike the same number as
        // a COLORREF.
        pixels[0] = 0x00FF0000;   // the first row in memory: the bottom one unless top-down
        HDC m = CreateCompatibleDC(dc);
        HGDIOBJ first = SelectObject(m, ToGdiObj(dib));
        // No call comes between the write through the pointer and this read except selecting the
        // bitmap; the drawing side has to notice the change by itself.
        EXPECT_EQ(GetPixel(m, 0, height < 0 ? 0 : 3), kRed);
        SetPixel(m, 1, height < 0 ? 3 : 0, kBlue);   // the last row in memory
        // Column 1 of the last of four rows, two pixels each, is index 3 * 2 + 1 = 7. GetPixel is
        // not called in between, so drawing must reach the caller's memory directly.
        EXPECT_EQ(pixels[7], 0x000000FFu);
        DIBSECTION ds{};
        ASSERT_EQ(GetObjectW(ToGdiObj(dib), sizeof ds, &ds), static_cast<int>(sizeof ds));
        EXPECT_EQ(ds.dsBm.bmBits, bits);
        // The height comes back with its sign, so a program can tell the row order from it.
        EXPECT_EQ(ds.dsBmih.biHeight, height);
        EXPECT_EQ(ds.dsBm.bmWidthBytes, 8);
        SelectObject(m, first);
        DeleteDC(m);
        DeleteObject(ToGdiObj(dib));
    }
}

TEST_F(BitmapTest, StretchDIBitsDrawsBottomUpRowsTheRightWayUp) {
    // Two rows bottom-up: the first in memory is the bottom one.
    BITMAPINFO bmi = Header(1, 2, 24);
    // One 24-bit pixel is 3 bytes, so each row has one byte of padding.
    const BYTE bits[] = {255, 0, 0, 0, 0, 0, 255, 0};   // blue (bottom), red (top)
    // Each source pixel becomes a block of 2 by 2. The result counts source rows, 2, and not the 4
    // rows drawn.
    ASSERT_EQ(StretchDIBits(dc, 10, 10, 2, 4, 0, 0, 1, 2, bits, &bmi, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(GetPixel(dc, 10, 10), kRed);
    EXPECT_EQ(GetPixel(dc, 11, 11), kRed);
    EXPECT_EQ(GetPixel(dc, 10, 12), kBlue);
    EXPECT_EQ(GetPixel(dc, 11, 13), kBlue);
}

// Dialog bases (bitmap control): the header of a BMP file image in memory, 14 bytes in, with an
// 8-bit colour table behind it.
TEST_F(BitmapTest, StretchDIBitsReadsAHeaderThatIsNotAligned) {
    // The array is aligned to 4, so offset 14 is certain to be misaligned for a BITMAPINFO. It
    // holds the file header, the info header, two colours and one row of two pixels padded to 4
    // bytes.
    alignas(4) BYTE image[14 + 40 + 2 * 4 + 4] = {};
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 2;
    h.biHeight = 1;
    h.biPlanes = 1;
    h.biBitCount = 8;
    // Says that only two colours follow. A reader that assumed 256 would run past the end of the
    // array.
    h.biClrUsed = 2;
    std::memcpy(image + 14, &h, sizeof h);
    const BYTE table[] = {255, 0, 0, 0, 0, 0, 255, 0};   // blue, red
    std::memcpy(image + 14 + 40, table, sizeof table);
    BYTE* pixels = image + 14 + 40 + sizeof table;
    // Index 1 comes first, so red on the left also proves that the colour table was found behind
    // the misaligned header.
    pixels[0] = 1;
    pixels[1] = 0;
    const auto* info = reinterpret_cast<const BITMAPINFO*>(image + 14);
    ASSERT_EQ(StretchDIBits(dc, 20, 20, 2, 1, 0, 0, 2, 1, pixels, info, DIB_RGB_COLORS, SRCCOPY), 1);
    EXPECT_EQ(GetPixel(dc, 20, 20), kRed);
    EXPECT_EQ(GetPixel(dc, 21, 20), kBlue);
}

// An 8-bit BMP with 255 colours; colours 128, 192 and 223 are the greys old buttons used.
const char kWriteBmp[] = R"(
import struct, sys
w, h, n = 5, 3, 255
table = b''.join(struct.pack('<BBBB', i, 255 - i, (i * 7) % 256, 0) for i in range(n))
grey = lambda v: struct.pack('<BBBB', v, v, v, 0)
table = table[:128 * 4] + grey(128) + table[129 * 4:192 * 4] + grey(192) + table[193 * 4:223 * 4] + grey(223) + table[224 * 4:]
rows = b''
for y in range(h):   # bottom-up: the bottom row first
    rows += bytes([y * 10 + x for x in range(w)] if y else [128, 192, 223, 254, 0]) + b'\0' * 3
info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 0, len(rows), 2835, 2835, n, 0)
off = 14 + 40 + len(table)
head = struct.pack('<2sIHHI', b'BM', off + len(rows), 0, 0, off)
open(sys.argv[1], 'wb').write(head + info + table + rows)
)";

TEST_F(BitmapTest, ABmpFileLoadsWithItsSizeAndColourTable) {
    const std::string path = RootPath() + "/picture.bmp";
    // The file is written by a separate program, so the loader is checked against bytes that the
    // platform's own code did not produce.
    ASSERT_EQ(kes::test::RunProgram({"/usr/bin/python3", "-c", kWriteBmp, path}), 0);
    const std::u16string name = Utf8ToUtf16("Z:" + path);
    HBITMAP bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, name.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
    ASSERT_NE(bitmap, nullptr);
    DIBSECTION ds{};
    ASSERT_EQ(GetObjectW(ToGdiObj(bitmap), sizeof ds, &ds), static_cast<int>(sizeof ds));
    EXPECT_EQ(ds.dsBm.bmWidth, 5);
    EXPECT_EQ(ds.dsBm.bmHeight, 3);
    EXPECT_EQ(ds.dsBm.bmBitsPixel, 8);
    HDC m = CreateCompatibleDC(dc);
    HGDIOBJ first = SelectObject(m, ToGdiObj(bitmap));
    std::vector<RGBQUAD> table(256);
    // A full table is asked for, but the file has only 255 colours, and that number must survive
    // loading.
    ASSERT_EQ(GetDIBColorTable(m, 0, 256, table.data()), 255u);
    // Entry i holds blue i, green 255 - i and red 7 * i modulo 256; for 10 that is 10, 245 and 70.
    EXPECT_EQ(table[10].rgbBlue, 10);
    EXPECT_EQ(table[10].rgbGreen, 245);
    EXPECT_EQ(table[10].rgbRed, 70);
    // The script writes rows from the bottom up, so its y 2 is the top one: 2 * 10 + 3 = 23, with
    // red 161, green 232 and blue 23.
    EXPECT_EQ(GetPixel(m, 3, 0), RGB(23 * 7 % 256, 255 - 23, 23));   // top row, index 23
    // The bottom row starts with index 128, the first of the greys; their values are checked here
    // unmapped, and mapped further down.
    EXPECT_EQ(GetPixel(m, 0, 2), RGB(128, 128, 128));
    SelectObject(m, first);
    DeleteObject(ToGdiObj(bitmap));

    // Mapped: the three greys become the 3-D colours, the rest stays; here a 32-bit bitmap.
    bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, name.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_LOADMAP3DCOLORS));
    ASSERT_NE(bitmap, nullptr);
    BITMAP bm{};
    GetObjectW(ToGdiObj(bitmap), sizeof bm, &bm);
    EXPECT_EQ(bm.bmBitsPixel, 32);
    SelectObject(m, ToGdiObj(bitmap));
    // The bottom row holds the three greys side by side, 128, 192 and 223, which become the
    // shadow, face and light colours.
    EXPECT_EQ(GetPixel(m, 0, 2), GetSysColor(COLOR_3DSHADOW));
    EXPECT_EQ(GetPixel(m, 1, 2), GetSysColor(COLOR_3DFACE));
    EXPECT_EQ(GetPixel(m, 2, 2), GetSysColor(COLOR_3DLIGHT));
    // Index 254 is no grey and must keep its own colour: 254 * 7 = 1778, modulo 256 is 242.
    EXPECT_EQ(GetPixel(m, 3, 2), RGB(254 * 7 % 256, 1, 254));
    SelectObject(m, first);
    DeleteObject(ToGdiObj(bitmap));
    DeleteDC(m);

    // Stretched on loading; a file that is not a BMP, or cut short, is refused.
    bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, name.c_str(), IMAGE_BITMAP, 10, 6, LR_LOADFROMFILE));
    GetObjectW(ToGdiObj(bitmap), sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 10);
    EXPECT_EQ(bm.bmHeight, 6);
    DeleteObject(ToGdiObj(bitmap));
    // Keeps the headers and the table whole but only 10 bytes of pixels, where three rows of 8
    // bytes need 24.
    std::filesystem::resize_file(path, 14 + 40 + 255 * 4 + 10);
    SetLastError(0);
    EXPECT_EQ(LoadImageW(nullptr, name.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(LoadImageW(nullptr, u"C:\\no such.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    // A missing file has to be told apart from a damaged one by its error code.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(BitmapTest, PalettesAnswerTheirEntriesAndWhatAPaletteDisplayMaps) {
    // Laid out like a LOGPALETTE, which declares a single entry, with room for four.
    struct { WORD version; WORD count; PALETTEENTRY e[4]; } lp{0x300, 4, {{1, 2, 3, 0}, {0, 0, 0, 0}, {4, 5, 6, 0}, {1, 2, 3, 0}}};
    HPALETTE palette = CreatePalette(reinterpret_cast<LOGPALETTE*>(&lp));
    ASSERT_NE(palette, nullptr);
    // With no buffer the call only tells how many entries there are.
    EXPECT_EQ(GetPaletteEntries(palette, 0, 0, nullptr), 4u);
    PALETTEENTRY out[4]{};
    // Four are asked for from index 2, but only two are left.
    EXPECT_EQ(GetPaletteEntries(palette, 2, 4, out), 2u);
    EXPECT_EQ(out[0].peRed, 4);
    EXPECT_EQ(SelectPalette(dc, palette, FALSE), reinterpret_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)));
    EXPECT_EQ(RealizePalette(dc), 0u);   // a true-colour display maps nothing
    ASSERT_TRUE(test::SetDisplayDepth(8));
    EXPECT_EQ(RealizePalette(dc), 2u);   // black is a static colour, and 1,2,3 comes twice
    HPALETTE halftone = CreateHalftonePalette(dc);
    EXPECT_EQ(GetPaletteEntries(halftone, 0, 0, nullptr), 256u);
    SelectPalette(dc, halftone, FALSE);
    // The 20 static colours of a palette display need no mapping, so at most 256 - 20 = 236 can be
    // left; the lower bound leaves the exact number open.
    EXPECT_GT(RealizePalette(dc), 200u);
    EXPECT_LE(RealizePalette(dc), 236u);
    // The depth is not part of the fixture's context, so it is set back here for whatever runs
    // next.
    ASSERT_TRUE(test::SetDisplayDepth(32));
    // Deselects the halftone palette, so that both palettes can be deleted.
    SelectPalette(dc, reinterpret_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
    DeleteObject(ToGdiObj(palette));
    DeleteObject(ToGdiObj(halftone));
}

TEST_F(BitmapTest, AWindowAndTheScreenAreWrittenAsPng) {
    Clear(kRed);
    SetPixel(dc, 3, 4, kGreen);
    const std::string file = RootPath() + "/window.png";
    ASSERT_TRUE(test::WriteWindowPng(window, file));
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), kWidth);
    EXPECT_EQ(cairo_image_surface_get_height(png), kHeight);
    // The stride is in bytes, so row 4 is found on the byte pointer before the cast to 32-bit
    // pixels.
    const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(png) + 4 * cairo_image_surface_get_stride(png));
    // The mask drops the top byte, which holds alpha or nothing, depending on the format cairo
    // picked for the file.
    EXPECT_EQ(row[3] & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(row[4] & 0xFFFFFF, 0xFF0000u);
    cairo_surface_destroy(png);
    EXPECT_EQ(test::WindowPixel(window, 3, 4), kGreen);
    const std::string screen = RootPath() + "/screen.png";
    ASSERT_TRUE(test::WriteScreenPng(screen));
    png = cairo_image_surface_create_from_png(screen.c_str());
    RECT desktop{};
    GetWindowRect(GetDesktopWindow(), &desktop);
    EXPECT_EQ(cairo_image_surface_get_width(png), desktop.right - desktop.left);
    // Pixel (3, 4) of the window lies at 20 + 3 = 23 and 30 + 4 = 34 on the screen.
    row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(png) + 34 * cairo_image_surface_get_stride(png));
    EXPECT_EQ(row[23] & 0xFFFFFF, 0x00FF00u);   // the window is at (20,30)
    cairo_surface_destroy(png);
    // A folder that does not exist must give false.
    EXPECT_FALSE(test::WriteWindowPng(window, RootPath() + "/no/such/folder/x.png"));
}

}  // namespace
