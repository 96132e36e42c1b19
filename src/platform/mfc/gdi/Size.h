// The framework's extent: a SIZE with arithmetic.
#pragma once
#include "platform/gdi/WinGdi.h"

namespace mfc {

// Adds no fields to SIZE, so the two convert without loss. Extents may be negative, as the
// difference of two points can be.
class CSize : public win::SIZE {
public:
    CSize() : win::SIZE{0, 0} {}
    CSize(int x, int y) : win::SIZE{x, y} {}
    CSize(win::SIZE s) : win::SIZE(s) {}
    // Explicit, so a point becomes an extent only where the code spells it out.
    explicit CSize(win::POINT p) : win::SIZE{p.x, p.y} {}

    bool operator==(win::SIZE s) const { return cx == s.cx && cy == s.cy; }
    bool operator!=(win::SIZE s) const { return !(*this == s); }
    void operator+=(win::SIZE s) { cx += s.cx; cy += s.cy; }
    void operator-=(win::SIZE s) { cx -= s.cx; cy -= s.cy; }
    void SetSize(int x, int y) { cx = x; cy = y; }
    CSize operator+(win::SIZE s) const { return CSize(cx + s.cx, cy + s.cy); }
    CSize operator-(win::SIZE s) const { return CSize(cx - s.cx, cy - s.cy); }
    // Negates each axis separately: (2, -3) becomes (-2, 3).
    CSize operator-() const { return CSize(-cx, -cy); }
};

}  // namespace mfc
