// The tray menu with its owner-drawn headers open on an X screen shows the same pixels as the
// same menu drawn without a screen.
#include "shared/gui/KSMenu.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// The command ids are far from the header ids 0 and 1, which are array indexes, so the two kinds
// cannot be confused.
constexpr UINT kConnect = 1122;
constexpr UINT kExit = 1124;

// Owner window of the open menu: the system sends it the measure and draw requests for owner-drawn
// items, and it passes them to the menu. The menu pointer has to be set before the menu opens, as
// the handlers use it unchecked.
class CTrayOwner : public mfc::CWnd {
public:
    CKSMenu* menu = nullptr;
    // Atomic because the driver thread polls it while the window's thread draws.
    std::atomic<int> drawCount{0};

protected:
    afx_msg void OnDrawItem(int, mfc::LPDRAWITEMSTRUCT lpDrawItemStruct) {
        menu->DrawItem(lpDrawItemStruct);
        // Counted after the drawing, so a count of 2 means that two header drawings are complete.
        ++drawCount;
    }
    afx_msg void OnMeasureItem(int, mfc::LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
        menu->MeasureItem(lpMeasureItemStruct);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTrayOwner, mfc::CWnd)
ON_WM_DRAWITEM()
ON_WM_MEASUREITEM()
END_MESSAGE_MAP()

// A rectangle of the context's pixels as 0x00RRGGBB.
std::vector<std::uint32_t> Read(HDC source, int x, int y, int w, int h) {
    // Copies the pixels into a 32-bit bitmap of its own, whose memory can then be read directly.
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A negative height puts the top row first, so index y * w + x is the pixel at (x, y). At 32
    // bits a row needs no padding.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, reinterpret_cast<HGDIOBJ>(bitmap));
    BitBlt(memory, 0, 0, w, h, source, x, y, SRCCOPY);
    SelectObject(memory, old);
    // The bits belong to the bitmap, so they are copied out before it is deleted.
    std::vector<std::uint32_t> out(static_cast<const std::uint32_t*>(bits),
                                   static_cast<const std::uint32_t*>(bits) + static_cast<std::size_t>(w) * h);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    DeleteDC(memory);
    // The fourth byte carries no colour and could differ between the two sources, so it is cleared
    // before any comparison.
    for (auto& p : out) p &= 0x00FFFFFFu;
    return out;
}

// The open menu's window as it is drawn: from its own surface headless, from the X server's
// screen otherwise.
std::vector<std::uint32_t> MenuPixels(HWND window, bool fromScreen) {
    // The window rectangle is in screen coordinates. It serves as the origin for the screen's
    // context, while a window context starts at 0, 0 with the frame included.
    RECT r{};
    GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (fromScreen) {
        HDC screen = GetDC(nullptr);
        std::vector<std::uint32_t> out = Read(screen, r.left, r.top, w, h);
        ReleaseDC(nullptr, screen);
        return out;
    }
    HDC dc = GetWindowDC(window);
    std::vector<std::uint32_t> out = Read(dc, 0, 0, w, h);
    ReleaseDC(window, dc);
    return out;
}

class KSMenuScreenTest : public kes::test::ScreenWindows {
protected:
    // Written by the driver thread and read after it has been joined.
    struct Seen {
        SIZE size{};
        std::vector<std::uint32_t> pixels;
    };

