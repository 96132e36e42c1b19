/*
 * Draws shapes through GDI calls into a test surface and reads pixels back to check which ones
 * changed and to what colour. The fixture supplies the context, the size constants and the helpers
 * that clear and read back; a test clears, draws, then probes pixels just inside and just outside
 * the expected edges. Right and bottom edges are exclusive, so a shape ending at 30 has its last
 * pixel at 29. Pens and brushes created here belong to the test, which selects something else into
 * the context before deleting them.
 */
#include "platform/gdi/DrawingWindow_test.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"

#include <algorithm>
#include <cstdlib>

namespace {

using namespace win;

// COLORREF keeps red in the lowest byte, so kRed is 0x0000FF and kBlue is 0xFF0000.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

struct ShapesTest : kes::test::DrawingWindow {
    // A picture that is not uniform, so that inversion and restoring show.
    void Scene() {
        Clear(kWhite);
        for (int x = 0; x < kWidth; x += 7) {
            RECT stripe{x, 0, x + 3, kHeight};
            FillRect(dc, &stripe, reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_HIGHLIGHT + 1)));
        }
    }
};

// Both operations XOR the surface, so a second identical call has to undo the first; the picture
// taken before them is the reference for both halves.
TEST_F(ShapesTest, FocusRectangleAndInversionTwiceLeaveThePixelsAsTheyWere) {
    Scene();
    const RECT all{0, 0, kWidth, kHeight};
    const auto before = Pixels(all);
    const RECT focus{10, 10, 61, 40};
    ASSERT_TRUE(DrawFocusRect(dc, &focus));
    const auto once = Pixels(all);
    // Every other pixel of the border changed, nothing inside or outside it.
    int changed = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Pixels returns the rows one after another, so for the whole surface the index is y
            // times the width plus x.
            const std::size_t i = static_cast<std::size_t>(y * kWidth + x);
            const bool border = x >= 10 && x <= 60 && y >= 10 && y <= 39 && (x == 10 || x == 60 || y == 10 || y == 39);
            if (once[i] != before[i]) {
                ++changed;
                EXPECT_TRUE(border) << x << "," << y;
                // Flipping the 24 colour bits turns white into black and leaves the top byte of
                // the COLORREF alone.
                EXPECT_EQ(once[i], before[i] ^ 0xFFFFFF);
            }
        }
    // Two rows of 51 pixels and two columns of 28 that leave out the corners make 158; half of
    // them is 79.
    EXPECT_EQ(changed, (2 * 51 + 2 * 28) / 2);
    ASSERT_TRUE(DrawFocusRect(dc, &focus));
    EXPECT_EQ(Pixels(all), before);

    const RECT invert{100, 5, 180, 90};
    ASSERT_TRUE(InvertRect(dc, &invert));
    EXPECT_EQ(GetPixel(dc, 100, 5), before[5 * kWidth + 100] ^ 0xFFFFFF);
    EXPECT_EQ(GetPixel(dc, 99, 5), before[5 * kWidth + 99]);
    ASSERT_TRUE(InvertRect(dc, &invert));
    EXPECT_EQ(Pixels(all), before);
}

