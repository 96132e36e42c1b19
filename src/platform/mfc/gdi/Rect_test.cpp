/*
 * Checks rectangle, point and size arithmetic against worked values. The first test runs a table
 * of pairs through the member function, the value operators and the in-place operators. The second
 * carries one rectangle through a chain of changes, so its expectations depend on the steps before
 * them. The last covers points and sizes, including the packed mouse form.
 */
#include "platform/mfc/gdi/Rect.h"

#include <gtest/gtest.h>

namespace {

using mfc::CPoint;
using mfc::CRect;
using mfc::CSize;

TEST(MfcRect, IntersectionAndUnion) {
    struct Case {
        CRect a, b;
        bool overlap;
        CRect common;
        CRect both;
    };
    // In the last row the common part takes the larger of each left and top, -5 and -10, and the
    // smaller of each right and bottom, 0 and -5.
    const Case cases[] = {
        {{0, 0, 10, 10}, {5, 5, 20, 20}, true, {5, 5, 10, 10}, {0, 0, 20, 20}},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, false, {}, {0, 0, 20, 10}},        // touching edges share nothing
        {{0, 0, 10, 10}, {2, 2, 4, 4}, true, {2, 2, 4, 4}, {0, 0, 10, 10}},  // one inside the other
        {{0, 0, 10, 10}, {30, 30, 30, 40}, false, {}, {0, 0, 10, 10}},       // an empty one counts for nothing
        {{5, 5, 5, 5}, {30, 30, 30, 40}, false, {}, {}},                     // both empty
        {{-10, -10, 0, 0}, {-5, -20, 5, -5}, true, {-5, -10, 0, -5}, {-10, -20, 5, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.left << "," << c.a.top << " & " << c.b.left << "," << c.b.top);
        // Starts with an area away from every case, so a row without overlap passes only if the
        // call really clears it.
        CRect r(99, 99, 100, 100);
        EXPECT_EQ(r.IntersectRect(c.a, c.b), c.overlap);
        EXPECT_EQ(r, c.common);
        EXPECT_EQ(c.a & c.b, c.common);
        EXPECT_EQ(c.a | c.b, c.both);
        // The result may be one of the operands.
        CRect self = c.a;
        self &= c.b;
        EXPECT_EQ(self, c.common);
        // The intersection overwrote self, so the first operand is put back before the union.
        self = c.a;
        self |= c.b;
        EXPECT_EQ(self, c.both);
    }
}

TEST(MfcRect, GeometryAndMoves) {
    CRect r(10, 20, 50, 80);
    EXPECT_EQ(r.Width(), 40);
    EXPECT_EQ(r.Height(), 60);
    EXPECT_EQ(r.Size(), CSize(40, 60));
    EXPECT_EQ(r.CenterPoint(), CPoint(30, 50));
    EXPECT_EQ(r.TopLeft(), CPoint(10, 20));
    r.BottomRight() = CPoint(60, 90);   // the corners are the rectangle's own fields
    EXPECT_EQ(r, CRect(10, 20, 60, 90));
    EXPECT_TRUE(r.PtInRect(CPoint(10, 20)));
    EXPECT_FALSE(r.PtInRect(CPoint(60, 50)));   // right and bottom edges lie outside
    EXPECT_FALSE(r.PtInRect(CPoint(30, 90)));

    r.OffsetRect(-10, 5);
    EXPECT_EQ(r, CRect(0, 25, 50, 95));
    r.InflateRect(1, 2);
    EXPECT_EQ(r, CRect(-1, 23, 51, 97));
    // Each side moves inward by its own amount: -1 + 1, 23 + 2, 51 - 3 and 97 - 4.
    r.DeflateRect(1, 2, 3, 4);
    EXPECT_EQ(r, CRect(0, 25, 48, 93));
    r.MoveToXY(5, 5);
    EXPECT_EQ(r, CRect(5, 5, 53, 73));
    EXPECT_EQ(r + CPoint(1, 1), CRect(6, 6, 54, 74));
    EXPECT_EQ(r - CSize(5, 5), CRect(0, 0, 48, 68));

    // Both axes are inverted, which counts as empty until the edges are swapped.
    CRect flipped(50, 40, 10, 20);
    EXPECT_TRUE(flipped.IsRectEmpty());
    flipped.NormalizeRect();
    EXPECT_EQ(flipped, CRect(10, 20, 50, 40));
    EXPECT_TRUE(CRect().IsRectNull());
    EXPECT_TRUE(CRect(3, 3, 3, 9).IsRectEmpty());
    EXPECT_FALSE(CRect(3, 3, 3, 9).IsRectNull());
}

// The result types matter too: a point minus a point is a size, a point plus a size is a point.
TEST(MfcRect, PointsAndSizes) {
    EXPECT_EQ(CPoint(5, 7) - CPoint(2, 3), CSize(3, 4));
    EXPECT_EQ(CPoint(5, 7) + CSize(1, 1), CPoint(6, 8));
    EXPECT_EQ(-CSize(2, -3), CSize(-2, 3));
    // The packed coordinates of mouse messages are signed words.
    EXPECT_EQ(CPoint(static_cast<win::DWORD>(0xFFFE0005)), CPoint(5, -2));
}

}  // namespace
