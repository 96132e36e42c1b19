// kernel32's WOW64 test. Our programs are built for the machine they run on, so no process
// is a 32-bit guest on a 64-bit system unless a test says the own process is one.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// TRUE with *wow64 FALSE for the own process (GetCurrentProcess()) or any handle the table
// knows; FALSE with ERROR_INVALID_HANDLE otherwise. The own process reports TRUE in *wow64
// while the test switch below is on.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

namespace test {
// Makes the own process a 32-bit guest on a 64-bit system (the installer library's 32-bit
// build), for this process only; false ends it. A process started with KESTROVA_WOW64_GUEST=1 is
// one from its start.
void SetWow64Guest(bool guest);
}  // namespace test

}  // namespace win