TEST_F(ShapesTest, LinesLeaveOutTheirEndPixelAndDottedPensAlternate) {
    Clear(kWhite);
    HPEN red = CreatePen(PS_SOLID, 1, kRed);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(red));
    struct Case { POINT from; POINT to; };
    // Right, left, down and up, ten pixels each, so the rule about the end pixel is tried in both
    // senses of both axes.
    const Case cases[] = {{{10, 10}, {20, 10}}, {{20, 30}, {10, 30}}, {{40, 10}, {40, 20}}, {{50, 20}, {50, 10}}};
    for (const Case& c : cases) {
        POINT previous{};
        MoveToEx(dc, c.from.x, c.from.y, nullptr);
        ASSERT_TRUE(LineTo(dc, c.to.x, c.to.y));
        // MoveToEx hands back the position it replaces, which is how the test reads where LineTo
        // left it.
        MoveToEx(dc, 0, 0, &previous);
        EXPECT_EQ(previous.x, c.to.x);   // the end becomes the current position
        // The sign of the movement on each axis: from (20, 30) to (10, 30) gives dx -1 and dy 0,
        // and the ten pixels checked run from x 20 down to 11.
        const int dx = (c.to.x > c.from.x) - (c.to.x < c.from.x), dy = (c.to.y > c.from.y) - (c.to.y < c.from.y);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(GetPixel(dc, c.from.x + dx * i, c.from.y + dy * i), kRed) << i;
        EXPECT_EQ(GetPixel(dc, c.to.x, c.to.y), kWhite);
        EXPECT_EQ(GetPixel(dc, c.from.x - dx, c.from.y - dy), kWhite);
    }
    // A dotted pen in opaque mode: pen and background colour along the line.
    HPEN dotted = CreatePen(PS_DOT, 1, kRed);
    SelectObject(dc, ToGdiObj(dotted));
    SetBkColor(dc, kBlue);
    MoveToEx(dc, 10, 60, nullptr);
    LineTo(dc, 110, 60);
    int pen = 0, gaps = 0;
    // The line covers x 10 to 109. Each comparison adds 1 when it holds, so a pixel of any third
    // colour would leave the sum below 100.
    for (COLORREF c : Pixels(RECT{10, 60, 110, 61})) pen += c == kRed, gaps += c == kBlue;
    EXPECT_GT(pen, 30);
    EXPECT_GT(gaps, 30);
    EXPECT_EQ(pen + gaps, 100);
    // The old pen goes back first, since GDI does not delete a pen that is still selected.
    SelectObject(dc, old);
    DeleteObject(ToGdiObj(red));
    DeleteObject(ToGdiObj(dotted));
}

