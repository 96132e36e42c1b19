// A place for another program's window inside a child window, when the window system runs on an
// X screen: an X window over the child, following its place and visibility whenever the window
// table changes, that the program plugs its own window into through XEmbed, taking its input
// there directly. Headless there is none. For the platform's own controls (the browser), not for
// the system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <cstdint>
#include <string>

namespace win::ui_detail {

struct EmbedSite {
    std::string display;       // the X display the socket is on
    std::uint32_t window = 0;  // the socket's X window id; 0: no screen, or none could be made
};

// Not under a lock: the display of the screen in use, empty headless.
std::string ScreenDisplayName();
// Not under a lock: the child's socket (the same one again when asked again).
EmbedSite OpenEmbedSite(HWND child);
// The child no longer shows a program's window there (the plugged window goes with the socket).
void CloseEmbedSite(HWND child);

}  // namespace win::ui_detail
