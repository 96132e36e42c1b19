// shell32's folder paths by CSIDL, for the folders the system asks for.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr int CSIDL_PROGRAM_FILES = 0x0026;     // C:\Program Files
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;  // C:\Program Files (x86)
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002b;  // C:\Program Files\Common Files
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// The folder's path (MAX_PATH characters, no trailing separator); E_INVALIDARG for a folder id
// this platform does not know.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The same folders as SHGetFolderPathW; FALSE with ERROR_INVALID_PARAMETER for another id.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create);

}  // namespace win
