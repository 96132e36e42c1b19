/*
 * Checks the picture control by comparing pixels on the headless screen with the DIB resource it
 * has to show, or with a plain static beside it. Picture decodes the resource separately, so the
 * expected colours do not come from the code under test. A test calls Make, then LoadDIB, then
 * Repaint, and counts the wrong pixels with Misses. The display depth outlives a test, so those
 * that depend on it set it themselves and TearDown returns it to 32 bits.
 */
#include "shared/gui/KSBitmapCtrl.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/resources/DataResource.h"
#include "platform/rt/Module.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <cstring>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

// A picture of the library's resources as the screen shows it, pixel by pixel, top row first.
class Picture {
public:
    // The resource holds a whole BMP file: a 14-byte file header with the pixel offset at byte 10,
    // then the 40-byte info header and the colour table. The fields are copied with memcpy because
    // they need not be aligned. If the resource is not found the size stays 0 and the pointers
    // null, and At must not be called.
    explicit Picture(WORD id) {
        HMODULE self = GetModuleHandleW(nullptr);
        HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(id), u"DIB");
        if (!found) return;
        const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
        std::memcpy(&m_info, data + 14, sizeof m_info);
        DWORD offBits = 0;
        std::memcpy(&offBits, data + 10, 4);
        m_table = data + 14 + 40;
        m_bits = data + offBits;
    }
    COLORREF At(int x, int y) const {
        // Rows of 8-bit pixels are padded to four bytes, so 63 pixels take 64. The bottom row is
        // stored first: with a height of 200, y = 0 reads stored row 199.
        const DWORD stride = (static_cast<DWORD>(m_info.biWidth) + 3) & ~3u;
        const BYTE index = m_bits[(m_info.biHeight - 1 - y) * stride + x];
        // A table entry is four bytes, blue first, hence the reversed indices for RGB.
        const BYTE* quad = m_table + 4 * index;
        return RGB(quad[2], quad[1], quad[0]);
    }
    int Width() const { return m_info.biWidth; }
    int Height() const { return m_info.biHeight; }

private:
    BITMAPINFOHEADER m_info{};
    const BYTE* m_table = nullptr;
    const BYTE* m_bits = nullptr;
};

class KSBitmapCtrlTest : public HeadlessWindows {
protected:
    void TearDown() override {
        win::test::SetDisplayDepth(32);
        // Destroying the parent takes both children with it, and this has to happen before the
        // base fixture is torn down.
        if (m_parent) DestroyWindow(m_parent);
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // A borderless parent with the picture control at its corner (window and client
    // coordinates are the same) and, beside it, a plain static to compare with.
    void Make(int width, int height) {
        // For a width of 63 the parent is 146 wide and the plain static begins at x = 83, the
        // offset the comparisons below add.
        m_parent = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 10, 10, 2 * width + 20, height, nullptr,
                                   nullptr, nullptr, nullptr);
        ASSERT_NE(m_parent, nullptr);
        HWND picture = CreateWindowExW(0, u"Static", u"No picture", WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, width, height,
                                       m_parent, reinterpret_cast<HMENU>(1092), nullptr, nullptr);
        m_plain = CreateWindowExW(0, u"Static", u"No picture", WS_CHILD | WS_VISIBLE | SS_LEFT, width + 20, 0, width,
                                  height, m_parent, nullptr, nullptr, nullptr);
        ASSERT_TRUE(m_ctrl.SubclassWindow(picture));
    }
    void Repaint() {
        // The parent is updated before its children: it has no WS_CLIPCHILDREN, so painting it
        // last could cover them.
        for (HWND w : {m_parent, m_ctrl.m_hWnd, m_plain}) InvalidateRect(w, nullptr, TRUE);
        UpdateWindow(m_parent);
        UpdateWindow(m_ctrl.m_hWnd);
        UpdateWindow(m_plain);
    }
    // The count of pixels of the control that differ from the expectation.
    template <typename Expected>
    int Misses(int width, int height, Expected expected) const {
        // Pixels are read in the parent's coordinates, so an expectation can also reach over to
        // the plain static.
        int misses = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) misses += win::test::WindowPixel(m_parent, x, y) != expected(x, y);
        return misses;
    }

    HWND m_parent = nullptr;
    HWND m_plain = nullptr;
    CKSBitmapCtrl m_ctrl;
};

TEST_F(KSBitmapCtrlTest, TheDisplaysDepthPicksThePicture) {
    const Picture low(130), palette(131);
    ASSERT_EQ(low.Width(), 63);
    // The two pictures differ, so the pixels tell which one is shown.
    int differ = 0;
    for (int y = 0; y < 200; ++y) differ += low.At(31, y) != palette.At(31, y);
    ASSERT_GT(differ, 0);

    struct Case {
        int depth;
        int lowId, paletteId, highId;
        const Picture* shown;
    } cases[] = {
        {32, 130, 131, -1, &palette},   // true colour: the palette picture without a high-colour one
        {8, 130, 131, -1, &palette},    // a palette display
        {4, 130, 131, -1, &low},        // 16 colours, no palette
        {32, 130, -1, -1, &low},
        {8, 130, -1, -1, &low},
        {32, 132, 131, 130, &low},      // the high-colour picture first
    };
    Make(63, 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " bits, " << c.lowId << " " << c.paletteId << " " << c.highId);
        // The depth is set before LoadDIB so that the load already sees the display of this case.
        ASSERT_TRUE(win::test::SetDisplayDepth(c.depth));
        m_ctrl.LoadDIB(c.lowId, c.paletteId, c.highId);
        Repaint();
        EXPECT_EQ(Misses(63, 200, [&](int x, int y) { return c.shown->At(x, y); }), 0);
    }
}

