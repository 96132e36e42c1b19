/*
 * Measures and draws text through GDI calls and checks the results against each other and against
 * the pixels produced. One fixture draws into a test window; the other compares strings from
 * MeasureAll across several threads and across two processes. The second process is this same
 * executable: it sees an environment variable while its globals are initialized, prints its
 * measurements and exits before a test can run. Fonts made by a test are taken out of the context
 * again before they are deleted.
 */
#include "platform/gdi/DrawingWindow_test.h"
#include "platform/text/Text.h"
#include "support/PeerProcess.h"
#include "support/ScopedEnv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using namespace win;

// A negative height asks for the character height, a positive one for the whole cell. The caller
// owns the handle and deletes it once it is out of the context.
HFONT Font(LONG height, LONG weight = FW_NORMAL, const char16_t* face = u"MS Shell Dlg", BYTE italic = 0) {
    return CreateFontW(height, 0, 0, 0, weight, italic, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
}

SIZE Extent(HDC dc, std::u16string_view text) {
    // No text has an extent of -1, so a call that leaves the size untouched shows up in the
    // comparisons.
    SIZE s{-1, -1};
    EXPECT_TRUE(GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &s));
    return s;
}

// What the child process below measures, and the parent too: texts in the fonts dialogs use.
std::string MeasureAll() {
    static const char16_t* const kTexts[] = {u"Connection settings", u"Kestrova Remote Desktop", u"iiiWWW 0123456789",
                                             u"Gateway: broker.example.com:443"};
    struct FontCase { LONG height; LONG weight; const char16_t* face; };
    static const FontCase kFonts[] = {{-11, FW_NORMAL, u"MS Shell Dlg"}, {-12, FW_BOLD, u"Segoe UI"},
                                      {13, FW_NORMAL, u"Tahoma"}, {-13, FW_NORMAL, u"Courier New"}};
    // A memory context is enough for measuring, so this works without a window, in the child and
    // on several threads alike.
    HDC dc = CreateCompatibleDC(nullptr);
    std::ostringstream out;
    for (const FontCase& f : kFonts) {
        HFONT font = Font(f.height, f.weight, f.face);
        HGDIOBJ old = SelectObject(dc, ToGdiObj(font));
        for (const char16_t* t : kTexts) {
            SIZE s{};
            GetTextExtentPoint32W(dc, t, static_cast<int>(std::char_traits<char16_t>::length(t)), &s);
            // Four fonts by four texts give sixteen entries of the form "97x13 " in a fixed order,
            // so two results can be compared as plain strings.
            out << s.cx << "x" << s.cy << " ";
        }
        SelectObject(dc, old);
        DeleteObject(ToGdiObj(font));
    }
    DeleteDC(dc);
    return out.str();
}

constexpr char kChildVariable[] = "KES_GDI_MEASURE_CHILD";
// Runs while globals are initialized, ahead of main, so in the child the test runner never starts.
// The variable's presence counts, not its value. In the parent this just yields false.
const bool g_child = [] {
    if (std::getenv(kChildVariable)) {
        std::printf("extents: %s\n", MeasureAll().c_str());
        // _exit does not flush stdio buffers, so without this the line could be lost when the
        // output goes to a pipe.
        std::fflush(stdout);
        ::_exit(0);
    }
    return false;
}();

struct TextTest : kes::test::DrawingWindow {};

TEST_F(TextTest, LogFontHeightsAreCharacterOrCellHeightsAsGdiReadsThem) {
    struct Case { LONG height; const char16_t* face; };
    const Case cases[] = {{-11, u"MS Shell Dlg"}, {13, u"MS Shell Dlg"}, {-16, u"Segoe UI"}, {20, u"Tahoma"},
                          {-11, u"Courier New"},  {13, u"Courier New"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " " << Utf16ToUtf8(c.face));
        HFONT font = Font(c.height, FW_NORMAL, c.face);
        HGDIOBJ old = SelectObject(dc, ToGdiObj(font));
        TEXTMETRICW tm{};
        ASSERT_TRUE(GetTextMetricsW(dc, &tm));
        // For -11 the cell less its internal leading must be 11; for 13 the cell itself must be
        // 13.
        if (c.height < 0) EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, -c.height);
        else EXPECT_EQ(tm.tmHeight, c.height);
        EXPECT_EQ(tm.tmAscent + tm.tmDescent, tm.tmHeight);
        EXPECT_GT(tm.tmInternalLeading, 0);   // DejaVu's cell is taller than its em
        EXPECT_GT(tm.tmAveCharWidth, 0);
        EXPECT_GE(tm.tmMaxCharWidth, tm.tmAveCharWidth);
        EXPECT_EQ(Extent(dc, u"Ag").cy, tm.tmHeight);
        SelectObject(dc, old);
        DeleteObject(ToGdiObj(font));
    }
}

