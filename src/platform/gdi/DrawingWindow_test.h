// Test fixture: a visible popup window in a fresh headless window system, with a device context
// on its client area, and pixel helpers.
#pragma once
#include "platform/gdi/Gdi.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>
#include <vector>

namespace kes::test {

class DrawingWindow : public HeadlessWindows {
protected:
    static constexpr int kWidth = 240;
    static constexpr int kHeight = 120;

    void SetUp() override {
        HeadlessWindows::SetUp();
        win::WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = win::DefWindowProcW;
        wc.lpszClassName = u"KesDrawing";
        ASSERT_NE(win::RegisterClassExW(&wc), 0);
        window = MakeWindow(20, 30, kWidth, kHeight);
        ASSERT_NE(window, nullptr);
        dc = win::GetDC(window);
        ASSERT_NE(dc, nullptr);
    }
    void TearDown() override {
        if (dc) win::ReleaseDC(window, dc);
        for (win::HWND w : made) win::DestroyWindow(w);
        HeadlessWindows::TearDown();
    }

    win::HWND MakeWindow(int x, int y, int w, int h, win::DWORD style = win::WS_POPUP | win::WS_VISIBLE,
                         win::HWND parent = nullptr) {
        win::HWND hwnd = win::CreateWindowExW(0, u"KesDrawing", u"drawing", style, x, y, w, h, parent, nullptr,
                                              nullptr, nullptr);
        if (hwnd && !parent) made.insert(made.begin(), hwnd);
        return hwnd;
    }

    // The pixels of a rectangle, row by row.
    std::vector<win::COLORREF> Pixels(win::HDC on, const win::RECT& r) {
        std::vector<win::COLORREF> out;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) out.push_back(win::GetPixel(on, x, y));
        return out;
    }
    std::vector<win::COLORREF> Pixels(const win::RECT& r) { return Pixels(dc, r); }
    // How many pixels of the rectangle differ from the colour.
    int CountOther(const win::RECT& r, win::COLORREF color) {
        int n = 0;
        for (win::COLORREF c : Pixels(r)) n += c != color;
        return n;
    }
    void Clear(win::COLORREF color) {
        win::HBRUSH b = win::CreateSolidBrush(color);
        win::RECT all{0, 0, kWidth, kHeight};
        win::FillRect(dc, &all, b);
        win::DeleteObject(win::ToGdiObj(b));
    }

    win::HWND window = nullptr;
    win::HDC dc = nullptr;
    std::vector<win::HWND> made;   // top-level windows, newest first
};

}  // namespace kes::test
