/*
 * Loads icons, cursors and bitmaps through the public calls, draws the icons and cursors over a
 * known ground colour, and checks single pixels, sizes, hot spots and handle identity. The
 * pictures come from the program's own resources, from files written during a test, and from the
 * system set. Most checks follow one pattern: load, Draw, then GetPixel on the fixture's dc, where
 * a ground pixel means the picture is transparent there. Tests of failure clear the last error
 * first, so that a value left over from an earlier call cannot satisfy them.
 */
#include "platform/gdi/DrawingWindow_test.h"
#include "platform/resources/DataResource.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// The test program's resources (src/platform/resources/test_res):
//   icon/101.ico    a 16x16 green image (24 bits) and a 32x32 one (32 bits), red on its left
//                   half and transparent on its right half through its alpha;
//   cursor/102.cur  32x32, transparent top half (AND mask), blue bottom half, hot spot (5, 7).
namespace {

using namespace win;

struct IconImageTest : kes::test::DrawingWindow {
    // None of the test pictures contains this colour, so finding it proves that nothing was drawn
    // at that pixel.
    static constexpr COLORREF kGround = RGB(0, 128, 128);
    HINSTANCE self = GetModuleHandleW(nullptr);

    SIZE SizeOf(HICON icon) {
        ICONINFO info{};
        EXPECT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        // The colour bitmap is preferred for the size, because an icon without one keeps two
        // halves in its mask, which is then twice as high.
        GetObjectW(ToGdiObj(info.hbmColor ? info.hbmColor : info.hbmMask), sizeof bm, &bm);
        // GetIconInfo hands out new bitmaps that belong to the caller, so both are deleted here
        // and in HotSpot.
        DeleteObject(ToGdiObj(info.hbmMask));
        if (info.hbmColor) DeleteObject(ToGdiObj(info.hbmColor));
        return SIZE{bm.bmWidth, bm.bmHeight};
    }
    POINT HotSpot(HICON icon) {
        ICONINFO info{};
        EXPECT_TRUE(GetIconInfo(icon, &info));
        DeleteObject(ToGdiObj(info.hbmMask));
        if (info.hbmColor) DeleteObject(ToGdiObj(info.hbmColor));
        return POINT{static_cast<LONG>(info.xHotspot), static_cast<LONG>(info.yHotspot)};
    }
    // Draws the icon at its own size at (0, 0) over the ground colour.
    void Draw(HICON icon) {
        // Clearing first keeps pixels of an earlier picture from passing for this one.
        Clear(kGround);
        // A failed ASSERT leaves only this helper; the calling test goes on to its pixel checks.
        ASSERT_TRUE(DrawIconEx(dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
    }
    // Gives an empty vector if the resource is not found, after recording the failure.
    std::vector<BYTE> ResourceBytes(LPCWSTR name, LPCWSTR type) {
        HRSRC found = FindResourceW(self, name, type);
        EXPECT_NE(found, nullptr);
        if (!found) return {};
        const auto* p = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
        return std::vector<BYTE>(p, p + SizeofResource(self, found));
    }
    // Replaces any file of the same name. The stream is a temporary, closed at the end of its
    // statement, so the bytes are on disk before the path is returned in its Z: form.
    std::u16string WriteFile(const char* name, const std::vector<BYTE>& bytes) {
        const std::string path = RootPath() + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return Utf8ToUtf16("Z:" + path);
    }
};

TEST_F(IconImageTest, AModuleIconIsTheImageOfTheSystemSizeSharedByEveryLoad) {
    HICON icon = LoadIconW(self, MAKEINTRESOURCEW(101));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(SizeOf(icon).cx, 32);
    Draw(icon);
    EXPECT_EQ(GetPixel(dc, 3, 20), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(dc, 20, 3), kGround);   // transparent by its alpha
    // The text "#101" and the integer 101 lead to the same shared entry.
    EXPECT_EQ(LoadIconW(self, u"#101"), icon);
    // LR_DEFAULTSIZE turns 0x0 into the system size, which is what LoadIconW asks for as well.
    EXPECT_EQ(LoadImageW(self, MAKEINTRESOURCEW(101), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED), icon);
    // A shared icon outlives DestroyIcon: whoever else loaded it still draws it.
    EXPECT_TRUE(DestroyIcon(icon));
    Draw(icon);
    EXPECT_EQ(GetPixel(dc, 3, 20), RGB(255, 0, 0));

    SetLastError(0);
    EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(999)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(IconImageTest, LoadImageTakesTheNearestImageAtTheSizeAskedAndCopiesUnlessShared) {
    struct Case {
        int cx, cy;
        UINT flags;
        LONG size;        // of the icon made
        COLORREF left;    // its pixel (1, size - 2)
        COLORREF right;   // its pixel (size - 2, 1)
    };
    const COLORREF green = RGB(0, 255, 0), red = RGB(255, 0, 0);
    const Case cases[] = {
        {16, 16, 0, 16, green, green},
        {20, 20, 0, 20, green, green},            // nearer 16 than 32, stretched
        {0, 0, 0, 32, red, kGround},              // the image of the system size, at its own size
        {48, 48, 0, 48, red, kGround},            // the 32 image, stretched
        {0, 0, LR_DEFAULTSIZE, 32, red, kGround},
    };
    // For 20x20 the 16 image is 8 away and the 32 one 24, hence green; for 48x48 the distances are
    // 64 and 32, hence the red one.
    for (const Case& c : cases) {
        HANDLE first = LoadImageW(self, MAKEINTRESOURCEW(101), IMAGE_ICON, c.cx, c.cy, c.flags);
        HANDLE second = LoadImageW(self, MAKEINTRESOURCEW(101), IMAGE_ICON, c.cx, c.cy, c.flags);
        ASSERT_NE(first, nullptr) << c.cx;
        // Without LR_SHARED each call makes a separate icon, even for equal arguments.
        EXPECT_NE(first, second) << c.cx;
        auto icon = static_cast<HICON>(first);
        EXPECT_EQ(SizeOf(icon).cx, c.size) << c.cx;
        Draw(icon);
        EXPECT_EQ(GetPixel(dc, 1, c.size - 2), c.left) << c.cx;
        EXPECT_EQ(GetPixel(dc, c.size - 2, 1), c.right) << c.cx;
        // The first column beyond the picture must still be ground, which shows it was not drawn
        // wider than asked.
        EXPECT_EQ(GetPixel(dc, c.size, 1), kGround) << c.cx;
        EXPECT_TRUE(DestroyIcon(icon));
        EXPECT_TRUE(DestroyIcon(static_cast<HICON>(second)));
        EXPECT_FALSE(DestroyIcon(icon));   // a copy is gone once destroyed
    }
}

TEST_F(IconImageTest, CursorsKeepTheirHotSpotFromAResourceOrAFile) {
    HCURSOR fromResource = LoadCursorW(self, MAKEINTRESOURCEW(102));
    ASSERT_NE(fromResource, nullptr);
    // The resource holds a complete .cur image, so its bytes can be written out unchanged and
    // loaded as a file.
    const std::u16string file = WriteFile("pointer.cur", ResourceBytes(MAKEINTRESOURCEW(102), RT_GROUP_CURSOR));
    auto fromFile = static_cast<HCURSOR>(LoadImageW(nullptr, file.c_str(), IMAGE_CURSOR, 0, 0, LR_LOADFROMFILE));
    ASSERT_NE(fromFile, nullptr);
    for (HCURSOR cursor : {fromResource, fromFile}) {
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(cursor, &info));
        EXPECT_FALSE(info.fIcon);
        DeleteObject(ToGdiObj(info.hbmMask));
        DeleteObject(ToGdiObj(info.hbmColor));
        EXPECT_EQ(HotSpot(cursor).x, 5);
        EXPECT_EQ(HotSpot(cursor).y, 7);
        Draw(cursor);
        // Row 5 is in the transparent top half and row 25 in the blue bottom half, so a picture
        // decoded upside down would fail here.
        EXPECT_EQ(GetPixel(dc, 10, 5), kGround);   // the AND mask lets the ground through
        EXPECT_EQ(GetPixel(dc, 10, 25), RGB(0, 0, 255));
    }
    // At twice the size the hot spot moves with the picture.
    auto big = static_cast<HCURSOR>(LoadImageW(self, MAKEINTRESOURCEW(102), IMAGE_CURSOR, 64, 64, 0));
    ASSERT_NE(big, nullptr);
    // The hot spot scales from 32 to 64: 5 * 64 / 32 = 10 and 7 * 64 / 32 = 14.
    EXPECT_EQ(HotSpot(big).x, 10);
    EXPECT_EQ(HotSpot(big).y, 14);
    DestroyIcon(big);
    // Only the two unshared cursors are destroyed; fromResource is a shared handle.
    DestroyIcon(fromFile);
}

TEST_F(IconImageTest, BrokenIconDataIsRefusedWithoutReadingPastIt) {
    std::vector<BYTE> good = ResourceBytes(MAKEINTRESOURCEW(101), RT_GROUP_ICON);
    // Makes sure that the cuts and edits below stay inside the data.
    ASSERT_GT(good.size(), 100u);
    // Returns a changed copy with four bytes overwritten at offset; good itself stays intact for
    // the next case.
    auto at = [&](std::size_t offset, DWORD value) {
        std::vector<BYTE> d = good;
        std::memcpy(d.data() + offset, &value, sizeof value);
        return d;
    };
    struct Case {
        const char* what;
        std::vector<BYTE> data;
    };
    // Two entries need 38 bytes, so cuts at 6 and 30 both end inside the table. The sums starting
    // 6 + 16 point into the second entry: its image offset is at byte 12 and its size at byte 8.
    const Case cases[] = {
        {"empty", {}},
        {"directory only", std::vector<BYTE>(good.begin(), good.begin() + 6)},
        {"cut inside the entries", std::vector<BYTE>(good.begin(), good.begin() + 30)},
        {"cut inside the image", std::vector<BYTE>(good.begin(), good.end() - 200)},
        {"image offset past the end", at(6 + 16 + 12, 0xFFFFFF00u)},
        {"image size past the end", at(6 + 16 + 8, 0x7FFFFFFFu)},
        {"a cursor's type", at(2, 2)},
    };
    // The same file name is used in each round, which works because file images are read afresh on
    // every load.
    for (const Case& c : cases) {
        const std::u16string file = WriteFile("broken.ico", c.data);
        SetLastError(0);
        EXPECT_EQ(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.what;
    }
}

TEST_F(IconImageTest, TheSystemsIconsAndCursorsAreSharedAndDrawnInTheirColours) {
    struct Case {
        LPCWSTR name;
        COLORREF has;   // a pixel of this colour family is drawn
    };
    auto family = [](COLORREF c, COLORREF want) {
        // A wanted 0 accepts values below 80 and a wanted 255 those above 180. The 128 in the
        // ground colour fits neither, so bare ground never counts as a match.
        auto near = [](int a, int b) { return b == 0 ? a < 80 : a > 180; };
        return near(GetRValue(c), GetRValue(want)) && near(GetGValue(c), GetGValue(want)) && near(GetBValue(c), GetBValue(want));
    };
    const Case icons[] = {{IDI_ERROR, RGB(255, 0, 0)}, {IDI_WARNING, RGB(255, 255, 0)},
                          {IDI_INFORMATION, RGB(0, 0, 255)}, {IDI_QUESTION, RGB(0, 0, 255)},
                          {IDI_APPLICATION, RGB(255, 255, 255)}, {IDI_SHIELD, RGB(0, 0, 255)}};
    for (const Case& c : icons) {
        HICON icon = LoadIconW(nullptr, c.name);
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(LoadIconW(nullptr, c.name), icon);
        EXPECT_EQ(SizeOf(icon).cx, 32);
        Draw(icon);
        EXPECT_EQ(GetPixel(dc, 0, 0), kGround);   // corners show what lies below
        bool found = false;
        // Searches the whole 32x32 square, so the test does not depend on where a picture puts its
        // colour.
        for (COLORREF p : Pixels(RECT{0, 0, 32, 32})) found = found || family(p, c.has);
        EXPECT_TRUE(found) << reinterpret_cast<std::uintptr_t>(c.name);
    }
    // Both names stand for the same id and therefore the same shared handle.
    EXPECT_EQ(LoadIconW(nullptr, IDI_HAND), LoadIconW(nullptr, IDI_ERROR));
    EXPECT_NE(LoadIconW(nullptr, IDI_QUESTION), LoadIconW(nullptr, IDI_INFORMATION));

    struct Hot {
        LPCWSTR name;
        LONG x, y;
    };
    // At 32x32 the hot spots equal the table values, since scaling from 32nds changes nothing.
    const Hot cursors[] = {{IDC_ARROW, 1, 1}, {IDC_IBEAM, 16, 16}, {IDC_WAIT, 16, 16}, {IDC_HAND, 12, 2},
                           {IDC_SIZEWE, 16, 16}, {IDC_NO, 16, 16}};
    for (const Hot& c : cursors) {
        HCURSOR cursor = LoadCursorW(nullptr, c.name);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(LoadCursorW(nullptr, c.name), cursor);
        EXPECT_EQ(HotSpot(cursor).x, c.x);
        EXPECT_EQ(HotSpot(cursor).y, c.y);
    }
    // The arrow cursor and the application icon have the same id, 32512; the kind in the key keeps
    // them apart.
    EXPECT_NE(LoadCursorW(nullptr, IDC_ARROW), reinterpret_cast<HCURSOR>(LoadIconW(nullptr, IDI_APPLICATION)));
    SetLastError(0);
    EXPECT_EQ(LoadCursorW(nullptr, SystemImageId(12345)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // A system image loaded at another size is another handle.
    HANDLE small = LoadImageW(nullptr, IDI_WARNING, IMAGE_ICON, 16, 16, LR_SHARED);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(small, LoadIconW(nullptr, IDI_WARNING));
    EXPECT_EQ(SizeOf(static_cast<HICON>(small)).cx, 16);
}

TEST_F(IconImageTest, ABitmapResourceLoadsWithOrWithoutItsFileHeader) {
    // 2x1, 24 bits: blue then white, one row padded to four bytes.
    BYTE packed[40 + 8] = {};
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = 2;
    h.biHeight = 1;
    h.biPlanes = 1;
    h.biBitCount = 24;
    std::memcpy(packed, &h, sizeof h);
    // Pixels are stored blue, green, red: two of them take 6 bytes, and 2 more pad the row to 8.
    const BYTE row[8] = {255, 0, 0, 255, 255, 255, 0, 0};
    std::memcpy(packed + 40, row, sizeof row);
    // A 14-byte file header; the value at byte 10 is where the pixels start, 14 + 40 = 54.
    std::vector<BYTE> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 14 + 40, 0, 0, 0};
    file.insert(file.end(), packed, packed + sizeof packed);
    static const DataResource asStored(RT_BITMAP, MAKEINTRESOURCEW(501), packed, sizeof packed);
    static const DataResource asFile(RT_BITMAP, MAKEINTRESOURCEW(502), file.data(), static_cast<DWORD>(file.size()));
    for (WORD id : {501, 502}) {
        auto bitmap = static_cast<HBITMAP>(LoadImageW(self, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
        ASSERT_NE(bitmap, nullptr) << id;
        HDC m = CreateCompatibleDC(dc);
        HGDIOBJ first = SelectObject(m, ToGdiObj(bitmap));
        EXPECT_EQ(GetPixel(m, 0, 0), RGB(0, 0, 255)) << id;
        EXPECT_EQ(GetPixel(m, 1, 0), RGB(255, 255, 255)) << id;
        // Puts the old bitmap back first, because a bitmap cannot be deleted while it is selected
        // into a DC.
        SelectObject(m, first);
        DeleteDC(m);
        DeleteObject(ToGdiObj(bitmap));
    }
    SetLastError(0);
    EXPECT_EQ(LoadImageW(self, MAKEINTRESOURCEW(503), IMAGE_BITMAP, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace
