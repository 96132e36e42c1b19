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

// The system modules that live inside this platform ("iphlpapi.dll", "dnsapi.dll") answer by
// file name without regard to case, with or without ".dll" and any folder. Any other name with
// a folder is a shared library file at that Windows path, opened with dlopen; its handle is its
// load address, the same for every load. A missing file gives ERROR_MOD_NOT_FOUND, a file the
// loader refuses ERROR_BAD_EXE_FORMAT; other bare names ERROR_MOD_NOT_FOUND. Each load is
// counted; FreeLibrary gives it back, and the last one unloads a file's library.
// The system modules whose work a Debian library does ("zlib.dll": libz.so.1) answer by file
// name as the built-in ones do and are loaded and counted as files are; GetProcAddress finds
// the library's own exports.
HMODULE LoadLibraryW(LPCWSTR fileName);
// By name only (an ordinal answers null); ERROR_PROC_NOT_FOUND when the module lacks it.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

namespace test {
// The loads of a module not given back yet (0 for a handle that is not loaded).
long LoadCount(HMODULE module);
// Makes a built-in module (procName null) or one of its procedures look missing, as on a
// system that lacks it; hidden false brings it back. A system library module ("zlib.dll")
// is hidden as a whole only.
void HideBuiltin(const char* moduleName, const char* procName, bool hidden);
}  // namespace test

namespace detail {
// The module whose image holds the address (the program's module when none does).
HMODULE ModuleOfAddress(const void* address);
}  // namespace detail

}  // namespace win
