/*
 * Checks the window picture functions from three sides: the saved file, the described bitmap and
 * the captured rectangle. Each test of the fixture gets a fresh, framed window with a red client
 * area, so a wrong origin shows up as a second colour. Written BMP files are read back by a
 * separate Python program, whose findings come as JSON, so the writer is not judged by its own
 * code. Bitmaps of several depths are built here to cover the colour tables and row padding.
 */
#include "shared/gui/KSWindowImage.h"

#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/Json.h"
#include "support/PeerProcess.h"

#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

// What a picture viewer finds in the file (tests/peers/bmp_check.py).
Json ReadBmp(const std::u16string& windowsPath) {
    std::string output;
    const int status = RunProgram({"/usr/bin/python3", KES_TEST_PEERS_DIR "/bmp_check.py", ToLinuxPath(windowsPath)}, &output);
    // These are EXPECTs because gtest's ASSERT macros need a function returning void. After a
    // failure the function still returns what it has, with the script's output in the message.
    EXPECT_EQ(status, 0) << output;
    Json found;
    EXPECT_TRUE(Json::Parse(output, found)) << output;
    return found;
}

std::vector<std::string> Strings(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list.Items()) out.push_back(item.Str());
    return out;
}

// A framed window whose client area is all red: a picture taken from the window's corner
// would show its caption and border.
LRESULT RedProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    // BeginPaint also validates the update region; without the BeginPaint and EndPaint pair
    // Windows would go on sending WM_PAINT. The brush is never selected into the DC, so it can be
    // deleted as soon as the fill is done.
    if (m == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT client;
        GetClientRect(w, &client);
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        FillRect(dc, &client, red);
        DeleteObject(ToGdiObj(red));
        EndPaint(w, &ps);
        return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
}

class KSWindowImageTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_NE(RegisterTestClass(u"KSRedWindow", RedProc), 0);
        m_window = CreateWindowExW(0, u"KSRedWindow", u"Picture", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 120, 200, 150,
                                   nullptr, nullptr, TestModule(), nullptr);
        ASSERT_NE(m_window, nullptr);
        // Sends the pending WM_PAINT at once, so that the client area is red before a test takes
        // its picture.
        UpdateWindow(m_window);
    }
    void TearDown() override {
        // The window goes before the base class is torn down. A test that destroys it itself must
        // set m_window to null, which skips this call.
        if (m_window) DestroyWindow(m_window);
        HeadlessWindows::TearDown();
    }
    HWND m_window = nullptr;
};

TEST_F(KSWindowImageTest, TheClientAreaIsSavedScaledAsAReadableBmp) {
    RECT client;
    ASSERT_TRUE(GetClientRect(m_window, &client));
    struct Case {
        int width, height;
        long long expectedWidth, expectedHeight;
    } cases[] = {{0, 0, 32, 32}, {-1, -1, client.right, client.bottom}, {64, 0, 64, 32}, {-1, 20, client.right, 20}};
    // Width and height follow their rules separately: {64, 0} gives 64 by 32, and {-1, 20} keeps
    // the client's width only. Every round writes the same path, so a later, smaller picture also
    // shows that nothing of a longer file stays behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " by " << c.height);
        const std::u16string file = u"C:\\picture.bmp";
        ASSERT_TRUE(KSSaveWindowImage(m_window, file.c_str(), c.width, c.height));
        const Json bmp = ReadBmp(file);
        EXPECT_TRUE(bmp["errors"].Items().empty()) << CanonicalJson(bmp);
        EXPECT_EQ(bmp["biWidth"].Int(), c.expectedWidth);
        EXPECT_EQ(bmp["biHeight"].Int(), c.expectedHeight);
        EXPECT_EQ(bmp["biBitCount"].Int(), 32);
        EXPECT_EQ(bmp["biClrUsed"].Int(), 0);
        EXPECT_EQ(bmp["bfOffBits"].Int(), 54);
        // At 32 bits a row needs no padding, so the size is exact: 32 by 32 gives 54 + 4096 = 4150
        // bytes.
        EXPECT_EQ(bmp["fileSize"].Int(), 54 + c.expectedWidth * c.expectedHeight * 4);
        // Only the client area: no caption or frame colour.
        EXPECT_EQ(Strings(bmp["colours"]), std::vector<std::string>{"ff0000"}) << CanonicalJson(bmp);
    }
}

TEST_F(KSWindowImageTest, TheOriginIsTheClientsCornerOnTheScreen) {
    POINT origin{};
    ASSERT_TRUE(KSGetClientOriginOnScreen(m_window, &origin));
    POINT expected{0, 0};
    // Converts the point in place, so the client's own (0,0) becomes its screen position.
    ClientToScreen(m_window, &expected);
    EXPECT_EQ(origin.x, expected.x);
    EXPECT_EQ(origin.y, expected.y);
    // A framed window's client area is inside its frame, below its caption.
    RECT frame;
    GetWindowRect(m_window, &frame);
    EXPECT_GT(origin.x, frame.left);
    EXPECT_GT(origin.y, frame.top);
}

TEST_F(KSWindowImageTest, AFileThatCannotBeWrittenOrAWindowThatIsNoneAnswerFalse) {
    EXPECT_FALSE(KSSaveWindowImage(m_window, u"C:\\no such folder\\picture.bmp", 0, 0));
    // The handle is kept for the calls below, while the member is cleared so that TearDown does
    // not destroy the window a second time.
    HWND gone = m_window;
    DestroyWindow(m_window);
    m_window = nullptr;
    EXPECT_FALSE(KSSaveWindowImage(gone, u"C:\\picture.bmp", 0, 0));
    POINT origin{};
    EXPECT_FALSE(KSGetClientOriginOnScreen(gone, &origin));
}

