/*
 * Wraps Win32 file, shell, version and access-control calls in free functions that share no state
 * and report mainly through their return values. Deleting, copying and measuring a tree recurse
 * once per subfolder, with a find handle open at each level until that level is done. The write
 * check and directory creation expand environment variables first, while those tree functions use
 * the path as given. Where a last-error code matters it is read before the cleanup calls, which
 * could change it.
 */
#include "shared/foundation/KSFile.h"

#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "platform/file/FileStream.h"
#include "platform/file/Path.h"
#include "platform/process/Environment.h"
#include "platform/resources/Version.h"
#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/shell/Shell.h"
#include "platform/shell/ShellLink.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "shared/foundation/KSFileSearch.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace win;

namespace {

// Matches exactly "." and "..": ".git" and "..a" are not matched. name[2] is read only when
// name[1] is a dot, so the test never runs past the terminator.
bool IsDots(const WCHAR* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

bool EndsWithBackslash(const CKSString& s) {
    const int n = s.GetLength();
    return n > 0 && s.GetAt(n - 1) == u'\\';
}

// Makes a folder ready to have a name or wildcard appended: "C:\a" and "C:\a\" both give "C:\a\".
CKSString WithBackslash(const WCHAR* folder) {
    CKSString s(folder);
    if (!EndsWithBackslash(s)) s += u'\\';
    return s;
}

// Environment expansion into a MAX_PATH buffer; false when the result does not fit.
bool Expand(const WCHAR* path, WCHAR (&out)[MAX_PATH]) {
    const DWORD n = ExpandEnvironmentStringsW(path, out, MAX_PATH);
    // The count includes the terminator, so a result of exactly MAX_PATH still fits. A larger
    // count is the size that would have been needed.
    return n != 0 && n <= static_cast<DWORD>(MAX_PATH);
}

bool IsFolder(DWORD attributes) {
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // look like a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Gives the folder of the running program without a trailing backslash: "C:\app\x.exe" becomes
// "C:\app". On failure directory is left as it was.
bool KSGetModuleDirectory(CKSString& directory) {
    WCHAR path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Here the count leaves out the terminator, and a truncated path returns the buffer size, so
    // MAX_PATH itself already means failure.
    if (n == 0 || n >= static_cast<DWORD>(MAX_PATH)) return false;
    CKSString file(path);
    const int slash = file.ReverseFind(u'\\');
    directory = slash >= 0 ? file.Left(slash) : CKSString();
    return true;
}

namespace {
// Selects the starting folder (the browser's parameter) once the browser is up.
int SelectStartingFolder(HWND window, UINT message, LPARAM, LPARAM data) {
    // TRUE says that the data is a path string and not an item list. The selection has to wait for
    // this message because the dialog's window does not exist earlier.
    if (message == BFFM_INITIALIZED && data) SendMessageW(window, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
}
}  // namespace

// path is both input and output: it holds the folder to start in, or an empty string, and receives
// the choice with a trailing backslash. The buffer must have room for MAX_PATH characters. When
// the user cancels or the choice is refused, it keeps its old contents.
bool KSBrowseForFolder(HWND owner, const WCHAR* title, WCHAR* path) {
    if (!path) return false;
    WCHAR display[MAX_PATH] = {};
    WCHAR start[MAX_PATH] = {};
    const std::size_t given = std::char_traits<WCHAR>::length(path);
    // A starting path too long for the buffer is ignored, and the dialog then opens without a
    // preselected folder.
    if (given > 0 && given < static_cast<std::size_t>(MAX_PATH)) std::char_traits<WCHAR>::copy(start, path, given + 1);
    BROWSEINFOW info{};
    info.hwndOwner = owner;
    info.pszDisplayName = display;
    info.lpszTitle = title;
    // Limits the choice to file-system folders, since the item list must be turned into a path
    // below.
    info.ulFlags = BIF_RETURNONLYFSDIRS;
    if (start[0]) {
        info.lpfn = &SelectStartingFolder;
        info.lParam = reinterpret_cast<LPARAM>(start);
    }
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (!list) return false;
    WCHAR chosen[MAX_PATH] = {};
    const BOOL ok = SHGetPathFromIDListW(list, chosen);
    // The item list belongs to the caller and is released whether or not the conversion worked.
    CoTaskMemFree(list);
    if (!ok) return false;
    std::size_t n = wcslen(chosen);
    if (n == 0 || chosen[n - 1] != u'\\') {
        // With MAX_PATH at 260, a path of 258 characters still fits: the backslash goes to index
        // 258 and the terminator to 259. One of 259 is refused.
        if (n + 1 >= static_cast<std::size_t>(MAX_PATH)) return false;  // no room for the backslash
        chosen[n++] = u'\\';
        chosen[n] = 0;
    }
    std::char_traits<WCHAR>::copy(path, chosen, n + 1);
    return true;
}

// Finds out by really opening the file for writing, so permissions, sharing and read-only
// attributes all count. Existing contents are kept, and a file created just for the test is
// deleted again.
bool KSCanWriteFile(const WCHAR* path) {
    if (!path) return false;
    WCHAR expanded[MAX_PATH];
    if (!Expand(path, expanded)) return false;
    if (GetFileAttributesW(expanded) != INVALID_FILE_ATTRIBUTES) {
        // Append mode does not truncate; a "w" mode would destroy the contents.
        FILE* f = _wfopen(expanded, u"a+");
        if (!f) return false;
        std::fclose(f);
        return true;
    }
    // Created exclusively: a file that appears meanwhile is someone else's and is left alone.
    FILE* f = _wfopen(expanded, u"w+x");
    if (!f) {
        // The exclusive open also fails when the file has appeared since the attribute check. It
        // is then tested like an existing file and not deleted.
        f = _wfopen(expanded, u"a+");
        if (!f) return false;
        std::fclose(f);
        return true;
    }
    std::fclose(f);
    DeleteFileW(expanded);
    return true;
}

// Tries the whole path first, which is enough when the parent exists, and otherwise builds it up
// one component at a time. Folders made before a failure stay in place.
bool KSCreateDirectories(const WCHAR* path, LPSECURITY_ATTRIBUTES security) {
    if (!path) return false;
    WCHAR expanded[MAX_PATH];
    if (!Expand(path, expanded)) return false;
    if (CreateDirectoryW(expanded, security)) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return KSDirectoryExists(expanded);  // a file is no folder

    CKSString prefix;
    const WCHAR* p = expanded;
    bool first = true;
    // For "C:\a\b" the prefix grows from "C:" to "C:\a" to "C:\a\b". Either slash separates
    // components, and the prefix is joined with backslashes.
    while (*p) {
        const WCHAR* end = p;
        while (*end && *end != u'\\' && *end != u'/') ++end;
        if (!first) prefix += u'\\';
        first = false;
        for (const WCHAR* c = p; c < end; ++c) prefix += *c;
        // An empty component, as between doubled separators, creates nothing. ERROR_ALREADY_EXISTS
        // is accepted if a folder is there now, because another process may have made it after the
        // check.
        if (end > p && !KSDirectoryExists(prefix) && !CreateDirectoryW(prefix, security) &&
            !(GetLastError() == ERROR_ALREADY_EXISTS && KSDirectoryExists(prefix)))
            return false;
        if (!*end) break;
        p = end + 1;
    }
    return KSDirectoryExists(expanded);
}

// Empties the folder depth first and then removes it, since RemoveDirectoryW only takes an empty
// folder. The first failure stops the work, and what was deleted by then stays deleted.
bool KSDeleteDirectory(const WCHAR* path) {
    if (!path || !*path) return false;
    const DWORD attributes = GetFileAttributesW(path);
    // A tree that is already gone counts as deleted; other errors, such as denied access, do not.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // A link given as the tree itself goes alone; its target is not this tree.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return RemoveDirectoryW(path) != FALSE;

    const CKSString folder = WithBackslash(path);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(folder + u"*", &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    // The first entry is the folder's own ".".
    while (FindNextFileW(find, &data)) {
        if (IsDots(data.cFileName)) continue;
        const CKSString entry = folder + data.cFileName;
        // DeleteFileW refuses read-only files, so the attribute is cleared first. A failure here
        // shows up in the deletion that follows.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(entry, data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                ok = RemoveDirectoryW(entry) != FALSE;  // the link, never what it points at
            else
                ok = KSDeleteDirectory(entry);
        } else {
            ok = DeleteFileW(entry) != FALSE;
        }
        if (!ok) break;
    }
    // Read before FindClose, which may change it. Anything but ERROR_NO_MORE_FILES means the
    // listing broke off and entries may remain.
    const DWORD end = GetLastError();
    // The search handle must be closed first, as an open one keeps the folder from being removed.
    FindClose(find);
    if (!ok || end != ERROR_NO_MORE_FILES) return false;
    return RemoveDirectoryW(path) != FALSE;
}

// Copies into a new or existing destination, overwriting files of the same name. With
// stopOnCopyError false, a file that cannot be copied is skipped without a report, but a subfolder
// that fails still ends the copy.
bool KSCopyDirectory(const WCHAR* source, const WCHAR* destination, bool recurse, bool stopOnCopyError,
                     LPSECURITY_ATTRIBUTES security, DWORD* error) {
    auto store = [error](DWORD e) {
        if (error) *error = e;
    };
    if (!source || !destination) {
        store(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!CreateDirectoryW(destination, security) && GetLastError() != ERROR_ALREADY_EXISTS) {
        store(GetLastError());
        return false;
    }
    const CKSString from = WithBackslash(source);
    const CKSString to = WithBackslash(destination);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(from + u"*.*", &data);
    if (find == INVALID_HANDLE_VALUE) {
        store(GetLastError());
        return false;
    }
    do {
        // In a do-while loop continue jumps to the condition, so the next entry is still fetched.
        if (IsDots(data.cFileName)) continue;
        const CKSString a = from + data.cFileName;
        const CKSString b = to + data.cFileName;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // The nested call has already stored its error code, so nothing is stored here.
            if (recurse && !KSCopyDirectory(a, b, recurse, stopOnCopyError, security, error)) {
                FindClose(find);
                return false;
            }
        } else if (!CopyFileW(a, b, FALSE) && stopOnCopyError) {
            store(GetLastError());
            FindClose(find);
            return false;
        }
    } while (FindNextFileW(find, &data));
    const DWORD end = GetLastError();
    FindClose(find);
    // A complete copy stores ERROR_NO_MORE_FILES, not ERROR_SUCCESS. Judge success by the return
    // value.
    store(end);
    return end == ERROR_NO_MORE_FILES;
}

bool KSDirectoryExists(const WCHAR* path) {
    if (!path) return false;
    const std::size_t n = wcsnlen(path, MAX_PATH);
    if (n == 0 || n >= static_cast<std::size_t>(MAX_PATH)) return false;
    WCHAR copy[MAX_PATH];
    std::char_traits<WCHAR>::copy(copy, path, n + 1);
    // Drops one trailing backslash, so "C:\a\" is looked up as "C:\a". The copy is needed because
    // path is const.
    if (copy[n - 1] == u'\\') copy[n - 1] = 0;
    if (!copy[0]) return false;
    return IsFolder(GetFileAttributesW(copy));
}

// Converts from the system ANSI code page. A path that does not fit in MAX_PATH with its
// terminator makes the conversion return 0 and counts as not existing.
bool KSDirectoryExists(const char* path) {
    if (!path) return false;
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) == 0) return false;
    return KSDirectoryExists(wide);
}

// Folders count as well, since only the presence of attributes is tested.
bool KSFileExists(const WCHAR* path) { return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// Returns -1 for every failure, so an empty file's 0 stays distinct. Share mode 0 means the open
// also fails while another handle has the file open, and the result is then -1 too.
LONGLONG KSGetFileSize(const WCHAR* path) {
    if (!path) return -1;
    HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER size{};
    const BOOL ok = GetFileSizeEx(file, &size);
    CloseHandle(file);
    return ok ? size.QuadPart : -1;
}

// Adds to total without clearing it, which lets the recursion build one sum; the caller must start
// it at zero.
bool KSGetFolderSize(const WCHAR* folder, ULARGE_INTEGER& total) {
    if (!folder) return false;
    const CKSString base = WithBackslash(folder);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(base + u"*", &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        if (data.cFileName[0] == u'.') continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // The result is ignored: a subfolder that cannot be listed adds nothing and the rest
            // is still counted.
            KSGetFolderSize(base + data.cFileName + u"\\", total);
        } else {
            // Joins the two halves of a 64-bit size: high 1 and low 5 make 4294967301. The cast
            // must come before the shift, which would otherwise be done in 32 bits.
            total.QuadPart += (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

std::vector<CKSString> KSFindFiles(const WCHAR* folder, const WCHAR* pattern) {
    std::vector<CKSString> names;
    KSFILESEARCH search;
    if (search.First(folder, pattern, false)) {
        do {
            // Keeps what follows the last backslash. With no backslash the index is -1, and Mid(0)
            // takes the whole text.
            const int slash = search.m_path.ReverseFind(u'\\');
            names.push_back(search.m_path.Mid(slash + 1));
        } while (search.Next());
    }
    search.Close();
    return names;
}

// Tries the starting folder first and goes on to subfolders only if recurse is set. path is
// written only when something is found.
bool KSFindFile(const WCHAR* folder, const WCHAR* name, bool recurse, CKSString& path) {
    if (!folder || !name) return false;
    KSFILESEARCH search;
    if (search.First(folder, name, recurse)) {
        path = search.m_path;
        return true;
    }
    if (recurse && search.NextSubfolder()) {
        path = search.m_path;
        return true;
    }
    return false;  // the search's destructor puts redirection back
}

// COM must already be initialized on the calling thread. Null arguments leave the matching
// property unset, and results of the setters are not checked: the return value tells whether the
// link could be saved.
HRESULT KSCreateShortcut(const WCHAR* target, const WCHAR* arguments, const WCHAR* shortcutPath,
                         const WCHAR* iconPath, int iconIndex, const WCHAR* description) {
    IShellLinkW* link = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link));
    if (FAILED(hr) || !link) return E_FAIL;
    if (target) link->SetPath(target);
    if (arguments) link->SetArguments(arguments);
    if (iconPath) link->SetIconLocation(iconPath, iconIndex);
    if (description) link->SetDescription(description);
    IPersistFile* file = nullptr;
    hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (SUCCEEDED(hr)) {
        hr = file->Save(shortcutPath, TRUE);
        // Both interface pointers hold a reference of their own, so each needs its Release.
        file->Release();
    }
    link->Release();
    return hr;
}

namespace {

// Shared by the file and product version functions. version is reset first, so after a failure it
// holds no numbers from an earlier call.
bool ReadVersion(CKSVersion& version, const WCHAR* path, DWORD* error, bool product) {
    version = CKSVersion();
    DWORD result = ERROR_SUCCESS;
    DWORD handle = 0;
    const DWORD size = path ? GetFileVersionInfoSizeW(path, &handle) : 0;
    std::vector<BYTE> block(size);
    if (!path) {
        result = ERROR_INVALID_PARAMETER;
    } else if (size == 0 || !GetFileVersionInfoW(path, handle, size, block.data())) {
        result = GetLastError();
        // Keeps a failed call that left no error code from being reported as success.
        if (result == ERROR_SUCCESS) result = ERROR_INVALID_FUNCTION;
    } else {
        LPVOID root = nullptr;
        UINT length = 0;
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(nullptr);
        // The root block "\" holds the fixed version data. The pointer leads into block, so the
        // numbers must be copied out before block goes away.
        if (VerQueryValueW(block.data(), u"\\", &root, &length) && length == sizeof(VS_FIXEDFILEINFO))
            fixed = static_cast<const VS_FIXEDFILEINFO*>(root);
        if (!fixed || fixed->dwSignature != VS_FFI_SIGNATURE) {
            result = ERROR_INVALID_FUNCTION;
        } else {
            const DWORD ms = product ? fixed->dwProductVersionMS : fixed->dwFileVersionMS;
            const DWORD ls = product ? fixed->dwProductVersionLS : fixed->dwFileVersionLS;
            // Each DWORD packs two 16-bit parts, the higher one first: ms 0x00020005 gives major 2
            // and minor 5.
            version.m_major = HIWORD(ms);
            version.m_minor = LOWORD(ms);
            version.m_build = HIWORD(ls);
            version.m_revision = LOWORD(ls);
        }
    }
    if (error) *error = result;
    return result == ERROR_SUCCESS;
}

}  // namespace

bool KSGetFileVersion(CKSVersion& version, const WCHAR* path, DWORD* error) {
    return ReadVersion(version, path, error, false);
}

bool KSGetProductVersion(CKSVersion& version, const WCHAR* path, DWORD* error) {
    return ReadVersion(version, path, error, true);
}

// Merges one entry into the object's existing access list and writes the list back; accessMode
// decides whether it grants, denies, replaces or revokes. Returns a Win32 error code,
// ERROR_SUCCESS when all three steps worked.
DWORD KSAddObjectAccess(const WCHAR* objectName, SE_OBJECT_TYPE objectType, LPWSTR trustee, TRUSTEE_FORM trusteeForm,
                        DWORD permissions, ACCESS_MODE accessMode, DWORD inheritance) {
    if (!objectName) return ERROR_INVALID_PARAMETER;
    PACL oldDacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD status = GetNamedSecurityInfoW(objectName, objectType, DACL_SECURITY_INFORMATION, nullptr, nullptr, &oldDacl,
                                         nullptr, &sd);
    if (status != ERROR_SUCCESS) return status;
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = permissions;
    entry.grfAccessMode = accessMode;
    entry.grfInheritance = inheritance;
    entry.Trustee.TrusteeForm = trusteeForm;
    entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entry.Trustee.ptstrName = trustee;
    PACL newDacl = nullptr;
    status = SetEntriesInAclW(1, &entry, oldDacl, &newDacl);
    if (status == ERROR_SUCCESS) {
        // The API takes a non-const name, so it gets a writable copy.
        std::u16string name(objectName);
        status = SetNamedSecurityInfoW(name.data(), objectType, DACL_SECURITY_INFORMATION, nullptr, nullptr, newDacl,
                                       nullptr);
    }
    if (newDacl) LocalFree(newDacl);
    // oldDacl points into this descriptor, so it can be freed only after the merge and must not be
    // freed on its own.
    LocalFree(sd);
    return status;
}
