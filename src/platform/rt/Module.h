// Modules: a module handle is the load address of an executable or shared library, as
// on Windows.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// Only the running program's own module is answered (name null); other names give null
// with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR name);

namespace detail {
// The module whose image holds the address (the program's module when none does).
HMODULE ModuleOfAddress(const void* address);
}  // namespace detail

}  // namespace win
