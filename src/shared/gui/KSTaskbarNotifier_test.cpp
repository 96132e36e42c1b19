/*
 * Checks the notifier without waiting for its timers: the fixture sends WM_TIMER itself, so each
 * tick happens at a known moment and positions can be compared exactly. A simulated monitor with a
 * settable work area decides which edge the notifier picks, and bitmaps are written as BMP files
 * just before they are loaded. The tests read back the window's rectangle, its running timer with
 * the period, its region and its painted pixels. Only the mouse tests pump messages, with stay
 * times long enough for the state to hold meanwhile.
 */
#include "shared/gui/KSTaskbarNotifier.h"

#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/TimerTest.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace win;

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kMagenta = RGB(255, 0, 255);

// Writes the lowest byte first, the order BMP headers use, so 40 in four bytes becomes 40, 0, 0,
// 0.
void Put(std::vector<BYTE>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// A 24-bit BMP file image whose pixel (x, y), y counted from the top, has the colour given.
std::vector<BYTE> BmpFile(int width, int height, const std::function<COLORREF(int, int)>& colour) {
    // Rows are padded to a multiple of 4 bytes. A width of 203 needs 609 bytes of pixels: 203 * 24
    // + 31 is 4903, which gives 153 whole units of 32 bits and a stride of 612.
    const DWORD stride = (static_cast<DWORD>(width) * 24 + 31) / 32 * 4;
    // The pixels start right after the 14-byte file header and the 40-byte info header.
    const DWORD offset = 14 + 40;
    std::vector<BYTE> out{'B', 'M'};
    Put(out, offset + stride * static_cast<DWORD>(height), 4);
    Put(out, 0, 4);
    Put(out, offset, 4);
    for (std::uint32_t v : {40u, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}) Put(out, v, 4);
    Put(out, 1, 2);
    Put(out, 24, 2);
    for (std::uint32_t v : {0u, stride * static_cast<DWORD>(height), 0u, 0u, 0u, 0u}) Put(out, v, 4);
    for (int y = height - 1; y >= 0; --y) {   // bottom-up rows
        for (int x = 0; x < width; ++x) {
            const COLORREF c = colour(x, y);
            out.push_back(GetBValue(c));
            out.push_back(GetGValue(c));
            out.push_back(GetRValue(c));
        }
        // Fills the row up to the stride with zeros, 3 bytes for a width of 203 and none for 200.
        out.resize(out.size() + (stride - static_cast<DWORD>(width) * 3), 0);
    }
    return out;
}

std::vector<BYTE> Plain(int width, int height, COLORREF colour = kWhite) {
    return BmpFile(width, height, [colour](int, int) { return colour; });
}

// Stands in for the window that gets the click message. The results are static because a window
// procedure is a plain function without an object.
struct Parent {
    static std::atomic<int> clicks;
    static std::atomic<bool> clickParametersZero;
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == KS_NOTIFIER_CLICKED) {
            ++clicks;
            // Both parameters are part of what the notifier promises its parent, so they are
            // recorded with the click.
            clickParametersZero = wParam == 0 && lParam == 0;
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
};
std::atomic<int> Parent::clicks{0};
std::atomic<bool> Parent::clickParametersZero{false};

class KSTaskbarNotifierTest : public kes::test::HeadlessWindows {
protected:
    // The work area leaves 40 pixels free below it on a 1920 by 1080 screen, so a test that
    // doesn't change it gets the bottom edge. The click count is static and would otherwise carry
    // over from an earlier test.
    void SetUp() override {
        HeadlessWindows::SetUp();
        Parent::clicks = 0;
        ASSERT_TRUE(SetWorkArea(RECT{0, 0, 1920, 1040}));
        ASSERT_NE(RegisterTestClass(u"NotifierParent", &Parent::Proc), 0);
        ASSERT_TRUE(m_parent.Attach(CreateWindowExW(0, u"NotifierParent", u"parent", WS_OVERLAPPED, 0, 0, 300, 200,
                                                    nullptr, nullptr, TestModule(), nullptr)));
        ASSERT_TRUE(m_notifier.Create(&m_parent));
    }
    // Runs in the reverse order of SetUp: the notifier before the parent that owns it, and the
    // base class last.
    void TearDown() override {
        m_notifier.DestroyWindow();
        m_parent.DestroyWindow();
        HeadlessWindows::TearDown();
    }

    static bool SetWorkArea(const RECT& work) {
        return test::SetMonitors({test::MonitorSpec{RECT{0, 0, 1920, 1080}, work, true}});
    }
    // A BMP file at a Windows path of the root.
    static const char16_t* Write(const char16_t* path, const std::vector<BYTE>& bytes) {
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete when the path is returned and loaded.
        std::ofstream(ToLinuxPath(path), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // With the default colour of -1 the window's shape is left alone.
    bool LoadPlain(int width, int height, int red = -1, int green = -1, int blue = -1) {
        return m_notifier.SetBackgroundBitmap(Write(u"C:\\plain.bmp", Plain(width, height)), red, green, blue) == 1;
    }

    HWND Hwnd() const { return m_notifier.GetSafeHwnd(); }
    // The message goes straight to the window procedure and is handled before the call returns, so
    // no time has to pass between ticks.
    void Tick(UINT_PTR timer, int times = 1) {
        for (int i = 0; i < times; ++i) SendMessageW(Hwnd(), WM_TIMER, timer, 0);
    }
    RECT Rect() const {
        RECT r{};
        GetWindowRect(Hwnd(), &r);
        return r;
    }
    POINT Position() const { return POINT{Rect().left, Rect().top}; }
    std::optional<UINT> Period(UINT_PTR timer) const { return test::WindowTimerPeriod(Hwnd(), timer); }
    // The only timer that runs, with its period.
    std::pair<UINT_PTR, UINT> RunningTimer() const {
        // With no timer running the result is 0,0. With several the first number is their count
        // and the period is 0, which can't be mistaken for a timer with a real period.
        std::pair<UINT_PTR, UINT> running{0, 0};
        int count = 0;
        for (UINT_PTR id : {1, 2, 3})
            if (auto p = Period(id)) {
                running = {id, *p};
                ++count;
            }
        return count == 1 ? running : std::pair<UINT_PTR, UINT>{count, 0};
    }
    // Pops up the 200 by 100 picture and slides it out in full: 50 ticks, and one to stay.
    void ShowFully(DWORD stay = 100000, DWORD hide = 2000) {
        m_notifier.Popup(u"Hello", 500, stay, hide);
        // Fifty ticks cover the 100 pixels of height in steps of 2; the next one finds the end
        // reached and starts the stay timer.
        Tick(1, 51);
        ASSERT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{2, stay}));
    }
    // The painted window's pixels, row by row.
    std::vector<COLORREF> Picture() const {
        std::vector<COLORREF> out;
        const RECT r = Rect();
        for (int y = 0; y < r.bottom - r.top; ++y)
            for (int x = 0; x < r.right - r.left; ++x) out.push_back(test::WindowPixel(Hwnd(), x, y));
        return out;
    }
    static int Count(const std::vector<COLORREF>& picture, COLORREF colour) {
        return static_cast<int>(std::count(picture.begin(), picture.end(), colour));
    }
    // How many columns of the picture hold anything but white.
    int InkColumns(const std::vector<COLORREF>& picture) const {
        // Taken from the window's present size, so the picture must have been read at that same
        // size.
        const int width = Rect().right - Rect().left;
        int columns = 0;
        for (int x = 0; x < width; ++x) {
            bool ink = false;
            // Walks down one column: in a row by row list, adding the width moves to the same x in
            // the next row. It stops at the first pixel that is not white.
            for (size_t i = static_cast<size_t>(x); i < picture.size() && !ink; i += static_cast<size_t>(width))
                ink = picture[i] != kWhite;
            columns += ink;
        }
        return columns;
    }

    mfc::CWnd m_parent;
    CKSTaskbarNotifier m_notifier;
};

// Runs one whole cycle for each taskbar position with the same notifier, so every case also shows
// that the one before left it ready to start again.
TEST_F(KSTaskbarNotifierTest, SlidesOutFromTheTaskbarsEdgeTwoPixelsATickAndThenStays) {
    struct Case {
        const char* taskbar;
        RECT work;
        DWORD show;
        UINT period;   // show time over the steps: 100 sideways, 50 up or down
        POINT start;
        POINT firstTick;
        int ticks;
        POINT shown;
    };
    // The picture is 200 by 100. At the bottom it starts at 1920 - 200 = 1720 and 1040, moves 50
    // steps of 2 up to 940, and 500 ms over 50 steps is a period of 10. On the left it starts at
    // 80 - 200 = -120 and needs 100 steps to reach 80, so 4000 ms gives 40.
    const Case cases[] = {
        {"bottom", {0, 0, 1920, 1040}, 500, 10, {1720, 1040}, {1720, 1038}, 50, {1720, 940}},
        {"none (full screen)", {0, 0, 1920, 1080}, 1000, 20, {1720, 1080}, {1720, 1078}, 50, {1720, 980}},
        {"right", {0, 0, 1840, 1080}, 3000, 30, {1840, 980}, {1838, 980}, 100, {1640, 980}},
        {"left", {80, 0, 1920, 1080}, 4000, 40, {-120, 980}, {-118, 980}, 100, {80, 980}},
        {"top", {0, 40, 1920, 1080}, 500, 10, {1720, -60}, {1720, -58}, 50, {1720, 40}},
    };
    ASSERT_TRUE(LoadPlain(200, 100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskbar);
        ASSERT_TRUE(SetWorkArea(c.work));
        // Popup shows the window and starts the timer but doesn't move it; the rectangle taken
        // here is compared with the one after the call.
        const RECT before = Rect();
        m_notifier.Popup(u"Hello", c.show, 7000, 2000);
        EXPECT_TRUE(IsWindowVisible(Hwnd()));
        EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{1, c.period}));
        const RECT after = Rect();
        EXPECT_EQ(std::make_pair(after.left, after.top), std::make_pair(before.left, before.top))
            << "moved only on the first tick";
        EXPECT_EQ(after.right - after.left, before.right - before.left);

        Tick(1);
        EXPECT_EQ(Position().x, c.firstTick.x);
        EXPECT_EQ(Position().y, c.firstTick.y);
        EXPECT_EQ(Rect().right - Rect().left, 200);
        EXPECT_EQ(Rect().bottom - Rect().top, 100);
        // One tick has been sent already, so these bring the window exactly to its final place,
        // with the slide timer still running.
        Tick(1, c.ticks - 1);
        EXPECT_EQ(Position().x, c.shown.x);
        EXPECT_EQ(Position().y, c.shown.y);
        EXPECT_EQ(RunningTimer().first, 1u) << "the stay starts only on the next tick";

        Tick(1);
        EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{2, 7000}));
        EXPECT_EQ(Position().x, c.shown.x);
        EXPECT_EQ(Position().y, c.shown.y);

        // The slide back starts at the stay's end and ends hidden where it began.
        Tick(2);
        // The hide time is divided by the same number of steps: 40 ms for a slide up or down, 20
        // ms for one sideways.
        EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{3, 2000 / static_cast<UINT>(c.ticks)}));
        EXPECT_EQ(Position().x, c.shown.x);
        EXPECT_EQ(Position().y, c.shown.y);
        Tick(3, c.ticks);
        EXPECT_EQ(Position().x, c.start.x);
        EXPECT_EQ(Position().y, c.start.y);
        EXPECT_TRUE(IsWindowVisible(Hwnd()));
        // The window is back at its start but still visible; this further tick finds nothing left
        // to move and hides it.
        Tick(3);
        EXPECT_FALSE(IsWindowVisible(Hwnd()));
        EXPECT_EQ(RunningTimer().first, 0u);
    }
}

