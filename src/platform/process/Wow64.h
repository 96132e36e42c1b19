// kernel32's WOW64 test. Our programs are built for the machine they run on, so no process
// is ever a 32-bit guest on a 64-bit system.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// TRUE with *wow64 FALSE for the own process (GetCurrentProcess()) or any handle the table
// knows; FALSE with ERROR_INVALID_HANDLE otherwise.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

}  // namespace win