TEST_F(TextTest, ABoldFontMeasuresWiderThanItsNormalTwinOfTheSameHeight) {
    // Tahoma has a bold face; the bitmap MS Sans Serif is emboldened as GDI does it.
    for (const char16_t* face : {u"MS Shell Dlg", u"MS Sans Serif"}) {
        SCOPED_TRACE(Utf16ToUtf8(face));
        HFONT normal = Font(-11, FW_NORMAL, face), bold = Font(-11, FW_BOLD, face);
        SelectObject(dc, ToGdiObj(normal));
        const SIZE n = Extent(dc, u"Connection settings");
        SelectObject(dc, ToGdiObj(bold));
        const SIZE b = Extent(dc, u"Connection settings");
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        EXPECT_EQ(tm.tmWeight, FW_BOLD);
        EXPECT_GT(b.cx, n.cx);
        EXPECT_EQ(b.cy, n.cy);
        // The stock font replaces the bold one, so neither test font is selected when it is
        // deleted.
        SelectObject(dc, GetStockObject(SYSTEM_FONT));
        DeleteObject(ToGdiObj(normal));
        DeleteObject(ToGdiObj(bold));
    }
}

TEST_F(TextTest, AnUnderlineAtDialogSizesIsOneWholeRowOfTheTextColour) {
    for (const char16_t* face : {u"MS Shell Dlg", u"MS Sans Serif", u"Arial"}) {
        SCOPED_TRACE(Utf16ToUtf8(face));
        Clear(RGB(255, 255, 255));
        // The TRUE is the underline argument.
        HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, TRUE, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
        HGDIOBJ old = SelectObject(dc, ToGdiObj(font));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(0, 0, 255));
        TextOutW(dc, 10, 10, u"Documentation", 13);
        const SIZE s = Extent(dc, u"Documentation");
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        DeleteObject(ToGdiObj(font));
        // Zoomed in on the rows under the baseline: one of them is blue from end to end.
        int fullRows = 0;
        // Looks at the rows from the baseline to the end of the cell, over the exact extent of the
        // word. The word has no descenders and a blended pixel does not equal the pure blue, so a
        // full count points to the underline.
        for (int y = 10 + tm.tmAscent; y < 10 + tm.tmHeight; ++y) {
            int blue = 0;
            for (int x = 10; x < 10 + s.cx; ++x) blue += GetPixel(dc, x, y) == RGB(0, 0, 255);
            fullRows += blue == s.cx;
        }
        EXPECT_EQ(fullRows, 1);
    }
}