// Makes a bitmap of the given depth with pixels that GDI allocates; the caller deletes it. The
// buffer has room for 256 colours whatever the depth, because a biClrUsed of 0 means a full table:
// 16 entries are read at 4 bits, 256 at 8 bits.
HBITMAP Dib(int width, int height, WORD bits) {
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(info.data());
    *h = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, height, 1, bits, BI_RGB, 0, 0, 0, 0, 0};
    auto* table = reinterpret_cast<RGBQUAD*>(info.data() + sizeof(BITMAPINFOHEADER));
    for (int i = 0; i < 256; ++i) table[i] = RGBQUAD{static_cast<BYTE>(i), 0, static_cast<BYTE>(255 - i), 0};
    void* pixels = nullptr;
    return CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(info.data()), DIB_RGB_COLORS, &pixels, nullptr, 0);
}

// Each depth is described with the rounded bit count and its colour table, and the written file
// places the pixels behind the table.
TEST_F(KSWindowImageTest, EachDepthIsDescribedAndWrittenWithItsColourTable) {
    HDC screen = GetDC(nullptr);
    struct Case {
        const char* what;
        HBITMAP bitmap;
        int bitCount;
        int colours;
        int imageSize;
    } cases[] = {
        // 33 one-bit pixels need two DWORDs a row.
        {"monochrome 33 x 5", CreateBitmap(33, 5, 1, 1, nullptr), 1, 2, 8 * 5},
        {"4 bits 10 x 3", Dib(10, 3, 4), 4, 16, 8 * 3},
        {"8 bits 63 x 4", Dib(63, 4, 8), 8, 256, 64 * 4},
        {"16 bits as 24, 5 x 2", Dib(5, 2, 16), 24, 0, 16 * 2},
        {"24 bits 5 x 2", Dib(5, 2, 24), 24, 0, 16 * 2},
        {"the screen's 7 x 3", CreateCompatibleBitmap(screen, 7, 3), 32, 0, 28 * 3},
    };
    // Rows are padded to whole DWORDs, which gives the expected sizes: 10 pixels of 4 bits are 40
    // bits, so 8 bytes; 63 of 8 bits take 64 bytes; 5 of 24 bits are 15 bytes, padded to 16.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.bitmap, nullptr);
        std::vector<BYTE> info = KSCreateBitmapInfo(c.bitmap);
        ASSERT_EQ(info.size(), sizeof(BITMAPINFOHEADER) + c.colours * sizeof(RGBQUAD));
        auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
        // A copy, so the checks use the header as it was described, whatever GetDIBits later does
        // to the one in the buffer.
        BITMAPINFOHEADER h = bmi->bmiHeader;
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biBitCount, c.bitCount);
        EXPECT_EQ(h.biClrUsed, static_cast<DWORD>(c.colours));
        EXPECT_EQ(h.biSizeImage, static_cast<DWORD>(c.imageSize));
        EXPECT_EQ(h.biCompression, BI_RGB);
        std::vector<BYTE> pixels(h.biSizeImage);
        // Fills the pixels and, up to 8 bits, the colour table behind the header. The header is
        // passed for writing too, so the colour count is set again before the file is written from
        // it.
        ASSERT_GT(GetDIBits(screen, c.bitmap, 0, static_cast<UINT>(h.biHeight), pixels.data(), bmi, DIB_RGB_COLORS), 0);
        bmi->bmiHeader.biClrUsed = static_cast<DWORD>(c.colours);
        ASSERT_TRUE(KSWriteBitmapFile(u"C:\\depth.bmp", bmi, pixels.data()));
        const Json bmp = ReadBmp(u"C:\\depth.bmp");
        EXPECT_TRUE(bmp["errors"].Items().empty()) << CanonicalJson(bmp);
        EXPECT_EQ(bmp["bfOffBits"].Int(), 54 + 4 * c.colours);
        EXPECT_EQ(bmp["bfSize"].Int(), 54 + 4 * c.colours + c.imageSize);
        EXPECT_EQ(bmp["biBitCount"].Int(), c.bitCount);
        DeleteObject(ToGdiObj(c.bitmap));
    }
    ReleaseDC(nullptr, screen);
    EXPECT_TRUE(KSCreateBitmapInfo(nullptr).empty());
}

TEST_F(KSWindowImageTest, ARectangleOffTheScreenGivesNoBitmap) {
    // The first rectangle lies wholly left of and above the screen; the second is on it but has no
    // width (50 to 50). Both must give null, not an empty bitmap.
    EXPECT_EQ(KSCaptureScreenRect(RECT{-300, -300, -10, -10}), nullptr);
    EXPECT_EQ(KSCaptureScreenRect(RECT{50, 50, 50, 80}), nullptr);
    HBITMAP cut = KSCaptureScreenRect(RECT{-10, -20, 30, 40});   // cut to the screen: 30 by 40
    ASSERT_NE(cut, nullptr);
    BITMAP shape{};
    GetObjectW(ToGdiObj(cut), sizeof shape, &shape);
    EXPECT_EQ(shape.bmWidth, 30);
    EXPECT_EQ(shape.bmHeight, 40);
    DeleteObject(ToGdiObj(cut));
}

}  // namespace
}  // namespace kes::test
