// Helpers the file functions share: errno translation, attributes and times.
#pragma once
#include "platform/file/File.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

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

// The Linux path, or false with the last error set (null, empty or unmappable path).
bool MapPath(LPCWSTR path, std::string& linux);

// Attributes from an lstat result of path.
DWORD AttributesOf(const std::string& path, const struct stat& st);

}  // namespace win::detail
