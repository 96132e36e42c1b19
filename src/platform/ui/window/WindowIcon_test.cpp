// A window's icons: what WM_SETICON keeps and WM_GETICON answers, and the small icon drawn in the
// caption, the class's icons standing in for the window's own.
#include "platform/ui/window/WindowIcon.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace win;

// Tests window icons by sending the icon messages to real windows and counting pixels of one exact
// colour in the caption. Each icon is a solid square in its own colour, so the colour found tells
// which icon was drawn and the count tells at what size. The fixture makes the icons and windows
// and keeps the icons until the test ends. One test checks only the messages' answers, one runs a
// table of styles and icon sources, and the last checks that a new icon appears without a forced
// redraw.
constexpr COLORREF kRed = RGB(220, 0, 0), kGreen = RGB(0, 200, 0), kBlue = RGB(0, 0, 210), kGold = RGB(230, 180, 0);

class WindowIconTest : public kes::test::HeadlessWindows {
protected:
    void TearDown() override {
        // Icons go last, after the test body has destroyed its windows, but before the base
        // fixture shuts down.
        for (HICON icon : m_icons) DestroyIcon(icon);
        HeadlessWindows::TearDown();
    }
    // An opaque square of one colour.
    HICON SolidIcon(COLORREF color, int size) {
        // Zero mask bits mark pixels as opaque. A byte for each pixel is more than a one-bit mask
        // needs: 256 bytes where 16 by 16 takes 32.
        const std::vector<BYTE> mask(static_cast<std::size_t>(size * size), 0);
        // A COLORREF has red in the low byte, a 32-bit bitmap pixel has blue there, so the ends
        // are swapped: RGB(220, 0, 0) is 0x0000DC and becomes 0xDC0000.
        const std::uint32_t pixel = (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color);
        const std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size * size), pixel);
        HBITMAP maskBitmap = CreateBitmap(size, size, 1, 1, mask.data());
        HBITMAP colorBitmap = CreateBitmap(size, size, 1, 32, pixels.data());
        ICONINFO info{TRUE, 0, 0, maskBitmap, colorBitmap};
        HICON icon = CreateIconIndirect(&info);
        // CreateIconIndirect copies both bitmaps, so they are still the caller's to delete.
        DeleteObject(reinterpret_cast<HGDIOBJ>(maskBitmap));
        DeleteObject(reinterpret_cast<HGDIOBJ>(colorBitmap));
        m_icons.push_back(icon);
        return icon;
    }
    static HWND MakeWindow(const char16_t* cls, DWORD style, DWORD exStyle = 0) {
        return CreateWindowExW(exStyle, cls, u"Kestrova icons", style | WS_VISIBLE, 20, 20, 240, 120, nullptr, nullptr,
                               TestModule(), nullptr);
    }
    // Pixels of the colour in the caption band, once the frame is drawn again.
    static int CaptionPixels(HWND window, COLORREF color) {
        // RDW_FRAME includes the caption in the redraw, and RDW_UPDATENOW paints before the call
        // returns, so the pixels read below are current.
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_UPDATENOW);
        RECT r{};
        GetWindowRect(window, &r);
        int n = 0;
        // Coordinates are relative to the window's top left corner; the top 30 rows take in the
        // whole 16-pixel icon.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < r.right - r.left; ++x) n += test::WindowPixel(window, x, y) == color ? 1 : 0;
        return n;
    }
    std::vector<HICON> m_icons;
};

TEST_F(WindowIconTest, SetIconAnswersThePreviousOneAndGetIconEachKind) {
    RegisterTestClass(u"KesIconPlain", DefWindowProcW);
    HWND window = MakeWindow(u"KesIconPlain", WS_OVERLAPPEDWINDOW);
    ASSERT_NE(window, nullptr);
    HICON big = SolidIcon(kRed, 32), small = SolidIcon(kGreen, 16);
    // Nothing is set yet, so each kind must answer 0.
    for (WPARAM kind : {ICON_BIG, ICON_SMALL, ICON_SMALL2}) EXPECT_EQ(SendMessageW(window, WM_GETICON, kind, 0), 0);
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
    // Only a big one: the small kind has none, the small-or-big kind the big one.
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_SMALL2, 0), reinterpret_cast<LRESULT>(big));
    // The previous icon is kept for each kind: the big one is already set, yet the first small one
    // answers 0.
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small)), 0);
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(small));
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_SMALL2, 0), reinterpret_cast<LRESULT>(small));
    // Replacing and removing answer what was there.
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
    // The second send shows that the unknown kind was not stored either.
    EXPECT_EQ(SendMessageW(window, WM_SETICON, 7, reinterpret_cast<LPARAM>(big)), 0);   // no such kind
    EXPECT_EQ(SendMessageW(window, WM_GETICON, 7, 0), 0);
    DestroyWindow(window);
}

