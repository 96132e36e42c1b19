// The clipboard's text as the X server's CLIPBOARD selection, so other X programs paste what
// we copy and we paste what they copy: an unmapped window of ours owns the selection while the
// clipboard holds our text and answers TARGETS and UTF8_STRING; another owner's text is asked
// for as UTF8_STRING. Texts bigger than one property (the INCR transfer) are not taken. Not for
// the system's code.
//
// Locking: the clipboard's own lock is a backend lock; it is never held while the window
// system's lock or the backend's own is taken.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11Clipboard {
public:
    X11Clipboard(xcb_connection_t* c, xcb_screen_t* screen);
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // Any thread but the reader's, no lock held: offers the text as the selection; gives the
    // selection up; another client's text (nothing when nobody or we own it, or it does not
    // answer within the bound).
    void Own(const std::string& utf8);
    void GiveUp();
    std::optional<std::string> Foreign();
    // The reader thread: true when the event was the clipboard's alone.
    bool Event(const xcb_generic_event_t* e, std::uint8_t type);
    // The reader thread: the connection is closing; waiting callers give up.
    void Stop();

private:
    void Answer(const xcb_selection_request_event_t* r);

    xcb_connection_t* m_c;
    xcb_window_t m_window = 0;
    xcb_atom_t m_clipboard = 0, m_targets = 0, m_utf8 = 0, m_property = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_owned = false;
    std::string m_text;
    std::uint64_t m_replies = 0;      // SelectionNotify events for our window so far
    bool m_replyOk = false;           // the last one brought the property
    bool m_stopped = false;
};

}  // namespace win::ui_detail
