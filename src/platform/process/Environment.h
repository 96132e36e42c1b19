// kernel32 environment expansion over the process environment.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// Replaces every %NAME% by the variable's value; a name that is not set stays as written.
// Names are looked up as written, then without case, as Windows treats them. The Windows
// variables that Linux does not set (SystemRoot, windir, SystemDrive, ProgramData,
// ALLUSERSPROFILE, ProgramFiles, USERPROFILE, APPDATA, LOCALAPPDATA, TEMP, TMP) answer their
// known folders. Returns the characters needed including the terminator; the text is written
// only when it fits in size characters. 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

}  // namespace win
