// Helpers the file functions share: errno translation, attributes and times.
#pragma once
#include "platform/file/File.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace win::detail {

struct FileTimes {
    FILETIME creation{};
    FILETIME lastAccess{};
    FILETIME lastWrite{};
};

FILETIME ToFileTime(std::int64_t seconds, std::int64_t nanoseconds);
// statx times, with the birth time as creation time where the file system keeps one.
bool TimesOfFd(int fd, FileTimes& times);
bool TimesAt(int dirFd, const char* path, int flags, FileTimes& times);

// The Win32 error for an errno of an operation on path (ENOENT tells a missing file from a
// missing folder by looking at the parent).
DWORD ErrorFromErrno(int error, const std::string& path);
std::string ParentOf(const std::string& path);

// False with the last error set for a null or empty path.
bool PathGiven(LPCWSTR path);
// The Linux path, or false with the last error set (null, empty or unmappable path).
bool MapPath(LPCWSTR path, std::string& linux);

// A path mapped for opening, with what stat says of it.
struct OpenTarget {
    std::string path;  // Linux
    bool exists = false;
    int error = 0;  // the stat's errno when it does not exist
    struct stat st {};
};
// MapPath for the opens: folders and files found before come from a small cache instead of
// being looked up once more. When what the cache gave is not there, its entries on the way are
// forgotten and the path is mapped afresh, so a file or folder removed, renamed or made anew
// with another case is found again. Thread-safe.
bool MapPathForOpen(LPCWSTR path, OpenTarget& target);

// The whole buffer, written on after interruptions; false and errno on an error (or a write
// that takes nothing), with `done` the bytes that made it.
bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& done);
bool WriteAll(int fd, const char* data, std::size_t size);

// Wide text as the C runtime's classic locale writes it to an 8-bit file: one byte a character
// (above 255: '?'), in text mode LF as CR LF.
void AppendBytes(std::string& out, std::u16string_view text, bool textMode);

// Attributes from an lstat result of path.
DWORD AttributesOf(const std::string& path, const struct stat& st);

}  // namespace win::detail
