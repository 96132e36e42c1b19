// Module queries by address and handle (kernel32 and psapi), answered from the dynamic loader:
// a module is the executable or a shared library mapped into this process.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, moduleName is an address and the answer is the
// module whose image holds it; an address outside every module gives null and
// ERROR_MOD_NOT_FOUND. Without it, the name is looked up as GetModuleHandleW does. Modules found
// here stay loaded for the process's life, so no reference is counted whatever the flags.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

struct MODULEINFO {
    LPVOID lpBaseOfDll;
    DWORD SizeOfImage;  // from the first to the end of the last loaded segment
    LPVOID EntryPoint;  // null for a library without one
};
using LPMODULEINFO = MODULEINFO*;

// Of the calling process only (GetCurrentProcess()); other handles give ERROR_INVALID_HANDLE.
// A handle that is not a module's load address gives ERROR_MOD_NOT_FOUND, a short cb
// ERROR_INSUFFICIENT_BUFFER.
BOOL K32GetModuleInformation(HANDLE process, HMODULE module, LPMODULEINFO info, DWORD cb);
// The module's path as GetModuleFileNameW gives it (null: the program's). A longer path is cut
// and terminated; the result is the number of characters copied, 0 on failure.
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

}  // namespace win
