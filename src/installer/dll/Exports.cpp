// The installer library's exports: the setup programs' 8-bit texts made wide in the thread's
// code page and handed to the global object. Nothing thrown inside crosses them.
#include "installer/KSInstall.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"

#include <cstdint>
#include <string>

using namespace win;

// The C linkage keeps each exported name unmangled, so a setup program can look it up by its plain
// name, and the visibility attribute keeps it exported even in a build that hides symbols by
// default.
#define KS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The loader's reasons for calling a library's entry.
constexpr DWORD kDllProcessDetach = 0;
constexpr DWORD kDllProcessAttach = 1;

// One object serves every export. It must stay defined above g_entry, whose constructor and
// destructor both use it.
CKSInstall g_install;

// Gives an empty string for null, empty or unconvertible text, so the exports need no null checks
// of their own.
CKSString Wide(const char* text) {
    if (!text || !*text) return CKSString();
    // A length of -1 makes the count include the terminator: "abc" measures 4, is converted into 4
    // units and is then cut back to 3. A result of 0 means failure and 1 means a lone terminator.
    const int chars = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (chars <= 1) return CKSString();
    std::u16string wide(static_cast<std::size_t>(chars), u'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, wide.data(), chars);
    wide.resize(static_cast<std::size_t>(chars - 1));
    return CKSString(wide);
}

// Turns any exception into the fallback, so a caller can't tell a failure from a genuine result of
// the same value. The exports call Wide inside the lambda, so that a failed allocation there is
// caught too.
template <typename R, typename F>
R Guarded(R fallback, F f) noexcept {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

// The form for exports without a result; an exception ends the work silently.
template <typename F>
void Guarded(F f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

// Keeps the module handle; the platform's loader calls no entry, so the library calls it once
// its global object stands, and again as it is unloaded.
BOOL DllMain(HMODULE module, DWORD reason, void* /*reserved*/) {
    if (reason == kDllProcessAttach) g_install.m_module = module;
    return TRUE;
}

namespace {
// Being defined after g_install in the same file, g_entry is constructed after it and destroyed
// before it, so both calls to DllMain find a living object.
struct DllEntry {
    DllEntry() { DllMain(detail::ModuleOfAddress(&g_install), kDllProcessAttach, nullptr); }
    ~DllEntry() { DllMain(detail::ModuleOfAddress(&g_install), kDllProcessDetach, nullptr); }
} g_entry;
}  // namespace

KS_EXPORT void ConfigureKestrovaAgent(const char* setupPath, const char* parameters) {
    Guarded([&] { g_install.ConfigureKestrovaAgent(Wide(setupPath), Wide(parameters)); });
}

KS_EXPORT void ConfigureKestrovaConnect(const char* setupPath, const char* parameters, const char* language) {
    Guarded([&] { g_install.ConfigureKestrovaConnect(Wide(setupPath), Wide(parameters), Wide(language)); });
}

KS_EXPORT bool GetBoolConfig(const char* section, const char* key) {
    return Guarded(false, [&] { return g_install.GetBoolConfig(Wide(section), Wide(key)); });
}

KS_EXPORT std::int32_t GetIntConfig(const char* section, const char* key) {
    return Guarded(std::int32_t(0), [&] { return g_install.GetIntConfig(Wide(section), Wide(key)); });
}

KS_EXPORT void GetStringConfig(const char* section, const char* key, char* buffer, DWORD size) {
    Guarded([&] { g_install.GetStringConfig(Wide(section), Wide(key), buffer, size); });
}

KS_EXPORT void InitializeLog(std::int32_t kind, const char* folder) {
    Guarded([&] { g_install.InitializeLog(kind, Wide(folder)); });
}

KS_EXPORT bool IsBrokerAddressSpecified(const char* setupPath, const char* parameters) {
    return Guarded(false, [&] { return g_install.IsBrokerAddressSpecified(Wide(setupPath), Wide(parameters)); });
}

KS_EXPORT bool RegisterAgent(const char* programPath) {
    return Guarded(false, [&] { return g_install.RegisterAgent(Wide(programPath)); });
}

// The service name has to match the one that UnregisterKestrovaUpdate deletes.
KS_EXPORT bool RegisterKestrovaUpdate(const char* programPath) {
    return Guarded(false, [&] {
        return g_install.RegisterUpdateService(Wide(programPath), u"KestrovaUpdate", u"Kestrova Update",
                                               u"Manages Kestrova Connect updates");
    });
}

KS_EXPORT void RemoveUserinitValue(const char* programText) {
    Guarded([&] { g_install.RemoveUserinitValue(Wide(programText)); });
}

KS_EXPORT void UnloadFromFirewall(const char* name, const char* programPath) {
    Guarded([&] { g_install.UnloadFromFirewall(Wide(name), Wide(programPath)); });
}

KS_EXPORT bool UnregisterAgent() {
    return Guarded(false, [&] { return g_install.UnregisterAgent(); });
}

KS_EXPORT bool UnregisterKestrovaUpdate() {
    return Guarded(false, [&] { return g_install.DeleteService(u"KestrovaUpdate"); });
}

// Any non-zero value, such as 2 or -1, is passed on as true.
KS_EXPORT void WriteBoolConfig(const char* section, const char* key, std::int32_t value) {
    Guarded([&] { g_install.WriteBoolConfig(Wide(section), Wide(key), value != 0); });
}

KS_EXPORT void WriteIntConfig(const char* section, const char* key, std::int32_t value) {
    Guarded([&] { g_install.WriteIntConfig(Wide(section), Wide(key), value); });
}

KS_EXPORT void WriteStringConfig(const char* section, const char* key, const char* value) {
    Guarded([&] { g_install.WriteStringConfig(Wide(section), Wide(key), Wide(value)); });
}
