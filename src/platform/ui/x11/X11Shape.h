// Window regions on an X screen: the SHAPE extension cuts a top-level window's X window to its
// region, both what it shows and where it takes the pointer, so the screen below shows and takes
// clicks elsewhere. Not for the system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <cairo.h>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11Shape {
public:
    // The region's rectangles (window coordinates); nothing for a window without a region.
    using Rects = std::optional<std::vector<RECT>>;
    static Rects Of(const cairo_region_t* region);
    static bool Same(const Rects& a, const Rects& b);
    // Whether the server has the extension (asked once per connection by the caller).
    static bool Supported(xcb_connection_t* c);
    // Sets the X window's shape to the rectangles, or back to the whole window.
    static void Apply(xcb_connection_t* c, xcb_window_t window, const Rects& rects);
};

}  // namespace win::ui_detail
