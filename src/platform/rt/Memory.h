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

// True when some byte of the range cannot be read (written).
BOOL IsBadReadPtr(const void* p, UINT_PTR bytes);
BOOL IsBadWritePtr(void* p, UINT_PTR bytes);
// True when the text cannot be read up to its terminator or up to max characters.
BOOL IsBadStringPtrA(LPCSTR text, UINT_PTR max);
BOOL IsBadStringPtrW(LPCWSTR text, UINT_PTR max);

}  // namespace win