TEST_F(ShapesTest, RectangleOutlinesWithThePenAndFillsWithTheBrush) {
    HBRUSH blue = CreateSolidBrush(kBlue);
    HPEN red = CreatePen(PS_SOLID, 1, kRed);
    SelectObject(dc, ToGdiObj(blue));
    SelectObject(dc, ToGdiObj(red));
    Clear(kWhite);
    // The outline occupies x 10 to 29 and y 10 to 19; the brush fills what lies within it, 11 to
    // 28 by 11 to 18.
    ASSERT_TRUE(Rectangle(dc, 10, 10, 30, 20));
    EXPECT_EQ(GetPixel(dc, 10, 10), kRed);
    EXPECT_EQ(GetPixel(dc, 29, 19), kRed);
    EXPECT_EQ(GetPixel(dc, 29, 15), kRed);
    EXPECT_EQ(GetPixel(dc, 11, 11), kBlue);
    EXPECT_EQ(GetPixel(dc, 28, 18), kBlue);
    EXPECT_EQ(GetPixel(dc, 30, 15), kWhite);
    EXPECT_EQ(GetPixel(dc, 15, 20), kWhite);
    // Without a pen the fill is one pixel smaller each way; a hollow brush leaves the inside.
    Clear(kWhite);
    SelectObject(dc, GetStockObject(NULL_PEN));
    Rectangle(dc, 10, 10, 30, 20);
    EXPECT_EQ(GetPixel(dc, 10, 10), kBlue);
    EXPECT_EQ(GetPixel(dc, 28, 18), kBlue);
    EXPECT_EQ(GetPixel(dc, 29, 18), kWhite);
    EXPECT_EQ(GetPixel(dc, 28, 19), kWhite);
    Clear(kWhite);
    SelectObject(dc, ToGdiObj(red));
    SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
    Rectangle(dc, 10, 10, 30, 20);
    EXPECT_EQ(GetPixel(dc, 10, 10), kRed);
    EXPECT_EQ(GetPixel(dc, 15, 15), kWhite);
    // FillRect takes a system colour index plus one as a brush; FrameRect draws the border only.
    RECT r{40, 40, 60, 50};
    FillRect(dc, &r, reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_HIGHLIGHT + 1)));
    EXPECT_EQ(GetPixel(dc, 40, 40), GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_EQ(GetPixel(dc, 59, 49), GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_EQ(GetPixel(dc, 60, 49), kWhite);
    // The border is painted with the brush passed in, not with the selected pen, and the highlight
    // fill from before must still show at (45, 45).
    FrameRect(dc, &r, blue);
    EXPECT_EQ(GetPixel(dc, 40, 45), kBlue);
    EXPECT_EQ(GetPixel(dc, 59, 49), kBlue);
    EXPECT_EQ(GetPixel(dc, 45, 45), GetSysColor(COLOR_HIGHLIGHT));
    SelectObject(dc, GetStockObject(BLACK_PEN));
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(ToGdiObj(blue));
    DeleteObject(ToGdiObj(red));
}

TEST_F(ShapesTest, EdgesUseTheThreeDimensionalColours) {
    Clear(kWhite);
    RECT etched{10, 10, 100, 20};
    ASSERT_TRUE(DrawEdge(dc, &etched, EDGE_ETCHED, BF_TOP | BF_ADJUST));
    EXPECT_EQ(GetPixel(dc, 50, 10), GetSysColor(COLOR_BTNSHADOW));
    EXPECT_EQ(GetPixel(dc, 50, 11), GetSysColor(COLOR_BTNHIGHLIGHT));
    EXPECT_EQ(GetPixel(dc, 50, 12), kWhite);
    EXPECT_EQ(etched.top, 12);   // adjusted past the two rings
    EXPECT_EQ(etched.left, 10);
    struct Case { UINT edge; COLORREF outerTopLeft, outerBottomRight, innerTopLeft, innerBottomRight; };
    const Case cases[] = {
        {EDGE_RAISED, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW)},
        {EDGE_SUNKEN, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edge);
        Clear(kWhite);
        // The outer ring sits at 30 and 59, the inner one at 31 and 58; 45 is midway along a side,
        // away from the corners where two colours meet.
        RECT r{30, 30, 60, 60};
        ASSERT_TRUE(DrawEdge(dc, &r, c.edge, BF_RECT | BF_MIDDLE));
        EXPECT_EQ(GetPixel(dc, 30, 45), c.outerTopLeft);
        EXPECT_EQ(GetPixel(dc, 45, 30), c.outerTopLeft);
        EXPECT_EQ(GetPixel(dc, 59, 45), c.outerBottomRight);
        EXPECT_EQ(GetPixel(dc, 45, 59), c.outerBottomRight);
        EXPECT_EQ(GetPixel(dc, 31, 45), c.innerTopLeft);
        EXPECT_EQ(GetPixel(dc, 58, 45), c.innerBottomRight);
        EXPECT_EQ(GetPixel(dc, 45, 45), GetSysColor(COLOR_BTNFACE));
        EXPECT_EQ(r.left, 30);   // not adjusted without BF_ADJUST
    }
}

