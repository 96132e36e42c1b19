// Image lists: adding strips, masks and icons, drawing them, and taking icons back out.
#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/CommCtrl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using namespace win;

// Checks image lists by drawing them on a surface of one known colour and sampling single pixels,
// so each expectation is a position inside or outside an image. Surface supplies the bitmaps and
// the paper, and Strip builds the common input of three cells. A bitmap has to be released from
// its surface before it is passed to a call that takes bitmaps, while the surface goes on owning
// it.
constexpr COLORREF kMagenta = RGB(255, 0, 255);
// Differs from the strip's colours and from magenta, so a pixel still in this colour is one the
// drawing left alone.
constexpr COLORREF kPaper = RGB(10, 200, 30);

// A memory context with a 32-bit bitmap of its own.
struct Surface {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap;
    HGDIOBJ old;
    Surface(int cx, int cy, COLORREF fill) : bitmap(CreateBitmap(cx, cy, 1, 32, nullptr)) {
        old = SelectObject(dc, ToGdiObj(bitmap));
        Fill(RECT{0, 0, cx, cy}, fill);
    }
    ~Surface() {
        // After Released this selects the same object again, which changes nothing, so the
        // destructor works in both cases.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(ToGdiObj(bitmap));
    }
    void Fill(RECT r, COLORREF color) {
        HBRUSH b = CreateSolidBrush(color);
        FillRect(dc, &r, b);
        DeleteObject(ToGdiObj(b));
    }
    // The bitmap on its own (deselected), for the calls that take bitmaps.
    HBITMAP Released() {
        // Ownership stays here and the destructor still deletes the bitmap; callers only borrow
        // it. Later fills through `dc` no longer reach it.
        SelectObject(dc, old);
        return bitmap;
    }
};

// Three 16x16 images side by side, each its own colour with a magenta top-left quarter, plus
// 5 columns that make no whole image.
const COLORREF kColors[] = {RGB(200, 0, 0), RGB(0, 0, 200), RGB(120, 120, 0)};
// The caller owns the surface. Its width of 53 is three cells of 16 and the 5 spare columns.
Surface* Strip() {
    auto* s = new Surface(53, 16, RGB(0, 0, 0));
    for (int i = 0; i < 3; ++i) {
        s->Fill(RECT{i * 16, 0, i * 16 + 16, 16}, kColors[i]);
        s->Fill(RECT{i * 16, 0, i * 16 + 8, 8}, kMagenta);
    }
    return s;
}

class ImageLists : public kes::test::TempRoot {};

TEST_F(ImageLists, AddMaskedMakesTheMaskColourTransparentInEveryDrawStyle) {
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 4, 4);
    ASSERT_NE(list, nullptr);
    std::unique_ptr<Surface> strip(Strip());
    // 0 is the index of the first image added, not a count; the three images are confirmed by the
    // next check.
    EXPECT_EQ(ImageList_AddMasked(list, strip->Released(), kMagenta), 0);
    EXPECT_EQ(ImageList_GetImageCount(list), 3);
    int cx = 0, cy = 0;
    ASSERT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16);

    for (UINT style : {ILD_NORMAL, ILD_TRANSPARENT}) {
        SCOPED_TRACE(style);
        Surface paper(40, 40, kPaper);
        // Image 1 covers x 10 to 25 and y 12 to 27. So (12, 14) is its pixel (2, 2), in the
        // magenta quarter, (20, 20) is its pixel (10, 8), outside it, and x 9 and 26 lie just
        // beside the image.
        ASSERT_TRUE(ImageList_Draw(list, 1, paper.dc, 10, 12, style));
        EXPECT_EQ(GetPixel(paper.dc, 12, 14), kPaper);        // the masked quarter
        EXPECT_EQ(GetPixel(paper.dc, 20, 20), kColors[1]);    // the image
        EXPECT_EQ(GetPixel(paper.dc, 9, 20), kPaper);         // left of it
        EXPECT_EQ(GetPixel(paper.dc, 26, 20), kPaper);        // right of it
    }
    EXPECT_TRUE(ImageList_Destroy(list));
    // The handle is no longer registered, so this fails without touching the freed list.
    EXPECT_FALSE(ImageList_Destroy(list));
    EXPECT_EQ(ImageList_GetImageCount(list), 0);
}

