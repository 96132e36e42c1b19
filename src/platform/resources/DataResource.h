// Resources of any type (bitmaps, icons, custom types) as byte images compiled into a module and
// registered, as string resources are, for as long as the registering object lives:
//
//     static const win::DataResource kLogo(win::RT_BITMAP, win::MAKEINTRESOURCEW(218), kLogoBytes, sizeof kLogoBytes);
//
// Types and names are 16-bit ids or strings compared ignoring case ("#218" is id 218).
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdint>

namespace win {

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF; }

inline const LPCWSTR RT_CURSOR = MAKEINTRESOURCEW(1);
inline const LPCWSTR RT_BITMAP = MAKEINTRESOURCEW(2);
inline const LPCWSTR RT_ICON = MAKEINTRESOURCEW(3);
inline const LPCWSTR RT_RCDATA = MAKEINTRESOURCEW(10);
inline const LPCWSTR RT_GROUP_CURSOR = MAKEINTRESOURCEW(12);
inline const LPCWSTR RT_GROUP_ICON = MAKEINTRESOURCEW(14);

class DataResource {
public:
    // module: the one holding data
    DataResource(LPCWSTR type, LPCWSTR name, const BYTE* data, DWORD size);
    DataResource(HMODULE module, LPCWSTR type, LPCWSTR name, const BYTE* data, DWORD size);
    ~DataResource();
    DataResource(const DataResource&) = delete;
    DataResource& operator=(const DataResource&) = delete;

private:
    void* m_entry;
};

// A null module is the running program's. Null with ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND when the module has none; the latest registration is in force.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The bytes stay valid while the resource is registered; null for a handle that is not one.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Calls the procedure with each name of the type the module registers (ids as MAKEINTRESOURCEW,
// names in upper case) until it answers FALSE; FALSE with ERROR_RESOURCE_TYPE_NOT_FOUND when
// there is none.
using ENUMRESNAMEPROCW = BOOL (*)(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param);
BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param);

}  // namespace win