    // Opens the tray menu with a gradient and an etched header at (120, 120); done says when the
    // pixels read are the ones wanted (with the pixels of the moment), and then the menu goes.
    Seen OpenMenu(bool fromScreen, const std::function<bool(const std::vector<std::uint32_t>&)>& done) {
        CKSMenu menu;
        HMENU popup = CreatePopupMenu();
        AppendMenuW(popup, MF_STRING, kConnect, u"&Connect");
        AppendMenuW(popup, MF_STRING, kExit, u"E&xit");
        HMENU bar = CreateMenu();
        AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"Tray");
        EXPECT_TRUE(menu.Attach(bar));
        KSHEADER gradient;
        gradient.style = true;
        // Inserted at 0 with a separator, which leaves header, separator, Connect, Exit. Position
        // 3 in the next call is therefore Exit's, and the etched header lands between Connect and
        // Exit.
        EXPECT_EQ(menu.AddHeader(gradient, u"Kestrova Connect", 0, TRUE, RGB(255, 165, 0), RGB(0, 0, 0),
                                 RGB(83, 125, 185)),
                  S_OK);
        EXPECT_EQ(menu.AddHeader(KSHEADER{}, u"Logged in", 3, FALSE, static_cast<COLORREF>(-1),
                                 static_cast<COLORREF>(-1), static_cast<COLORREF>(-1)),
                  S_OK);
        CTrayOwner owner;
        owner.menu = &menu;
        EXPECT_TRUE(owner.CreateEx(0, nullptr, u"Kestrova tray owner", WS_POPUP | WS_VISIBLE, 600, 600, 100, 100,
                                   nullptr, nullptr));
        // A pop-up menu's owner is expected to be the foreground window, or the menu may not close
        // as it should.
        SetForegroundWindow(owner.m_hWnd);
        Seen seen;
        // TrackPopupMenuEx does not return until the menu closes, so waiting, reading and closing
        // are done from a second thread that is started first.
        std::thread driver([&] {
            HWND window = test::WaitForMenu(60000);
            if (!window) {
                ADD_FAILURE() << "the menu did not open";
                return;
            }
            // As many drawings as the menu has headers, so that reading does not start on an
            // unpainted menu.
            EXPECT_TRUE(kes::test::WaitUntil([&] { return owner.drawCount.load() >= 2; }, std::chrono::seconds(60)));
            RECT r{};
            GetWindowRect(window, &r);
            seen.size = SIZE{r.right - r.left, r.bottom - r.top};
            EXPECT_TRUE(kes::test::WaitUntil(
                [&] {
                    // Each poll overwrites the last picture. After a timeout the latest one
                    // remains, and the test can still count how many of its pixels differ.
                    seen.pixels = MenuPixels(window, fromScreen);
                    return done(seen.pixels);
                },
                std::chrono::seconds(20)));
            // Ends the tracking loop that the test's thread is blocked in.
            test::DismissMenu();
        });
        mfc::CMenu* sub = menu.GetSubMenu(0);
        EXPECT_NE(sub, nullptr);
        if (sub) sub->TrackPopupMenuEx(TPM_RETURNCMD, 120, 120, &owner, nullptr);
        // The driver uses the owner and the result by reference, so it has to finish before the
        // window goes and the result is returned.
        driver.join();
        owner.DestroyWindow();
        // GetSubMenu hands out temporary MFC objects, which are normally cleared in idle time; no
        // MFC message loop runs here to do it.
        mfc::CMenu::DeleteTempMap();
        mfc::CWnd::DeleteTempMap();
        return seen;
    }
};

// The headless picture is taken first because it is the expected value for the second run.
TEST_F(KSMenuScreenTest, TheOwnerDrawnTrayMenuOnTheScreenHasItsHeadlessPixels) {
    ASSERT_TRUE(test::UseScreen(""));
    // Headless: taken once two reads in a row agree (the menu has finished painting).
    std::vector<std::uint32_t> previous;
    // The previous picture starts out empty, so the first read cannot match and at least two reads
    // are made.
    const Seen headless = OpenMenu(false, [&](const std::vector<std::uint32_t>& now) {
        const bool same = now == previous;
        previous = now;
        return same;
    });
    ASSERT_TRUE(test::UseScreen(Server().Display()));
    ASSERT_FALSE(headless.pixels.empty());
    // The screen may lag behind the drawing, so it is read until it equals the headless picture or
    // the wait runs out.
    const Seen screen = OpenMenu(true, [&](const std::vector<std::uint32_t>& now) { return now == headless.pixels; });
    EXPECT_EQ(screen.size.cx, headless.size.cx);
    EXPECT_EQ(screen.size.cy, headless.size.cy);
    // Stops the test on unequal sizes, since the loop below indexes both pictures with one
    // counter.
    ASSERT_EQ(screen.pixels.size(), headless.pixels.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < screen.pixels.size(); ++i) differing += screen.pixels[i] != headless.pixels[i];
    EXPECT_EQ(differing, 0u) << "of " << screen.pixels.size() << " pixels";
    // The gradient header is in the picture: its end colour is there.
    std::size_t end = 0;
    // The pixels are 0x00RRGGBB, the reverse of a COLORREF: RGB(83, 125, 185) is 0x537DB9 here.
    // Without this check two pictures lacking the header would also count as equal.
    for (std::uint32_t p : screen.pixels) end += p == 0x537DB9u;
    EXPECT_GT(end, 0u);
}

}  // namespace
