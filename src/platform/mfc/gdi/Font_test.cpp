/*
 * Checks how CFont turns point sizes into heights, what descriptions come back from made fonts,
 * and who owns the handle. The fonts are made through CFont and then read back with GetLogFont or
 * GetObjectW. The ownership test keeps the bare handle, so it can tell a deleted font from one
 * that was detached.
 */
#include "platform/mfc/gdi/Font.h"

#include "platform/mfc/gdi/DC.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace win;

struct MfcFontTest : kes::test::HeadlessWindows {
    void TearDown() override {
        mfc::CGdiObject::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
};

TEST_F(MfcFontTest, PointSizesBecomeNegativeCharacterHeightsAt96Dpi) {
    struct Case { int tenths; LONG height; };
    // At 96 dots per inch the height is tenths * 96 / 720, rounded: 100 gives 13.33 and so -13,
    // while 75 gives exactly -10. The row with -80 shows that the input's sign is dropped.
    const Case cases[] = {{80, -11}, {90, -12}, {100, -13}, {120, -16}, {75, -10}, {-80, -11}};
    mfc::CDC screen;
    ASSERT_TRUE(screen.Attach(GetDC(nullptr)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tenths);
        // Runs each size without a context and with the screen's, which must agree, since a
        // missing context means the screen.
        for (mfc::CDC* on : {static_cast<mfc::CDC*>(nullptr), &screen}) {
            mfc::CFont font;
            ASSERT_TRUE(font.CreatePointFont(c.tenths, u"Tahoma", on));
            LOGFONTW lf{};
            ASSERT_EQ(font.GetLogFont(&lf), static_cast<int>(sizeof lf));
            EXPECT_EQ(lf.lfHeight, c.height);
            EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
            EXPECT_EQ(lf.lfWeight, FW_DONTCARE);
            EXPECT_EQ(std::u16string(lf.lfFaceName), u"Tahoma");
        }
    }
    // A context from GetDC has to be released, not deleted. Detaching first leaves the CDC
    // destructor nothing to delete.
    ReleaseDC(nullptr, screen.Detach());
}

TEST_F(MfcFontTest, FaceNamesAreCutToTheFieldAndDescriptionsComeBack) {
    const std::u16string longName(40, u'x');
    mfc::CFont point;
    ASSERT_TRUE(point.CreatePointFont(80, longName.c_str()));
    LOGFONTW lf{};
    point.GetLogFont(&lf);
    // LF_FACESIZE is 32 and counts the closing null, so 31 of the 40 letters remain.
    EXPECT_EQ(std::u16string(lf.lfFaceName), longName.substr(0, LF_FACESIZE - 1));

    mfc::CFont made;
    ASSERT_TRUE(made.CreateFont(-13, 0, 0, 0, FW_BOLD, 1, 0, 1, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                DEFAULT_QUALITY, VARIABLE_PITCH | FF_SWISS, u"Verdana"));
    made.GetLogFont(&lf);
    EXPECT_EQ(lf.lfHeight, -13);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_EQ(lf.lfItalic, 1);
    EXPECT_EQ(lf.lfStrikeOut, 1);
    EXPECT_EQ(lf.lfPitchAndFamily, VARIABLE_PITCH | FF_SWISS);
    EXPECT_EQ(std::u16string(lf.lfFaceName), u"Verdana");

    // The bold variant of a stock font, as the owner-drawn menus make it.
    LOGFONTW stock{};
    ASSERT_NE(GetObjectW(GetStockObject(ANSI_VAR_FONT), sizeof stock, &stock), 0);
    // Only the weight changes, so the height must come back as the stock font has it.
    stock.lfWeight = FW_BOLD;
    mfc::CFont bold;
    ASSERT_TRUE(bold.CreateFontIndirect(&stock));
    bold.GetLogFont(&lf);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_EQ(lf.lfHeight, stock.lfHeight);
}

TEST_F(MfcFontTest, AFontHoldsOneHandleAndDeletesItWhenItGoes) {
    HGDIOBJ handle = nullptr;
    {
        mfc::CFont font;
        ASSERT_TRUE(font.CreatePointFont(80, u"Tahoma"));
        handle = font.m_hObject;
        EXPECT_EQ(mfc::CFont::FromHandle(font), &font);
        // A second creation is refused and leaves the first font as it was.
        EXPECT_FALSE(font.CreatePointFont(120, u"Tahoma"));
        EXPECT_EQ(font.m_hObject, handle);
        LOGFONTW lf{};
        // The description pointer is valid, so the refusal can only come from the font already
        // held.
        EXPECT_FALSE(font.CreateFontIndirect(&lf));
        EXPECT_EQ(font.m_hObject, handle);
    }
    LOGFONTW lf{};
    EXPECT_EQ(GetObjectW(handle, sizeof lf, &lf), 0);   // deleted

    mfc::CFont kept;
    ASSERT_TRUE(kept.CreatePointFont(80, u"Tahoma"));
    handle = kept.Detach();
    EXPECT_EQ(kept.m_hObject, nullptr);
    // Detach took the object out of the map, so the lookup now answers a temporary.
    EXPECT_NE(mfc::CFont::FromHandle(reinterpret_cast<HFONT>(handle)), &kept);
    EXPECT_NE(GetObjectW(handle, sizeof lf, &lf), 0);
    // After Detach the handle belongs to the test, and the destructor of kept no longer deletes
    // it.
    DeleteObject(handle);
}

}  // namespace
