/*
 * Drives the painting cycle through a popup window with two children, all of one class whose
 * procedure logs chosen messages and fills its update region with a single colour. SetUp pumps the
 * first paints and empties the logs, so a test starts with valid windows and hears only what it
 * causes. The tests then invalidate, validate or redraw, and compare the logs, the remaining
 * update regions and sometimes pixels before and after Pump runs the queue. The logs are globals
 * because a window procedure is a plain function with no fixture at hand.
 */
#include "platform/ui/window/Paint.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr COLORREF kPaintColor = RGB(200, 10, 30);

struct Heard {
    HWND hwnd;
    UINT message;
};
// Kept in order of arrival across all windows. Tests that compare several steps clear it in
// between.
std::vector<Heard> g_heard;
std::vector<RECT> g_painted;   // rcPaint of each WM_PAINT

// Other messages stay out of the log, so tests can check its exact size. WM_APP is here as the
// marker for posted messages.
bool Tracked(UINT m) {
    return m == WM_PAINT || m == WM_ERASEBKGND || m == WM_NCPAINT || m == WM_APP;
}

// Paints its update region in one colour and notes what it was asked to paint.
LRESULT PaintingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Logged before it is handled: the WM_ERASEBKGND that BeginPaint sends from inside WM_PAINT
    // therefore comes after WM_PAINT in the log.
    if (Tracked(message)) g_heard.push_back({hwnd, message});
    if (message == WM_PAINT) {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(hwnd, &ps);
        g_painted.push_back(ps.rcPaint);
        HBRUSH b = CreateSolidBrush(kPaintColor);
        // Larger than any window here, so only the clipping of the paint context limits the fill.
        RECT all{0, 0, 1000, 1000};
        FillRect(dc, &all, b);
        DeleteObject(ToGdiObj(b));
        EndPaint(hwnd, &ps);
        return 0;
    }
    // WM_NCPAINT and WM_ERASEBKGND end here too, so the frame and the class background are drawn
    // by the default procedure.
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class Paint : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_heard.clear();
        g_painted.clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = PaintingProc;
        wc.hInstance = TestModule();
        // A system colour index plus one stands in for a brush handle; the one added keeps colour
        // index 0 apart from a null brush.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_WINDOW + 1));
        wc.lpszClassName = u"KesPainting";
        ASSERT_NE(RegisterClassExW(&wc), 0);
        parent = Make(WS_POPUP | WS_VISIBLE, 10, 10, 300, 200, nullptr);
        // childA covers 10..110 by 10..90 of the parent and childB 150..250 by 10..90. They do not
        // overlap, so a rectangle near the parent's origin touches childA alone.
        childA = Make(WS_CHILD | WS_VISIBLE, 10, 10, 100, 80, parent);
        childB = Make(WS_CHILD | WS_VISIBLE, 150, 10, 100, 80, parent);
        ASSERT_TRUE(parent && childA && childB);
        Pump();   // the first paint of everything
        g_heard.clear();
        g_painted.clear();
    }
    void TearDown() override {
        // Destroying the parent takes both children with it. It is null when SetUp stopped before
        // creating it.
        if (parent) DestroyWindow(parent);
        HeadlessWindows::TearDown();
    }
    HWND Make(DWORD style, int x, int y, int w, int h, HWND owner) {
        return CreateWindowExW(0, u"KesPainting", u"painting", style, x, y, w, h, owner, nullptr, TestModule(),
                               nullptr);
    }
    static std::vector<UINT> MessagesOf(HWND hwnd) {
        std::vector<UINT> out;
        for (auto& h : g_heard)
            if (h.hwnd == hwnd) out.push_back(h.message);
        return out;
    }
    // With no rectangle and erase FALSE this only asks: no WM_ERASEBKGND is sent, so the log is
    // not disturbed.
    static bool HasUpdate(HWND hwnd) { return GetUpdateRect(hwnd, nullptr, FALSE) != FALSE; }

    HWND parent = nullptr, childA = nullptr, childB = nullptr;
};

