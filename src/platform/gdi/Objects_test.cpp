/*
 * Checks system colours, stock objects, fonts and the context's own pen and brush colours through
 * the public calls. Most checks set up or select an object, then read it back with GetObjectW or
 * look at the pixels and metrics it produces. The tests draw on the dc that the fixture provides,
 * and those that select objects put stock ones back before they end. Two rules run through them:
 * shared objects outlive DeleteObject, and a deleted object goes on working in the context that
 * has it selected.
 */
#include "platform/gdi/DrawingWindow_test.h"
#include "platform/rt/WinError.h"

#include <cstring>
#include <string>

namespace {

using namespace win;

struct ObjectsTest : kes::test::DrawingWindow {};

TEST_F(ObjectsTest, SystemColoursAreWindowsTensDefaults) {
    struct Case { int index; COLORREF color; };
    const Case cases[] = {{COLOR_WINDOW, RGB(255, 255, 255)},     {COLOR_HIGHLIGHT, RGB(0, 120, 215)},
                          {COLOR_ACTIVECAPTION, RGB(153, 180, 209)}, {COLOR_BTNFACE, RGB(240, 240, 240)},
                          {COLOR_WINDOWTEXT, RGB(0, 0, 0)},        {COLOR_GRAYTEXT, RGB(109, 109, 109)}};
    for (const Case& c : cases) {
        // Names the failing index, since the loop runs the same checks for each colour.
        SCOPED_TRACE(c.index);
        EXPECT_EQ(GetSysColor(c.index), c.color);
        // Its brush paints that colour, is the same every time, and survives DeleteObject.
        HBRUSH brush = GetSysColorBrush(c.index);
        ASSERT_NE(brush, nullptr);
        EXPECT_EQ(GetSysColorBrush(c.index), brush);
        EXPECT_TRUE(DeleteObject(ToGdiObj(brush)));
        RECT r{0, 0, 4, 4};
        ASSERT_TRUE(FillRect(dc, &r, brush));
        // FillRect leaves out the right and bottom edges, so 3,3 is the last pixel filled in a
        // rectangle that ends at 4,4.
        EXPECT_EQ(GetPixel(dc, 3, 3), c.color);
        LOGBRUSH lb{};
        ASSERT_EQ(GetObjectW(ToGdiObj(brush), sizeof lb, &lb), static_cast<int>(sizeof lb));
        EXPECT_EQ(lb.lbColor, c.color);
    }
    // An index past the table gives no brush, where GetSysColor would answer 0.
    EXPECT_EQ(GetSysColorBrush(200), nullptr);
}

TEST_F(ObjectsTest, StockObjectsAreTheUsualSet) {
    // Makes a string that ends at the terminator, so names are compared by content and not by
    // pointer.
    auto face = [](const LOGFONTW& lf) { return std::u16string(lf.lfFaceName); };
    struct FontCase { int index; LONG height; LONG weight; const char16_t* face; };
    const FontCase fonts[] = {{DEFAULT_GUI_FONT, -11, FW_NORMAL, u"MS Shell Dlg"},
                              {ANSI_VAR_FONT, 12, FW_NORMAL, u"MS Sans Serif"},
                              {SYSTEM_FONT, 16, FW_BOLD, u"System"},
                              {ANSI_FIXED_FONT, 12, FW_NORMAL, u"Courier"}};
    for (const FontCase& f : fonts) {
        SCOPED_TRACE(f.index);
        HGDIOBJ font = GetStockObject(f.index);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(GetStockObject(f.index), font);
        // A null buffer asks only for the size of the record.
        EXPECT_EQ(GetObjectW(font, 0, nullptr), static_cast<int>(sizeof(LOGFONTW)));
        LOGFONTW lf{};
        ASSERT_EQ(GetObjectW(font, sizeof lf, &lf), static_cast<int>(sizeof lf));
        EXPECT_EQ(lf.lfHeight, f.height);
        EXPECT_EQ(lf.lfWeight, f.weight);
        EXPECT_EQ(face(lf), f.face);
    }
    struct PenCase { int index; UINT style; COLORREF color; };
    for (const PenCase& p : {PenCase{WHITE_PEN, PS_SOLID, RGB(255, 255, 255)}, PenCase{BLACK_PEN, PS_SOLID, 0},
                             PenCase{NULL_PEN, PS_NULL, 0}}) {
        LOGPEN lp{};
        ASSERT_EQ(GetObjectW(GetStockObject(p.index), sizeof lp, &lp), static_cast<int>(sizeof lp));
        EXPECT_EQ(lp.lopnStyle, p.style);
        EXPECT_EQ(lp.lopnColor, p.color);
    }
    LOGBRUSH lb{};
    GetObjectW(GetStockObject(HOLLOW_BRUSH), sizeof lb, &lb);
    EXPECT_EQ(lb.lbStyle, BS_NULL);
    // Both names stand for the same index, so the handle must be the same too.
    EXPECT_EQ(GetStockObject(HOLLOW_BRUSH), GetStockObject(NULL_BRUSH));
    GetObjectW(GetStockObject(LTGRAY_BRUSH), sizeof lb, &lb);
    EXPECT_EQ(lb.lbColor, RGB(192, 192, 192));
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19})
        EXPECT_NE(GetStockObject(i), nullptr) << i;
    // Index 9 lies in the valid range but has no object.
    EXPECT_EQ(GetStockObject(9), nullptr);
    // A stock object survives DeleteObject.
    EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_PEN)));
    // Asking for the size shows that the handle still leads to a pen after the delete above.
    EXPECT_EQ(GetObjectW(GetStockObject(BLACK_PEN), 0, nullptr), static_cast<int>(sizeof(LOGPEN)));
}

