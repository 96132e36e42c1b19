/*
 * Answers the two shell folder calls from the platform's known folders. SHGetFolderPathW does the
 * lookup and the copying; SHGetSpecialFolderPathW calls it and turns its HRESULT into a BOOL and a
 * last error.
 */
#include "platform/shell/ShellFolders.h"

#include "platform/file/KnownFolders.h"
#include "platform/rt/WinError.h"

#include <string>

namespace win {

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
    if (!path) return E_INVALIDARG;
    std::u16string found;
    switch (folder & 0xFF) {  // the high bits are creation flags
        case CSIDL_PROGRAM_FILES: found = KnownFolderPath(KnownFolder::ProgramFiles); break;
        case CSIDL_PROGRAM_FILESX86: found = KnownFolderPath(KnownFolder::ProgramFilesX86); break;
        case CSIDL_PROGRAM_FILES_COMMON: found = KnownFolderPath(KnownFolder::ProgramFilesCommon); break;
        default: path[0] = 0; return E_INVALIDARG;
    }
    // A path of exactly MAX_PATH characters is refused too, as the ending null needs a place in
    // the buffer.
    if (found.size() >= MAX_PATH) {
        path[0] = 0;
        return E_FAIL;
    }
    // copy writes no ending null, so the next line adds it.
    found.copy(path, found.size());
    path[found.size()] = 0;
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL /*create*/) {
    const HRESULT hr = SHGetFolderPathW(owner, folder, nullptr, 0, path);
    if (hr == S_OK) return TRUE;
    SetLastError(hr == E_INVALIDARG ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
}

}  // namespace win
