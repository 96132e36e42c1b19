#include "platform/ui/x11/X11MenuGrab.h"

#include <cstdlib>

namespace win::ui_detail {

void X11MenuGrab::Follow(xcb_window_t menu) {
    if (menu == m_grabbed) return;
    if (menu == XCB_NONE) {
        xcb_ungrab_keyboard(m_c, XCB_CURRENT_TIME);
        m_grabbed = XCB_NONE;
        return;
    }
    // Another client's active grab refuses ours: the menu then goes without the keyboard.
    auto* r = xcb_grab_keyboard_reply(
        m_c, xcb_grab_keyboard(m_c, 0, menu, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    if (r && r->status == XCB_GRAB_STATUS_SUCCESS) m_grabbed = menu;
    else m_grabbed = XCB_NONE;
    std::free(r);
}

}  // namespace win::ui_detail