TEST_F(ImageLists, ListsOfEveryDepthWithoutAMaskDrawOpaque) {
    for (UINT depth : {ILC_COLOR4, ILC_COLOR8, ILC_COLOR16, ILC_COLOR24, ILC_COLOR32}) {
        SCOPED_TRACE(depth);
        HIMAGELIST list = ImageList_Create(16, 16, depth, 0, 1);
        ASSERT_NE(list, nullptr);
        std::unique_ptr<Surface> strip(Strip());
        EXPECT_EQ(ImageList_Add(list, strip->Released(), nullptr), 0);
        // The strip was already released by the call above, so its bitmap can be passed directly.
        // The first three images took 0 to 2, hence 3.
        EXPECT_EQ(ImageList_AddMasked(list, strip->bitmap, kMagenta), 3);   // no mask to make
        Surface paper(20, 20, kPaper);
        // Image 5 is the third cell of the second strip, the one added with a key colour; its
        // magenta must still be there.
        ASSERT_TRUE(ImageList_Draw(list, 5, paper.dc, 0, 0, ILD_TRANSPARENT));
        EXPECT_EQ(GetPixel(paper.dc, 2, 2), kMagenta);
        EXPECT_EQ(GetPixel(paper.dc, 12, 12), kColors[2]);
        ImageList_Destroy(list);
    }
}

TEST_F(ImageLists, AMaskBitmapGivenToAddIsTakenOver) {
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 1);
    std::unique_ptr<Surface> strip(Strip());
    // 48 columns cover the three whole cells; black leaves them opaque.
    Surface mask(48, 16, RGB(0, 0, 0));
    mask.Fill(RECT{16, 8, 32, 16}, RGB(255, 255, 255));   // the lower half of image 1
    EXPECT_EQ(ImageList_Add(list, strip->Released(), mask.Released()), 0);
    Surface paper(16, 16, kPaper);
    ASSERT_TRUE(ImageList_Draw(list, 1, paper.dc, 0, 0, ILD_NORMAL));
    // (4, 12) lies in the white half of the mask, while the two samples below lie in the black
    // half.
    EXPECT_EQ(GetPixel(paper.dc, 4, 12), kPaper);
    EXPECT_EQ(GetPixel(paper.dc, 2, 2), kMagenta);   // not the colour's business here
    EXPECT_EQ(GetPixel(paper.dc, 12, 4), kColors[1]);
    ImageList_Destroy(list);
}

TEST_F(ImageLists, IconsAreScaledInReplacedRemovedAndGivenBackAsNewIcons) {
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 2);
    // A 32x32 icon: red with its right half transparent.
    Surface color(32, 32, RGB(255, 0, 0));
    // The transparent half is black in the colour bitmap too, so that drawing it leaves the
    // background unchanged.
    color.Fill(RECT{16, 0, 32, 32}, RGB(0, 0, 0));
    Surface mask(32, 32, RGB(0, 0, 0));
    mask.Fill(RECT{16, 0, 32, 32}, RGB(255, 255, 255));
    ICONINFO info{TRUE, 0, 0, mask.Released(), color.Released()};
    HICON icon = CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);

    EXPECT_EQ(ImageList_AddIcon(list, icon), 0);
    EXPECT_EQ(ImageList_AddIcon(list, icon), 1);
    // With two images, 5 is neither an existing index nor the -1 that appends.
    EXPECT_EQ(ImageList_ReplaceIcon(list, 5, icon), -1);
    Surface paper(16, 16, kPaper);
    ImageList_Draw(list, 1, paper.dc, 0, 0, ILD_TRANSPARENT);
    // Scaled from 32 to 16, x 3 comes from about column 6, in the red half, and x 12 from about
    // column 24, in the transparent half.
    EXPECT_EQ(GetPixel(paper.dc, 3, 8), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(paper.dc, 12, 8), kPaper);

    HICON back = ImageList_GetIcon(list, 0, ILD_NORMAL);
    ASSERT_NE(back, nullptr);
    ICONINFO got{};
    ASSERT_TRUE(GetIconInfo(back, &got));
    BITMAP bm{};
    GetObjectW(ToGdiObj(got.hbmColor), sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 16);
    EXPECT_EQ(bm.bmHeight, 16);
    // GetIconInfo creates new bitmaps for its caller, so these are deleted apart from the icon.
    DeleteObject(ToGdiObj(got.hbmColor));
    DeleteObject(ToGdiObj(got.hbmMask));
    EXPECT_TRUE(DestroyIcon(back));

    // The second image moves to index 0, which puts index 1 out of range for the calls that
    // follow.
    EXPECT_TRUE(ImageList_Remove(list, 0));
    EXPECT_EQ(ImageList_GetImageCount(list), 1);
    EXPECT_FALSE(ImageList_Remove(list, 1));
    EXPECT_FALSE(ImageList_Draw(list, 1, paper.dc, 0, 0, ILD_NORMAL));
    EXPECT_EQ(ImageList_GetIcon(list, 3, 0), nullptr);
    EXPECT_TRUE(ImageList_Remove(list, -1));
    EXPECT_EQ(ImageList_GetImageCount(list), 0);
    // The list holds its own scaled icons, so the source icon is still the test's to destroy.
    DestroyIcon(icon);
    ImageList_Destroy(list);
}

}  // namespace