// Follows a single notifier through the states in order, with a second Popup in each, and uses
// different times in each call so that the period shows which call it came from.
TEST_F(KSTaskbarNotifierTest, APopupMeanwhileKeepsTheSlideRestartsTheStayOrJumpsBackFromTheSlideBack) {
    ASSERT_TRUE(LoadPlain(200, 100));

    // Appearing: the slide goes on at its old pace.
    m_notifier.Popup(u"Hello", 500, 7000, 2000);
    // Ten ticks of 2 pixels bring the top from 1040 to 1020, and the second call must leave it
    // there.
    Tick(1, 10);
    m_notifier.Popup(u"Again", 5000, 8000, 3000);
    EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{1, 10}));
    EXPECT_EQ(Position().y, 1020);
    // Forty steps are left from 1020 to 940, and one tick more ends the slide. The stay then takes
    // its time from the second call.
    Tick(1, 41);
    EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{2, 8000}));

    // Shown: the stay starts again with the new time, in place, and the new text is painted.
    UpdateWindow(Hwnd());
    const auto before = Picture();
    m_notifier.Popup(u"Something else entirely", 500, 9000, 2000);
    EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{2, 9000}));
    EXPECT_EQ(Position().y, 940);
    EXPECT_NE(Picture(), before);

    // Disappearing: back at the shown place at once, staying again; the hide pace is kept.
    Tick(2);
    // Ten ticks of the slide back lead from 940 to 960, so a jump to 940 can be told from standing
    // still.
    Tick(3, 10);
    EXPECT_EQ(Position().y, 960);
    m_notifier.Popup(u"Back", 500, 6000, 4000);
    EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{2, 6000}));
    EXPECT_EQ(Position().x, 1720);
    EXPECT_EQ(Position().y, 940);
    EXPECT_TRUE(IsWindowVisible(Hwnd()));
    Tick(2);
    // 40 is the first call's 2000 ms over 50 steps. The 4000 ms of the latest call would give 80,
    // but the period is worked out only when starting from hidden.
    EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{3, 40}));
    Tick(3);
    EXPECT_EQ(Position().y, 942);
}

