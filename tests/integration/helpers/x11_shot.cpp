// Writes what a window of the X server shows as a PNG file: kes_x11_shot WINDOW-ID FILE.PNG (the
// id as xdotool prints it). For the newcomer's command, which keeps pictures of the applet's sheets.
#include <cairo-xcb.h>
#include <cairo.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Copies a window's pixels from the X server into a memory image and saves that as a PNG. main
// looks up the window's size and visual, and VisualOf turns the visual's id into the full
// description cairo needs to read the pixels. The returned pointer lies in the connection's own
// setup data, so it is not freed and is valid only until xcb_disconnect.
xcb_visualtype_t* VisualOf(xcb_screen_t* screen, xcb_visualid_t id) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem; xcb_depth_next(&depth))
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual))
            if (visual.data->visual_id == id) return visual.data;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kes_x11_shot WINDOW-ID FILE.PNG\n");
        return 2;
    }
    // Base 0 accepts decimal and 0x ids; text that is no number becomes 0.
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    int screenNumber = 0;
    xcb_connection_t* x = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "kes_x11_shot: no X display\n");
        return 1;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    // Steps to the screen the display name selected, since VisualOf searches that one screen.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr), &std::free);
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr), &std::free);
    xcb_visualtype_t* visual = attributes ? VisualOf(screens.data, attributes->visual) : nullptr;
    if (!geometry || !visual) {
        std::fprintf(stderr, "kes_x11_shot: no window %s\n", argv[1]);
        xcb_disconnect(x);
        return 1;
    }
    cairo_surface_t* source = cairo_xcb_surface_create(x, window, visual, geometry->width, geometry->height);
    // RGB24 has no alpha, so the picture is opaque even for a window with a transparent visual.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, geometry->width, geometry->height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    const cairo_status_t written = cairo_surface_write_to_png(image, argv[2]);
    cairo_surface_destroy(image);
    // The source surface draws through the connection, so it goes before the disconnect.
    cairo_surface_destroy(source);
    xcb_disconnect(x);
    if (written != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "kes_x11_shot: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
