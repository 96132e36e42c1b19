// Between the notification area (platform/shell) and a screen that shows its icons: what the
// screen needs of each icon, and where it reports clicks and a notification area that appeared.
// Not for the system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <functional>
#include <vector>

namespace win::ui_detail {

struct TrayIcon {
    HWND window = nullptr;
    UINT id = 0;
    HICON icon = nullptr;
    bool hidden = false;
};

struct TrayEvents {
    // A mouse message (WM_LBUTTONDOWN ...) on the icon's picture.
    std::function<void(HWND window, UINT id, UINT mouseMessage)> click;
    // A notification area came up on the screen (the first, or one after another went).
    std::function<void()> arrived;
};

// Set once by the notification area before it hands over icons; any thread.
void SetTrayEvents(TrayEvents events);
TrayEvents TheTrayEvents();

}  // namespace win::ui_detail
