#include "platform/rt/Module.h"

#include "platform/rt/WinError.h"

#include <dlfcn.h>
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

}  // namespace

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
