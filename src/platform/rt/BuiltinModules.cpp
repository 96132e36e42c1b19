// The Windows modules we stand in for, and the exports that callers bind at run time.
#include "platform/process/Wow64.h"
#include "platform/rt/BuiltinModules.h"
#include "platform/sysinfo/Performance.h"
#include "platform/sysinfo/Version.h"

namespace win::detail {

namespace {

// Gives functions of different signatures one pointer type for the tables. A caller must cast the
// address back to the real signature before calling it.
template <typename F>
FARPROC Export(F* f) {
    return reinterpret_cast<FARPROC>(f);
}

const BuiltinExport kNtdll[] = {
    {"RtlGetVersion", Export(&RtlGetVersion)},
};
const BuiltinExport kKernel32[] = {
    {"GetVersionExW", Export(&GetVersionExW)},
    {"VerifyVersionInfoW", Export(&VerifyVersionInfoW)},
    {"VerSetConditionMask", Export(&VerSetConditionMask)},
    {"IsWow64Process", Export(&IsWow64Process)},
    {"K32GetPerformanceInfo", Export(&K32GetPerformanceInfo)},
};
const BuiltinExport kPsapi[] = {
    {"GetPerformanceInfo", Export(&GetPerformanceInfo)},
};

// Takes the count from the array's own size, so adding an export needs no second edit. The array's
// address is kept, so the array must be static.
template <std::size_t N>
constexpr BuiltinModule Module(const char16_t* name, const BuiltinExport (&exports)[N]) {
    return {name, exports, N};
}

const BuiltinModule kModules[] = {
    Module(u"ntdll.dll", kNtdll),
    Module(u"kernel32.dll", kKernel32),
    Module(u"psapi.dll", kPsapi),
};

}  // namespace

// The table is static: callers get its address and length and must not free it.
const BuiltinModule* BuiltinModules(std::size_t& count) {
    count = sizeof kModules / sizeof kModules[0];
    return kModules;
}

}  // namespace win::detail
