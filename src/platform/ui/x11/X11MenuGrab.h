// Menus on an X screen: while a menu is tracked it holds the keyboard as well as the pointer (the
// pointer follows the mouse capture), so its keys come to it whatever window had the keyboard,
// and a click anywhere on the screen reaches the menu loop, which dismisses the menu as it does
// headless. Not for the system's code.
#pragma once
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11MenuGrab {
public:
    explicit X11MenuGrab(xcb_connection_t* c) : m_c(c) {}
    // The reader thread, with the backend's lock: the X window of the tracked menu (XCB_NONE:
    // none, or not mapped yet). Grabs the keyboard for it, or gives the keyboard back.
    void Follow(xcb_window_t menu);

private:
    xcb_connection_t* m_c;
    xcb_window_t m_grabbed = XCB_NONE;
};

}  // namespace win::ui_detail
