// Windows of other programs inside ours on an X screen (XEmbed, the embedder's side): a child
// window of the process asks for a socket, an X window that follows the child's place inside its
// top-level X window; another program plugs its own window into the socket and takes its input
// there directly. Not for the system's code.
//
// Locking: the embedder's lock is a backend lock; it is never held while the window system's
// lock or the backend's own is taken.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11Embed {
public:
    X11Embed(xcb_connection_t* c, xcb_screen_t* screen);
    ~X11Embed();
    X11Embed(const X11Embed&) = delete;
    X11Embed& operator=(const X11Embed&) = delete;

    // Any thread, no lock held: the socket of the child window (made on the first call), 0 when
    // it cannot be made; and letting it go (the plugged window goes with it).
    xcb_window_t Open(HWND child);
    void Close(HWND child);
    // The reader thread, no lock held: every socket placed over its child window inside the
    // top-level's X window (topWindow answers it, 0 when it has none yet), shown as the child is.
    void Follow(const std::function<xcb_window_t(HWND top)>& topWindow);
    // The reader thread: true when the event was the embedder's alone.
    bool Event(const xcb_generic_event_t* e, std::uint8_t type);

private:
    struct Socket {
        xcb_window_t id = 0;
        xcb_window_t parent = 0;   // as last asked
        RECT place{};              // in the parent, as last asked
        bool mapped = false;
        xcb_window_t client = 0;   // the plugged window, 0 before one came
        bool clientMapped = false;
    };

    xcb_atom_t Atom(const char* name);
    void Plug(Socket& s, xcb_window_t client);   // under the lock
    void FollowInfo(Socket& s);                   // under the lock: map as _XEMBED_INFO asks
    void Tell(xcb_window_t client, std::uint32_t message, std::uint32_t detail, std::uint32_t data1,
              std::uint32_t data2);
    Socket* BySocket(xcb_window_t id);
    Socket* ByClient(xcb_window_t id);

    xcb_connection_t* m_c;
    xcb_screen_t* m_screen;
    xcb_atom_t m_xembed = 0, m_xembedInfo = 0;

    std::mutex m_lock;
    std::map<HWND, Socket> m_sockets;
};

}  // namespace win::ui_detail
