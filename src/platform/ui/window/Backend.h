// The screen behind the window system: none (headless: windows live in their surfaces only) or an
// X server. Not for the system's code.
//
// The choice: win::test::UseScreen when a test made one, otherwise the setting KESTROVA_UI
// ("headless" or "x11"), x11 when it is absent and DISPLAY is set. A chosen X server that cannot
// be reached is never replaced by headless: top-level windows cannot be made, and one line on
// standard error says why.
//
// When the connection breaks (the server went), the windows stay in their surfaces and are no
// longer shown; the reader thread ends and is joined by whoever closes the screen, or at exit.
// The next top-level window connects again, failing like an unreachable server when none answers.
//
// Locking: the backend's own lock comes after the drawing lock and the window system's lock;
// it is never held while either is taken.
#pragma once
#include "platform/ui/window/Monitor.h"
#include "platform/ui/menus/TrayHost.h"
#include "platform/ui/window/WinUser.h"

#include <cairo.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace win::ui_detail {

class Backend {
public:
    virtual ~Backend() = default;
    // Under the window system's lock: top-level windows were made, moved, shown, restacked,
    // renamed or destroyed, or activation or capture changed. Cheap; the work is done later.
    virtual void WindowsChanged() = 0;
    // Under the drawing lock: the top-level window's surface changed inside `rect` (window
    // coordinates).
    virtual void SurfaceChanged(HWND top, cairo_surface_t* surface, const RECT& rect) = 0;
    // Under the drawing lock: the screen's pixels from (left, top) on into the image surface.
    virtual void ReadScreen(cairo_surface_t* into, int left, int top) = 0;
    // Not under a lock: the monitors the server reports (never empty).
    virtual std::vector<MonitorRec> Monitors() = 0;
    // Not under a lock: the pointer on the screen, and moving it.
    virtual bool PointerPos(POINT* point) = 0;
    virtual void WarpPointer(POINT point) = 0;
    // Not under a lock: the shape the cursor takes over the process's windows.
    virtual void CursorShape(HCURSOR cursor) = 0;

    // --- the rest of the screen: hot keys and other programs' windows (none without a screen) ---
    // Not under a lock: holds the combination (MOD_* without MOD_NOREPEAT, a virtual key) for the
    // process on the whole screen; false when another client holds it already.
    virtual bool GrabHotKey(UINT /*modifiers*/, UINT /*vk*/) { return true; }
    virtual void UngrabHotKey(UINT /*modifiers*/, UINT /*vk*/) {}
    // Not under a lock: brings the other clients' top-level windows in the window table (as
    // foreign windows) up to date.
    virtual void RefreshForeign() {}
    // Not under a lock: the foreign window holding the keyboard; null when one of the session's
    // own windows or none does.
    virtual HWND ForeignFocus() { return nullptr; }
    // Not under a lock: a message posted or sent to one of its foreign windows, and bringing one
    // to the front.
    virtual void ForeignMessage(DWORD /*hwnd*/, UINT /*message*/) {}
    virtual void ForeignForeground(DWORD /*hwnd*/) {}
    // Not under a lock: real milliseconds since the server last saw input from any client (the
    // screen-saver extension); false without a screen or the extension.
    virtual bool ServerIdleTime(DWORD* /*milliseconds*/) { return false; }

    // --- the notification area on the screen (nothing without one) ---
    // Not under a lock: the icons as recorded now, docked in the screen's tray when there is one.
    virtual void TrayIcons(const std::vector<TrayIcon>& /*icons*/) {}
    // Not under a lock: the X window of an icon (0 when none), for tests.
    virtual std::uint32_t TrayIconWindow(HWND /*window*/, UINT /*id*/) { return 0; }

    // --- other programs' windows inside ours (X11Embed; nothing without a screen) ---
    // Not under a lock: the X window another program plugs into over the child window (0 when
    // none can be made), letting it go, and the display the screen is on.
    virtual std::uint32_t EmbedSocket(HWND /*child*/) { return 0; }
    virtual void EndEmbed(HWND /*child*/) {}
    virtual std::string DisplayName() { return {}; }
    // Not under a lock: the clipboard's text, which the backend then offers as the CLIPBOARD
    // selection; the clipboard was emptied (the selection is given up); another client's
    // selection text, nothing when none or ours.
    virtual void OwnClipboard(const std::u16string& /*text*/) {}
    virtual void ClipboardEmptied() {}
    virtual std::optional<std::u16string> ClipboardText() { return std::nullopt; }
};

// The backend in use, or null (headless, or nothing chosen yet). Any lock may be held.
std::shared_ptr<Backend> ScreenBackend();
// Any lock may be held: tells the backend in use, if any, that windows changed (WindowsChanged).
void ScreenNote();
// Not under a lock: whether windows are to be shown on an X server (reachable or not).
bool ScreenChosen();
// Not under a lock: makes sure the chosen screen is there for a new top-level window. False
// (ERROR_NOT_READY, the reason on standard error) when the chosen X server cannot be reached.
bool ScreenReady();

}  // namespace win::ui_detail

namespace win::test {
// The screen for the process from now on: an X display (":5"), headless with an empty string,
// or the setting's choice again with nullopt. An X connection already open is closed first, so
// no windows of this process may be shown at the time. A display is connected at once: false
// (with the line on standard error) when it cannot be reached.
bool UseScreen(const std::optional<std::string>& display);
// Whether the screen in use lost its connection to the X server (its reader has noticed).
bool ScreenLost();
}  // namespace win::test
