// Numbers the window system hands out once per session, shared by the session's processes through
// files under the platform root: blocks of window handle values and registered message numbers.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>

namespace win::ui_detail {

class SessionTable {
public:
    // The first of `count` handle values nobody in the session had before.
    static DWORD ReserveHandles(DWORD count);
    // The number of a registered message name (the key is the upper-cased name), 0 when the
    // table is full or cannot be written.
    static UINT MessageNumber(const std::u16string& key);
};

}  // namespace win::ui_detail
