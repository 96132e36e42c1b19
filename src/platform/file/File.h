// kernel32 files and folders over Linux files, by Windows-form paths (see Path.h).
//
// File handles and find handles live in the process's handle table; CloseHandle closes a file
// handle, FindClose a find handle. Linux has no share modes, so they are kept by this process
// for the files it opens: an open that conflicts with another handle of this process answers
// ERROR_SHARING_VIOLATION (opens in other processes are not seen).
//
// Attributes are read from the file's mode: read-only = no write bit at all; a symbolic link is
// a reparse point (and a directory when it points at one). Windows refuses to write, delete or
// overwrite a read-only file even for administrators, and so do these functions.
#pragma once
#include <optional>
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"
#include "platform/security/Security.h"  // GENERIC_READ, GENERIC_WRITE, DELETE

namespace win {

constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;

constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

struct OVERLAPPED;  // overlapped I/O is not supported: callers pass null
using LPOVERLAPPED = OVERLAPPED*;
using PLARGE_INTEGER = LARGE_INTEGER*;
using LPFILETIME = FILETIME*;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;  // the reparse tag of a reparse point
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];  // no short names here: always empty
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Dispositions, share modes, GENERIC_READ/GENERIC_WRITE/FILE_APPEND_DATA/DELETE access,
// FILE_ATTRIBUTE_READONLY for a new file, FILE_FLAG_BACKUP_SEMANTICS to open a folder and
// FILE_FLAG_DELETE_ON_CLOSE. CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with
// last error ERROR_ALREADY_EXISTS. A symbolic link is followed. Security attributes, templates
// and the other flags are accepted and ignored.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous only (overlapped must be null). A read at the end gives TRUE with 0 bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// The creation time is the file's birth time where the file system keeps one, else its last
// change of content.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);

BOOL DeleteFileW(LPCWSTR fileName);
// Files and folders; the target must not exist. Only within one Linux file system
// (ERROR_NOT_SAME_DEVICE otherwise).
BOOL MoveFileW(LPCWSTR existingName, LPCWSTR newName);
// Contents, read-only state and last-write time. ERROR_FILE_EXISTS when failIfExists and the
// target exists; a read-only target is not overwritten (ERROR_ACCESS_DENIED).
BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists);
// Security attributes are accepted and ignored: the folder gets the process's default mode.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
// A folder must be empty; a symbolic link to a folder is removed itself, never its target.
BOOL RemoveDirectoryW(LPCWSTR pathName);

DWORD GetFileAttributesW(LPCWSTR fileName);
// Only FILE_ATTRIBUTE_READONLY has an effect (others are accepted and not kept). A symbolic
// link has no mode of its own: setting its attributes succeeds and leaves its target alone.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// Searches with the wildcard rules of the Windows file name matcher, case-insensitive:
// "*" and "*.*" match every name; "?" matches one character, and a "?" before a dot or at the
// end may match none; a "*" just before a dot stops at the name's last dot, and a dot at the
// end or before a wildcard may also match the end of a name (so "*." finds names without an
// extension). Every folder lists "." and ".." first, then its entries in the order of their
// upper-case names. Folder missing: ERROR_PATH_NOT_FOUND; nothing matches: ERROR_FILE_NOT_FOUND.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);  // ERROR_NO_MORE_FILES at the end
BOOL FindClose(HANDLE find);

// A 64-bit process sees one file system: switching redirection off and back on is accepted
// and changes nothing.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue);
BOOL Wow64RevertWow64FsRedirection(PVOID oldValue);

// The space of the file system that holds the folder (statvfs of its mapped path). Any of the
// three may be null; a folder that is not there gives ERROR_PATH_NOT_FOUND.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);

namespace test {
// Every folder's free space (to the caller and in all) reads as this until reset (nullopt).
void SetDiskFreeSpace(std::optional<ULONGLONG> freeBytes);
}  // namespace test

namespace detail {
// The Windows wildcard match used by FindFirstFileW, for tests and callers that match names
// they already have.
bool MatchesFileWildcard(const WCHAR* pattern, const WCHAR* name);
}  // namespace detail

}  // namespace win
