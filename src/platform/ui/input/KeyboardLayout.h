// The US English keyboard layout: scan codes, characters of keys, keys of characters.
#pragma once
#include "platform/ui/input/InputDefs.h"

#include <array>

namespace win::ui_detail {

// The set-1 scan code of a key (0 when it has none), and whether it is an extended key.
WORD ScanCodeOf(BYTE vk, bool* extended);
// The character a key gives with the key state (Shift, Caps Lock, Ctrl); false for none.
bool CharOfKey(BYTE vk, const std::array<BYTE, 256>& keys, char16_t* ch);
// The key (and Shift) that types a character; false when the layout has none.
bool KeyOfChar(char16_t ch, BYTE* vk, bool* shift);

}  // namespace win::ui_detail
