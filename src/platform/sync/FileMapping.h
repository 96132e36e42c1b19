// File mappings backed by shared memory (the paging file on Windows): named ones are shared
// between processes like the other named objects; a new mapping reads as zeros.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/Handle.h"

namespace win {

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_COMMIT = 0x08000000;
constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Only mappings of the paging file (file INVALID_HANDLE_VALUE) for now; a size is required.
// An existing name answers its mapping (with its own size) and ERROR_ALREADY_EXISTS.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);

// Offsets are multiples of the 64 KiB allocation granularity (ERROR_MAPPED_ALIGNMENT); 0 bytes
// maps to the end. A view keeps its mapping alive after the handle is closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

}  // namespace win
