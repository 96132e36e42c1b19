// Other programs' windows on an X screen: the top-level windows of other X clients stand in the
// window table as foreign windows of this process (not published: every process of ours sees the
// screen itself), with their process (_NET_WM_PID), title (_NET_WM_NAME or WM_NAME), class,
// mapped state and place. Which of them has the keyboard, bringing one to the front, and closing
// one (WM_DELETE_WINDOW) go to the X server. Not for the system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11Foreign {
public:
    // `ours`: whether an X window is one of this process's (not under the window lock).
    X11Foreign(xcb_connection_t* c, xcb_window_t root, std::function<bool(xcb_window_t)> ours);
    // Takes its windows out of the window table.
    ~X11Foreign();
    X11Foreign(const X11Foreign&) = delete;
    X11Foreign& operator=(const X11Foreign&) = delete;

    // Not under a lock: reads the root's children again.
    void Refresh();
    // Not under a lock: the foreign window with the keyboard, or null.
    HWND Focused();
    // Not under a lock: WM_CLOSE asks the client to close the window; others are only recorded.
    void Message(DWORD hwnd, UINT message);
    // Not under a lock: raises and focuses it (through the window manager when one runs).
    void Foreground(DWORD hwnd);
    // The reader thread: a child of the root went away.
    void Gone(xcb_window_t window);

private:
    struct Known {
        DWORD hwnd = 0;
        xcb_window_t client = 0;   // the client's window (inside a window manager's frame)
    };
    xcb_atom_t Atom(const char* name);
    std::string Property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint32_t* first = nullptr);
    // The client window inside a root child: itself or a child carrying WM_STATE.
    xcb_window_t ClientOf(xcb_window_t frame);
    // Under m_lock: the root child and the record for a handle.
    const Known* ByHandle(DWORD hwnd, xcb_window_t* frame);

    xcb_connection_t* m_c;
    xcb_window_t m_root;
    std::function<bool(xcb_window_t)> m_ours;
    xcb_atom_t m_pid = 0, m_netName = 0, m_utf8 = 0, m_wmState = 0, m_protocols = 0, m_delete = 0,
               m_active = 0, m_wmCheck = 0, m_marker = 0;
    std::mutex m_refresh;   // one refresh at a time; taken before the window system's lock
    std::mutex m_lock;      // a leaf: the known windows
    std::map<xcb_window_t, Known> m_known;   // by root child
};

}  // namespace win::ui_detail
