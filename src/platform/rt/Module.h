// Modules: a module handle is the load address of an executable or shared library, as
// on Windows.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

// The running program's own module (name null), or a library loaded from a file by
// LoadLibraryW, named by its file name without regard to case (".dll" added to a name
// without an extension; a folder, when given, must name the file's own). Other names give
// null with ERROR_MOD_NOT_FOUND. No load is counted.
HMODULE GetModuleHandleW(LPCWSTR name);

// A library's entry point: the ELF entry it was linked with ("-Wl,-e,DllMain"; extern "C",
// this signature), else its export "DllMain", called with
// DLL_PROCESS_ATTACH when LoadLibraryW first loads the file and with DLL_PROCESS_DETACH when
// the last FreeLibrary unloads it (reserved null both times). Its static objects are made
// before the attach and destroyed after the detach. An attach answering FALSE fails the load
// with ERROR_DLL_INIT_FAILED; the library then gets its detach and is unloaded. Thread
// notifications are never sent.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
using DllMainProc = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);
// TRUE for a library loaded from a file; ERROR_INVALID_HANDLE for any other handle.
BOOL DisableThreadLibraryCalls(HMODULE module);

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
// Whether the library asked for no thread notifications (DisableThreadLibraryCalls).
bool ThreadCallsDisabled(HMODULE module);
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