TEST_F(TextTest, FacesMapToTheFreeFacesWithTheirMetrics) {
    auto width = [&](const char16_t* face, std::u16string_view text, LONG height = -12) {
        HFONT f = Font(height, FW_NORMAL, face);
        HGDIOBJ old = SelectObject(dc, ToGdiObj(f));
        const LONG cx = Extent(dc, text).cx;
        SelectObject(dc, old);
        DeleteObject(ToGdiObj(f));
        return cx;
    };
    // Each family of names draws as the face named last, and no two faces measure alike.
    const std::vector<std::vector<const char16_t*>> families = {
        {u"MS Shell Dlg", u"MS Shell Dlg 2", u"Microsoft Sans Serif", u"tahoma", u"System", u"Tahoma"},
        {u"Arial", u"Helvetica", u"Liberation Sans"},
        {u"Times New Roman", u"Liberation Serif"},
        {u"Calibri", u"Carlito"},
        {u"Courier New", u"Liberation Mono"},
        {u"Segoe UI", u"DejaVu Sans"},
        {u"MS Sans Serif"},
    };
    const std::u16string_view text = u"Remote access to User name:";
    std::vector<LONG> widths;
    for (const auto& names : families) {
        // The last name is the reference for its family. Comparing it with the families before it
        // reveals a face that falls back to another family's, since the widths would then be
        // equal.
        const LONG own = width(names.back(), text);
        for (const char16_t* name : names) EXPECT_EQ(width(name, text), own) << Utf16ToUtf8(name);
        for (LONG other : widths) EXPECT_NE(own, other) << Utf16ToUtf8(names.back());
        widths.push_back(own);
    }
    EXPECT_EQ(width(u"Courier New", u"iiii"), width(u"Courier New", u"WWWW"));
    EXPECT_LT(width(u"Tahoma", u"iiii"), width(u"Tahoma", u"WWWW"));
    // The dialog fonts' average letter and cell as on the real platform: 8 points (11 pixels)
    // give dialog base units of 6 by 13, and "User name:" fits the 54 pixels of 36 units.
    for (const char16_t* face : {u"MS Shell Dlg", u"MS Sans Serif"}) {
        HFONT dialog = Font(-11, FW_NORMAL, face);
        HGDIOBJ old = SelectObject(dc, ToGdiObj(dialog));
        const SIZE letters = Extent(dc, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        DeleteObject(ToGdiObj(dialog));
        // The average over 52 letters, rounded: dividing by 26 gives twice the average, and adding
        // 1 before halving rounds it. An extent of 290 gives 11, then 12 / 2 = 6.
        EXPECT_EQ((letters.cx / 26 + 1) / 2, 6) << Utf16ToUtf8(face);
        EXPECT_EQ(tm.tmHeight, 13) << Utf16ToUtf8(face);
    }
    // A horizontal dialog unit is a quarter of the base width: 36 * 6 / 4 = 54.
    EXPECT_LE(width(u"MS Sans Serif", u"User name:", -11), 54);
}

TEST_F(TextTest, CalcRectAgreesWithTheTextExtent) {
    HFONT font = Font(-11);
    SelectObject(dc, ToGdiObj(font));
    const std::u16string text = u"Kestrova Remote Desktop";
    const SIZE s = Extent(dc, text);
    for (UINT format : {DT_SINGLELINE, 0u, DT_SINGLELINE | DT_CENTER | DT_VCENTER, DT_WORDBREAK}) {
        SCOPED_TRACE(format);
        std::u16string copy = text;
        // At 495 pixels wide there is nothing for DT_WORDBREAK to break, and DT_VCENTER has no
        // effect because measuring returns before the text is placed.
        RECT r{5, 7, 500, 400};
        const int height = DrawTextW(dc, copy.data(), -1, &r, format | DT_CALCRECT);
        EXPECT_EQ(r.left, 5);
        EXPECT_EQ(r.top, 7);
        EXPECT_EQ(r.right - r.left, s.cx);
        EXPECT_EQ(r.bottom - r.top, s.cy);
        EXPECT_EQ(height, s.cy);
    }
    // Prefixes: "&&" is one "&", "&S" an underlined S, unless DT_NOPREFIX.
    auto calcWidth = [&](std::u16string t, UINT format) {
        RECT r{0, 0, 500, 100};
        DrawTextW(dc, t.data(), -1, &r, format | DT_CALCRECT | DT_SINGLELINE);
        return r.right;
    };
    EXPECT_EQ(calcWidth(u"&Save && close", 0), Extent(dc, u"Save & close").cx);
    EXPECT_EQ(calcWidth(u"&Save && close", DT_NOPREFIX), Extent(dc, u"&Save && close").cx);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(ToGdiObj(font));
}

TEST_F(TextTest, WordBreakWrapsBetweenWordsAtTheWidth) {
    HFONT font = Font(-11);
    SelectObject(dc, ToGdiObj(font));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    std::u16string text = u"The remote computer could not be reached over the gateway";
    // Two pixels of slack over the first three words, too little for the fourth.
    const LONG width = Extent(dc, u"The remote computer").cx + 2;
    RECT r{0, 0, width, 0};
    const int height = DrawTextW(dc, text.data(), -1, &r, DT_WORDBREAK | DT_CALCRECT);
    // "The remote computer" / "could not be reached" / "over the gateway", each within the width.
    EXPECT_EQ(height, 3 * tm.tmHeight);
    EXPECT_EQ(r.bottom, 3 * tm.tmHeight);
    EXPECT_LE(r.right, width);
    // DT_CALCRECT sets the right side to the widest line, so it must be at least as wide as the
    // second one.
    EXPECT_GE(r.right, Extent(dc, u"could not be reached").cx);
    // A line break in the text starts a new line; without DT_WORDBREAK nothing else does.
    std::u16string two = u"first line\r\nsecond";
    // Ten pixels are narrower than "first line", yet without DT_WORDBREAK the line stays whole and
    // the rectangle grows to hold it.
    RECT r2{0, 0, 10, 0};
    EXPECT_EQ(DrawTextW(dc, two.data(), -1, &r2, DT_CALCRECT), 2 * tm.tmHeight);
    EXPECT_EQ(r2.right, Extent(dc, u"first line").cx);
    // Drawn, the lines land where measured: ink on the third line, none below it.
    Clear(RGB(255, 255, 255));
    RECT box{0, 0, width, kHeight};
    // The box is as tall as the surface, so clipping cannot hide ink that falls below the third
    // line.
    DrawTextW(dc, text.data(), -1, &box, DT_WORDBREAK);
    EXPECT_GT(CountOther(RECT{0, 2 * tm.tmHeight, width, 3 * tm.tmHeight}, RGB(255, 255, 255)), 0);
    EXPECT_EQ(CountOther(RECT{0, 3 * tm.tmHeight, kWidth, kHeight}, RGB(255, 255, 255)), 0);
    EXPECT_EQ(CountOther(RECT{width, 0, kWidth, kHeight}, RGB(255, 255, 255)), 0);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(ToGdiObj(font));
}

TEST_F(TextTest, EndEllipsisCutsTheTextWithDotsInsideTheRectangle) {
    HFONT font = Font(-11);
    SelectObject(dc, ToGdiObj(font));
    const std::u16string text = u"C:\\Users\\Someone\\Documents\\Kestrova\\connection.kes";
    const LONG width = 120;
    // The checks below need a text that is really too wide.
    ASSERT_GT(Extent(dc, text).cx, width);
    Clear(RGB(255, 255, 255));
    SetBkMode(dc, TRANSPARENT);
    // Room for the dots and a terminator, as Windows asks.
    std::vector<char16_t> buffer(text.begin(), text.end());
    buffer.resize(text.size() + 4, u'\0');
    RECT r{10, 10, 10 + width, 40};
    DrawTextW(dc, buffer.data(), -1, &r, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX | DT_MODIFYSTRING);
    const std::u16string cut(buffer.data());
    // Three dots and at least one character of the path, which also keeps the substr calls below
    // in range.
    ASSERT_GE(cut.size(), 4u);
    EXPECT_EQ(cut.substr(cut.size() - 3), u"...");
    EXPECT_EQ(text.substr(0, cut.size() - 3), cut.substr(0, cut.size() - 3));
    EXPECT_LE(Extent(dc, cut).cx, width);
    // The cut kept cut.size() - 3 characters, and one more with its dots must overflow: for a
    // result of 20 units, 17 were kept and 18 would be too many.
    EXPECT_GT(Extent(dc, text.substr(0, cut.size() - 2) + u"...").cx, width);   // as long as fits
    // Ink inside the rectangle only, and the picture is that of the shortened text.
    EXPECT_GT(CountOther(RECT{10, 10, 10 + width, 40}, RGB(255, 255, 255)), 0);
    EXPECT_EQ(CountOther(RECT{10 + width, 0, kWidth, kHeight}, RGB(255, 255, 255)), 0);
    const auto ellipsized = Pixels(RECT{0, 0, kWidth, 50});
    Clear(RGB(255, 255, 255));
    std::u16string again = cut;
    RECT r2{10, 10, 10 + width, 40};
    // Drawing the shortened text as it stands, without the ellipsis flag, must give the same
    // picture pixel for pixel.
    DrawTextW(dc, again.data(), -1, &r2, DT_SINGLELINE | DT_NOPREFIX);
    EXPECT_EQ(Pixels(RECT{0, 0, kWidth, 50}), ellipsized);
    // The calculated rectangle is that of the shortened line.
    std::u16string measured = text;
    RECT r3{0, 0, width, 0};
    DrawTextW(dc, measured.data(), -1, &r3, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX | DT_CALCRECT);
    EXPECT_EQ(r3.right, Extent(dc, cut).cx);
    EXPECT_EQ(measured, text);   // without DT_MODIFYSTRING the text stays
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(ToGdiObj(font));
}

TEST_F(TextTest, PrefixedLetterIsUnderlinedUnlessHidden) {
    HFONT font = Font(-12);
    SelectObject(dc, ToGdiObj(font));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // The row in which DrawTextW paints the prefix underline for a line whose top is 0.
    const LONG underlineRow = tm.tmAscent + 1;
    const LONG sWidth = Extent(dc, u"S").cx;
    auto inkUnderS = [&](UINT format) {
        Clear(RGB(255, 255, 255));
        std::u16string t = u"&Save";
        RECT r{0, 0, kWidth, kHeight};
        DrawTextW(dc, t.data(), -1, &r, format | DT_SINGLELINE);
        return CountOther(RECT{0, underlineRow, sWidth, underlineRow + 1}, RGB(255, 255, 255));
    };
    EXPECT_EQ(inkUnderS(0), sWidth);
    // Less than the full width is enough: the letter's own ink may reach this row, an unbroken
    // underline may not.
    EXPECT_LT(inkUnderS(DT_HIDEPREFIX), sWidth);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(ToGdiObj(font));
}

TEST_F(TextTest, TextOutPlacesTheCellByAlignmentAndFillsItInOpaqueMode) {
    HFONT font = Font(-12);
    SelectObject(dc, ToGdiObj(font));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const SIZE s = Extent(dc, u"Align");
    const COLORREF red = RGB(255, 0, 0), white = RGB(255, 255, 255);
    SetBkColor(dc, red);
    SetBkMode(dc, OPAQUE);
    struct Case { UINT align; int left; int top; };
    const int x = 120, y = 60;
    // The corner that CellOrigin has to derive from (120, 60): right alignment subtracts the full
    // width, centring half of it rounded down, TA_BOTTOM the cell height and TA_BASELINE the
    // ascent.
    const Case cases[] = {{TA_LEFT | TA_TOP, x, y},
                          {TA_RIGHT | TA_TOP, x - s.cx, y},
                          {TA_CENTER | TA_BOTTOM, x - s.cx / 2, y - tm.tmHeight},
                          {TA_LEFT | TA_BASELINE, x, y - tm.tmAscent}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.align);
        Clear(white);
        SetTextAlign(dc, c.align);
        ASSERT_TRUE(TextOutW(dc, x, y, u"Align", 5));
        // Two opposite corners must carry the background colour and the pixels just beyond must
        // not, which pins the cell's size as well as its place.
        EXPECT_EQ(GetPixel(dc, c.left, c.top), red);
        EXPECT_EQ(GetPixel(dc, c.left + s.cx - 1, c.top + s.cy - 1), red);
        EXPECT_EQ(GetPixel(dc, c.left - 1, c.top), white);
        EXPECT_EQ(GetPixel(dc, c.left + s.cx, c.top), white);
        EXPECT_EQ(GetPixel(dc, c.left, c.top + s.cy), white);
    }
    // Transparent mode leaves the cell's background; TA_UPDATECP moves the current position.
    Clear(white);
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, TA_UPDATECP);
    MoveToEx(dc, 10, 10, nullptr);
    // The zeros are ignored under TA_UPDATECP and the text starts at (10, 10); the check of the
    // first ten columns below would catch ink drawn from 0.
    TextOutW(dc, 0, 0, u"Align", 5);
    POINT at{};
    MoveToEx(dc, 0, 0, &at);
    EXPECT_EQ(at.x, 10 + s.cx);
    EXPECT_EQ(at.y, 10);
    EXPECT_EQ(GetPixel(dc, 10, 10), white);
    EXPECT_GT(CountOther(RECT{10, 10, 10 + s.cx, 10 + s.cy}, white), 0);
    EXPECT_EQ(CountOther(RECT{0, 0, 10, kHeight}, white), 0);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(ToGdiObj(font));
}