TEST_F(Paint, ComesAfterPostedMessagesOnlyForTheInvalidatedChildAndClipsToItsRegion) {
    // A context from GetDC is not limited to the update region, so this fill covers the whole
    // child. Pixels that still have this colour later were not reached by the painting.
    HDC dc = GetDC(childA);
    RECT all{0, 0, 100, 80};
    FillRect(dc, &all, GetSysColorBrush(COLOR_3DFACE));
    PostMessageW(parent, WM_APP, 0, 0);
    PostMessageW(childB, WM_APP, 0, 0);
    RECT part{5, 6, 25, 30};
    ASSERT_TRUE(InvalidateRect(childA, &part, TRUE));
    RECT update{};
    EXPECT_TRUE(GetUpdateRect(childA, &update, FALSE));
    EXPECT_EQ(update.left, 5);
    EXPECT_EQ(update.bottom, 30);
    // The high word of GetQueueStatus tells what is waiting now, the low word what has arrived
    // since the last call; hence the shift by 16.
    EXPECT_TRUE(GetQueueStatus(QS_PAINT) & (QS_PAINT << 16));

    Pump();
    // Two WM_APP plus the WM_PAINT and WM_ERASEBKGND of childA. The parent and childB are thus
    // shown to paint nothing.
    ASSERT_EQ(g_heard.size(), 4u);
    EXPECT_EQ(g_heard[0].message, UINT(WM_APP));
    EXPECT_EQ(g_heard[1].message, UINT(WM_APP));
    EXPECT_EQ(MessagesOf(childA), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
    ASSERT_EQ(g_painted.size(), 1u);
    EXPECT_EQ(g_painted[0].left, 5);
    EXPECT_EQ(g_painted[0].top, 6);
    EXPECT_EQ(g_painted[0].right, 25);
    EXPECT_EQ(g_painted[0].bottom, 30);
    EXPECT_FALSE(HasUpdate(childA));
    EXPECT_FALSE(GetQueueStatus(QS_PAINT) & (QS_PAINT << 16));

    // The painting reached only what was invalid.
    EXPECT_EQ(GetPixel(dc, 10, 10), kPaintColor);
    // Right and bottom are exclusive: for {5, 6, 25, 30} the last painted pixel is (24, 29). The
    // next two probes lie to the right of it and below it.
    EXPECT_EQ(GetPixel(dc, 24, 29), kPaintColor);
    EXPECT_EQ(GetPixel(dc, 30, 10), GetSysColor(COLOR_3DFACE));
    EXPECT_EQ(GetPixel(dc, 10, 40), GetSysColor(COLOR_3DFACE));
    ReleaseDC(childA, dc);
}

TEST_F(Paint, ParentInvalidationReachesChildrenUnlessTheyAreClipped) {
    // Erase is FALSE, so the children are later expected to hear WM_PAINT without WM_ERASEBKGND.
    ASSERT_TRUE(InvalidateRect(parent, nullptr, FALSE));
    EXPECT_TRUE(HasUpdate(childA));
    EXPECT_TRUE(HasUpdate(childB));
    ValidateRect(parent, nullptr);
    EXPECT_FALSE(HasUpdate(parent));
    EXPECT_TRUE(HasUpdate(childA));   // validation stays with the window
    Pump();
    // Parents paint before their children.
    EXPECT_EQ(g_heard.size(), 2u);
    // With two messages in all and one for each child, the parent, validated above, has heard
    // nothing.
    EXPECT_EQ(MessagesOf(childA), std::vector<UINT>{WM_PAINT});
    EXPECT_EQ(MessagesOf(childB), std::vector<UINT>{WM_PAINT});

    SetWindowLongW(parent, GWL_STYLE, GetWindowLongW(parent, GWL_STYLE) | WS_CLIPCHILDREN);
    // Overlaps childA in 10..60 both ways, so without WS_CLIPCHILDREN the invalidation would reach
    // it.
    RECT overA{0, 0, 60, 60};
    InvalidateRect(parent, &overA, FALSE);
    EXPECT_FALSE(HasUpdate(childA));
    Pump();
    // The log was not cleared since the first Pump; this still holds because the parent had no
    // entry until now.
    EXPECT_EQ(MessagesOf(parent), std::vector<UINT>{WM_PAINT});
}

TEST_F(Paint, SetRedrawOffKeepsTheWindowUnpaintedUntilItIsOnAgain) {
    SendMessageW(parent, WM_SETREDRAW, FALSE, 0);
    InvalidateRect(parent, nullptr, TRUE);
    // childA's own redraw flag is still on; it is held back only because its parent's is off.
    InvalidateRect(childA, nullptr, TRUE);
    Pump();
    EXPECT_TRUE(g_heard.empty());
    EXPECT_TRUE(HasUpdate(parent));
    EXPECT_TRUE(HasUpdate(childA));
    // The update regions exist, but the queue does not report paint work for windows that may not
    // be painted yet.
    EXPECT_FALSE(GetQueueStatus(QS_PAINT) & (QS_PAINT << 16));

    SendMessageW(parent, WM_SETREDRAW, TRUE, 0);
    Pump();
    // The request to erase has survived the wait together with the region.
    EXPECT_EQ(MessagesOf(parent), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
    EXPECT_EQ(MessagesOf(childA), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
    EXPECT_FALSE(HasUpdate(parent));
    EXPECT_FALSE(HasUpdate(childA));
}

TEST_F(Paint, RedrawWindowFlags) {
    struct Case {
        const char* name;
        UINT flags;
        std::vector<UINT> now;       // heard inside RedrawWindow
        bool updateLeft;             // an update region remains
        std::vector<UINT> pumped;    // heard from the queue afterwards
    };
    // With RDW_ERASENOW or RDW_UPDATENOW the erasing happens inside the call, before any WM_PAINT,
    // so the order is the reverse of the queue's. "internal" gives a WM_PAINT with no update
    // region behind it, which is why updateLeft is false there while a message is still pumped. In
    // the two rows with a cancelling flag, that flag wins over the request it is combined with.
    const Case cases[] = {
        {"invalidate", RDW_INVALIDATE, {}, true, {WM_PAINT}},
        {"erase", RDW_INVALIDATE | RDW_ERASE, {}, true, {WM_PAINT, WM_ERASEBKGND}},
        {"erase now", RDW_INVALIDATE | RDW_ERASE | RDW_ERASENOW, {WM_ERASEBKGND}, true, {WM_PAINT}},
        {"update now", RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW, {WM_ERASEBKGND, WM_PAINT}, false, {}},
        {"frame now", RDW_FRAME | RDW_INVALIDATE | RDW_ERASENOW, {WM_NCPAINT}, true, {WM_PAINT}},
        {"internal", RDW_INTERNALPAINT, {}, false, {WM_PAINT}},
        {"no internal", RDW_INTERNALPAINT | RDW_NOINTERNALPAINT, {}, false, {}},
        {"no erase", RDW_INVALIDATE | RDW_ERASE | RDW_NOERASE, {}, true, {WM_PAINT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_heard.clear();
        // Neither rectangle nor region means the whole client area.
        ASSERT_TRUE(RedrawWindow(childB, nullptr, nullptr, c.flags | RDW_NOCHILDREN));
        EXPECT_EQ(MessagesOf(childB), c.now);
        EXPECT_EQ(HasUpdate(childB), c.updateLeft);
        g_heard.clear();
        Pump();
        EXPECT_EQ(MessagesOf(childB), c.pumped);
        // Comparing the total as well proves that no other window was painted. Pump also leaves
        // childB valid for the next case.
        EXPECT_EQ(g_heard.size(), c.pumped.size());
    }
    // Validation takes back an invalidation before it is painted.
    RedrawWindow(childB, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE);
    // The pending erase goes along with the region, as the empty log shows.
    RedrawWindow(childB, nullptr, nullptr, RDW_VALIDATE);
    g_heard.clear();
    Pump();
    EXPECT_TRUE(g_heard.empty());
}

TEST_F(Paint, UpdateRegionAndUpdateWindow) {
    HRGN two = CreateRectRgn(0, 0, 10, 10);
    HRGN other = CreateRectRgn(50, 50, 60, 60);
    // Two separate squares cannot be one rectangle, so the update region is reported as
    // COMPLEXREGION. Once the second square is validated, only {0, 0, 10, 10} is left and it
    // becomes SIMPLEREGION.
    CombineRgn(two, two, other, RGN_OR);
    ASSERT_TRUE(InvalidateRgn(childA, two, FALSE));
    // GetUpdateRgn fills a region that exists already, so an empty one is made first.
    HRGN got = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetUpdateRgn(childA, got, FALSE), COMPLEXREGION);
    EXPECT_TRUE(EqualRgn(got, two));
    EXPECT_TRUE(ValidateRgn(childA, other));
    EXPECT_EQ(GetUpdateRgn(childA, got, FALSE), SIMPLEREGION);
    EXPECT_TRUE(PtInRegion(got, 5, 5));
    EXPECT_FALSE(PtInRegion(got, 55, 55));

    // Outside the client area nothing is invalid.
    RECT beyond{500, 500, 600, 600};
    InvalidateRect(childB, &beyond, FALSE);
    EXPECT_FALSE(HasUpdate(childB));

    // Sent at once, without the queue.
    ASSERT_TRUE(UpdateWindow(parent));
    EXPECT_EQ(MessagesOf(childA), std::vector<UINT>{WM_PAINT});
    EXPECT_FALSE(HasUpdate(childA));
    EXPECT_EQ(GetUpdateRgn(childA, got, FALSE), NULLREGION);
    for (HRGN r : {two, other, got}) DeleteObject(ToGdiObj(r));
}

TEST_F(Paint, HiddenWindowsCollectNothingAndShowingPaintsThem) {
    ShowWindow(childB, SW_HIDE);
    InvalidateRect(childB, nullptr, TRUE);
    EXPECT_FALSE(HasUpdate(childB));
    // Takes whatever hiding the child caused elsewhere, so that the log afterwards holds only the
    // effect of showing it.
    Pump();
    g_heard.clear();
    ShowWindow(childB, SW_SHOW);
    Pump();
    // BeginPaint has the frame drawn before the background, both from inside WM_PAINT.
    EXPECT_EQ(MessagesOf(childB), (std::vector<UINT>{WM_PAINT, WM_NCPAINT, WM_ERASEBKGND}));
}

TEST_F(Paint, ControlColourDefaults) {
    struct Case {
        UINT message;
        int background;
    };
    const Case cases[] = {
        {WM_CTLCOLOREDIT, COLOR_WINDOW},  {WM_CTLCOLORLISTBOX, COLOR_WINDOW}, {WM_CTLCOLORSCROLLBAR, COLOR_SCROLLBAR},
        {WM_CTLCOLORBTN, COLOR_3DFACE},   {WM_CTLCOLORSTATIC, COLOR_3DFACE},  {WM_CTLCOLORDLG, COLOR_3DFACE},
        {WM_CTLCOLORMSGBOX, COLOR_3DFACE},
    };
    HDC dc = GetDC(childA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Colours that no case expects, so a message that left the context unchanged would fail
        // the checks below.
        SetTextColor(dc, RGB(1, 2, 3));
        SetBkColor(dc, RGB(4, 5, 6));
        LRESULT brush = DefWindowProcW(parent, c.message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(childA));
        // Handles are compared, not colours: the answer must be the shared system brush, which the
        // caller must not delete.
        EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), GetSysColorBrush(c.background));
        EXPECT_EQ(GetBkColor(dc), GetSysColor(c.background));
        EXPECT_EQ(GetTextColor(dc), GetSysColor(COLOR_WINDOWTEXT));
    }
    ReleaseDC(childA, dc);
}

// Reads one pixel of a PNG file (0x00RRGGBB turned into a COLORREF).
COLORREF PngPixel(cairo_surface_t* png, int x, int y) {
    // The stride counts bytes, so the row is found on the byte pointer before the cast to 32-bit
    // pixels.
    const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(png) +
                                                             y * cairo_image_surface_get_stride(png));
    const std::uint32_t p = row[x];
    // A COLORREF keeps red in its lowest byte, so red and blue change places: 0x00C80A1E becomes
    // 0x001E0AC8.
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

TEST_F(Paint, FramedWindowPngHasItsSizeAndCaptionColours) {
    const DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    HWND framed = CreateWindowExW(WS_EX_CONTEXTHELP, u"KesPainting", u"Framed", kStyle, 40, 40, 220, 140, nullptr,
                                  nullptr, TestModule(), nullptr);
    ASSERT_NE(framed, nullptr);
    Pump();
    // The caption is compared with the active colour below, so the new window must have taken the
    // activation.
    ASSERT_EQ(GetActiveWindow(), framed);
    // Sizing border 8, caption 23: the caption's left end, the close button and the client.
    constexpr int kCaptionX = 9, kCaptionY = 10;
    EXPECT_EQ(win::test::WindowPixel(framed, kCaptionX, kCaptionY), GetSysColor(COLOR_ACTIVECAPTION));
    // Positions count from the window's outer corner. This is (205, 13), inside the close button;
    // the help button is probed 22 further left, at (183, 13).
    EXPECT_EQ(win::test::WindowPixel(framed, 220 - 8 - 2 - 5, 8 + 2 + 3), GetSysColor(COLOR_3DFACE));     // close
    EXPECT_EQ(win::test::WindowPixel(framed, 220 - 8 - 2 - 22 - 5, 8 + 2 + 3), GetSysColor(COLOR_3DFACE));  // help
    // Halfway down the left border: x 0 is its light outer edge, x 4 the middle of the 8 pixels.
    EXPECT_EQ(win::test::WindowPixel(framed, 0, 70), GetSysColor(COLOR_3DLIGHT));
    EXPECT_EQ(win::test::WindowPixel(framed, 4, 70), GetSysColor(COLOR_ACTIVEBORDER));
    EXPECT_EQ(win::test::WindowPixel(framed, 100, 100), kPaintColor);

    // The title is drawn in the caption text colour somewhere after the left end.
    int textPixels = 0;
    for (int x = kCaptionX; x < 80; ++x)
        for (int y = 9; y < 30; ++y) textPixels += win::test::WindowPixel(framed, x, y) != GetSysColor(COLOR_ACTIVECAPTION);
    // A low bound on purpose of the check: it proves that a title is there without depending on
    // the exact glyph shapes.
    EXPECT_GT(textPixels, 10);

    const std::string file = RootPath() + "/framed.png";
    ASSERT_TRUE(win::test::WriteWindowPng(framed, file));
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 220);
    EXPECT_EQ(cairo_image_surface_get_height(png), 140);
    EXPECT_EQ(PngPixel(png, kCaptionX, kCaptionY), GetSysColor(COLOR_ACTIVECAPTION));
    cairo_surface_destroy(png);

    // Another window takes the activation: the caption turns inactive.
    SetActiveWindow(parent);
    Pump();
    EXPECT_EQ(win::test::WindowPixel(framed, kCaptionX, kCaptionY), GetSysColor(COLOR_INACTIVECAPTION));
    // It has no owner, so destroying the parent in TearDown would not remove it.
    DestroyWindow(framed);
}

}  // namespace
}  // namespace kes::test
