/*
 * Computes intersections and unions of plain RECTs and stores the result in the rectangle they are
 * called on. Both build the result in a local first, so the target may also be an operand.
 */
#include "platform/mfc/gdi/Rect.h"

#include <algorithm>

namespace mfc {

namespace {
bool Empty(const win::RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
}  // namespace

// Each axis is swapped on its own: (50, 40, 10, 20) becomes (10, 20, 50, 40).
void CRect::NormalizeRect() {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
}

bool CRect::IntersectRect(const win::RECT* a, const win::RECT* b) {
    // Read both before writing: either may be this rectangle.
    const win::RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                      std::min(a->bottom, b->bottom)};
    if (Empty(*a) || Empty(*b) || Empty(r)) {
        SetRectEmpty();
        return false;
    }
    CopyRect(&r);
    return true;
}

bool CRect::UnionRect(const win::RECT* a, const win::RECT* b) {
    const bool emptyA = Empty(*a);
    const bool emptyB = Empty(*b);
    if (emptyA && emptyB) {
        SetRectEmpty();
        return false;
    }
    // Taking the other operand whole keeps an empty one's coordinates from stretching the bounds.
    const win::RECT r = emptyA   ? *b
                        : emptyB ? *a
                                 : win::RECT{std::min(a->left, b->left), std::min(a->top, b->top),
                                             std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
    CopyRect(&r);
    return true;
}

}  // namespace mfc
