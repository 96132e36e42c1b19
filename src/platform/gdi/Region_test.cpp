/*
 * Checks region arithmetic, the clip regions of device contexts and the regions of windows,
 * judging them by return codes, point tests and pixels read back. The first group of tests
 * combines regions and draws through a clip; the second gives a window a region and asks what the
 * screen shows and which window a click reaches. Right and bottom edges are exclusive, so many
 * probes sit on the last pixel inside or the first one outside. Ownership matters throughout: a
 * region selected as a clip is still the test's to delete, while one given to a window is not.
 */
#include "platform/gdi/DrawingWindow_test.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"

namespace {

using namespace win;

struct RegionTest : kes::test::DrawingWindow {
    void Free(std::initializer_list<HRGN> regions) {
        for (HRGN r : regions) DeleteObject(ToGdiObj(r));
    }
};

TEST_F(RegionTest, XorWithAOnePixelRegionRemovesThatPixelAndKeepsTheBox) {
    HRGN box = CreateRectRgn(10, 10, 30, 20);
    // Edges 15 to 16 and 12 to 13 enclose the single pixel (15, 12).
    HRGN pixel = CreateRectRgn(15, 12, 16, 13);
    // The box is both destination and first source, which CombineRgn must allow.
    EXPECT_EQ(CombineRgn(box, box, pixel, RGN_XOR), COMPLEXREGION);
    EXPECT_FALSE(PtInRegion(box, 15, 12));
    // The neighbours to the left, right and below would show a hole that is one pixel too large.
    EXPECT_TRUE(PtInRegion(box, 14, 12));
    EXPECT_TRUE(PtInRegion(box, 16, 12));
    EXPECT_TRUE(PtInRegion(box, 15, 13));
    RECT extent{};
    EXPECT_EQ(GetRgnBox(box, &extent), COMPLEXREGION);
    // The hole lies inside, so the extents stay those of the full box.
    EXPECT_EQ(extent.left, 10);
    EXPECT_EQ(extent.top, 10);
    EXPECT_EQ(extent.right, 30);
    EXPECT_EQ(extent.bottom, 20);
    // Putting the pixel back gives the plain box again.
    HRGN plain = CreateRectRgn(10, 10, 30, 20);
    EXPECT_FALSE(EqualRgn(box, plain));
    EXPECT_EQ(CombineRgn(box, box, pixel, RGN_OR), SIMPLEREGION);
    EXPECT_TRUE(EqualRgn(box, plain));
    Free({box, pixel, plain});
}

TEST_F(RegionTest, CombineModesAndOffset) {
    HRGN a = CreateRectRgn(0, 0, 20, 10);
    HRGN b = CreateRectRgn(10, 0, 30, 10);
    // An empty region serves as the destination, because CombineRgn only writes to a handle that
    // exists.
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    // The sources share x 10 to 20. RGN_XOR has the same extents as RGN_OR, so only its type and
    // the outside point (15, 5) tell them apart. The outside points of RGN_OR, RGN_DIFF and
    // RGN_COPY lie on the first column past the edge.
    struct Case { int mode; int type; RECT box; POINT inside; POINT outside; };
    const Case cases[] = {
        {RGN_AND, SIMPLEREGION, {10, 0, 20, 10}, {15, 5}, {5, 5}},
        {RGN_OR, SIMPLEREGION, {0, 0, 30, 10}, {25, 5}, {30, 5}},
        {RGN_XOR, COMPLEXREGION, {0, 0, 30, 10}, {25, 5}, {15, 5}},
        {RGN_DIFF, SIMPLEREGION, {0, 0, 10, 10}, {5, 5}, {10, 5}},
        {RGN_COPY, SIMPLEREGION, {0, 0, 20, 10}, {19, 9}, {20, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.type);
        RECT box{};
        GetRgnBox(out, &box);
        EXPECT_EQ(box.left, c.box.left);
        EXPECT_EQ(box.right, c.box.right);
        EXPECT_EQ(box.bottom, c.box.bottom);
        EXPECT_TRUE(PtInRegion(out, c.inside.x, c.inside.y));
        EXPECT_FALSE(PtInRegion(out, c.outside.x, c.outside.y));
    }
    HRGN far = CreateRectRgn(100, 100, 110, 110);
    // Regions with nothing in common give an empty result, which is not an error.
    EXPECT_EQ(CombineRgn(out, a, far, RGN_AND), NULLREGION);
    EXPECT_EQ(CombineRgn(out, a, b, 9), RGN_ERROR);
    EXPECT_EQ(OffsetRgn(a, 5, 7), SIMPLEREGION);
    // The offset moves the region to x 5 to 25 and y 7 to 17, so (24, 16) is its last pixel and
    // (4, 6) lies just off its first corner.
    EXPECT_TRUE(PtInRegion(a, 24, 16));
    EXPECT_FALSE(PtInRegion(a, 4, 6));
    Free({a, b, out, far});
}

TEST_F(RegionTest, ClipRegionsLimitDrawingAndAreSavedWithTheContext) {
    const COLORREF white = RGB(255, 255, 255), red = RGB(255, 0, 0);
    HBRUSH brush = CreateSolidBrush(red);
    const RECT all{0, 0, kWidth, kHeight};
    Clear(white);
    HRGN region = CreateRectRgn(10, 10, 50, 50);
    HRGN hole = CreateRectRgn(20, 20, 30, 30);
    // Cutting the hole out leaves a square frame, which a single rectangle cannot describe.
    CombineRgn(region, region, hole, RGN_DIFF);
    EXPECT_EQ(SelectClipRgn(dc, region), COMPLEXREGION);
    DeleteObject(ToGdiObj(region));   // the context has its own copy
    // Saves the clip with the hole but before the strip is excluded, so restoring must bring back
    // the strip and keep the hole.
    SaveDC(dc);
    EXPECT_EQ(ExcludeClipRect(dc, 40, 10, 50, 50), COMPLEXREGION);
    // The brush covers the whole area, so whatever stays white was held back by the clip.
    FillRect(dc, &all, brush);
    EXPECT_EQ(GetPixel(dc, 10, 10), red);
    EXPECT_EQ(GetPixel(dc, 39, 49), red);
    EXPECT_EQ(GetPixel(dc, 25, 25), CLR_INVALID);   // outside the clip
    EXPECT_EQ(GetPixel(dc, 45, 25), CLR_INVALID);
    RestoreDC(dc, -1);
    EXPECT_EQ(SetPixel(dc, 45, 25, red), red);   // the excluded strip is back
    // GetPixel answers only inside the clip, so the clip has to go before the hole can be read and
    // found unpainted.
    SelectClipRgn(dc, nullptr);
    EXPECT_EQ(GetPixel(dc, 25, 25), white);
    EXPECT_EQ(GetPixel(dc, 9, 10), white);
    EXPECT_EQ(GetPixel(dc, 50, 50), white);
    // IntersectClipRect narrows what is left.
    EXPECT_EQ(IntersectClipRect(dc, 100, 60, 120, 80), SIMPLEREGION);
    FillRect(dc, &all, brush);
    EXPECT_EQ(CountOther(RECT{100, 60, 120, 80}, red), 0);
    SelectClipRgn(dc, nullptr);
    // Columns 99 and 120 are the first ones outside the clip on either side.
    EXPECT_EQ(GetPixel(dc, 99, 60), white);
    EXPECT_EQ(GetPixel(dc, 120, 79), white);
    EXPECT_EQ(CountOther(RECT{0, 0, kWidth, 10}, white), 0);
    DeleteObject(ToGdiObj(hole));
    DeleteObject(ToGdiObj(brush));
}

}  // namespace

namespace {

using namespace win;

struct WindowRegionTest : kes::test::DrawingWindow {};

TEST_F(WindowRegionTest, AWindowRegionClipsDrawingAndTheScreenShowsWhatIsBelow) {
    const COLORREF red = RGB(255, 0, 0), green = RGB(0, 255, 0);
    // Both windows cover the same area, so a pixel outside the upper one's region has the lower
    // one behind it.
    HWND upper = MakeWindow(20, 30, 100, 100);   // over the fixture's window at the same place
    HDC below = dc;
    HBRUSH greenBrush = CreateSolidBrush(green), redBrush = CreateSolidBrush(red);
    RECT all{0, 0, kWidth, kHeight};
    FillRect(below, &all, greenBrush);
    HRGN region = CreateRectRgn(0, 0, 50, 50);
    ASSERT_NE(SetWindowRgn(upper, region, TRUE), 0);
    // For the same reason the region is missing from the cleanup at the end.
    EXPECT_FALSE(DeleteObject(ToGdiObj(region)));   // the window has it now
    HDC top = GetDC(upper);
    FillRect(top, &all, redBrush);
    EXPECT_EQ(GetPixel(top, 49, 49), red);
    EXPECT_EQ(GetPixel(top, 50, 10), CLR_INVALID);
    ReleaseDC(upper, top);
    HDC screen = GetDC(nullptr);
    // The screen's context counts from the screen's corner, so the window's position (20, 30) is
    // added to the window's own coordinates.
    EXPECT_EQ(GetPixel(screen, 20 + 49, 30 + 49), red);
    EXPECT_EQ(GetPixel(screen, 20 + 50, 30 + 10), green);   // the window below shows through
    ReleaseDC(nullptr, screen);
    // GetWindowRgn fills a region the caller already has, and that copy remains the test's to
    // delete.
    HRGN copy = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetWindowRgn(upper, copy), SIMPLEREGION);
    RECT box{};
    GetRgnBox(copy, &box);
    EXPECT_EQ(box.right, 50);
    // The fixture's own window was given no region, which is reported as an error and not as an
    // empty region.
    EXPECT_EQ(GetWindowRgn(window, copy), RGN_ERROR);
    ASSERT_NE(SetWindowRgn(upper, nullptr, TRUE), 0);
    top = GetDC(upper);
    EXPECT_NE(GetPixel(top, 50, 10), CLR_INVALID);
    ReleaseDC(upper, top);
    DeleteObject(ToGdiObj(copy));
    DeleteObject(ToGdiObj(greenBrush));
    DeleteObject(ToGdiObj(redBrush));
}

// Global because a window procedure is a plain function and cannot reach the fixture.
std::vector<std::pair<HWND, UINT>> g_clicks;
LRESULT ClickProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN) g_clicks.emplace_back(hwnd, message);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(WindowRegionTest, AClickOutsideTheRegionGoesToTheWindowBelow) {
    g_clicks.clear();
    RegisterTestClass(u"KesClicks", ClickProc);
    auto make = [&](int x, int y) {
        return CreateWindowExW(0, u"KesClicks", u"", WS_POPUP | WS_VISIBLE, x, y, 100, 100, nullptr, nullptr,
                               TestModule(), nullptr);
    };
    HWND lower = make(300, 300), upper = make(300, 300);
    ASSERT_TRUE(lower && upper);
    // An L: the top half and the lower left quarter.
    HRGN region = CreateRectRgn(0, 0, 100, 50);
    HRGN corner = CreateRectRgn(0, 50, 50, 100);
    CombineRgn(region, region, corner, RGN_OR);
    // The corner's area is already part of the combined region, so only that one goes to the
    // window.
    DeleteObject(ToGdiObj(corner));
    ASSERT_NE(SetWindowRgn(upper, region, TRUE), 0);
    struct Case {
        POINT at;
        HWND hit;
    };
    // Less the windows' position of (300, 300), the points are (80, 20) in the top half, (80, 80)
    // in the missing quarter, (20, 80) in the lower left and (99, 99) in the missing quarter
    // again.
    const Case cases[] = {{{380, 320}, upper}, {{380, 380}, lower}, {{320, 380}, upper}, {{399, 399}, lower}};
    for (const Case& c : cases) {
        EXPECT_EQ(WindowFromPoint(c.at), c.hit) << c.at.x << "," << c.at.y;
        // Emptied before each click, so that the wait below ends on this click and not on an
        // earlier one.
        g_clicks.clear();
        test::Click(c.at.x, c.at.y);
        ASSERT_TRUE(PumpUntil([] { return !g_clicks.empty(); }));
        EXPECT_EQ(g_clicks.front().first, c.hit) << c.at.x << "," << c.at.y;
    }
    SetWindowRgn(upper, nullptr, TRUE);
    // Without a region the upper window takes back the quarter that was missing.
    EXPECT_EQ(WindowFromPoint(POINT{380, 380}), upper);
    DestroyWindow(upper);
    DestroyWindow(lower);
}

}  // namespace
