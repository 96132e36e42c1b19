#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/ControlDialog_test.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/rt/Clock.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

struct Scrolled {
    HWND from;
    UINT message;
    WORD code;
    HWND control;
    int pos;   // SB_THUMBTRACK, SB_THUMBPOSITION
};
std::vector<Scrolled> g_scrolled;
std::atomic<int> g_lineDowns{0};   // read by a thread that holds the button down

LRESULT ScrollingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_VSCROLL || m == WM_HSCROLL) {
        if (LOWORD(wp) == SB_LINEDOWN) ++g_lineDowns;
        g_scrolled.push_back({w, m, LOWORD(wp), reinterpret_cast<HWND>(lp), static_cast<int>(HIWORD(wp))});
        return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
}

class ScrollBars : public ControlDialog {
protected:
    void SetUp() override {
        ControlDialog::SetUp();
        g_scrolled.clear();
        RegisterTestClass(u"KesScrolled", ScrollingProc);
    }
    void TearDown() override {
        for (HWND h : m_windows)
            if (IsWindow(h)) DestroyWindow(h);
        ControlDialog::TearDown();
    }
    HWND Window(DWORD style, int cx = 200, int cy = 150) {
        HWND h = CreateWindowExW(0, u"KesScrolled", u"scrolled", WS_POPUP | WS_VISIBLE | WS_BORDER | style, 100, 100, cx, cy,
                                 nullptr, nullptr, TestModule(), nullptr);
        m_windows.push_back(h);
        return h;
    }
    std::vector<HWND> m_windows;
};

// The position stays within the range less the page, whatever it is set to.
TEST_F(ScrollBars, InfoKeepsThePositionWithinRangeAndPage) {
    HWND w = Window(WS_VSCROLL);
    struct Case {
        SCROLLINFO set;
        int min, max;
        UINT page;
        int pos;
    };
    const Case cases[] = {
        {{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 10, 50, 0}, 0, 99, 10, 50},
        {{sizeof(SCROLLINFO), SIF_POS, 0, 0, 0, 95, 0}, 0, 99, 10, 90},      // max - page + 1
        {{sizeof(SCROLLINFO), SIF_POS, 0, 0, 0, -5, 0}, 0, 99, 10, 0},
        {{sizeof(SCROLLINFO), SIF_PAGE, 0, 0, 200, 0, 0}, 0, 99, 100, 0},   // a page is at most the range
        {{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE | SIF_POS, 10, 20, 0, 30, 0}, 10, 20, 0, 20},
        {{sizeof(SCROLLINFO), SIF_RANGE, 5, 2, 0, 0, 0}, 5, 5, 0, 5},        // max below min
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos);
        SetScrollInfo(w, SB_VERT, &c.set, TRUE);
        SCROLLINFO got{sizeof got, SIF_ALL, 0, 0, 0, 0, 0};
        ASSERT_TRUE(GetScrollInfo(w, SB_VERT, &got));
        EXPECT_EQ(got.nMin, c.min);
        EXPECT_EQ(got.nMax, c.max);
        EXPECT_EQ(got.nPage, c.page);
        EXPECT_EQ(got.nPos, c.pos);
    }
    SetScrollRange(w, SB_HORZ, 0, 40, FALSE);
    EXPECT_EQ(SetScrollPos(w, SB_HORZ, 12, FALSE), 0);
    EXPECT_EQ(GetScrollPos(w, SB_HORZ), 12);
    int a = -1, b = -1;
    EXPECT_TRUE(GetScrollRange(w, SB_HORZ, &a, &b));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 40);
    EXPECT_FALSE(GetScrollInfo(w, 7, nullptr));
}

