// Toolhelp process snapshots over /proc.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>
#include <vector>

namespace win {

constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// Only process snapshots (TH32CS_SNAPPROCESS) are kept; other kinds answer
// ERROR_NOT_SUPPORTED. The image name is the base name of /proc/PID/exe (the command line's
// program where that link cannot be read, the kernel's name for kernel threads), presented
// with ".exe" as ImageNameOf says. INVALID_HANDLE_VALUE on failure; CloseHandle frees it.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);

// dwSize must be at least sizeof(PROCESSENTRY32W) (else ERROR_BAD_LENGTH); FALSE with
// ERROR_NO_MORE_FILES after the last process.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

namespace detail {
// The numbered entries of /proc, ascending; false when /proc cannot be read.
bool ProcessIds(std::vector<DWORD>& ids);
// The image name a snapshot gives the process ("name.exe"); empty when it is gone.
std::u16string ProcessImageName(DWORD processId);
}  // namespace detail
}  // namespace win