TEST_F(ShapesTest, FrameControlsShowTheirState) {
    // Clears first, so two results differ only by what the control drew. The check inside is
    // EXPECT_TRUE because an ASSERT macro returns without a value and does not compile in a lambda
    // that returns pixels.
    auto draw = [&](UINT type, UINT state) {
        Clear(kWhite);
        RECT r{10, 10, 27, 27};
        EXPECT_TRUE(DrawFrameControl(dc, &r, type, state));
        return Pixels(RECT{10, 10, 27, 27});
    };
    struct Pair { UINT type; UINT a; UINT b; const char* what; };
    const Pair pairs[] = {
        {DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_FLAT, DFCS_BUTTONCHECK | DFCS_FLAT | DFCS_CHECKED, "flat box checked"},
        {DFC_BUTTON, DFCS_BUTTONCHECK, DFCS_BUTTONCHECK | DFCS_CHECKED, "box checked"},
        {DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_CHECKED, DFCS_BUTTONCHECK | DFCS_CHECKED | DFCS_INACTIVE, "box inactive"},
        {DFC_BUTTON, DFCS_BUTTONCHECK, DFCS_BUTTONCHECK | DFCS_FLAT, "box flat"},
        {DFC_BUTTON, DFCS_BUTTONRADIO, DFCS_BUTTONRADIO | DFCS_CHECKED, "radio checked"},
        {DFC_BUTTON, DFCS_BUTTONPUSH, DFCS_BUTTONPUSH | DFCS_PUSHED, "push pushed"},
        {DFC_BUTTON, DFCS_BUTTONPUSH, DFCS_BUTTONPUSH | DFCS_FLAT, "push flat"},
        {DFC_SCROLL, DFCS_SCROLLUP, DFCS_SCROLLDOWN, "arrow up and down"},
        {DFC_SCROLL, DFCS_SCROLLLEFT, DFCS_SCROLLLEFT | DFCS_INACTIVE, "arrow inactive"},
        {DFC_BUTTON, DFCS_BUTTONCHECK, DFCS_BUTTONRADIO, "box and radio"},
    };
    for (const Pair& p : pairs) EXPECT_NE(draw(p.type, p.a), draw(p.type, p.b)) << p.what;
    // An unchecked box is white inside; the checked one has the mark in the text colour.
    const auto unchecked = draw(DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_FLAT);
    // Row 8, column 8 of the 17 by 17 picture is index 144, its exact middle.
    EXPECT_EQ(unchecked[8 * 17 + 8], GetSysColor(COLOR_WINDOW));
    const auto checked = draw(DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_FLAT | DFCS_CHECKED);
    EXPECT_NE(std::count(checked.begin(), checked.end(), GetSysColor(COLOR_WINDOWTEXT)), 0);
    // The zero shows that the text colour counted above comes from the mark and not from the
    // frame.
    EXPECT_EQ(std::count(unchecked.begin(), unchecked.end(), GetSysColor(COLOR_WINDOWTEXT)), 0);
    RECT r{0, 0, 10, 10};
    EXPECT_FALSE(DrawFrameControl(dc, &r, 1, 0));   // captions are not drawn here
}

// Scroll and up-down arrows of whole pixels: zoomed in, each row of the arrow is a run of 1, 3,
// 5... pixels of the text colour and nothing in between colours, at the up-down control's
// button sizes and the scroll bar's.
TEST_F(ShapesTest, ScrollArrowsArePixelAlignedTriangles) {
    struct Case { int w, h; UINT kind; int rows; } cases[] = {
        {17, 17, DFCS_SCROLLUP, 4}, {17, 17, DFCS_SCROLLDOWN, 4}, {16, 11, DFCS_SCROLLUP, 2},
        {16, 11, DFCS_SCROLLDOWN, 2}, {17, 17, DFCS_SCROLLLEFT, 4}, {12, 16, DFCS_SCROLLRIGHT, 3},
    };
    const COLORREF ink = GetSysColor(COLOR_BTNTEXT);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " kind " + std::to_string(c.kind));
        Clear(kWhite);
        RECT r{10, 10, 10 + c.w, 10 + c.h};
        ASSERT_TRUE(DrawFrameControl(dc, &r, DFC_SCROLL, c.kind));
        const auto pixels = Pixels(RECT{10, 10, 10 + c.w, 10 + c.h});
        const bool vertical = c.kind == DFCS_SCROLLUP || c.kind == DFCS_SCROLLDOWN;
        std::vector<int> runs;   // the ink along each row (up and down) or column (left and right)
        // Here a steps along the direction the arrow points and b across it. Two pixels are left
        // out at each side, where the button's edge is drawn in other colours; for a size of 17
        // the range is 2 to 14.
        for (int a = 2; a < (vertical ? c.h : c.w) - 2; ++a) {
            int n = 0;
            for (int b = 2; b < (vertical ? c.w : c.h) - 2; ++b) {
                // For sideways arrows a is the column: in the 12 by 16 button, a = 5 and b = 8
                // read pixels[8 * 12 + 5].
                const COLORREF p = vertical ? pixels[a * c.w + b] : pixels[b * c.w + a];
                EXPECT_TRUE(p == ink || p == GetSysColor(COLOR_BTNFACE)) << "a blend at " << a << "," << b;
                n += p == ink;
            }
            // Lines without ink are dropped, so the comparison concerns the arrow's shape and not
            // its place in the button.
            if (n) runs.push_back(n);
        }
        std::vector<int> want;
        for (int k = 0; k < c.rows; ++k) want.push_back(2 * k + 1);
        // Up and left arrows begin at the tip, down and right ones at the base, which gives 7, 5,
        // 3, 1 for four rows.
        if (c.kind == DFCS_SCROLLDOWN || c.kind == DFCS_SCROLLRIGHT) std::reverse(want.begin(), want.end());
        EXPECT_EQ(runs, want);
    }
}

