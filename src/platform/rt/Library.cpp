/*
 * Loading tries the built-in table by file name first, and only then a shared library at the given
 * path. The handle later tells the two kinds apart: a built-in's is the address of its table
 * entry, a file's is what dlopen returned, so GetProcAddress and FreeLibrary ask AsBuiltin before
 * they pass a handle to the loader. The set of hidden names, guarded by one mutex, is consulted
 * when a module is loaded by name and when a built-in's export is looked up.
 */
#include "platform/rt/Library.h"

#include "platform/rt/BuiltinModules.h"

#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace win {

namespace {

std::mutex g_lock;
std::set<std::pair<std::u16string, std::string>> g_hidden;  // export "" hides the module

// Cuts the folder, lowers the case and adds the suffix: "C:\Windows\NTDLL" gives "ntdll.dll", but
// "a.ocx" gives "a.ocx.dll". A table name must have this form to be found.
std::u16string ModuleKey(std::u16string_view name) {
    std::size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
    std::u16string key;
    for (char16_t c : name) key += towlower(c);
    // The length is tested first, since size() - 4 would wrap for a shorter key.
    if (key.size() < 4 || key.compare(key.size() - 4, 4, u".dll") != 0) key += u".dll";
    return key;
}

bool Hidden(const std::u16string& module, const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_hidden.count({module, name}) != 0;
}

// The folder plays no part in the match, so a path that ends in a built-in's file name gets the
// built-in, not the file, unless that module is hidden.
const detail::BuiltinModule* FindBuiltin(std::u16string_view name) {
    const std::u16string key = ModuleKey(name);
    std::size_t count = 0;
    const detail::BuiltinModule* modules = detail::BuiltinModules(count);
    for (std::size_t i = 0; i < count; ++i)
        if (key == modules[i].name) return Hidden(key, "") ? nullptr : &modules[i];
    return nullptr;
}

// Compares addresses without reading through the handle, so a dlopen handle may be passed too. A
// module hidden after it was loaded is still recognised here.
const detail::BuiltinModule* AsBuiltin(HMODULE module) {
    std::size_t count = 0;
    const detail::BuiltinModule* modules = detail::BuiltinModules(count);
    for (std::size_t i = 0; i < count; ++i)
        if (reinterpret_cast<const void*>(module) == &modules[i]) return &modules[i];
    return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const detail::BuiltinModule* b = FindBuiltin(fileName))
        return reinterpret_cast<HMODULE>(const_cast<detail::BuiltinModule*>(b));
    std::u16string_view view(fileName);
    // A bare module name names a system module; one we do not stand in for is missing, as on
    // a system without it. Files of our own are loaded by path.
    if (view.find_first_of(u"\\/") == std::u16string_view::npos) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const std::string path = ToLinuxPath(view);
    void* handle = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (!module || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (const detail::BuiltinModule* b = AsBuiltin(module)) {
        for (std::size_t i = 0; i < b->count; ++i) {
            if (std::strcmp(b->exports[i].name, name) == 0) {
                if (Hidden(b->name, name)) break;
                return b->exports[i].address;
            }
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* p = ::dlsym(module, name);
    if (!p) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Loads of a built-in are not counted, so there is nothing to give back and its handle stays
    // usable.
    if (AsBuiltin(module)) return TRUE;
    if (::dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace test {

void HideBuiltinExport(std::u16string_view module, const char* exportName, bool hidden) {
    std::lock_guard<std::mutex> g(g_lock);
    // A null export becomes "", the key FindBuiltin asks for. Hiding twice stores one entry, so
    // one call brings it back.
    std::pair<std::u16string, std::string> key{ModuleKey(module), exportName ? exportName : ""};
    if (hidden)
        g_hidden.insert(key);
    else
        g_hidden.erase(key);
}

void ShowAllBuiltins() {
    std::lock_guard<std::mutex> g(g_lock);
    g_hidden.clear();
}

}  // namespace test
}  // namespace win
