#include "platform/rt/Module.h"

#include "platform/net/Dns.h"
#include "platform/net/IpHelper.h"
#include "platform/process/Wow64.h"
#include "platform/sysinfo/Performance.h"
#include "platform/sysinfo/Version.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/auxv.h>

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

const BuiltinExport kIphlpapi[] = {
    {"CancelIPChangeNotify", Proc(&CancelIPChangeNotify)},
    {"GetAdaptersAddresses", Proc(&GetAdaptersAddresses)},
    {"GetAdaptersInfo", Proc(&GetAdaptersInfo)},
    {"GetInterfaceInfo", Proc(&GetInterfaceInfo)},
    {"IpReleaseAddress", Proc(&IpReleaseAddress)},
    {"IpRenewAddress", Proc(&IpRenewAddress)},
};
const BuiltinExport kDnsapi[] = {
    {"DnsFlushResolverCache", Proc(&DnsFlushResolverCache)},
    {"DnsFree", Proc(&DnsFree)},
    {"DnsQuery_W", Proc(&DnsQuery_W)},
};

const BuiltinExport kNtdll[] = {
    {"RtlGetVersion", Proc(&RtlGetVersion)},
};
const BuiltinExport kKernel32[] = {
    {"GetVersionExW", Proc(&GetVersionExW)},
    {"IsWow64Process", Proc(&IsWow64Process)},
    {"K32GetPerformanceInfo", Proc(&K32GetPerformanceInfo)},
    {"VerSetConditionMask", Proc(&VerSetConditionMask)},
    {"VerifyVersionInfoW", Proc(&VerifyVersionInfoW)},
};
const BuiltinExport kPsapi[] = {
    {"GetPerformanceInfo", Proc(&GetPerformanceInfo)},
};

// The handle of a built-in module is the address of its entry here.
BuiltinModule g_builtins[] = {
    {"iphlpapi.dll", kIphlpapi, std::size(kIphlpapi), &g_iphlpapiLoads},
    {"dnsapi.dll", kDnsapi, std::size(kDnsapi), &g_dnsapiLoads},
    {"ntdll.dll", kNtdll, std::size(kNtdll), &g_ntdllLoads},
    {"kernel32.dll", kKernel32, std::size(kKernel32), &g_kernel32Loads},
    {"psapi.dll", kPsapi, std::size(kPsapi), &g_psapiLoads},
};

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
    for (BuiltinModule& m : g_builtins)
        if (reinterpret_cast<HMODULE>(&m) == module) return &m;
    return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = Lower(Utf16ToUtf8(fileName));
    if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.find('.') == std::string::npos) name += ".dll";
    for (BuiltinModule& m : g_builtins) {
        if (name != m.name) continue;
        if (IsHidden(m.name)) break;
        ++*m.loads;
        return reinterpret_cast<HMODULE>(&m);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    const BuiltinModule* m = BuiltinOf(module);
    if (!m) {
        SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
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
    if (!m || m->loads->load() <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --*m->loads;
    return TRUE;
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
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE detail::ModuleOfAddress(const void* address) {
    HMODULE m = BaseOf(address);
    return m ? m : ProgramModule();
}

}  // namespace win
