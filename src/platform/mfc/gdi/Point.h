// The framework's point: a POINT with arithmetic against points and sizes.
#pragma once
#include "platform/mfc/gdi/Size.h"

namespace mfc {

class CPoint : public win::POINT {
public:
    CPoint() : win::POINT{0, 0} {}
    CPoint(int x0, int y0) : win::POINT{x0, y0} {}
    CPoint(win::POINT p) : win::POINT(p) {}
    explicit CPoint(win::SIZE s) : win::POINT{s.cx, s.cy} {}
    // The packed form of mouse messages' lParam: x in the low word, y in the high, both signed.
    explicit CPoint(win::DWORD packed)
        : win::POINT{static_cast<short>(packed & 0xFFFF), static_cast<short>((packed >> 16) & 0xFFFF)} {}

    void Offset(int dx, int dy) { x += dx; y += dy; }
    void Offset(win::POINT p) { Offset(p.x, p.y); }
    void Offset(win::SIZE s) { Offset(s.cx, s.cy); }
    void SetPoint(int x0, int y0) { x = x0; y = y0; }

    bool operator==(win::POINT p) const { return x == p.x && y == p.y; }
    bool operator!=(win::POINT p) const { return !(*this == p); }
    void operator+=(win::SIZE s) { Offset(s); }
    void operator-=(win::SIZE s) { Offset(-s.cx, -s.cy); }
    void operator+=(win::POINT p) { Offset(p); }
    void operator-=(win::POINT p) { Offset(-p.x, -p.y); }
    CPoint operator+(win::SIZE s) const { return CPoint(x + s.cx, y + s.cy); }
    CPoint operator-(win::SIZE s) const { return CPoint(x - s.cx, y - s.cy); }
    CPoint operator+(win::POINT p) const { return CPoint(x + p.x, y + p.y); }
    // The distance between two points.
    CSize operator-(win::POINT p) const { return CSize(x - p.x, y - p.y); }
    CPoint operator-() const { return CPoint(-x, -y); }
};

}  // namespace mfc
