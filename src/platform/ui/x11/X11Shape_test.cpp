// A window region on an X screen: the X window takes the shape, so the screen below shows, and
// takes the clicks, where the region cuts the window away.
#include "platform/gdi/Gdi.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/ScreenWindows.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

struct Click {
    HWND hwnd;
    POINT at;   // client coordinates
};
std::vector<Click>& Clicks() {
    static std::vector<Click> log;
    return log;
}

LRESULT Clicked(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN) Clicks().push_back({w, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}});
    return DefWindowProcW(w, message, wParam, lParam);
}

class X11ShapeTest : public ScreenWindows {
protected:
    HWND Make(const char16_t* cls, const char16_t* title, COLORREF color, DWORD style) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Clicked;
        wc.hInstance = TestModule();
        wc.lpszClassName = cls;
        wc.hbrBackground = CreateSolidBrush(color);
        RegisterClassExW(&wc);
        return CreateWindowExW(0, cls, title, style | WS_VISIBLE, 100, 100, 300, 200, nullptr, nullptr, TestModule(), nullptr);
    }
    // The screen's pixel, read back from the X server.
    static COLORREF ScreenPixel(int x, int y) {
        HDC screen = GetDC(nullptr);
        COLORREF c = GetPixel(screen, x, y);
        ReleaseDC(nullptr, screen);
        return c;
    }
};

TEST_F(X11ShapeTest, AClickOnACutOutPixelReachesTheWindowBelowAndOneInsideTheShapedWindow) {
    constexpr COLORREF kGreen = RGB(0, 160, 0), kRed = RGB(200, 0, 0);
    HWND below = Make(u"KesShapeBelow", u"Kestrova below", kGreen, WS_POPUP);
    ASSERT_NE(below, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova below"));
    HWND shaped = Make(u"KesShapeAbove", u"Kestrova shaped", kRed, WS_POPUP);
    ASSERT_NE(shaped, nullptr);
    // Only the left half and a square at the far right are left of it.
    HRGN region = CreateRectRgn(0, 0, 150, 200);
    HRGN square = CreateRectRgn(260, 80, 300, 120);
    CombineRgn(region, region, square, RGN_OR);
    DeleteObject(reinterpret_cast<HGDIOBJ>(square));
    ASSERT_NE(SetWindowRgn(shaped, region, TRUE), 0);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova shaped"));
    struct Case {
        POINT screen;
        HWND hwnd;
        COLORREF color;
    } cases[] = {
        {{140, 150}, shaped, kRed},      // inside, left half
        {{300, 150}, below, kGreen},     // cut away
        {{380, 200}, shaped, kRed},      // the square
        {{380, 150}, below, kGreen},     // above the square, cut away
    };
    for (const Case& c : cases) {
        COLORREF seen = CLR_INVALID;
        EXPECT_TRUE(PumpUntilScreen([&] { return (seen = ScreenPixel(c.screen.x, c.screen.y)) == c.color; }))
            << c.screen.x << "," << c.screen.y << ": " << std::hex << seen;
        Clicks().clear();
        std::thread driver([&] {
            Tool({"xdotool", "mousemove", std::to_string(c.screen.x), std::to_string(c.screen.y), "click", "1"});
        });
        const bool heard = PumpUntil([] { return !Clicks().empty(); }, 20000);
        driver.join();
        ASSERT_TRUE(heard) << c.screen.x << "," << c.screen.y;
        EXPECT_EQ(Clicks()[0].hwnd, c.hwnd) << c.screen.x << "," << c.screen.y;
        EXPECT_EQ(Clicks()[0].at.x, c.screen.x - 100);
        EXPECT_EQ(Clicks()[0].at.y, c.screen.y - 100);
    }
    // Without its region the window is whole again: the click that went below reaches it.
    ASSERT_NE(SetWindowRgn(shaped, nullptr, TRUE), 0);
    // (The server takes the change a moment later: clicks until one reaches it, within a bound.)
    bool reached = false;
    for (int attempt = 0; attempt < 20 && !reached; ++attempt) {
        Clicks().clear();
        std::thread driver([&] { Tool({"xdotool", "mousemove", "300", "150", "click", "1"}); });
        const bool heard = PumpUntil([] { return !Clicks().empty(); }, 20000);
        driver.join();
        ASSERT_TRUE(heard);
        reached = Clicks()[0].hwnd == shaped;
    }
    EXPECT_TRUE(reached);
    DestroyWindow(shaped);
    DestroyWindow(below);
}

}  // namespace
}  // namespace kes::test
