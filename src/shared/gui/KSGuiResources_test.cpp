// The GUI library's resources, as a program linking the library finds them in its own module.
#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/DialogTemplate.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Module.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "support/TempRoot.h"

#include <cstring>
#include <string>

namespace {

using namespace win;

class KSGuiResourcesTest : public kes::test::TempRoot {};

TEST_F(KSGuiResourcesTest, TheLinksAndTheVersionTextAreInTheStringTable) {
    struct Case {
        UINT id;
        std::u16string text;
    } cases[] = {
        {2107, u"https://www.kestrova.example/"},
        {2118, u"https://www.kestrova.example/docs/"},
        {2119, u"https://www.kestrova.example/support/"},
        {2120, u"(Version %s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        WCHAR buffer[128] = {};
        EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), c.id, buffer, 128), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::u16string(buffer), c.text);
    }
}

// The About picture in two forms: 256 colours, and 255 for palette displays, which keep 20 of
// their own.
TEST_F(KSGuiResourcesTest, TheAboutPicturesAre8BitDibsOf63By200) {
    struct Case {
        WORD id;
        DWORD colours;
    } cases[] = {{130, 256}, {131, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HMODULE self = GetModuleHandleW(nullptr);
        HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(c.id), u"DIB");
        ASSERT_NE(found, nullptr);
        const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
        const DWORD size = SizeofResource(self, found);
        ASSERT_GE(size, 54u);
        EXPECT_EQ(std::memcmp(data, "BM", 2), 0);
        BITMAPINFOHEADER h;
        std::memcpy(&h, data + 14, sizeof h);
        DWORD offBits;
        std::memcpy(&offBits, data + 10, 4);
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, 63);
        EXPECT_EQ(h.biHeight, 200);
        EXPECT_EQ(h.biBitCount, 8);
        EXPECT_EQ(h.biClrUsed, c.colours);
        EXPECT_EQ(offBits, 54 + 4 * c.colours);
        EXPECT_EQ(size, offBits + 64 * 200);   // rows of 63 bytes padded to 64
        // Every pixel names an entry of the table.
        DWORD highest = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 63; ++x) highest = std::max<DWORD>(highest, data[offBits + y * 64 + x]);
        EXPECT_LT(highest, c.colours);
    }
    EXPECT_EQ(FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(132), u"DIB"), nullptr);
}

TEST_F(KSGuiResourcesTest, TheHandCursorPointsWithItsFingerTip) {
    HCURSOR hand = LoadCursorW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(203));
    ASSERT_NE(hand, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(reinterpret_cast<HICON>(hand), &info));
    EXPECT_FALSE(info.fIcon);
    EXPECT_EQ(info.xHotspot, 12u);
    EXPECT_EQ(info.yHotspot, 2u);
    if (info.hbmMask) DeleteObject(ToGdiObj(info.hbmMask));
    if (info.hbmColor) DeleteObject(ToGdiObj(info.hbmColor));
}

// Dialog bases: the About page's template, with the places and sizes its page relies on.
TEST_F(KSGuiResourcesTest, TheAboutTemplateHoldsThePictureTheTextsTheLinksAndTheOptions) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(199), RT_DIALOG);
    ASSERT_NE(found, nullptr);
    DialogTemplateData about;
    ASSERT_TRUE(ParseDialogTemplate(LockResource(LoadResource(self, found)), SizeofResource(self, found), about));
    EXPECT_EQ(about.cx, 235);
    EXPECT_EQ(about.cy, 154);
    EXPECT_EQ(about.caption, u"About");
    EXPECT_EQ(about.pointSize, 8);
    EXPECT_EQ(about.face, u"MS Sans Serif");
    EXPECT_NE(about.style & WS_CHILD, 0u);
    struct Case {
        DWORD id;
        short x, y, cx, cy;   // 0 sizes: not fixed
        std::u16string text;
    } cases[] = {
        {1092, 6, 9, 42, 123, u""},
        {2106, 55, 9, 0, 0, u"Kestrova Product N.NN"},
        {2018, 141, 9, 0, 0, u"(Version X.XX. Beta)"},
        {2124, 55, 20, 0, 0, u""},
        {2122, 55, 37, 0, 0, u"Kestrova Links:"},
        {2123, 55, 46, 0, 0, u""},
        {1100, 59, 48, 0, 0, u"Home Page"},
        {2104, 59, 59, 0, 0, u"Documentation"},
        {2105, 59, 70, 0, 0, u"Product Support/Suggestions"},
        {2125, 55, 89, 0, 0, u"Installed Options:"},
        {2126, 55, 98, 171, 38, u""},
    };
    ASSERT_EQ(about.items.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const DialogItem& item = about.items[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(item.id, c.id);
        EXPECT_EQ(item.x, c.x);
        EXPECT_EQ(item.y, c.y);
        if (c.cx) {
            EXPECT_EQ(item.cx, c.cx);
            EXPECT_EQ(item.cy, c.cy);
        }
        if (!c.text.empty()) {
            EXPECT_EQ(item.text.name, c.text);
        }
    }
    // The texts of 2018 and 2106 are right- and left-aligned; the options text takes several lines.
    EXPECT_EQ(about.items[2].style & SS_TYPEMASK, SS_RIGHT);
    EXPECT_EQ(about.items[1].style & SS_TYPEMASK, SS_LEFT);
    EXPECT_NE(about.items[10].style & ES_MULTILINE, 0u);
}

// Category list: the sort arrows of the classic look, bitmap resources (packed DIBs) of 14 by 14
// in 16 colours, drawn in the greys that LR_LOADMAP3DCOLORS maps; 218 (ascending) points down,
// 219 up.
TEST_F(KSGuiResourcesTest, TheSortArrowsAre16ColourBitmapsOf14By14) {
    struct Case {
        WORD id;
        bool down;
    } cases[] = {{218, true}, {219, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HMODULE self = GetModuleHandleW(nullptr);
        HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(c.id), RT_BITMAP);
        ASSERT_NE(found, nullptr);
        const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
        ASSERT_EQ(SizeofResource(self, found), 40u + 16 * 4 + 8 * 14);   // rows of 7 bytes padded to 8
        BITMAPINFOHEADER h;
        std::memcpy(&h, data, sizeof h);
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, 14);
        EXPECT_EQ(h.biHeight, 14);
        EXPECT_EQ(h.biBitCount, 4);
        EXPECT_EQ(h.biClrUsed, 16u);
        // The widest row of the triangle is its base: at the top for a down arrow (bottom-up rows).
        const BYTE* bits = data + 40 + 16 * 4;
        auto inked = [&](int row) {
            int n = 0;
            for (int x = 0; x < 14; ++x) n += ((bits[row * 8 + x / 2] >> (x % 2 ? 0 : 4)) & 0xF) != 7;   // 7: grey 192
            return n;
        };
        int widest = 0;
        for (int row = 1; row < 14; ++row)
            if (inked(row) > inked(widest)) widest = row;
        EXPECT_EQ(widest > 7, c.down) << widest;

        HBITMAP loaded = static_cast<HBITMAP>(LoadImageW(self, MAKEINTRESOURCEW(c.id), IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS));
        ASSERT_NE(loaded, nullptr);
        BITMAP facts{};
        ASSERT_TRUE(GetObjectW(ToGdiObj(loaded), sizeof facts, &facts));
        EXPECT_EQ(facts.bmWidth, 14);
        EXPECT_EQ(facts.bmHeight, 14);
        DeleteObject(ToGdiObj(loaded));
    }
}

}  // namespace