TEST_F(ShapesTest, PixelsOutsideTheClipAreInvalid) {
    EXPECT_EQ(SetPixel(dc, 5, 6, RGB(1, 2, 3)), RGB(1, 2, 3));
    EXPECT_EQ(GetPixel(dc, 5, 6), RGB(1, 2, 3));
    // Valid columns end at kWidth - 1 and valid rows at kHeight - 1; these three points lie one
    // step outside on the right, the left and the bottom.
    EXPECT_EQ(SetPixel(dc, kWidth, 0, kRed), CLR_INVALID);
    EXPECT_EQ(GetPixel(dc, -1, 0), CLR_INVALID);
    EXPECT_EQ(GetPixel(dc, 0, kHeight), CLR_INVALID);
}

using GradientFillProc = BOOL (*)(HDC, TRIVERTEX*, ULONG, PVOID, ULONG, ULONG);

TEST_F(ShapesTest, GradientFillFromMsimg32GivesItsTwoColoursAtTheEdges) {
    HMODULE module = LoadLibraryW(u"msimg32.dll");
    ASSERT_NE(module, nullptr);
    auto fill = ProcCast<GradientFillProc>(GetProcAddress(module, "GradientFill"));
    ASSERT_NE(fill, nullptr);
    Clear(kWhite);
    for (ULONG mode : {GRADIENT_FILL_RECT_H, GRADIENT_FILL_RECT_V}) {
        SCOPED_TRACE(mode);
        // TRIVERTEX channels have 16 bits with the colour in the high byte, so 0x9900 stands for
        // 0x99. The two corners span x 20 to 219 and y 10 to 109.
        TRIVERTEX v[2] = {{20, 10, 0x9900, 0xB400, 0xD100, 0}, {220, 110, 0xB900, 0xD100, 0xEA00, 0}};
        GRADIENT_RECT g{0, 1};
        ASSERT_TRUE(fill(dc, v, 2, &g, 1, mode));
        EXPECT_EQ(GetPixel(dc, 20, 10), RGB(0x99, 0xB4, 0xD1));
        EXPECT_EQ(GetPixel(dc, 219, 109), RGB(0xB9, 0xD1, 0xEA));
        // This point lies halfway in both directions, so one probe serves both modes.
        const COLORREF middle = GetPixel(dc, 120, 60);
        EXPECT_GT(GetRValue(middle), 0x99);
        EXPECT_LT(GetRValue(middle), 0xB9);
        // A horizontal gradient keeps its colour down a column, so the bottom of the first column
        // still has the start colour; a vertical one keeps it along a row, so the right end of the
        // first row does.
        const COLORREF alongEdge = mode == GRADIENT_FILL_RECT_H ? GetPixel(dc, 20, 109) : GetPixel(dc, 219, 10);
        EXPECT_EQ(alongEdge, RGB(0x99, 0xB4, 0xD1));
        EXPECT_EQ(GetPixel(dc, 19, 10), kWhite);
        EXPECT_EQ(GetPixel(dc, 220, 109), kWhite);
    }
    TRIVERTEX v[2] = {};
    GRADIENT_RECT outside{0, 5};
    // Index 5 points past the two vertices. Clearing the error first ensures that the code read
    // below was set by this call.
    SetLastError(0);
    EXPECT_FALSE(fill(dc, v, 2, &outside, 1, GRADIENT_FILL_RECT_H));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    FreeLibrary(module);

    // A system without it.
    test::HideBuiltin("msimg32.dll", nullptr, true);
    EXPECT_EQ(LoadLibraryW(u"msimg32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Taken back at the end so that later code in this process can load the module again.
    test::HideBuiltin("msimg32.dll", nullptr, false);
}

}  // namespace
