// The Windows folders every installation has, laid out under drive C: of the platform root.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>

namespace win {

enum class KnownFolder {
    Windows,         // C:\Windows
    System,          // C:\Windows\System32
    ProgramFiles,    // C:\Program Files
    ProgramFilesX86, // C:\Program Files (x86)
    ProgramFilesCommon, // C:\Program Files\Common Files
    ProgramData,     // C:\ProgramData
    Profile,         // C:\Users\<name>
    RoamingAppData,  // C:\Users\<name>\AppData\Roaming
    LocalAppData,    // C:\Users\<name>\AppData\Local
    Temp,            // C:\Users\<name>\AppData\Local\Temp
};

// The Windows-form path of a known folder (no trailing separator), created under the root
// when it is missing. <name> is the calling account's user name; root is LocalSystem, whose
// profile is C:\Windows\System32\config\systemprofile and whose Temp is C:\Windows\Temp.
std::u16string KnownFolderPath(KnownFolder folder);

// kernel32: "C:\Windows" and "C:\Windows\System32". The length without the terminator when the
// path fits in size characters, else the size needed with it (nothing copied).
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// userenv: the folder of all profiles, "C:\Users" (created when missing). *size counts
// characters with the terminator; a null or short buffer gives FALSE, ERROR_INSUFFICIENT_BUFFER
// and the size needed.
BOOL GetProfilesDirectoryW(LPWSTR buffer, LPDWORD size);

}  // namespace win