// The bars take their width from the client area and a press on their parts tells the window.
TEST_F(ScrollBars, WindowBarsNarrowTheClientAndTellOfPresses) {
    HWND w = Window(WS_VSCROLL | WS_HSCROLL);
    const int size = GetSystemMetrics(SM_CXVSCROLL);
    RECT client{};
    GetClientRect(w, &client);
    EXPECT_EQ(client.right, 200 - 2 - size);
    EXPECT_EQ(client.bottom, 150 - 2 - size);
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 20, 40, 0};
    SetScrollInfo(w, SB_VERT, &si, TRUE);
    SetScrollInfo(w, SB_HORZ, &si, TRUE);
    RECT wr{};
    GetWindowRect(w, &wr);
    const int vx = wr.left + 1 + client.right + size / 2, hy = wr.top + 1 + client.bottom + size / 2;
    struct Case {
        POINT at;
        UINT message;
        WORD code;
    };
    const Case cases[] = {
        {{vx, wr.top + 1 + 3}, WM_VSCROLL, SB_LINEUP},
        {{vx, wr.top + 1 + client.bottom - 3}, WM_VSCROLL, SB_LINEDOWN},
        {{vx, wr.top + 1 + size + 2}, WM_VSCROLL, SB_PAGEUP},
        {{vx, wr.top + 1 + client.bottom - size - 2}, WM_VSCROLL, SB_PAGEDOWN},
        {{wr.left + 1 + 3, hy}, WM_HSCROLL, SB_LINELEFT},
        {{wr.left + 1 + client.right - 3, hy}, WM_HSCROLL, SB_LINERIGHT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(c.at.x, c.at.y)),
                  c.message == WM_VSCROLL ? HTVSCROLL : HTHSCROLL);
        g_scrolled.clear();
        win::test::Click(c.at.x, c.at.y);
        ASSERT_TRUE(PumpUntil([] { return g_scrolled.size() >= 2; }));
        EXPECT_EQ(g_scrolled[0].message, c.message);
        EXPECT_EQ(g_scrolled[0].code, c.code);
        EXPECT_EQ(g_scrolled[1].code, SB_ENDSCROLL);
        EXPECT_EQ(g_scrolled[0].control, nullptr);
    }
    // Dragging the thumb (a fifth of the track, at 40 of 0..80) past the bottom: SB_THUMBTRACK
    // while it moves, then SB_THUMBPOSITION at the last position, the range less the page.
    const int track = client.bottom - 2 * size, thumb = track * 20 / 100;
    const int thumbMiddle = wr.top + 1 + size + (track - thumb) * 40 / 80 + thumb / 2;
    g_scrolled.clear();
    win::test::Drag({vx, thumbMiddle}, {vx, wr.bottom + 40}, 5);
    ASSERT_TRUE(PumpUntil([] { return !g_scrolled.empty() && g_scrolled.back().code == SB_ENDSCROLL; }));
    ASSERT_GE(g_scrolled.size(), 3u);
    for (std::size_t i = 0; i + 2 < g_scrolled.size(); ++i) EXPECT_EQ(g_scrolled[i].code, SB_THUMBTRACK) << i;
    const Scrolled& done = g_scrolled[g_scrolled.size() - 2];
    EXPECT_EQ(done.code, SB_THUMBPOSITION);
    EXPECT_EQ(done.pos, 80);
    SCROLLINFO tracked{sizeof tracked, SIF_TRACKPOS, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(w, SB_VERT, &tracked));
    EXPECT_EQ(tracked.nTrackPos, 80);
    // Hiding a bar gives its room back to the client area.
    ShowScrollBar(w, SB_HORZ, FALSE);
    GetClientRect(w, &client);
    EXPECT_EQ(client.bottom, 150 - 2);
}

// The scroll-bar control tells its parent, naming itself; a size grip answers as the corner
// that sizes the window.
TEST_F(ScrollBars, ControlTellsItsParentAndTheGripSizes) {
    HWND w = Window(0);
    HWND bar = CreateWindowExW(0, u"ScrollBar", u"", WS_CHILD | WS_VISIBLE | SBS_VERT, 10, 10, 17, 100, w,
                               reinterpret_cast<HMENU>(5), TestModule(), nullptr);
    HWND grip = CreateWindowExW(0, u"ScrollBar", u"", WS_CHILD | WS_VISIBLE | SBS_SIZEGRIP, 180, 130, 18, 18, w,
                                reinterpret_cast<HMENU>(6), TestModule(), nullptr);
    ASSERT_NE(bar, nullptr);
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 9, 2, 3, 0};
    EXPECT_EQ(SetScrollInfo(bar, SB_CTL, &si, TRUE), 3);
    EXPECT_EQ(GetScrollPos(bar, SB_CTL), 3);
    EXPECT_EQ(SendMessageW(bar, SBM_SETPOS, 20, TRUE), 3);
    EXPECT_EQ(SendMessageW(bar, SBM_GETPOS, 0, 0), 8);
    ClickAt(bar, 8, 95);
    ASSERT_TRUE(PumpUntil([] { return g_scrolled.size() >= 2; }));
    EXPECT_EQ(g_scrolled[0].from, w);
    EXPECT_EQ(g_scrolled[0].code, SB_LINEDOWN);
    EXPECT_EQ(g_scrolled[0].control, bar);
    RECT gr{};
    GetWindowRect(grip, &gr);
    EXPECT_EQ(SendMessageW(grip, WM_NCHITTEST, 0, MAKELPARAM(gr.left + 5, gr.top + 5)), HTBOTTOMRIGHT);
}