// The number of steps is the picture's extent along the slide divided by 2, rounded down, so one
// pixel gives none. A picture one pixel wide still slides from the bottom, where its height of 100
// counts.
TEST_F(KSTaskbarNotifierTest, WithoutABitmapOfOneStepInTheSlidingDirectionOnlyTextAndTimesAreKept) {
    struct Case {
        const char* what;
        int width, height;   // 0: no bitmap
        RECT work;
        bool slides;
    };
    const Case cases[] = {
        {"no bitmap", 0, 0, {0, 0, 1920, 1040}, false},
        {"one pixel high, bottom", 200, 1, {0, 0, 1920, 1040}, false},
        {"one pixel wide, right", 1, 100, {0, 0, 1840, 1080}, false},
        {"one pixel wide, bottom", 1, 100, {0, 0, 1920, 1040}, true},
        {"two pixels high, top", 200, 2, {0, 40, 1920, 1080}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new notifier for each case, so that no bitmap or state from the case before can let a
        // slide start.
        CKSTaskbarNotifier notifier;
        ASSERT_TRUE(notifier.Create(&m_parent));
        if (c.width > 0) {
            ASSERT_EQ(notifier.SetBackgroundBitmap(Write(u"C:\\small.bmp", Plain(c.width, c.height)), -1, -1, -1), 1);
        }
        ASSERT_TRUE(SetWorkArea(c.work));
        notifier.Popup(u"Hello", 500, 7000, 2000);
        EXPECT_EQ(IsWindowVisible(notifier.GetSafeHwnd()) != FALSE, c.slides);
        EXPECT_EQ(test::WindowTimerPeriod(notifier.GetSafeHwnd(), 1).has_value(), c.slides);
    }
}

// The picture is 203 wide because the pixels are read only up to the next lower multiple of 4:
// columns 200 to 202 are then outside the region though they are white.
TEST_F(KSTaskbarNotifierTest, TheShapeLeavesOutTheTransparentColourAndTheColumnsPastAMultipleOfFour) {
    // 203 by 50: a magenta band on the left, a magenta block inside, the rest white.
    auto magenta = [](int x, int y) { return x < 10 || (x >= 50 && x < 60 && y >= 20 && y < 30); };
    const char16_t* shaped = Write(u"C:\\shaped.bmp", BmpFile(203, 50, [&](int x, int y) {
        return magenta(x, y) ? kMagenta : kWhite;
    }));

    // A window that never had a shape keeps none while the colour is -1.
    HRGN got = CreateRectRgn(0, 0, 0, 0);
    // Red alone is -1 here; one such component is enough to leave the shape out.
    ASSERT_EQ(m_notifier.SetBackgroundBitmap(shaped, -1, 0, 255), 1);
    EXPECT_EQ(GetWindowRgn(Hwnd(), got), RGN_ERROR);

    ASSERT_EQ(m_notifier.SetBackgroundBitmap(shaped, 255, 0, 255), 1);
    ASSERT_NE(GetWindowRgn(Hwnd(), got), RGN_ERROR);
    RECT box{};
    GetRgnBox(got, &box);
    // The magenta band runs the full height, so the box begins at its end. The block from 50 to 60
    // is enclosed by white and can't show in the box, which is why each pixel is tested below.
    EXPECT_EQ(box.left, 10);
    EXPECT_EQ(box.top, 0);
    EXPECT_LE(box.right, 200);
    EXPECT_EQ(box.bottom, 50);
    int wrong = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 203; ++x) wrong += (PtInRegion(got, x, y) != FALSE) != (x < 200 && !magenta(x, y));
    EXPECT_EQ(wrong, 0);

    // Another picture with a colour of -1 leaves that shape as it is.
    HRGN again = CreateRectRgn(0, 0, 0, 0);
    // Now blue is the component at -1. The new picture has another size, so an equal region can
    // only be the old one left in place.
    ASSERT_TRUE(LoadPlain(120, 40, 255, 0, -1));
    ASSERT_NE(GetWindowRgn(Hwnd(), again), RGN_ERROR);
    EXPECT_TRUE(EqualRgn(got, again));

    // Pixels that cannot be read leave the window rectangular.
    EXPECT_EQ(m_notifier.CreateRegionFromBitmap(nullptr, 255, 0, 255), nullptr);
    EXPECT_EQ(GetWindowRgn(Hwnd(), again), RGN_ERROR);
    // Both regions hold copies, separate from the one the window owns, so the test frees them.
    DeleteObject(ToGdiObj(got));
    DeleteObject(ToGdiObj(again));
}

