// Windows-form paths on Linux: drive C: lives under the platform root, Z: is the Linux root.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>
#include <string_view>

namespace win {

// The Linux path of a Windows-form path. Both separators are accepted; "\\?\" is dropped;
// "." and ".." are folded and never climb above the drive. A path without a drive is taken
// from the current folder (a leading separator means the Linux root, as the current folder is
// a Z: folder). A component that does not exist with its exact case is looked up without case.
// UNC and device paths cannot be mapped: empty result, last error ERROR_BAD_NETPATH or
// ERROR_INVALID_NAME.
std::string ToLinuxPath(std::u16string_view windowsPath);

// The Windows form of a Linux path: under a drive folder of the root it takes that drive's
// letter, anything else is on Z:. Relative paths are taken from the current folder.
std::u16string ToWindowsPath(std::string_view linuxPath);

// The Z: form of a Linux path ("/usr/bin" -> "Z:\usr\bin"), whatever folder it is in.
std::u16string ToZPath(std::string_view linuxPath);

// The Linux folder behind a drive letter ('C' -> <root>/drive_c, 'Z' -> "/").
std::string DriveFolder(WCHAR letter);

// How a program file's name is presented as a Windows image name: Linux programs carry no
// ".exe", so one is added unless the name already ends with it (in any case).
std::u16string ImageNameOf(std::u16string_view fileName);

// kernel32: the Z: path of the running program (module null or the program's own), or of a
// loaded shared library by its module handle (its load address). Returns the length without
// the terminator; a short buffer gets a terminated prefix, the result is the buffer size and
// the last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

namespace test {
// Makes GetModuleFileNameW answer this path (Windows form) instead of the real one; empty
// restores the real one.
void SetModuleFileName(std::u16string_view path);
}  // namespace test

}  // namespace win
