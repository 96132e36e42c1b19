// A place for another program's window inside a child window, when the window system runs on an
// X screen: an X window over the child (it follows the child's place and visibility) that the
// program plugs its own window into through XEmbed, taking its input there directly. Headless
// there is none. For the platform's own controls (the browser), not for the system's code.
#pragma once
#include "platform/ui/WinUser.h"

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
// The child moved, was sized, shown or hidden: the socket follows.
void MoveEmbedSite();
// The child no longer shows a program's window there (the plugged window goes with the socket).
void CloseEmbedSite(HWND child);

}  // namespace win::ui_detail
