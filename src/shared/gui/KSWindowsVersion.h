// The Windows version test of the programs with windows.
#pragma once
#include "platform/rt/WinTypes.h"

// True when the system is at least major.minor with at least that service pack: (6, 2, 0) is
// Windows 8 or later, (6, 1, 0) Windows 7 or later.
bool KSIsWindowsVersionOrGreater(win::WORD major, win::WORD minor, win::WORD servicePackMajor);
