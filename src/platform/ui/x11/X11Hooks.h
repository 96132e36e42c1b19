// Low-level mouse hooks on an X screen: XInput 2 raw events on the root window tell of pointer
// motion and buttons anywhere on the screen, also over other programs' windows, which the core
// events do not; a pointer warped by another client is no device's motion, so while a hook
// listens the pointer's place is looked at too. Over this process's windows (or while it grabs
// the pointer) the core events are the input and call the hooks themselves, so the rest is left
// to them there. Other clients' input cannot be swallowed. Not for the system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11Hooks {
public:
    // `ours`: the root child is one of this process's windows, or the process grabs the pointer.
    X11Hooks(xcb_connection_t* c, xcb_window_t root, std::function<bool(xcb_window_t)> ours);
    // Asks for the raw events; false when the server has no XInput 2.
    bool Start();
    // The reader thread: an XGE event; false when it is not ours.
    bool Event(const xcb_generic_event_t* e);
    // The reader thread: a pointer warped by a client (xdotool, a remote-control tool) is no
    // device's motion and gives no raw event, so while a hook listens the pointer is also looked
    // at every few milliseconds: the wait before the next look (-1: none), and the look.
    int PollWithin();
    void Poll();

private:
    void Motion(DWORD time);
    void Button(std::uint32_t button, bool up, DWORD time);
    // The pointer when it is not over our windows.
    bool Outside(POINT* at);

    xcb_connection_t* m_c;
    xcb_window_t m_root;
    std::function<bool(xcb_window_t)> m_ours;
    std::uint8_t m_opcode = 0;
    POINT m_last{-1000000, -1000000};
    static constexpr std::chrono::milliseconds kPollEvery{15};
    std::chrono::steady_clock::time_point m_lastPoll{};
};

}  // namespace win::ui_detail
