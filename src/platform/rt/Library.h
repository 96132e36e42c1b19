// kernel32's run-time binding: LoadLibraryW, GetProcAddress and FreeLibrary. The system's own
// stand-ins of Windows modules (ntdll.dll, kernel32.dll, ...) are answered from a built-in
// table; any other name is a shared library file, loaded with dlopen from its mapped path.
#pragma once
#include "platform/rt/WinTypes.h"

#include <string_view>

namespace win {

// Returns void rather than INT_PTR, so that casting it to the real function type is warning-free.
using FARPROC = void (*)();

// A built-in module by its file name (any case, with or without ".dll", any folder), else
// the file at the Windows-form path. Null with ERROR_MOD_NOT_FOUND when neither exists.
HMODULE LoadLibraryW(LPCWSTR fileName);
// Null with ERROR_PROC_NOT_FOUND for a name the module does not export.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

namespace test {
// Makes a built-in module (export null) or one of its exports look missing, as on systems
// that lack it; `hidden` false brings it back.
void HideBuiltinExport(std::u16string_view module, const char* exportName, bool hidden);
void ShowAllBuiltins();
}  // namespace test

}  // namespace win
