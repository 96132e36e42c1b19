// Modules: a module handle is the load address of an executable or shared library, as
// on Windows.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// Only the running program's own module is answered (name null); other names give null
// with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR name);

// A procedure as GetProcAddress hands it out; callers cast it to the procedure's own type.
using FARPROC = INT_PTR (*)();

// Casts between procedure types through void (*)(), the one g++ accepts from and to any other.
template <typename To, typename From>
To ProcCast(From proc) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(proc));
}

// The system modules that live inside this platform ("iphlpapi.dll", "dnsapi.dll"), by file
// name without regard to case, with or without ".dll" and any folder. Other names answer null
// with ERROR_MOD_NOT_FOUND. Each load is counted; FreeLibrary gives it back.
HMODULE LoadLibraryW(LPCWSTR fileName);
// By name only (an ordinal answers null); ERROR_PROC_NOT_FOUND when the module lacks it.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

namespace test {
// Makes a built-in module (procName null) or one of its procedures look missing, as on a
// system that lacks it; hidden false brings it back.
void HideBuiltin(const char* moduleName, const char* procName, bool hidden);
}  // namespace test

namespace detail {
// The module whose image holds the address (the program's module when none does).
HMODULE ModuleOfAddress(const void* address);
}  // namespace detail

}  // namespace win
