// rpcrt4's UUID texts: "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" without braces.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

using UUID = GUID;
using RPC_STATUS = LONG;
using RPC_WSTR = WCHAR*;
constexpr RPC_STATUS RPC_S_OK = 0;

// Either letter case. A null text gives the nil UUID; any other form RPC_S_INVALID_STRING_UUID.
RPC_STATUS UuidFromStringW(const WCHAR* text, UUID* uuid);

}  // namespace win
