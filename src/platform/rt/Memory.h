// kernel32's local heap and its memory probes. The probes ask the kernel about our own
// address space and never touch the memory, so they cannot raise a signal.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstddef>

namespace win {

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);  // null on success, as kernel32 answers

// The global heap, as the clipboard hands its data over: a moveable block is reached through
// GlobalLock; a fixed one's handle is its address. Unknown handles are refused, not touched.
using HGLOBAL = void*;
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL memory);  // null on success, the handle when it is not one
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);   // false once the lock count is back at zero
SIZE_T GlobalSize(HGLOBAL memory);

// True when some byte of the range cannot be read (written).
BOOL IsBadReadPtr(const void* p, UINT_PTR bytes);
BOOL IsBadWritePtr(void* p, UINT_PTR bytes);
// True when the text cannot be read up to its terminator or up to max characters.
BOOL IsBadStringPtrA(LPCSTR text, UINT_PTR max);
BOOL IsBadStringPtrW(LPCWSTR text, UINT_PTR max);

}  // namespace win
