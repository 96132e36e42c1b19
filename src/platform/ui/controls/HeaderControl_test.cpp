/*
 * Checks the header from outside, through HDM_ messages, the notifications its parent receives and
 * the pixels it draws. The fixture creates a header, sizes it by HDM_LAYOUT and wraps the messages
 * for inserting an item and reading its rectangle. Tests set the parent's replies in Answers() and
 * look up what it was sent with Of(). Those that click or read pixels call Settle() after
 * inserting, and destroy each header before making the next.
 */
#include "platform/gdi/Gdi.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/NotifyParent_test.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

class Headers : public NotifyParent {
protected:
    // The header starts 100 high and is then cut to the height that HDM_LAYOUT gives. The area
    // begins at top 0, so its new top must equal that height.
    HWND MakeHeader(DWORD style = HDS_BUTTONS) {
        HWND header = Child(WC_HEADERW, style, 10, 10, 400, 100);
        RECT area{0, 0, 400, 300};
        WINDOWPOS pos{};
        HDLAYOUT layout{&area, &pos};
        EXPECT_TRUE(SendMessageW(header, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&layout)));
        EXPECT_EQ(area.top, pos.cy);   // the rest is below the header
        // Takes just the size from the layout; the header stays at 10, 10 in its parent.
        SetWindowPos(header, nullptr, 10, 10, pos.cx, pos.cy, SWP_NOZORDER);
        return header;
    }
    static LRESULT Insert(HWND header, int at, const char16_t* text, int width, int fmt = HDF_LEFT | HDF_STRING,
                          HBITMAP bitmap = nullptr) {
        // pszText is a pointer to writable text, so the literal is copied. The copy dies when this
        // function returns, so the tests also rely on the control keeping its own text.
        std::u16string t = text;
        HDITEMW item{};
        item.mask = HDI_TEXT | HDI_WIDTH | HDI_FORMAT | (bitmap ? HDI_BITMAP : 0u);
        item.pszText = t.data();
        item.cxy = width;
        item.fmt = fmt;
        item.hbm = bitmap;
        return SendMessageW(header, HDM_INSERTITEMW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&item));
    }
    static RECT ItemRect(HWND header, int item) {
        RECT r{};
        SendMessageW(header, HDM_GETITEMRECT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&r));
        return r;
    }
    // The limit of 240 catches the dark button text but not pure red, whose sum is 255, so text
    // and the red bitmap can be told apart.
    static bool Dark(COLORREF c) { return GetRValue(c) + GetGValue(c) + GetBValue(c) < 240; }
    static bool Red(COLORREF c) { return c == RGB(255, 0, 0); }
    // The columns of an item's inside (its edges left out) that hold a pixel passing `test`.
    std::vector<int> Columns(HWND header, int item, bool (*test)(COLORREF)) {
        const RECT r = ItemRect(header, item);
        std::vector<int> xs;
        for (int x = r.left + 3; x < r.right - 3; ++x)
            for (int y = r.top + 3; y < r.bottom - 3; ++y)
                if (test(PixelAt(header, x, y))) {
                    // One hit is enough for a column, so each x appears once. The list ascends:
                    // front() is the leftmost column and back() the rightmost.
                    xs.push_back(x);
                    break;
                }
        return xs;
    }
};

// Items go in where they are told, read back, move their neighbours, and are found by position;
// a divider is grabbed a few pixels either side.
TEST_F(Headers, ItemsReadBackAndHitTests) {
    HWND header = MakeHeader();
    EXPECT_EQ(Insert(header, 0, u"Type", 80), 0);
    // Going in at 0 pushes "Type" to index 1, where it is read back below.
    EXPECT_EQ(Insert(header, 0, u"Name", 120), 0);
    // Index 9 is past the end and is clamped to 2, the number of items so far.
    EXPECT_EQ(Insert(header, 9, u"Size", 60, HDF_RIGHT | HDF_STRING), 2);
    ASSERT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 3);
    char16_t text[16] = {};
    HDITEMW get{};
    get.mask = HDI_TEXT | HDI_WIDTH | HDI_FORMAT;
    get.pszText = text;
    get.cchTextMax = 16;
    ASSERT_TRUE(SendMessageW(header, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&get)));
    EXPECT_EQ(std::u16string(text), u"Type");
    EXPECT_EQ(get.cxy, 80);
    const RECT size = ItemRect(header, 2);
    // The order is now 120, 80 and 60 wide, so the last item runs from 120 + 80 = 200 to 260.
    EXPECT_EQ(size.left, 200);
    EXPECT_EQ(size.right, 260);

    struct Case {
        POINT at;
        LRESULT item;
        UINT flags;
    };
    // The dividers are at 120, 200 and 260. Both 118 and 122 are within four pixels of the first
    // and give item 0, although 122 lies in item 1. x = 300 is past the last item but inside the
    // 400 pixel header, hence HHT_NOWHERE and not HHT_TORIGHT.
    const Case cases[] = {{{50, 5}, 0, HHT_ONHEADER},   {{118, 5}, 0, HHT_ONDIVIDER}, {{122, 5}, 0, HHT_ONDIVIDER},
                          {{150, 5}, 1, HHT_ONHEADER},  {{259, 5}, 2, HHT_ONDIVIDER}, {{300, 5}, -1, HHT_NOWHERE},
                          {{-3, 5}, -1, HHT_TOLEFT},    {{50, -2}, -1, HHT_ABOVE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x << "," << c.at.y);
        HDHITTESTINFO hit{};
        hit.pt = c.at;
        EXPECT_EQ(SendMessageW(header, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), c.item);
        EXPECT_EQ(hit.flags, c.flags);
    }

    // Changes ask the parent first; a refused one leaves the item as it was.
    HDITEMW set{};
    set.mask = HDI_WIDTH;
    set.cxy = 30;
    // A nonzero answer refuses the change: the width stays 120 and no HDN_ITEMCHANGEDW follows.
    Answers()[HDN_ITEMCHANGINGW] = TRUE;
    EXPECT_FALSE(SendMessageW(header, HDM_SETITEMW, 0, reinterpret_cast<LPARAM>(&set)));
    EXPECT_EQ(ItemRect(header, 0).right, 120);
    EXPECT_TRUE(Of(HDN_ITEMCHANGEDW).empty());
    Answers()[HDN_ITEMCHANGINGW] = FALSE;
    EXPECT_TRUE(SendMessageW(header, HDM_SETITEMW, 0, reinterpret_cast<LPARAM>(&set)));
    // Narrowing item 0 to 30 pulls item 1 along, since positions are sums of the widths before
    // them.
    EXPECT_EQ(ItemRect(header, 1).left, 30);
    ASSERT_EQ(Of(HDN_ITEMCHANGEDW).size(), 1u);
    EXPECT_EQ(Of(HDN_ITEMCHANGEDW)[0].width, 30);

    EXPECT_TRUE(SendMessageW(header, HDM_DELETEITEM, 0, 0));
    // Two items are left, so index 5 is refused and the count below stays 2.
    EXPECT_FALSE(SendMessageW(header, HDM_DELETEITEM, 5, 0));
    EXPECT_EQ(ItemRect(header, 0).left, 0);
    EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
}

