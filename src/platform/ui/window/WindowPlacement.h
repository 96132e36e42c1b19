// user32's window-placement record, as the settings keep it (44 bytes, stored as REG_BINARY).
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct WINDOWPLACEMENT {
    UINT length;  // sizeof(WINDOWPLACEMENT), set before the record is asked for
    UINT flags;
    UINT showCmd;
    POINT ptMinPosition;
    POINT ptMaxPosition;
    RECT rcNormalPosition;
};
static_assert(sizeof(WINDOWPLACEMENT) == 44);

}  // namespace win
