/*
 * Tests device contexts by drawing through one context and reading the pixels back through
 * another, often a fresh screen context. This shows that windows, their children and the composed
 * screen agree on positions, clipping and stacking. Further tests cover which call ends which
 * context, the stack of saved states, and the capabilities reported at each display depth. The
 * base fixture supplies a window and an open context on it, dc, which several tests use alongside
 * contexts of their own.
 */
#include "platform/gdi/DrawingWindow_test.h"
#include "platform/rt/WinError.h"

namespace {

using namespace win;

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kGreen = RGB(0, 255, 0);

struct DeviceContextTest : kes::test::DrawingWindow {
    void Paint(HWND w, COLORREF color) {
        HDC d = GetDC(w);
        HBRUSH b = CreateSolidBrush(color);
        RECT r{};
        GetClientRect(w, &r);
        FillRect(d, &r, b);
        DeleteObject(ToGdiObj(b));
        ReleaseDC(w, d);
    }
    // Every call takes a new screen context and with it a new picture, so it sees all drawing and
    // window changes made so far.
    COLORREF ScreenPixel(int x, int y) {
        HDC screen = GetDC(nullptr);
        const COLORREF c = GetPixel(screen, x, y);
        ReleaseDC(nullptr, screen);
        return c;
    }
};

TEST_F(DeviceContextTest, TheScreenShowsVisibleTopLevelWindowsInZOrderOverTheDesktop) {
    // The fixture's window is at (20,30) 240x120; a second one overlaps its right part.
    HWND upper = MakeWindow(200, 50, 100, 50);
    ASSERT_NE(upper, nullptr);
    Paint(window, kRed);
    Paint(upper, kGreen);
    EXPECT_EQ(ScreenPixel(5, 5), GetSysColor(COLOR_DESKTOP));
    EXPECT_EQ(ScreenPixel(20, 30), kRed);
    // The window covers x 20 to 259 and y 30 to 149, since 20 + 240 and 30 + 120 are the first
    // positions outside; the next check, at x 260, finds the desktop.
    EXPECT_EQ(ScreenPixel(259, 149), kRed);
    EXPECT_EQ(ScreenPixel(260, 149), GetSysColor(COLOR_DESKTOP));
    EXPECT_EQ(ScreenPixel(210, 60), kGreen);   // the newer window is on top
    EXPECT_EQ(ScreenPixel(299, 99), kGreen);

    ASSERT_TRUE(SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    // Raising the window needs no repaint, because each window keeps its own picture. Point
    // (210,60) lies in both windows, while x 280 is past the first one's right edge and stays
    // green.
    EXPECT_EQ(ScreenPixel(210, 60), kRed);
    EXPECT_EQ(ScreenPixel(280, 60), kGreen);

    ShowWindow(window, SW_HIDE);
    EXPECT_EQ(ScreenPixel(20, 30), GetSysColor(COLOR_DESKTOP));
    EXPECT_EQ(ScreenPixel(210, 60), kGreen);
    // Nothing is painted again after this, so the red read below also shows that hiding a window
    // does not lose its picture.
    ShowWindow(window, SW_SHOWNA);

    // "DISPLAY" contexts read the same picture; an information context cannot draw.
    HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(GetPixel(display, 210, 60), kRed);
    EXPECT_EQ(ReleaseDC(nullptr, display), 0);   // it goes with DeleteDC
    EXPECT_TRUE(DeleteDC(display));
    // The lower-case name checks that letter case does not matter.
    HDC info = CreateICW(u"display", nullptr, nullptr, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(GetPixel(info, 280, 60), kGreen);
    EXPECT_EQ(SetPixel(info, 280, 60, kRed), CLR_INVALID);
    EXPECT_EQ(GetPixel(info, 280, 60), kGreen);
    EXPECT_TRUE(DeleteDC(info));
    // Clearing the error first makes sure the code read below comes from the failed call.
    SetLastError(0);
    EXPECT_EQ(CreateDCW(u"WINSPOOL", u"Printer", nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DeviceContextTest, ChildWindowsDrawIntoTheirTopLevelWindowClippedToThemselves) {
    Paint(window, kWhite);
    HWND child = MakeWindow(30, 20, 50, 40, WS_CHILD | WS_VISIBLE, window);
    ASSERT_NE(child, nullptr);
    HDC c = GetDC(child);
    HBRUSH red = CreateSolidBrush(kRed);
    // The rectangle reaches far past the child on all sides, so only the context's clip can hold
    // the fill back.
    RECT huge{-100, -100, 1000, 1000};
    FillRect(c, &huge, red);
    EXPECT_EQ(GetPixel(c, 0, 0), kRed);   // its own origin
    ReleaseDC(child, c);
    DeleteObject(ToGdiObj(red));
    // dc belongs to the parent, but both contexts draw on the same surface. The child spans x 30
    // to 79 and y 20 to 59 there, so (79,59) is its last pixel and (80,59) is the parent's again.
    EXPECT_EQ(GetPixel(dc, 30, 20), kRed);
    EXPECT_EQ(GetPixel(dc, 79, 59), kRed);
    EXPECT_EQ(GetPixel(dc, 80, 59), kWhite);
    EXPECT_EQ(GetPixel(dc, 29, 20), kWhite);
    EXPECT_EQ(ScreenPixel(20 + 30, 30 + 20), kRed);
    // The rows above the child must be untouched, although the fill began at -100.
    EXPECT_EQ(CountOther(RECT{0, 0, kWidth, 20}, kWhite), 0);
}

TEST_F(DeviceContextTest, AWindowContextStartsAtTheFrameAndAClientContextInsideIt) {
    HWND framed = MakeWindow(300, 300, 200, 150, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    ASSERT_NE(framed, nullptr);
    RECT wr{};
    GetWindowRect(framed, &wr);
    POINT client{0, 0};
    ClientToScreen(framed, &client);
    ASSERT_NE(client.y, wr.top);   // a caption is there
    HDC whole = GetWindowDC(framed);
    HDC inner = GetDCEx(framed, nullptr, 0);
    // Both contexts write to their own (0,0); the screen checks below find the two pixels at the
    // frame's corner and at the client area's corner.
    SetPixel(whole, 0, 0, kRed);
    SetPixel(inner, 0, 0, kGreen);
    ReleaseDC(framed, whole);
    ReleaseDC(framed, inner);
    EXPECT_EQ(ScreenPixel(wr.left, wr.top), kRed);
    EXPECT_EQ(ScreenPixel(client.x, client.y), kGreen);
}

TEST_F(DeviceContextTest, AWindowKeepsItsPictureWhenItGrows) {
    SetPixel(dc, 5, 5, kRed);
    ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, kWidth + 60, kHeight + 40, SWP_NOMOVE | SWP_NOZORDER));
    // A new context is needed, as dc was opened before the resize and still holds the smaller
    // surface.
    HDC bigger = GetDC(window);
    EXPECT_EQ(GetPixel(bigger, 5, 5), kRed);
    // The point lies in the strip added by the resize, 50 of 60 new columns and 30 of 40 new rows
    // in, so it can be set only if the surface and clip grew too.
    EXPECT_EQ(SetPixel(bigger, kWidth + 50, kHeight + 30, kGreen), kGreen);
    EXPECT_EQ(GetPixel(bigger, kWidth + 50, kHeight + 30), kGreen);
    ReleaseDC(window, bigger);
    EXPECT_EQ(ScreenPixel(20 + kWidth + 50, 30 + kHeight + 30), kGreen);
}

TEST_F(DeviceContextTest, ContextsGoBackTheWayTheyCame) {
    EXPECT_FALSE(DeleteDC(dc));   // a GetDC context goes back with ReleaseDC
    // A capability query doubles as a check that the handle is alive: 96 while it is valid, 0 once
    // it has been released.
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 96);
    EXPECT_EQ(ReleaseDC(window, dc), 1);
    EXPECT_EQ(ReleaseDC(window, dc), 0);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 0);
    // The handle is dead by now, so the fixture's member must not keep it.
    dc = nullptr;
    HDC memory = CreateCompatibleDC(nullptr);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(ReleaseDC(nullptr, memory), 0);
    EXPECT_TRUE(DeleteDC(memory));
    EXPECT_FALSE(DeleteDC(memory));
    SetLastError(0);
    EXPECT_EQ(GetDC(reinterpret_cast<HWND>(0x7FFFFFF0)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(DeviceContextTest, SaveAndRestoreBringBackObjectsAndColours) {
    HPEN red = CreatePen(PS_SOLID, 1, kRed);
    const HGDIOBJ defaultPen = GetCurrentObject(dc, OBJ_PEN);
    EXPECT_EQ(defaultPen, GetStockObject(BLACK_PEN));
    EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(SaveDC(dc), 1);
    SelectObject(dc, ToGdiObj(red));
    SetTextColor(dc, kGreen);
    EXPECT_EQ(SaveDC(dc), 2);
    SetTextColor(dc, kRed);
    SetBkMode(dc, TRANSPARENT);
    EXPECT_EQ(SaveDC(dc), 3);
    // With three levels saved, -1 picks level 3, taken when the text was already red.
    ASSERT_TRUE(RestoreDC(dc, -1));
    EXPECT_EQ(GetTextColor(dc), kRed);
    ASSERT_TRUE(RestoreDC(dc, -1));
    EXPECT_EQ(GetTextColor(dc), kGreen);
    // TRANSPARENT was set after the second save, so level 2 still holds the mode from before,
    // along with green text and the red pen.
    EXPECT_EQ(GetBkMode(dc), OPAQUE);
    EXPECT_EQ(GetCurrentObject(dc, OBJ_PEN), ToGdiObj(red));
    // A positive number names the level itself: this is the state before the red pen was selected.
    ASSERT_TRUE(RestoreDC(dc, 1));
    EXPECT_EQ(GetCurrentObject(dc, OBJ_PEN), defaultPen);
    EXPECT_EQ(GetTextColor(dc), RGB(0, 0, 0));
    // Nothing is left to restore.
    for (int level : {1, -1, 0}) EXPECT_FALSE(RestoreDC(dc, level)) << level;
    // The default pen is selected again by now, so the red one is no longer in use by dc.
    DeleteObject(ToGdiObj(red));
}

TEST_F(DeviceContextTest, DeviceCapsFollowTheDisplayDepthATestSets) {
    struct Case { int depth; int numColors; int sizePalette; bool palette; };
    const Case cases[] = {{32, -1, 0, false}, {8, 20, 256, true}, {4, 16, 0, false}};
    RECT desktop{};
    GetWindowRect(GetDesktopWindow(), &desktop);
    HDC memory = CreateCompatibleDC(dc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        ASSERT_TRUE(test::SetDisplayDepth(c.depth));
        // A window context and a memory context must give the same answers, as the depth belongs
        // to the display and not to a context.
        for (HDC d : {dc, memory}) {
            EXPECT_EQ(GetDeviceCaps(d, BITSPIXEL), c.depth);
            EXPECT_EQ(GetDeviceCaps(d, PLANES), 1);
            EXPECT_EQ(GetDeviceCaps(d, NUMCOLORS), c.numColors);
            EXPECT_EQ(GetDeviceCaps(d, SIZEPALETTE), c.sizePalette);
            EXPECT_EQ((GetDeviceCaps(d, RASTERCAPS) & RC_PALETTE) != 0, c.palette);
            EXPECT_NE(GetDeviceCaps(d, RASTERCAPS) & RC_BITBLT, 0);
            EXPECT_EQ(GetDeviceCaps(d, HORZRES), desktop.right - desktop.left);
            EXPECT_EQ(GetDeviceCaps(d, VERTRES), desktop.bottom - desktop.top);
            EXPECT_EQ(GetDeviceCaps(d, LOGPIXELSX), 96);
            EXPECT_EQ(GetDeviceCaps(d, LOGPIXELSY), 96);
        }
        // Drawing stays 32-bit whatever the display says.
        EXPECT_EQ(SetPixel(dc, 1, 1, RGB(1, 2, 3)), RGB(1, 2, 3));
        EXPECT_EQ(GetPixel(dc, 1, 1), RGB(1, 2, 3));
    }
    EXPECT_FALSE(test::SetDisplayDepth(16));
    // The refused 16 leaves the depth from the last case, 4.
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 4);
    // The depth is shared by the whole process, so it goes back to its starting value for the
    // tests that follow.
    ASSERT_TRUE(test::SetDisplayDepth(32));
    DeleteDC(memory);
}

}  // namespace