// The caption shows the window's small icon, else its big one, else the class's small and big
// ones; only where the system menu is, and never in a tool window.
TEST_F(WindowIconTest, TheCaptionShowsTheSmallIconTheClassStandingInForTheWindow) {
    HICON classSmall = SolidIcon(kBlue, 16), classBig = SolidIcon(kGold, 32);
    WNDCLASSEXW both{};
    both.cbSize = sizeof both;
    both.lpfnWndProc = DefWindowProcW;
    both.hInstance = TestModule();
    both.lpszClassName = u"KesIconClassBoth";
    both.hIcon = classBig;
    both.hIconSm = classSmall;
    ASSERT_NE(RegisterClassExW(&both), 0);
    // The copy keeps the gold big icon and changes only the name and the small icon, so the
    // fallback from small to big is the one difference.
    WNDCLASSEXW bigOnly = both;
    bigOnly.lpszClassName = u"KesIconClassBig";
    bigOnly.hIconSm = nullptr;
    ASSERT_NE(RegisterClassExW(&bigOnly), 0);
    RegisterTestClass(u"KesIconNone", DefWindowProcW);

    // 256 pixels, also for the 32-pixel icons, because the caption draws them scaled down to 16 by
    // 16. A solid colour keeps its exact value when scaled.
    constexpr int kAll = 16 * 16;
    HICON own = SolidIcon(kRed, 16), ownBig = SolidIcon(kGreen, 32);
    // A row with 0 pixels names the colour that must not appear. The last two rows do set a red
    // icon, so their 0 comes from the window's style and not from a lack of icons.
    struct Case {
        const char* name;
        const char16_t* cls;
        DWORD style, exStyle;
        HICON small, big;
        COLORREF shown;
        int pixels;
    } cases[] = {
        {"the class's small one", u"KesIconClassBoth", WS_OVERLAPPEDWINDOW, 0, nullptr, nullptr, kBlue, kAll},
        {"the class's big one", u"KesIconClassBig", WS_OVERLAPPEDWINDOW, 0, nullptr, nullptr, kGold, kAll},
        {"the window's small one", u"KesIconClassBoth", WS_OVERLAPPEDWINDOW, 0, own, nullptr, kRed, kAll},
        {"the window's big one", u"KesIconClassBoth", WS_OVERLAPPEDWINDOW, 0, nullptr, ownBig, kGreen, kAll},
        {"none at all", u"KesIconNone", WS_OVERLAPPEDWINDOW, 0, nullptr, nullptr, kRed, 0},
        {"no system menu", u"KesIconNone", WS_CAPTION | WS_THICKFRAME, 0, own, nullptr, kRed, 0},
        {"a tool window", u"KesIconNone", WS_OVERLAPPEDWINDOW, WS_EX_TOOLWINDOW, own, nullptr, kRed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND window = MakeWindow(c.cls, c.style, c.exStyle);
        ASSERT_NE(window, nullptr);
        // A null entry sends nothing, which leaves that kind unset and lets the class's icon show.
        if (c.small) SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(c.small));
        if (c.big) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(c.big));
        EXPECT_EQ(CaptionPixels(window, c.shown), c.pixels);
        DestroyWindow(window);
    }
}

// Setting the icon of a shown window draws its caption again.
TEST_F(WindowIconTest, ANewIconIsDrawnAtOnce) {
    RegisterTestClass(u"KesIconLater", DefWindowProcW);
    HWND window = MakeWindow(u"KesIconLater", WS_OVERLAPPEDWINDOW);
    ASSERT_NE(window, nullptr);
    // The zero count before the change proves that red pixels found later come from the new icon.
    EXPECT_EQ(CaptionPixels(window, kRed), 0);
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(SolidIcon(kRed, 16)));
    // Lets the pending paint happen by itself. CaptionPixels is not used after this, since its
    // forced redraw would hide a WM_SETICON that failed to repaint the frame.
    Pump();
    int n = 0;
    // The same band as in CaptionPixels, with the 240 pixels of width that MakeWindow gives.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 240; ++x) n += test::WindowPixel(window, x, y) == kRed ? 1 : 0;
    EXPECT_EQ(n, 16 * 16);
    DestroyWindow(window);
}

}  // namespace
