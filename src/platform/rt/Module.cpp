#include "platform/rt/Module.h"

#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/net/Dns.h"
#include "platform/net/IpHelper.h"
#include "platform/process/Wow64.h"
#include "platform/shell/ShellItem.h"
#include "platform/sysinfo/Performance.h"
#include "platform/sysinfo/Version.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
// Common controls and themes
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/UxTheme.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>

namespace win {
namespace {

HMODULE BaseOf(const void* address) {
    Dl_info info{};
    if (address && ::dladdr(address, &info) != 0 && info.dli_fbase) return static_cast<HMODULE>(info.dli_fbase);
    return nullptr;
}

HMODULE ProgramModule() {
    // The program headers of the executable lie inside its image, PIE or not.
    static const HMODULE module = [] {
        HMODULE m = BaseOf(reinterpret_cast<const void*>(::getauxval(AT_PHDR)));
        return m ? m : reinterpret_cast<HMODULE>(::getauxval(AT_PHDR));
    }();
    return module;
}

struct BuiltinExport {
    const char* name;
    FARPROC proc;
};

struct BuiltinModule {
    const char* name;  // lower case, with ".dll"
    const BuiltinExport* exports;
    std::size_t exportCount;
    std::atomic<long>* loads;
};

template <typename F>
FARPROC Proc(F* f) {
    return ProcCast<FARPROC>(f);
}

std::atomic<long> g_iphlpapiLoads{0};
std::atomic<long> g_dnsapiLoads{0};
std::atomic<long> g_ntdllLoads{0};
std::atomic<long> g_kernel32Loads{0};
std::atomic<long> g_psapiLoads{0};
std::atomic<long> g_msimg32Loads{0};
std::atomic<long> g_shell32Loads{0};
// Common controls and themes
std::atomic<long> g_comctl32Loads{0};
std::atomic<long> g_uxthemeLoads{0};

// The tables are made on first use: a program's own static initialisers may load a built-in
// module before this library's globals would be, and a function's statics are never early.
// The handle of a built-in module is the address of its entry here.
std::span<BuiltinModule> Builtins() {
    static const BuiltinExport kIphlpapi[] = {
        {"CancelIPChangeNotify", Proc(&CancelIPChangeNotify)},
        {"GetAdaptersAddresses", Proc(&GetAdaptersAddresses)},
        {"GetAdaptersInfo", Proc(&GetAdaptersInfo)},
        {"GetInterfaceInfo", Proc(&GetInterfaceInfo)},
        {"IpReleaseAddress", Proc(&IpReleaseAddress)},
        {"IpRenewAddress", Proc(&IpRenewAddress)},
        {"NotifyAddrChange", Proc(&NotifyAddrChange)},
    };
    static const BuiltinExport kDnsapi[] = {
        {"DnsFlushResolverCache", Proc(&DnsFlushResolverCache)},
        {"DnsFree", Proc(&DnsFree)},
        {"DnsQuery_W", Proc(&DnsQuery_W)},
    };

    static const BuiltinExport kNtdll[] = {
        {"RtlGetVersion", Proc(&RtlGetVersion)},
    };
    static const BuiltinExport kKernel32[] = {
        {"GetVersionExW", Proc(&GetVersionExW)},
        {"IsWow64Process", Proc(&IsWow64Process)},
        {"K32GetPerformanceInfo", Proc(&K32GetPerformanceInfo)},
        {"VerSetConditionMask", Proc(&VerSetConditionMask)},
        {"VerifyVersionInfoW", Proc(&VerifyVersionInfoW)},
    };
    static const BuiltinExport kPsapi[] = {
        {"GetPerformanceInfo", Proc(&GetPerformanceInfo)},
    };
    static const BuiltinExport kMsimg32[] = {
        {"GradientFill", Proc(&GradientFill)},
    };
    static const BuiltinExport kShell32[] = {
        {"SHCreateItemFromParsingName", Proc(&SHCreateItemFromParsingName)},
    };
    // Common controls and themes
    static const BuiltinExport kComctl32[] = {
        {"DllGetVersion", Proc(&DllGetVersion)},
        {"InitCommonControlsEx", Proc(&InitCommonControlsEx)},
    };
    static const BuiltinExport kUxtheme[] = {
        {"CloseThemeData", Proc(&CloseThemeData)},
        {"IsAppThemed", Proc(&IsAppThemed)},
        {"IsThemeActive", Proc(&IsThemeActive)},
        {"OpenThemeData", Proc(&OpenThemeData)},
        {"SetWindowTheme", Proc(&SetWindowTheme)},
    };

    static BuiltinModule builtins[] = {
        {"iphlpapi.dll", kIphlpapi, std::size(kIphlpapi), &g_iphlpapiLoads},
        {"dnsapi.dll", kDnsapi, std::size(kDnsapi), &g_dnsapiLoads},
        {"ntdll.dll", kNtdll, std::size(kNtdll), &g_ntdllLoads},
        {"kernel32.dll", kKernel32, std::size(kKernel32), &g_kernel32Loads},
        {"psapi.dll", kPsapi, std::size(kPsapi), &g_psapiLoads},
        {"msimg32.dll", kMsimg32, std::size(kMsimg32), &g_msimg32Loads},
        {"shell32.dll", kShell32, std::size(kShell32), &g_shell32Loads},
        // Common controls and themes
        {"comctl32.dll", kComctl32, std::size(kComctl32), &g_comctl32Loads},
        {"uxtheme.dll", kUxtheme, std::size(kUxtheme), &g_uxthemeLoads},
    };
    return builtins;
}

std::mutex g_hiddenLock;
std::set<std::string>& Hidden() {
    static std::set<std::string> hidden;  // "module" or "module!proc"
    return hidden;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsHidden(const std::string& key) {
    std::lock_guard<std::mutex> guard(g_hiddenLock);
    return Hidden().count(key) != 0;
}

BuiltinModule* BuiltinOf(HMODULE module) {
    for (BuiltinModule& m : Builtins())
        if (reinterpret_cast<HMODULE>(&m) == module) return &m;
    return nullptr;
}

// Libraries loaded from files, by their load address: the dlopen handle and the loads not
// given back yet. The loader holds one reference for all our loads; the last FreeLibrary
// closes it.
struct FileModule {
    void* dl;
    long loads;
    std::string path;  // as opened (Linux form)
    bool threadCallsDisabled = false;
};
// Recursive: a library's static objects and entry point run under it and may load others.
std::recursive_mutex g_filesLock;
std::map<HMODULE, FileModule>& Files() {
    static auto* files = new std::map<HMODULE, FileModule>;  // may be used after exit starts
    return *files;
}

// A library's entry point: the one its ELF header names (linked with "-e DllMain", as a DLL's
// entry is in its header and not among its exports), else an exported "DllMain", else none.
DllMainProc EntryOf(void* dl) {
    link_map* map = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map) {
        if (const HMODULE base = BaseOf(map->l_ld)) {
            const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
            // A library that is also a program (libc.so.6 has an interpreter and a main
            // entry) names no DLL entry point.
            bool program = false;
            const auto* phdr = reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<const char*>(base) + header->e_phoff);
            for (int i = 0; i < header->e_phnum; ++i)
                if (phdr[i].p_type == PT_INTERP) program = true;
            if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_type == ET_DYN && header->e_entry != 0 &&
                !program)
                return reinterpret_cast<DllMainProc>(map->l_addr + header->e_entry);
        }
    }
    return reinterpret_cast<DllMainProc>(::dlsym(dl, "DllMain"));
}

