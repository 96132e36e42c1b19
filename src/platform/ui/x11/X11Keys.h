// X keysyms and the virtual keys they are on the US layout the window system speaks. Not for the
// system's code.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <cstdint>

namespace win::ui_detail {

// The virtual key of a key's first (unshifted) keysym, with the extended flag where the key is
// one of the extended ones; 0 for keysyms without one (those arrive as their characters).
struct KeysymKey {
    BYTE vk = 0;
    bool extended = false;
};
KeysymKey VirtualKeyOfKeysym(std::uint32_t keysym);

}  // namespace win::ui_detail
