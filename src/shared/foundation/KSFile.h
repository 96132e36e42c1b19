// File and folder helpers of every program: existence, creation, recursive deletion and
// copying, searches, the program folder, folder browsing, shortcuts, object rights and file
// versions.
// Paths are Windows-form wide texts; the fixed buffers hold MAX_PATH (260) characters.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/security/AccessControl.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <vector>

// The folder of the running program, without its last backslash. False when the module file
// name cannot be read.
bool KSGetModuleDirectory(CKSString& directory);

// The shell folder picker (file-system folders only), starting at the folder the 260-character
// buffer holds (when not empty): true with the chosen path in the buffer, ending in a backslash; false when cancelled or when the choice has no
// file-system path.
bool KSBrowseForFolder(win::HWND owner, const win::WCHAR* title, win::WCHAR* path);

// Whether the file (environment variables allowed) can be opened for writing. An existing file
// is opened for appending and closed; a missing one is created, closed and deleted again.
bool KSCanWriteFile(const win::WCHAR* path);

// True when the folder (environment variables allowed) exists afterwards; missing parents are
// created. The security attributes (may be null) go to every folder created.
bool KSCreateDirectories(const win::WCHAR* path, win::LPSECURITY_ATTRIBUTES security);

// True when the folder tree is gone (also when it never existed); false for a null or empty
// path or when something inside cannot be deleted. Read-only entries are made writable first;
// a symbolic link is removed itself and never followed.
bool KSDeleteDirectory(const win::WCHAR* path);

// Copies the files of a folder (and its subfolders when asked), overwriting. A failed file copy
// ends the copy only when stopOnCopyError is set. *error (may be null) receives the Win32 error
// of a failure, else the listing's end (ERROR_NO_MORE_FILES).
bool KSCopyDirectory(const win::WCHAR* source, const win::WCHAR* destination, bool recurse, bool stopOnCopyError,
                     win::LPSECURITY_ATTRIBUTES security, win::DWORD* error);

// True when the path is a folder; one trailing backslash is ignored. The 8-bit form takes text
// in the thread's ANSI code page.
bool KSDirectoryExists(const win::WCHAR* path);
bool KSDirectoryExists(const char* path);
bool KSFileExists(const win::WCHAR* path);

// The size of the file opened for reading without sharing; -1 when it cannot be opened or sized.
win::LONGLONG KSGetFileSize(const win::WCHAR* path);

// Adds the sizes of all files below the folder to total (names starting with a dot are passed
// over); true when the folder can be listed.
bool KSGetFolderSize(const win::WCHAR* folder, win::ULARGE_INTEGER& total);

// The names (without folder) of the folder's entries matching the pattern, in search order;
// matching folders are listed too.
std::vector<CKSString> KSFindFiles(const win::WCHAR* folder, const win::WCHAR* pattern);

// True with the full path of the first match of name in the folder, or, when recurse is set,
// in its subfolders depth-first in listing order.
bool KSFindFile(const win::WCHAR* folder, const win::WCHAR* name, bool recurse, CKSString& path);

// A shell shortcut at shortcutPath to target with arguments, icon (may be null) and
// description. E_FAIL when the shell link object cannot be made; COM must be initialised.
win::HRESULT KSCreateShortcut(const win::WCHAR* target, const win::WCHAR* arguments, const win::WCHAR* shortcutPath,
                              const win::WCHAR* iconPath, int iconIndex, const win::WCHAR* description);

// Adds one explicit access entry for the trustee (a name, or a PSID when trusteeForm is
// TRUSTEE_IS_SID) to the object's DACL, merged as SetEntriesInAclW merges it. The Win32 error
// of the failing step, 0 on success; ERROR_INVALID_PARAMETER for a null name.
win::DWORD KSAddObjectAccess(const win::WCHAR* objectName, win::SE_OBJECT_TYPE objectType, win::LPWSTR trustee,
                             win::TRUSTEE_FORM trusteeForm, win::DWORD permissions, win::ACCESS_MODE accessMode,
                             win::DWORD inheritance);

// The file (product) version of the file's version record, text part empty; true when read,
// else the version stays cleared. *error (may be null) receives 0 or the Win32 error
// (ERROR_INVALID_FUNCTION for a record without a valid root block).
bool KSGetFileVersion(CKSVersion& version, const win::WCHAR* path, win::DWORD* error);
bool KSGetProductVersion(CKSVersion& version, const win::WCHAR* path, win::DWORD* error);