// The rows and one column differ in colour, so a picture read upside down, shifted or with red and
// blue swapped would not match.
TEST_F(KSTaskbarNotifierTest, PixelsAreReadTopDownInBlueGreenRedWithTheWidthRoundedDownToFour) {
    // 7 by 3: a red top row over blue, and one green pixel at 1,2.
    const char16_t* path = Write(u"C:\\rows.bmp", BmpFile(7, 3, [](int x, int y) {
        if (y == 0) return RGB(255, 0, 0);
        return x == 1 && y == 2 ? RGB(0, 255, 0) : RGB(0, 0, 255);
    }));
    auto bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    ASSERT_NE(bitmap, nullptr);
    WORD width = 0, height = 0;
    auto pixels = CKSTaskbarNotifier::ReadBitmapPixels(bitmap, &width, &height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 3);
    // Four of the seven columns are kept, which makes 4 * 3 pixels of 3 bytes, 36 in all, with no
    // padding between the rows.
    const std::vector<BYTE> got(pixels.get(), pixels.get() + 4 * 3 * 3);
    std::vector<BYTE> want;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const COLORREF c = y == 0 ? RGB(255, 0, 0) : x == 1 && y == 2 ? RGB(0, 255, 0) : RGB(0, 0, 255);
            want.insert(want.end(), {GetBValue(c), GetGValue(c), GetRValue(c)});
        }
    EXPECT_EQ(got, want);
    DeleteObject(ToGdiObj(bitmap));

    // Narrower than four pixels there is nothing to read.
    auto narrow = static_cast<HBITMAP>(
        LoadImageW(nullptr, Write(u"C:\\narrow.bmp", Plain(3, 3)), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    // A width of 3 rounds down to 0, and the reader gives up before it asks for any pixels.
    EXPECT_EQ(CKSTaskbarNotifier::ReadBitmapPixels(narrow, &width, &height), nullptr);
    DeleteObject(ToGdiObj(narrow));
}

TEST_F(KSTaskbarNotifierTest, ABitmapThatCannotBeLoadedAnswersZeroTheFileFormKeepingThePreviousOne) {
    const std::vector<BYTE> resource = Plain(60, 30);
    const DataResource r(RT_BITMAP, MAKEINTRESOURCEW(4711), resource.data(), static_cast<DWORD>(resource.size()));
    // The unsigned number selects the overload that loads from the program's resources.
    ASSERT_EQ(m_notifier.SetBackgroundBitmap(4711u, -1, -1, -1), 1);

    // The file form keeps the picture: it still pops up at the resource's size.
    EXPECT_EQ(m_notifier.SetBackgroundBitmap(u"C:\\missing.bmp", -1, -1, -1), 0);
    m_notifier.Popup(u"Hello", 300, 7000, 2000);
    EXPECT_EQ(RunningTimer(), (std::pair<UINT_PTR, UINT>{1, 20}));   // 300 ms over 15 steps
    Tick(1);
    EXPECT_EQ(Rect().right - Rect().left, 60);
    // One step up from the work area's bottom at 1040; together with the width of 60 it shows that
    // the picture from the resource is still in use.
    EXPECT_EQ(Position().y, 1038);
    // The single tick has put the notifier in its appearing state, so this also checks that a
    // slide is stopped halfway.
    m_notifier.Dismiss();
    EXPECT_FALSE(IsWindowVisible(Hwnd()));
    EXPECT_EQ(RunningTimer().first, 0u);

    // The resource form has let the old picture go: nothing pops up any more.
    EXPECT_EQ(m_notifier.SetBackgroundBitmap(4712u, -1, -1, -1), 0);
    // The size of the old picture is still stored and would allow 15 steps; the empty bitmap
    // handle is what stops the popup.
    m_notifier.Popup(u"Hello", 300, 7000, 2000);
    EXPECT_FALSE(IsWindowVisible(Hwnd()));
    EXPECT_EQ(RunningTimer().first, 0u);
}

// Uses text colours that appear nowhere in the white picture, so counting their pixels tells which
// of the two states was painted.
TEST_F(KSTaskbarNotifierTest, HoverDrawsInTheHoverColourAndFontUnderAHandCursor) {
    constexpr COLORREF normal = RGB(200, 0, 0), hover = RGB(0, 0, 200);
    ASSERT_TRUE(LoadPlain(200, 100));
    // The size is in tenths of a point, so 200 asks for 20 points. The normal style has no bits
    // set, and hover differs only in being bold.
    m_notifier.SetFonts(u"DejaVu Sans", 200, 0, CKSTaskbarNotifier::StyleBold);
    m_notifier.SetTextColors(normal, hover);
    ShowFully();
    UpdateWindow(Hwnd());
    const auto plain = Picture();
    EXPECT_GT(Count(plain, normal), 0);
    EXPECT_EQ(Count(plain, hover), 0);

    const HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
    // The shown window covers 1720,940 to 1920,1040, so this point is near its middle.
    test::MoveMouse(1800, 980);
    // Hover arrives through mouse tracking and not by a direct call, so messages are pumped until
    // both the cursor and the painted colour have changed.
    ASSERT_TRUE(PumpUntil([&] { return GetCursor() == hand && Count(Picture(), hover) > 0; }, 30000));
    const auto hovered = Picture();
    EXPECT_EQ(Count(hovered, normal), 0);
    EXPECT_GT(InkColumns(hovered), InkColumns(plain)) << "the bold hover font is wider";

    // Far outside the window, which brings the leave message and with it the normal colour and
    // font.
    test::MoveMouse(100, 100);
    ASSERT_TRUE(PumpUntil([&] { return Count(Picture(), normal) > 0; }, 30000));
    EXPECT_EQ(Count(Picture(), hover), 0);
    EXPECT_EQ(InkColumns(Picture()), InkColumns(plain));
}

TEST_F(KSTaskbarNotifierTest, AClickPostsItsMessageToTheParentWhileSlidingAndWhenShown) {
    ASSERT_TRUE(LoadPlain(200, 100));
    struct Case {
        const char* when;
        int ticks;
        UINT_PTR timer;
    };
    for (const Case& c : {Case{"sliding out", 20, 1}, Case{"shown", 51, 2}}) {
        SCOPED_TRACE(c.when);
        Parent::clicks = 0;
        Parent::clickParametersZero = false;
        // Even divided over 50 steps these times give a period of 2000 ms.
        m_notifier.Popup(u"Hello", 100000, 100000, 100000);   // no real tick comes while the test pumps
        // After 20 ticks the top is at 1000 and after 51 at 940, so the click at 1800,1030 lands
        // inside the window in both cases.
        Tick(1, c.ticks);
        test::Click(1800, 1030);
        ASSERT_TRUE(PumpUntil([] { return Parent::clicks > 0; }, 30000));
        EXPECT_TRUE(Parent::clickParametersZero);
        // The timer that ran before the click still runs: the click changes nothing in the
        // animation.
        EXPECT_EQ(RunningTimer().first, c.timer);
        // Handles whatever is still queued, so a second notification for the same click would be
        // counted.
        Pump();
        EXPECT_EQ(Parent::clicks, 1);
        // Back to hidden, so the next case starts a full slide of its own.
        m_notifier.Dismiss();
    }
}

}  // namespace
