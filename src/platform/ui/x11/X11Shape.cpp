/*
 * Turns a window's cairo region into a plain list of rectangles that can be kept and compared,
 * then sends it to the X server as the window's shape; no list stands for the whole window, an
 * empty list for none of it.
 */
#include "platform/ui/x11/X11Shape.h"

#include "platform/rt/LazyImports.h"

#include <algorithm>
#include <xcb/shape.h>

namespace win::ui_detail {

X11Shape::Rects X11Shape::Of(const cairo_region_t* region) {
    if (!region) return std::nullopt;
    std::vector<RECT> out;
    const int n = cairo_region_num_rectangles(region);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        // cairo gives a size where RECT holds exclusive far edges: x 260 with width 40 becomes
        // left 260, right 300.
        out.push_back(RECT{r.x, r.y, r.x + r.width, r.y + r.height});
    }
    return out;
}

bool X11Shape::Same(const Rects& a, const Rects& b) {
    // No region and an empty region must differ: Apply restores the whole window for one and
    // leaves nothing for the other.
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return std::equal(a->begin(), a->end(), b->begin(), b->end(), [](const RECT& x, const RECT& y) {
        return x.left == y.left && x.top == y.top && x.right == y.right && x.bottom == y.bottom;
    });
}

bool X11Shape::Supported(xcb_connection_t* c) {
    auto* shape = static_cast<xcb_extension_t*>(win::detail::ImportedData("xcb_shape_id"));
    // The reply belongs to the connection's cache, so it must not be freed.
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, shape);
    return r && r->present;
}

void X11Shape::Apply(xcb_connection_t* c, xcb_window_t window, const Rects& rects) {
    for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
        if (!rects) {
            // No region: the window is whole again.
            xcb_shape_mask(c, XCB_SHAPE_SO_SET, kind, window, 0, 0, XCB_NONE);
            continue;
        }
        std::vector<xcb_rectangle_t> xr;
        for (const RECT& r : *rects) {
            // Empty rectangles add nothing, and an inverted one would wrap when cast: a width of
            // -1 turns into 65535.
            if (r.right <= r.left || r.bottom <= r.top) continue;
            xr.push_back({static_cast<std::int16_t>(r.left), static_cast<std::int16_t>(r.top),
                          static_cast<std::uint16_t>(r.right - r.left), static_cast<std::uint16_t>(r.bottom - r.top)});
        }
        // An empty region leaves nothing of the window (a shape of no rectangles).
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                             static_cast<std::uint32_t>(xr.size()), xr.data());
    }
}

}  // namespace win::ui_detail