TEST_F(ObjectsTest, AFontKeepsItsLogFontAndADeletedSelectedObjectStillDraws) {
    // The name is longer than the record can hold; the checks below expect its first 31 units,
    // with the 32nd left for the terminator.
    HFONT font = CreateFontW(-13, 0, 0, 0, FW_BOLD, TRUE, TRUE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                             u"A face name longer than thirty-one units is cut");
    ASSERT_NE(font, nullptr);
    LOGFONTW lf{};
    ASSERT_EQ(GetObjectW(ToGdiObj(font), sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfHeight, -13);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_EQ(lf.lfItalic, 1);
    EXPECT_EQ(lf.lfUnderline, 1);
    EXPECT_EQ(std::u16string(lf.lfFaceName), u"A face name longer than thirty-");
    HFONT twin = CreateFontIndirectW(&lf);
    LOGFONTW again{};
    GetObjectW(ToGdiObj(twin), sizeof again, &again);
    // A comparison of whole records also covers the units after the name, so it holds only because
    // CreateFontW zeroes the record first.
    EXPECT_EQ(std::memcmp(&lf, &again, sizeof lf), 0);

    // Selecting answers the previous object of the kind; a deleted object that is still
    // selected keeps working until it is replaced.
    EXPECT_EQ(SelectObject(dc, ToGdiObj(font)), GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(SelectObject(dc, ToGdiObj(twin)), ToGdiObj(font));
    EXPECT_TRUE(DeleteObject(ToGdiObj(twin)));
    // The handle is dead at once, yet the metrics and the text below still come from the font,
    // which the context keeps alive.
    EXPECT_EQ(GetObjectW(ToGdiObj(twin), sizeof lf, &lf), 0);
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    // The requested height of -13 means the character height, which is the cell height less the
    // internal leading.
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 13);
    EXPECT_EQ(tm.tmItalic, 1);
    EXPECT_EQ(tm.tmUnderlined, 1);
    EXPECT_TRUE(TextOutW(dc, 0, 0, u"still", 5));
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    EXPECT_TRUE(DeleteObject(ToGdiObj(font)));
    // Cleared first, so that the error read below must come from the second delete.
    SetLastError(0);
    EXPECT_FALSE(DeleteObject(ToGdiObj(font)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SelectObject(dc, ToGdiObj(font)), nullptr);
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(dc)));   // a context is not an object to delete
}

TEST_F(ObjectsTest, DcPenAndBrushDrawInTheContextsColours) {
    Clear(RGB(255, 255, 255));
    SelectObject(dc, GetStockObject(DC_PEN));
    SelectObject(dc, GetStockObject(DC_BRUSH));
    // The setters answer the colours they replace, here the starting ones: black for the pen and
    // white for the brush.
    EXPECT_EQ(SetDCPenColor(dc, RGB(255, 0, 0)), RGB(0, 0, 0));
    EXPECT_EQ(SetDCBrushColor(dc, RGB(0, 0, 255)), RGB(255, 255, 255));
    Rectangle(dc, 10, 10, 20, 20);
    // The corner 10,10 lies on the outline and shows the pen; 15,15 lies inside and shows the
    // brush.
    EXPECT_EQ(GetPixel(dc, 10, 10), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(dc, 15, 15), RGB(0, 0, 255));
    SelectObject(dc, GetStockObject(BLACK_PEN));
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
}

}  // namespace
