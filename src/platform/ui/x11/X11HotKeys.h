// Hot keys on an X screen: each combination is a passive key grab on the root window, in every
// Num Lock and Caps Lock state, so its presses come to this process whatever window has the
// keyboard. Not for the system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <xcb/xcb.h>

namespace win::ui_detail {

class X11HotKeys {
public:
    X11HotKeys(xcb_connection_t* c, xcb_window_t root) : m_c(c), m_root(root) {}
    // Not under a lock: grabs the combination; false when another client holds it (or the key is
    // not on the keyboard).
    bool Grab(UINT modifiers, UINT vk);
    void Ungrab(UINT modifiers, UINT vk);
    // The reader thread: a key event reported on the root window, which only our grabs bring.
    // It goes through the low-level keyboard hooks and becomes WM_HOTKEY for its holder.
    void Key(const xcb_key_press_event_t* e, bool up);

private:
    struct Grabbed {
        xcb_keycode_t code = 0;
        std::uint16_t mask = 0;
    };
    // The key's keycode and the modifier mask the combination is in X.
    bool Resolve(UINT modifiers, UINT vk, xcb_keycode_t* code, std::uint16_t* mask);
    // The modifier bit Num Lock is on (Mod2 when the server does not say).
    std::uint16_t NumLockMask();

    xcb_connection_t* m_c;
    xcb_window_t m_root;
    std::mutex m_lock;
    std::map<std::pair<UINT, UINT>, Grabbed> m_grabs;   // by (MOD_*, virtual key)
    std::uint16_t m_numLock = 0;
    std::set<xcb_keycode_t> m_down;   // the reader's: grabbed keys now down
};

}  // namespace win::ui_detail
