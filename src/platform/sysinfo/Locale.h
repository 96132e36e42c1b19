// kernel32 locale information. The system locale is the Linux one (LC_ALL, else LC_MESSAGES,
// else LANG, read on every call; "C", "POSIX" or none count as en_US, Windows' default).
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

using LCID = DWORD;
using LCTYPE = DWORD;

constexpr DWORD ERROR_INVALID_FLAGS = 1004;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCTYPE LOCALE_SENGLISHDISPLAYNAME = 0x00000072;  // "English (United States)"

// The characters stored with the terminator; with size 0, the number needed. 0 with
// ERROR_INSUFFICIENT_BUFFER for a short buffer, ERROR_INVALID_FLAGS for another kind of value,
// ERROR_INVALID_PARAMETER for another locale.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);

}  // namespace win