// The library opened by dlopen (a path, or a library name the loader looks up), counted
// under its load address; `missing` is the error when the loader cannot open it.
HMODULE OpenLibrary(const char* file, DWORD missing) {
    std::lock_guard<std::recursive_mutex> guard(g_filesLock);
    void* dl = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(missing);
        return nullptr;
    }
    // The dynamic section lies inside the image, so it names the image's load address.
    link_map* map = nullptr;
    HMODULE base = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map) base = BaseOf(map->l_ld);
    if (!base) {
        ::dlclose(dl);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    auto [it, added] = Files().try_emplace(base, FileModule{dl, 0, file});
    if (!added) ::dlclose(dl);  // the first handle stays the one we look names up in
    ++it->second.loads;
    if (added) {
        if (const DllMainProc entry = EntryOf(dl); entry && !entry(reinterpret_cast<HINSTANCE>(base), DLL_PROCESS_ATTACH, nullptr)) {
            // A refused attach still gets its detach, as the Windows loader does.
            entry(reinterpret_cast<HINSTANCE>(base), DLL_PROCESS_DETACH, nullptr);
            Files().erase(base);
            ::dlclose(dl);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return base;
}

HMODULE LoadFile(LPCWSTR fileName) {
    const std::string path = ToLinuxPath(fileName);
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return OpenLibrary(path.c_str(), ERROR_BAD_EXE_FORMAT);
}

// The system modules whose work a Debian library does: the Windows file name (lower case,
// with ".dll") and the library's name for the loader.
struct SystemLibrary {
    const char* name;
    const char* library;
};
constexpr SystemLibrary kSystemLibraries[] = {
    {"zlib.dll", "libz.so.1"},
};

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string given = Utf16ToUtf8(fileName);
    std::string name = Lower(given);
    const bool hasFolder = name.find_first_of("\\/") != std::string::npos;
    if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.find('.') == std::string::npos) name += ".dll";
    for (BuiltinModule& m : Builtins()) {
        if (name != m.name) continue;
        if (IsHidden(m.name)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        ++*m.loads;
        return reinterpret_cast<HMODULE>(&m);
    }
    for (const SystemLibrary& library : kSystemLibraries) {
        if (name != library.name) continue;
        if (IsHidden(library.name)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return OpenLibrary(library.library, ERROR_MOD_NOT_FOUND);
    }
    if (hasFolder) return LoadFile(fileName);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    const BuiltinModule* m = BuiltinOf(module);
    if (!m) {
        if (module) {
            void* dl = nullptr;
            {
                std::lock_guard<std::recursive_mutex> guard(g_filesLock);
                const auto it = Files().find(module);
                if (it != Files().end()) dl = it->second.dl;
            }
            if (!dl) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            if (reinterpret_cast<UINT_PTR>(procName) >= 0x10000) {
                if (void* proc = ::dlsym(dl, procName)) return reinterpret_cast<FARPROC>(proc);
            }
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (reinterpret_cast<UINT_PTR>(procName) >= 0x10000) {
        for (std::size_t i = 0; i < m->exportCount; ++i) {
            if (std::strcmp(m->exports[i].name, procName) != 0) continue;
            if (IsHidden(std::string(m->name) + "!" + procName)) break;
            return m->exports[i].proc;
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    BuiltinModule* m = BuiltinOf(module);
    if (!m && module) {
        std::lock_guard<std::recursive_mutex> guard(g_filesLock);
        const auto it = Files().find(module);
        if (it == Files().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second.loads > 0) return TRUE;
        void* dl = it->second.dl;
        // The detach runs while the library is still listed, so it may ask for its own handle.
        if (const auto entry = EntryOf(dl)) entry(reinterpret_cast<HINSTANCE>(module), DLL_PROCESS_DETACH, nullptr);
        Files().erase(module);
        ::dlclose(dl);
        return TRUE;
    }
    if (!m || m->loads->load() <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --*m->loads;
    return TRUE;
}

long test::LoadCount(HMODULE module) {
    if (BuiltinModule* m = BuiltinOf(module)) return m->loads->load();
    std::lock_guard<std::recursive_mutex> guard(g_filesLock);
    const auto it = Files().find(module);
    return it == Files().end() ? 0 : it->second.loads;
}

void test::HideBuiltin(const char* moduleName, const char* procName, bool hidden) {
    if (!moduleName) return;
    std::string key = Lower(moduleName);
    if (key.find('.') == std::string::npos) key += ".dll";
    if (procName) key += std::string("!") + procName;
    std::lock_guard<std::mutex> guard(g_hiddenLock);
    if (hidden)
        Hidden().insert(key);
    else
        Hidden().erase(key);
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    if (!name) return ProgramModule();
    std::string wanted = Lower(Utf16ToUtf8(name));
    const bool hasFolder = wanted.find_first_of("\\/") != std::string::npos;
    std::string wantedPath = hasFolder ? Lower(ToLinuxPath(name)) : std::string();
    if (const auto slash = wanted.find_last_of("\\/"); slash != std::string::npos) wanted.erase(0, slash + 1);
    if (wanted.find('.') == std::string::npos) {
        wanted += ".dll";
        if (hasFolder) wantedPath += ".dll";
    }
    std::lock_guard<std::recursive_mutex> guard(g_filesLock);
    for (const auto& [base, file] : Files()) {
        const std::string path = Lower(file.path);
        const auto slash = path.find_last_of('/');
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, wanted) != 0) continue;
        if (hasFolder && path != wantedPath) continue;
        return base;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    std::lock_guard<std::recursive_mutex> guard(g_filesLock);
    const auto it = Files().find(module);
    if (it == Files().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    it->second.threadCallsDisabled = true;
    return TRUE;
}

bool test::ThreadCallsDisabled(HMODULE module) {
    std::lock_guard<std::recursive_mutex> guard(g_filesLock);
    const auto it = Files().find(module);
    return it != Files().end() && it->second.threadCallsDisabled;
}

HMODULE detail::ModuleOfAddress(const void* address) {
    HMODULE m = BaseOf(address);
    return m ? m : ProgramModule();
}

}  // namespace win