// An arrow held down repeats its line on a timer while the pointer stays on it, as a window's
// bar and a scroll-bar control both do; letting go ends the scroll.
TEST_F(ScrollBars, AHeldArrowRepeatsUntilItIsLetGo) {
    HWND w = Window(WS_VSCROLL);
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 10, 0, 0};
    SetScrollInfo(w, SB_VERT, &si, TRUE);
    HWND bar = CreateWindowExW(0, u"ScrollBar", u"", WS_CHILD | WS_VISIBLE | SBS_VERT, 10, 10, 17, 100, w,
                               reinterpret_cast<HMENU>(5), TestModule(), nullptr);
    ASSERT_NE(bar, nullptr);
    SetScrollInfo(bar, SB_CTL, &si, TRUE);
    RECT wr{}, client{}, br{};
    GetWindowRect(w, &wr);
    GetClientRect(w, &client);
    GetWindowRect(bar, &br);
    const struct {
        POINT at;
        HWND control;
    } cases[] = {{{br.left + 8, br.bottom - 4}, bar}, {{wr.right - 1 - 8, wr.top + 1 + client.bottom - 3}, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control ? "control" : "window bar");
        g_scrolled.clear();
        g_lineDowns = 0;
        // The button is held by another thread, as a person holds it while this one pumps (the
        // bar's own loop runs until it is let go).
        std::thread person([&] {
            win::test::MoveMouse(c.at.x, c.at.y);
            win::test::MouseDown();
            const ULONGLONG end = GetTickCount64() + 20000;
            while (g_lineDowns < 3 && GetTickCount64() < end)
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            win::test::MouseUp();
        });
        EXPECT_TRUE(PumpUntil([&] { return !g_scrolled.empty() && g_scrolled.back().code == SB_ENDSCROLL; }));
        person.join();
        const auto lines = std::count_if(g_scrolled.begin(), g_scrolled.end(), [&](const Scrolled& s) {
            return s.code == SB_LINEDOWN && s.control == c.control;
        });
        EXPECT_GE(lines, 3);
        EXPECT_EQ(std::count_if(g_scrolled.begin(), g_scrolled.end(), [](const Scrolled& s) { return s.code == SB_ENDSCROLL; }), 1);
    }
}

// ScrollWindowEx moves what is drawn and leaves the uncovered strip to be painted.
TEST_F(ScrollBars, ScrollWindowMovesPixelsAndInvalidatesTheRest) {
    HWND w = Window(0, 100, 100);
    ASSERT_TRUE(Settle());
    HDC dc = GetDC(w);
    RECT band{0, 40, 98, 50};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(dc, &band, red);
    ReleaseDC(w, dc);
    ValidateRect(w, nullptr);
    HRGN update = CreateRectRgn(0, 0, 0, 0);
    RECT box{};
    EXPECT_EQ(ScrollWindowEx(w, 0, -20, nullptr, nullptr, update, &box, SW_INVALIDATE), SIMPLEREGION);
    EXPECT_EQ(box.top, 78);
    EXPECT_EQ(box.bottom, 98);
    EXPECT_EQ(win::test::WindowPixel(w, 1 + 10, 1 + 25), RGB(255, 0, 0));   // moved up by 20
    EXPECT_NE(win::test::WindowPixel(w, 1 + 10, 1 + 45), RGB(255, 0, 0));
    RECT due{};
    EXPECT_TRUE(GetUpdateRect(w, &due, FALSE));
    EXPECT_EQ(due.top, 78);
    DeleteObject(ToGdiObj(update));
    DeleteObject(ToGdiObj(red));
}

}  // namespace
}  // namespace kes::test
