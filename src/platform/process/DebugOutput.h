// The debugger output: what a process hands to OutputDebugString, collected under the root.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string>

namespace win {

// Appends the text (UTF-8; the ANSI code page is UTF-8) to debug/output.log under the root in
// one write, so messages of several processes never interleave. Nothing is added to the text.
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);

namespace test {
// Everything written to the debugger output under the current root.
std::string DebugOutput();
}  // namespace test

}  // namespace win