// Only a header with HDS_BUTTONS tells of clicks on its items.
TEST_F(Headers, ItemClickOnlyWithButtons) {
    for (DWORD style : {static_cast<DWORD>(HDS_BUTTONS), 0u}) {
        SCOPED_TRACE(style);
        HWND header = MakeHeader(style);
        Insert(header, 0, u"Name", 120);
        Insert(header, 1, u"Type", 120);
        ASSERT_TRUE(Settle());
        // Drops what was logged during set-up, so that only the click's notifications are counted.
        Log().clear();
        // x = 180 is the middle of item 1, which spans 120 to 240, well clear of both dividers.
        ClickAt(header, 180, 6);
        ASSERT_TRUE(Settle());
        const auto clicks = Of(HDN_ITEMCLICKW);
        ASSERT_EQ(clicks.size(), style ? 1u : 0u);
        if (style) {
            EXPECT_EQ(clicks[0].item, 1);
        }
        DestroyWindow(header);
    }
}

// HDF_SORTUP and HDF_SORTDOWN draw a triangle pointing up or down; without them nothing is drawn
// in an item without text.
TEST_F(Headers, SortFlagsDrawArrows) {
    struct Case {
        int fmt;
        std::vector<int> rows;   // dark pixels per row, top to bottom
    };
    // The arrow is 7 wide and 4 high, and each row is 2 pixels wider or narrower than the one
    // before. Format 0 expects no dark rows at all.
    const Case cases[] = {{HDF_SORTDOWN, {7, 5, 3, 1}}, {HDF_SORTUP, {1, 3, 5, 7}}, {0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        HWND header = MakeHeader();
        // With empty text, dark pixels inside the edges can come only from the arrow.
        Insert(header, 0, u"", 120, HDF_STRING | c.fmt);
        ASSERT_TRUE(Settle());
        const RECT r = ItemRect(header, 0);
        std::vector<int> rows;
        for (int y = r.top + 3; y < r.bottom - 3; ++y) {
            int n = 0;
            for (int x = r.left + 3; x < r.right - 3; ++x) n += Dark(PixelAt(header, x, y));
            // Blank rows are left out, so the test checks the arrow's shape and not its height in
            // the button.
            if (n) rows.push_back(n);
        }
        EXPECT_EQ(rows, c.rows);
        DestroyWindow(header);
    }
}

// An item's bitmap shows left of its text, or right of it with HDF_BITMAP_ON_RIGHT.
TEST_F(Headers, BitmapLeftOrRightOfTheText) {
    // The header does not own its items' bitmaps, so both headers can share this one, and the test
    // deletes it after they are gone.
    HBITMAP red = SolidBitmap(12, 12, RGB(255, 0, 0));

    for (bool right : {false, true}) {
        SCOPED_TRACE(right);
        HWND header = MakeHeader();
        Insert(header, 0, u"Name", 160, HDF_STRING | HDF_BITMAP | (right ? HDF_BITMAP_ON_RIGHT : 0), red);
        ASSERT_TRUE(Settle());
        const auto bitmap = Columns(header, 0, Red);
        const auto text = Columns(header, 0, Dark);
        // All 12 columns must show: 160 pixels leave room for bitmap and text without clipping.
        ASSERT_EQ(bitmap.size(), 12u);
        ASSERT_FALSE(text.empty());
        if (right) {
            // The leftmost red column lies past the rightmost dark one, so the two do not overlap
            // either.
            EXPECT_GT(bitmap.front(), text.back());
        } else {
            EXPECT_LT(bitmap.back(), text.front());
        }
        DestroyWindow(header);
    }
    DeleteObject(ToGdiObj(red));
}

}  // namespace
}  // namespace kes::test