// With these offsets control pixel (0, 0) shows picture pixel (11, 50) and the last one, (40, 99),
// shows (51, 149).
TEST_F(KSBitmapCtrlTest, AControlSmallerThanThePictureShowsItsMiddle) {
    const Picture picture(131);
    Make(41, 100);
    m_ctrl.LoadDIB(130, 131, -1);
    Repaint();
    // (63 - 41) / 2 and (200 - 100) / 2 pixels cut off on each side.
    EXPECT_EQ(Misses(41, 100, [&](int x, int y) { return picture.At(x + 11, y + 50); }), 0);
}

TEST_F(KSBitmapCtrlTest, AMissingPictureLeavesAPlainStatic) {
    Make(63, 200);
    // A good picture is loaded first, so that a failed load which kept the old one would show up
    // in the pixels.
    m_ctrl.LoadDIB(130, 131, -1);
    m_ctrl.LoadDIB(132, 133, -1);   // the picture before is forgotten too
    Repaint();
    EXPECT_EQ(Misses(63, 200, [&](int x, int y) { return win::test::WindowPixel(m_parent, x + 83, y); }), 0);
    // And the plain static does show its text.
    EXPECT_GT(Misses(63, 200, [&](int, int) { return win::test::WindowPixel(m_parent, 62, 199); }), 0);
}

// Pictures whose header, colour table or pixels lie past the end of the resource.
std::vector<BYTE> Dib(DWORD headerSize, DWORD coloursUsed, DWORD offBits, DWORD totalSize) {
    std::vector<BYTE> out(totalSize, 0);
    // Fields that do not fit into totalSize are dropped, which lets a cut file be built: with 30
    // bytes the write at 26 still fits, the one at 46 does not.
    auto put = [&](std::size_t at, DWORD value) {
        if (at + 4 <= out.size()) std::memcpy(out.data() + at, &value, 4);
    };
    out[0] = 'B';
    out[1] = 'M';
    put(2, totalSize);
    put(10, offBits);
    put(14, headerSize);
    put(18, 4);                   // width
    put(22, 4);                   // height
    put(26, 1 | (8u << 16));      // one plane, 8 bits
    put(46, coloursUsed);
    return out;
}
// The first is 30 bytes long where the headers alone take 54. The second claims 5000 colours,
// 20000 bytes of table, in a resource of 118 bytes. The third is 78 bytes long but puts its pixels
// at 4096. The vectors stand before the resources that take their pointers, since globals of one
// file are constructed in order and destroyed in reverse.
const std::vector<BYTE> kCut = Dib(40, 0, 54 + 1024, 30);
const std::vector<BYTE> kTableTooLong = Dib(40, 5000, 54, 54 + 64);
const std::vector<BYTE> kBitsPastTheEnd = Dib(40, 2, 4096, 54 + 8 + 16);
const DataResource kCutDib(u"DIB", MAKEINTRESOURCEW(4801), kCut.data(), static_cast<DWORD>(kCut.size()));
const DataResource kLongTableDib(u"DIB", MAKEINTRESOURCEW(4802), kTableTooLong.data(),
                                 static_cast<DWORD>(kTableTooLong.size()));
const DataResource kFarBitsDib(u"DIB", MAKEINTRESOURCEW(4803), kBitsPastTheEnd.data(),
                               static_cast<DWORD>(kBitsPastTheEnd.size()));

TEST_F(KSBitmapCtrlTest, AMalformedPictureIsNoPicture) {
    Make(63, 200);
    for (int id : {4801, 4802, 4803}) {
        SCOPED_TRACE(id);
        // Only the first id is given, so it is the one tried at whatever depth is set.
        m_ctrl.LoadDIB(id, -1, -1);
        Repaint();
        EXPECT_EQ(Misses(63, 200, [&](int x, int y) { return win::test::WindowPixel(m_parent, x + 83, y); }), 0);
    }
}

// Reacting to a WM_PALETTECHANGED that the control caused itself would make it realize its palette
// again and again, so that case must leave the window without an update region.
TEST_F(KSBitmapCtrlTest, ThePaletteIsRealizedOnlyWhereItMapsColoursAndNotForItsOwnChange) {
    struct Case {
        int depth;
        UINT message;
        bool fromSelf;
        bool repaints;
    } cases[] = {
        {8, mfc::WM_QUERYNEWPALETTE, false, true},
        {8, mfc::WM_PALETTECHANGED, false, true},
        {8, mfc::WM_PALETTECHANGED, true, false},
        {32, mfc::WM_QUERYNEWPALETTE, false, false},
        {32, mfc::WM_PALETTECHANGED, false, false},
    };
    Make(63, 200);
    m_ctrl.LoadDIB(130, 131, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " bits, message " << c.message << (c.fromSelf ? " from itself" : ""));
        ASSERT_TRUE(win::test::SetDisplayDepth(c.depth));
        // The update region has to be empty before the message is sent, or an old one would pass
        // for a repaint.
        Repaint();
        RECT dirty{};
        ASSERT_FALSE(GetUpdateRect(m_ctrl.m_hWnd, &dirty, FALSE));
        // WM_PALETTECHANGED carries in wParam the window that changed the palette; the plain
        // static stands for a foreign one.
        const WPARAM from = reinterpret_cast<WPARAM>(c.fromSelf ? m_ctrl.m_hWnd : m_plain);
        const LRESULT answer = SendMessageW(m_ctrl.m_hWnd, c.message, c.message == mfc::WM_PALETTECHANGED ? from : 0, 0);
        if (c.message == mfc::WM_QUERYNEWPALETTE) {
            EXPECT_EQ(answer, TRUE);
        }
        EXPECT_EQ(GetUpdateRect(m_ctrl.m_hWnd, &dirty, FALSE) != FALSE, c.repaints);
    }
}

}  // namespace
}  // namespace kes::test
