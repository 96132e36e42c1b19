// kernel32's temporary folder and names. Every account has a private temporary folder
// (C:\Users\<name>\AppData\Local\Temp, C:\Windows\Temp for SYSTEM), kept at mode 0700.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// The temporary folder with a trailing backslash. Returns its length; a short buffer gets
// nothing and the size needed with the terminator.
DWORD GetTempPathW(DWORD bufferChars, LPWSTR buffer);

// "<path>\<first 3 of prefix><hex number>.TMP" into a MAX_PATH buffer. A nonzero `unique` only
// makes the name (its low 16 bits). Zero draws numbers until a file of that name can be
// created; the file is created exclusively (never through a link, never over a file already
// there) with mode 0600, and the number is returned. 0 on failure: ERROR_DIRECTORY when the
// folder does not exist, ERROR_BUFFER_OVERFLOW when the name is too long, ERROR_FILE_EXISTS
// when every number is taken.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);

}  // namespace win
