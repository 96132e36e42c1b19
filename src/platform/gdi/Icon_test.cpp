#include "platform/gdi/DrawingWindow_test.h"

namespace {

using namespace win;

struct IconTest : kes::test::DrawingWindow {};

constexpr COLORREF kWhite = RGB(255, 255, 255), kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255);

// A 4x4 colour bitmap: red on the left half, blue on the right.
HBITMAP ColourSquare(HDC dc) {
    HBITMAP color = CreateCompatibleBitmap(dc, 4, 4);
    HDC m = CreateCompatibleDC(dc);
    HGDIOBJ first = SelectObject(m, ToGdiObj(color));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) SetPixel(m, x, y, x < 2 ? kRed : kBlue);
    SelectObject(m, first);
    DeleteDC(m);
    return color;
}

TEST_F(IconTest, AnAllZeroMaskDrawsEveryPixelOfTheColourBitmap) {
    const BYTE zeros[8] = {};
    HBITMAP mask = CreateBitmap(4, 4, 1, 1, zeros);
    HBITMAP color = ColourSquare(dc);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);
    DeleteObject(ToGdiObj(mask));   // the icon has its own copies
    DeleteObject(ToGdiObj(color));
    Clear(RGB(0, 255, 0));
    ASSERT_TRUE(DrawIconEx(dc, 10, 20, icon, 0, 0, 0, nullptr, DI_NORMAL));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(GetPixel(dc, 10 + x, 20 + y), x < 2 ? kRed : kBlue) << x << "," << y;
    EXPECT_EQ(GetPixel(dc, 14, 20), RGB(0, 255, 0));
    // Drawn at twice the size, each pixel covers four.
    ASSERT_TRUE(DrawIconEx(dc, 50, 50, icon, 8, 8, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(GetPixel(dc, 53, 57), kRed);
    EXPECT_EQ(GetPixel(dc, 54, 50), kBlue);
    EXPECT_EQ(GetPixel(dc, 58, 50), RGB(0, 255, 0));
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_FALSE(DestroyIcon(icon));
}

TEST_F(IconTest, WhiteMaskPixelsOverBlackAreTransparent) {
    // Mask rows (padded to 16 bits): the top two rows transparent, the bottom two opaque.
    const BYTE rows[8] = {0xF0, 0, 0xF0, 0, 0, 0, 0, 0};
    HBITMAP mask = CreateBitmap(4, 4, 1, 1, rows);
    HBITMAP color = CreateCompatibleBitmap(dc, 4, 4);   // black
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    Clear(kWhite);
    ASSERT_TRUE(DrawIconEx(dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(GetPixel(dc, 1, 1), kWhite);
    EXPECT_EQ(GetPixel(dc, 1, 2), RGB(0, 0, 0));
    // A copy draws the same; its information comes back as new bitmaps of the icon's size.
    HICON copy = CopyIcon(icon);
    DestroyIcon(icon);
    Clear(kRed);
    ASSERT_TRUE(DrawIconEx(dc, 0, 0, copy, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(GetPixel(dc, 1, 1), kRed);
    EXPECT_EQ(GetPixel(dc, 1, 3), RGB(0, 0, 0));
    ICONINFO back{};
    ASSERT_TRUE(GetIconInfo(copy, &back));
    EXPECT_TRUE(back.fIcon);
    EXPECT_EQ(back.xHotspot, 2u);
    BITMAP bm{};
    GetObjectW(ToGdiObj(back.hbmMask), sizeof bm, &bm);
    EXPECT_EQ(bm.bmBitsPixel, 1);
    EXPECT_EQ(bm.bmHeight, 4);
    ASSERT_NE(back.hbmColor, nullptr);
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(copy)));   // icons go with DestroyIcon
    DeleteObject(ToGdiObj(back.hbmMask));
    DeleteObject(ToGdiObj(back.hbmColor));
    DestroyIcon(copy);
    DeleteObject(ToGdiObj(mask));
    DeleteObject(ToGdiObj(color));
}

}  // namespace

TEST_F(IconTest, DrawStateDrawsAnIconNormallyOrEmbossedWhenDisabled) {
    // Opaque in the left half only.
    const BYTE rows[8] = {0x30, 0, 0x30, 0, 0x30, 0, 0x30, 0};
    HBITMAP mask = CreateBitmap(4, 4, 1, 1, rows);
    HBITMAP color = ColourSquare(dc);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(ToGdiObj(mask));
    DeleteObject(ToGdiObj(color));
    Clear(kWhite);
    ASSERT_TRUE(DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(icon), 0, 0, 0, 0, 0, DST_ICON | DSS_NORMAL));
    EXPECT_EQ(GetPixel(dc, 1, 1), kRed);

    Clear(kWhite);
    ASSERT_TRUE(DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(icon), 0, 10, 10, 0, 0, DST_ICON | DSS_DISABLED));
    const COLORREF shadow = GetSysColor(COLOR_3DSHADOW), light = GetSysColor(COLOR_3DHIGHLIGHT);
    struct Case {
        int x, y;
        COLORREF want;
    } cases[] = {
        {10, 10, shadow}, {11, 13, shadow},   // the shape in shadow
        {12, 11, light},  {12, 14, light},    // its highlight one pixel right and down
        {11, 14, light},  {13, 11, kWhite},   // nothing of the colours, nothing right of the shape
    };
    for (const Case& c : cases) EXPECT_EQ(GetPixel(dc, c.x, c.y), c.want) << c.x << "," << c.y;
    EXPECT_FALSE(DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(icon), 0, 0, 0, 0, 0, 1 /* DST_TEXT */));
    DestroyIcon(icon);
}
