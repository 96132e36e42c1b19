// The notification area on an X screen: while a freedesktop system tray owns the manager selection
// (_NET_SYSTEM_TRAY_S<screen>), every icon is a small X window docked in it through XEmbed, shows
// its picture, and reports its clicks; without one the icons stay recorded only. A tray that comes
// up later (its MANAGER message on the root) is told to the notification area. Not for the
// system's code.
//
// Locking: the tray's lock is a backend lock (after the drawing lock, never held while taking it).
#pragma once
#include "platform/ui/menus/TrayHost.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11Tray {
public:
    X11Tray(xcb_connection_t* c, xcb_screen_t* screen, int screenNumber, xcb_atom_t marker);
    ~X11Tray();
    X11Tray(const X11Tray&) = delete;
    X11Tray& operator=(const X11Tray&) = delete;

    // Any thread, no lock held: the icons as the notification area has them now.
    void SetIcons(const std::vector<TrayIcon>& icons);
    // The reader thread: true when the event was the tray's alone.
    bool Event(const xcb_generic_event_t* e, std::uint8_t type);
    // The icon's X window (0 when it has none).
    xcb_window_t WindowOf(HWND window, UINT id);

private:
    struct Docked {
        xcb_window_t id = 0;
        HICON icon = nullptr;
        bool hidden = false;
        // The last left press not yet part of a double click, and its X time.
        bool pressed = false;
        xcb_timestamp_t pressTime = 0;
    };
    using Key = std::pair<HWND, UINT>;

    xcb_atom_t Atom(const char* name);
    xcb_window_t QueryManager();
    void Dock(xcb_window_t id);   // under the lock
    void Paint(xcb_window_t id);  // no lock held
    bool Find(xcb_window_t id, Key* key, HICON* icon);
    // Under no lock: true when this left press is the second within the double-click time.
    bool SecondPress(const Key& key, xcb_timestamp_t time);

    xcb_connection_t* m_c;
    xcb_screen_t* m_screen;
    xcb_atom_t m_marker;
    xcb_atom_t m_selection = 0, m_manager = 0, m_opcode = 0, m_xembedInfo = 0;
    xcb_gcontext_t m_gc = 0;

    std::mutex m_lock;
    xcb_window_t m_tray = 0;   // the selection's owner, 0 when none
    std::map<Key, Docked> m_icons;
};

}  // namespace win::ui_detail