TEST_F(TextTest, ExtTextOutFillsAndClipsToItsRectangle) {
    const COLORREF blue = RGB(0, 0, 255), white = RGB(255, 255, 255);
    Clear(white);
    SetBkColor(dc, blue);
    SetTextColor(dc, RGB(0, 0, 0));
    // The text starts at x 10, well to the left of the rectangle from 50 to 70, so the clip has
    // something to cut.
    RECT r{50, 20, 70, 60};
    ASSERT_TRUE(ExtTextOutW(dc, 10, 30, ETO_OPAQUE | ETO_CLIPPED, &r, u"WWWWWWWW", 8, nullptr));
    EXPECT_EQ(GetPixel(dc, 50, 20), blue);   // no text there, the rectangle filled
    EXPECT_EQ(GetPixel(dc, 69, 59), blue);
    EXPECT_EQ(CountOther(RECT{0, 0, 50, kHeight}, white), 0);   // text left of it cut away
    EXPECT_EQ(CountOther(RECT{70, 0, kWidth, kHeight}, white), 0);
    EXPECT_GT(CountOther(r, blue), 0);   // text inside
    // With advances given, each character stands where they put it.
    Clear(white);
    SetBkMode(dc, TRANSPARENT);
    const INT dx[] = {40, 40};
    ASSERT_TRUE(ExtTextOutW(dc, 10, 10, 0, nullptr, u"II", 2, dx));
    const SIZE i = Extent(dc, u"I");
    EXPECT_GT(CountOther(RECT{10, 10, 10 + i.cx, 10 + i.cy}, white), 0);
    EXPECT_EQ(CountOther(RECT{10 + i.cx, 0, 50, kHeight}, white), 0);
    EXPECT_GT(CountOther(RECT{50, 10, 50 + i.cx, 10 + i.cy}, white), 0);
}

