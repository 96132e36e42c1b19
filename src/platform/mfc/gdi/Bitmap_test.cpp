/*
 * Checks that CBitmap loads a bitmap resource and refuses bad requests. The test packs a tiny
 * bitmap by hand, registers it under id 601, loads it and reads its pixels back through a memory
 * context. The refusals then change the module or the id. The module setting outlives a test, so
 * the teardown puts it back to null.
 */
#include "platform/mfc/gdi/Bitmap.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/gdi/DC.h"
#include "platform/resources/DataResource.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace win;

struct MfcBitmapTest : kes::test::HeadlessWindows {
    void TearDown() override {
        mfc::AfxSetResourceHandle(nullptr);
        mfc::CGdiObject::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
};

TEST_F(MfcBitmapTest, LoadsFromTheResourceModule) {
    // 2x1, 24 bits: red then white, the row padded to four bytes.
    static BYTE packed[40 + 8] = {};
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = 2;
    h.biHeight = 1;
    h.biPlanes = 1;
    h.biBitCount = 24;
    std::memcpy(packed, &h, sizeof h);
    // Pixels are stored blue, green, red, so 0, 0, 255 is red. Two pixels take 6 bytes and 2 bytes
    // of padding bring the row to 8.
    const BYTE row[8] = {0, 0, 255, 255, 255, 255, 0, 0};
    std::memcpy(packed + 40, row, sizeof row);
    static const DataResource resource(RT_BITMAP, MAKEINTRESOURCEW(601), packed, sizeof packed);

    mfc::CBitmap bitmap;
    ASSERT_TRUE(bitmap.LoadBitmap(601));
    EXPECT_FALSE(bitmap.LoadBitmap(601));   // it holds one already
    BITMAP bm{};
    ASSERT_NE(bitmap.GetBitmap(&bm), 0);
    EXPECT_EQ(bm.bmWidth, 2);
    EXPECT_EQ(bm.bmHeight, 1);
    mfc::CDC memory;
    ASSERT_TRUE(memory.CreateCompatibleDC(nullptr));
    mfc::CBitmap* blank = memory.SelectObject(&bitmap);
    EXPECT_EQ(memory.GetPixel(0, 0), RGB(255, 0, 0));
    EXPECT_EQ(memory.GetPixel(1, 0), RGB(255, 255, 255));
    memory.SelectObject(blank);

    struct Case { const char* what; HINSTANCE module; UINT id; };
    // Id 601 was found under the null module above, so in the last row only the module can cause
    // the refusal.
    const Case refused[] = {
        {"no such resource", nullptr, 602},
        {"not a bitmap inside", nullptr, 218},   // the test module's broken one
        {"another resource module", reinterpret_cast<HINSTANCE>(0x7A0000), 601},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        mfc::AfxSetResourceHandle(c.module);
        mfc::CBitmap other;
        EXPECT_FALSE(other.LoadBitmap(c.id));
        EXPECT_EQ(other.m_hObject, nullptr);
    }
}

}  // namespace
