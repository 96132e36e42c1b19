// Counted strings of the Local Security Authority.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

struct LSA_UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;          // not necessarily terminated
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;
using UNICODE_STRING = LSA_UNICODE_STRING;
using PUNICODE_STRING = LSA_UNICODE_STRING*;

}  // namespace win
