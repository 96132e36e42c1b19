// The framework's rectangle: a RECT with the rectangle functions of user32 as members.
// Empty means no area (right <= left or bottom <= top); the result of an intersection or
// union with no area is set to all zeros.
#pragma once
#include "platform/mfc/gdi/Point.h"

namespace mfc {

// Adds no fields to RECT, so copying to or from a plain RECT loses nothing. Edges are stored as
// given: left may exceed right until NormalizeRect is called.
class CRect : public win::RECT {
public:
    CRect() : win::RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : win::RECT{l, t, r, b} {}
    CRect(const win::RECT& r) : win::RECT(r) {}
    // The pointer is read at once and must not be null.
    CRect(const win::RECT* r) : win::RECT(*r) {}
    CRect(win::POINT topLeft, win::SIZE size)
        : win::RECT{topLeft.x, topLeft.y, topLeft.x + size.cx, topLeft.y + size.cy} {}
    CRect(win::POINT topLeft, win::POINT bottomRight)
        : win::RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y} {}

    // Negative when the edges are inverted: (50, 40, 10, 20) has width -40.
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CSize Size() const { return CSize(Width(), Height()); }
    // A view of left and top in place, not a copy, so writing through it moves the corner. It
    // relies on the two fields lying next to each other and on CPoint adding none to POINT.
    CPoint& TopLeft() { return *reinterpret_cast<CPoint*>(&left); }
    CPoint& BottomRight() { return *reinterpret_cast<CPoint*>(&right); }
    const CPoint& TopLeft() const { return *reinterpret_cast<const CPoint*>(&left); }
    const CPoint& BottomRight() const { return *reinterpret_cast<const CPoint*>(&right); }
    // The division drops the fraction toward zero: edges 0 and 5 give 2, edges -5 and 0 give -2.
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }

    // Lets a CRect be passed directly where a RECT pointer is wanted, as IntersectRect and
    // UnionRect do.
    operator win::RECT*() { return this; }
    operator const win::RECT*() const { return this; }

    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    // Stricter than IsRectEmpty: (3, 3, 3, 9) has no area but is not null.
    bool IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    // Left and top edges are inside, right and bottom outside, so of two rectangles sharing an
    // edge only one holds a point on it.
    bool PtInRect(win::POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    // Compares the fields, not the area, so two empty rectangles with different coordinates are
    // unequal.
    bool EqualRect(const win::RECT* r) const {
        return left == r->left && top == r->top && right == r->right && bottom == r->bottom;
    }

    void SetRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
    void SetRect(win::POINT topLeft, win::POINT bottomRight) { SetRect(topLeft.x, topLeft.y, bottomRight.x, bottomRight.y); }
    void SetRectEmpty() { SetRect(0, 0, 0, 0); }
    void CopyRect(const win::RECT* r) { *static_cast<win::RECT*>(this) = *r; }

    void InflateRect(int x, int y) { InflateRect(x, y, x, y); }
    void InflateRect(win::SIZE s) { InflateRect(s.cx, s.cy); }
    // The RECT here is four margins, one for each side, not a position.
    void InflateRect(const win::RECT* r) { InflateRect(r->left, r->top, r->right, r->bottom); }
    // Positive amounts push every side outward. The other inflate and deflate forms end up here,
    // the deflating ones with negated amounts; nothing stops a large deflation from inverting the
    // edges.
    void InflateRect(int l, int t, int r, int b) { left -= l; top -= t; right += r; bottom += b; }
    void DeflateRect(int x, int y) { InflateRect(-x, -y); }
    void DeflateRect(win::SIZE s) { InflateRect(-s.cx, -s.cy); }
    void DeflateRect(const win::RECT* r) { InflateRect(-r->left, -r->top, -r->right, -r->bottom); }
    void DeflateRect(int l, int t, int r, int b) { InflateRect(-l, -t, -r, -b); }
    void OffsetRect(int x, int y) { left += x; right += x; top += y; bottom += y; }
    void OffsetRect(win::POINT p) { OffsetRect(p.x, p.y); }
    void OffsetRect(win::SIZE s) { OffsetRect(s.cx, s.cy); }
    // Shifts by the distance from the present corner, which keeps the size: (0, 25, 48, 93) moved
    // to (5, 5) shifts by 5 and -20 and gives (5, 5, 53, 73).
    void MoveToXY(int x, int y) { OffsetRect(x - left, y - top); }
    void MoveToXY(win::POINT p) { MoveToXY(p.x, p.y); }
    void NormalizeRect();

    // The common part of the two; false (and all zeros) when they do not overlap.
    bool IntersectRect(const win::RECT* a, const win::RECT* b);
    // The smallest rectangle holding both; an empty one counts for nothing.
    bool UnionRect(const win::RECT* a, const win::RECT* b);

    bool operator==(const win::RECT& r) const { return EqualRect(&r); }
    bool operator!=(const win::RECT& r) const { return !EqualRect(&r); }
    void operator+=(win::POINT p) { OffsetRect(p); }
    void operator+=(win::SIZE s) { OffsetRect(s); }
    void operator-=(win::POINT p) { OffsetRect(-p.x, -p.y); }
    void operator-=(win::SIZE s) { OffsetRect(-s.cx, -s.cy); }
    // This rectangle is both operand and target, which works because IntersectRect reads both
    // operands before it writes.
    void operator&=(const win::RECT& r) { IntersectRect(this, &r); }
    void operator|=(const win::RECT& r) { UnionRect(this, &r); }
    // Works on a copy, so this rectangle keeps its place.
    CRect operator+(win::POINT p) const { CRect c(*this); c.OffsetRect(p); return c; }
    CRect operator-(win::POINT p) const { CRect c(*this); c.OffsetRect(-p.x, -p.y); return c; }
    CRect operator+(win::SIZE s) const { CRect c(*this); c.OffsetRect(s); return c; }
    CRect operator-(win::SIZE s) const { CRect c(*this); c.OffsetRect(-s.cx, -s.cy); return c; }
    CRect operator&(const win::RECT& r) const { CRect c; c.IntersectRect(this, &r); return c; }
    CRect operator|(const win::RECT& r) const { CRect c; c.UnionRect(this, &r); return c; }
};

}  // namespace mfc
