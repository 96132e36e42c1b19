// kernel32's message formatter over format strings with inserts %1 .. %99 (with an
// optional printf format, "%1!d!"), and the local heap it allocates its output from.
#pragma once
#include "platform/rt/Memory.h"
#include "platform/rt/WinTypes.h"

#include <cstdarg>

namespace win {

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Format strings (FORMAT_MESSAGE_FROM_STRING), the message tables of modules
// (FORMAT_MESSAGE_FROM_HMODULE, source = the module, null for the program's; see
// platform/resources) and the system's table (FORMAT_MESSAGE_FROM_SYSTEM, after the module's
// when both are given). A message id that no table has answers ERROR_MR_MID_NOT_FOUND. Returns the characters stored without the
// terminator, 0 on failure with the last error set. With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// buffer is really a WCHAR** that receives LocalAlloc'ed text (free it with LocalFree).
// arguments is a va_list*, or with FORMAT_MESSAGE_ARGUMENT_ARRAY a DWORD_PTR array.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);

}  // namespace win