struct TextMeasure : kes::test::TempRoot {};

TEST_F(TextMeasure, ThreadsDrawingAndMeasuringAtOnceGetTheSameAnswers) {
    const std::string expected = MeasureAll();
    // One slot for each thread, sized before the threads start and not resized while they run, so
    // they can write without a lock of their own.
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < answers.size(); ++t)
        threads.emplace_back([&answers, t] {
            // Each thread draws in its own context and bitmap, so what they contend for is the
            // text code beneath.
            HDC dc = CreateCompatibleDC(nullptr);
            HBITMAP b = CreateBitmap(200, 40, 1, 32, nullptr);
            HGDIOBJ first = SelectObject(dc, ToGdiObj(b));
            for (int i = 0; i < 20; ++i) {
                TextOutW(dc, 0, 0, u"Connection settings", 19);
                answers[t] = MeasureAll();
            }
            SelectObject(dc, first);
            DeleteObject(ToGdiObj(b));
            DeleteDC(dc);
        });
    // Joining comes before reading: after it no thread writes to answers any more.
    for (auto& th : threads) th.join();
    for (const std::string& a : answers) EXPECT_EQ(a, expected);
}

TEST_F(TextMeasure, TheSameTextMeasuresTheSameInTwoProcesses) {
    const std::string mine = MeasureAll();
    // Set before the process starts, because the child looks at its environment during start-up.
    // The parent is long past that point, so its own g_child does not change.
    kes::test::ScopedEnv child(kChildVariable, "1");
    // The link names the running executable, so parent and child run the same code.
    kes::test::PeerProcess process({std::filesystem::read_symlink("/proc/self/exe").string()});
    ASSERT_TRUE(process.Started());
    ASSERT_EQ(process.WaitForExit(std::chrono::seconds(60)), 0) << process.Output();
    // The newline closes the match: without it, a longer list that merely begins with the same
    // numbers would pass too.
    EXPECT_NE(process.Output().find("extents: " + mine + "\n"), std::string::npos) << process.Output() << " / " << mine;
}

}  // namespace
