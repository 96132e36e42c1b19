/*
 * Provides the COM runtime calls on this platform: apartments, GUIDs and their text, object
 * creation and task memory. Each thread counts its own initialisations, while a process-wide count
 * of multithreaded ones lets other threads create objects too. CoCreateInstance builds a few
 * classes itself and sends the rest through CoGetClassObject, which finds a server in the
 * registry, loads it and asks it for a class factory. Loaded servers stay in a shared list until
 * CoFreeUnusedLibraries finds them idle. The test functions at the end force failures or reset
 * state.
 */
#include "platform/com/Com.h"

#include "platform/com/WebBrowser.h"

#include "platform/firewall/NetFw.h"
#include "platform/process/Environment.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/shell/ShellLink.h"
#include "platform/wmi/Wbem.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace win {
namespace {

std::atomic<bool> g_failGuid{false};
// Summed over all threads. While it is above zero, even a thread that never initialised COM passes
// the check in CoCreateInstance and CoGetClassObject.
std::atomic<int> g_multithreaded{0};
// Set by the first successful CoInitializeSecurity and cleared only by the test reset.
std::atomic<bool> g_securitySet{false};  // initialisations of the multithreaded apartment in the process

// The calling thread's initialisation count and the model it chose; the model means something only
// while the count is above zero.
struct Apartment {
    int count = 0;
    DWORD model = 0;
    // A thread that ends without balancing its calls takes its remaining share out of the process
    // count, which would otherwise stay above zero for good.
    ~Apartment() {
        if (count > 0 && model == COINIT_MULTITHREADED) g_multithreaded -= count;
    }
};
thread_local Apartment t_apartment;

// Keeps only the bit that tells the two models apart, so other flags never cause a changed-mode
// error.
DWORD ModelOf(DWORD coInit) { return coInit & COINIT_APARTMENTTHREADED; }

int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Stops at the first character that isn't a hex digit, a terminator included. Each digit shifts
// the value by four bits: "1F" gives 1, then 31.
bool ReadHex(const WCHAR* text, int digits, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(text[i]);
        if (v < 0) return false;
        value = (value << 4) | static_cast<unsigned>(v);
    }
    return true;
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    if (g_failGuid) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    unsigned char bytes[16];
    std::size_t got = 0;
    // The system may deliver fewer bytes than asked for, or be interrupted by a signal, so the
    // loop goes on until all 16 are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return E_FAIL;
        }
        got += static_cast<std::size_t>(n);
    }
    std::memcpy(guid, bytes, sizeof bytes);
    // The masks replace only the marker bits and leave the rest random: 0xABCD becomes 0x4BCD
    // here, and a first Data4 byte of 0xFF becomes 0xBF below.
    guid->Data3 = static_cast<std::uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);  // version 4
    guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return S_OK;
}

int StringFromGUID2(REFGUID g, LPOLESTR text, int size) {
    // The text takes 38 characters plus the terminator, and the returned 39 counts both. A smaller
    // buffer is left untouched and yields 0.
    if (!text || size < 39) return 0;
    char narrow[40];
    std::snprintf(narrow, sizeof narrow, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    for (int i = 0; i < 39; ++i) text[i] = static_cast<WCHAR>(static_cast<unsigned char>(narrow[i]));
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid) return E_INVALIDARG;
    if (!text) {
        std::memset(clsid, 0, sizeof *clsid);  // a null text is the null class
        return S_OK;
    }
    // {8-4-4-4-12}
    if (std::char_traits<WCHAR>::length(text) != 38 || text[0] != u'{' || text[9] != u'-' || text[14] != u'-' ||
        text[19] != u'-' || text[24] != u'-' || text[37] != u'}')
        return CO_E_CLASSSTRING;
    // Parsed into a local, so malformed text leaves the caller's GUID as it was.
    GUID g{};
    std::uint64_t v = 0;
    if (!ReadHex(text + 1, 8, v)) return CO_E_CLASSSTRING;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!ReadHex(text + 10, 4, v)) return CO_E_CLASSSTRING;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!ReadHex(text + 15, 4, v)) return CO_E_CLASSSTRING;
    g.Data3 = static_cast<std::uint16_t>(v);
    // Where each Data4 byte starts in the text; the jump from 22 to 25 steps over the last dash at
    // 24.
    static const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text + offsets[i], 2, v)) return CO_E_CLASSSTRING;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    *clsid = g;
    return S_OK;
}

// Shares the class parser, including its null-text rule, and differs only in the error reported
// for malformed text.
HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    const HRESULT hr = CLSIDFromString(text, iid);
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    const DWORD model = ModelOf(coInit);
    Apartment& a = t_apartment;
    // A refused call counts nothing, so it must not be matched by CoUninitialize. Once the count
    // is back to zero, the thread may choose the other model.
    if (a.count > 0 && a.model != model) return RPC_E_CHANGED_MODE;
    a.model = model;
    ++a.count;
    if (model == COINIT_MULTITHREADED) ++g_multithreaded;
    // S_FALSE is still a success that needs its own CoUninitialize.
    return a.count == 1 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    Apartment& a = t_apartment;
    // A surplus call is ignored, which keeps both counts from going below zero.
    if (a.count == 0) return;
    --a.count;
    if (a.model == COINIT_MULTITHREADED) --g_multithreaded;
}

// For the classes built in here, an unsuitable context is reported before an aggregation request
// is refused. Other classes go through their registered server's factory, which receives the outer
// object and decides for itself.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_apartment.count == 0 && g_multithreaded.load() == 0) return CO_E_NOTINITIALIZED;
    if (IsEqualCLSID(clsid, CLSID_ShellLink)) {
        if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
        if (outer) return CLASS_E_NOAGGREGATION;
        return detail::CreateShellLink(riid, object);
    }
    if (IsEqualCLSID(clsid, CLSID_WbemLocator) || IsEqualCLSID(clsid, CLSID_WbemAdministrativeLocator)) {
        if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return REGDB_E_CLASSNOTREG;
        if (outer) return CLASS_E_NOAGGREGATION;
        return detail::CreateWbemLocator(riid, object);
    }
    if (detail::IsFirewallClass(clsid)) {
        if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
        if (outer) return CLASS_E_NOAGGREGATION;
        return detail::CreateFirewallObject(clsid, riid, object);
    }
    // The embedded browser.
    if (IsEqualCLSID(clsid, CLSID_WebBrowser)) {
        if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
        if (outer) return CLASS_E_NOAGGREGATION;
        return detail::CreateWebBrowser(riid, object);
    }
    // The 32-bit flag travels along but names no kind of server, so on its own it is refused by
    // the next check.
    const DWORD servers = context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER);
    if (!(servers & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return REGDB_E_CLASSNOTREG;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, servers, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, riid, object);
    // The factory is needed for this one call only, so its reference is dropped whether or not
    // creation succeeded.
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

namespace {

// The in-process servers loaded for their class objects, one load each, kept until unused.
// Recursive: a server's load, entry point and unload may come back into COM.
std::recursive_mutex g_serversLock;
// Allocated once and never freed, so no static destructor can take the list away from late
// callers. Use it only with g_serversLock held.
std::vector<HMODULE>& Servers() {
    static auto* servers = new std::vector<HMODULE>;  // may be used after exit starts
    return *servers;
}

std::mutex g_failuresLock;
std::vector<std::pair<DWORD, HRESULT>>& ContextFailures() {
    static auto* failures = new std::vector<std::pair<DWORD, HRESULT>>;
    return *failures;
}

// The context must match exactly: a failure set for one flag doesn't apply to a request that
// combines it with another. S_OK means none is set.
HRESULT ContextFailure(DWORD context) {
    std::lock_guard<std::mutex> guard(g_failuresLock);
    for (const auto& [failing, hr] : ContextFailures())
        if (failing == context) return hr;
    return S_OK;
}

// The default value of a server key of the class (subkey "InprocServer32" or "LocalServer32"),
// expanded; empty when the class has none.
std::u16string RegisteredServer(REFCLSID clsid, const char16_t* subkey) {
    WCHAR text[39] = {};
    StringFromGUID2(clsid, text, 39);
    const std::u16string keyPath = u"CLSID\\" + std::u16string(text) + u"\\" + subkey;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    std::vector<WCHAR> value(1024, 0);
    DWORD type = 0;
    // Leaves the last element out of the offered size: at most 1023 of 1024 units are filled, so
    // the terminator written afterwards always fits, even if the stored value lacks one. A longer
    // value counts as no server.
    DWORD size = static_cast<DWORD>((value.size() - 1) * sizeof(WCHAR));
    const LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    value[size / sizeof(WCHAR)] = 0;
    if (type == REG_EXPAND_SZ) {
        std::vector<WCHAR> expanded(2048, 0);
        const DWORD n = ExpandEnvironmentStringsW(value.data(), expanded.data(), static_cast<DWORD>(expanded.size()));
        // A count above the buffer size means that the expansion didn't fit, and a cut-off path
        // must not be loaded.
        if (n == 0 || n > expanded.size()) return {};
        return std::u16string(expanded.data());
    }
    return std::u16string(value.data());
}

// A local server's command line names its program first, quoted when it holds blanks.
std::u16string ServerProgram(const std::u16string& commandLine) {
    if (commandLine.size() > 1 && commandLine[0] == u'"') {
        const std::size_t close = commandLine.find(u'"', 1);
        return close == std::u16string::npos ? commandLine.substr(1) : commandLine.substr(1, close - 1);
    }
    return commandLine;
}

}  // namespace

// An in-process server wins over a local one when both are allowed and registered. Either kind is
// loaded into this process and must export DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* object) {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (t_apartment.count == 0 && g_multithreaded.load() == 0) return CO_E_NOTINITIALIZED;
    if (const HRESULT failure = ContextFailure(context); FAILED(failure)) return failure;
    std::u16string path;
    if (context & CLSCTX_INPROC_SERVER) path = RegisteredServer(clsid, u"InprocServer32");
    if (path.empty() && (context & CLSCTX_LOCAL_SERVER)) path = ServerProgram(RegisteredServer(clsid, u"LocalServer32"));
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    // Held until the server has answered, so that CoFreeUnusedLibraries on another thread can't
    // unload it between loading and the call.
    std::lock_guard<std::recursive_mutex> guard(g_serversLock);
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    const auto getClassObject = ProcCast<DllGetClassObjectProc>(GetProcAddress(module, "DllGetClassObject"));
    if (!getClassObject) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    std::vector<HMODULE>& servers = Servers();
    // Loading a listed server again added a reference, which is given back here; the list's own
    // reference keeps the module loaded. A server stays listed even if it then refuses the class.
    if (std::find(servers.begin(), servers.end(), module) != servers.end())
        FreeLibrary(module);  // COM keeps one load of each server
    else
        servers.push_back(module);
    const HRESULT hr = getClassObject(clsid, riid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard<std::recursive_mutex> guard(g_serversLock);
    std::vector<HMODULE>& servers = Servers();
    for (std::size_t i = 0; i < servers.size();) {
        const HMODULE module = servers[i];
        const auto canUnload = ProcCast<DllCanUnloadNowProc>(GetProcAddress(module, "DllCanUnloadNow"));
        // A server without this export is never unloaded. An idle one leaves the list before it is
        // freed, because its unloading may re-enter COM and must not find it there. The index then
        // stays put, since the next server has moved into its place.
        if (canUnload && canUnload() == S_OK) {
            servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(i));
            FreeLibrary(module);
        } else {
            ++i;
        }
    }
}

namespace {
// Both levels are unsigned, so checking the upper bounds is enough.
bool KnownLevels(DWORD authnLevel, DWORD impLevel) {
    return authnLevel <= RPC_C_AUTHN_LEVEL_PKT_PRIVACY && impLevel <= RPC_C_IMP_LEVEL_DELEGATE;
}
}  // namespace

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD authnLevel,
                             DWORD impLevel, void*, DWORD, void*) {
    // Here the calling thread needs its own initialisation; a multithreaded apartment on another
    // thread doesn't count.
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    if (!KnownLevels(authnLevel, impLevel)) return E_INVALIDARG;
    // The exchange lets exactly one of several racing callers succeed. It comes after the argument
    // checks, so a rejected call doesn't use up the single chance.
    if (g_securitySet.exchange(true)) return RPC_E_TOO_LATE;
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, WCHAR*, DWORD authnLevel, DWORD impLevel,
                          RPC_AUTH_IDENTITY_HANDLE, DWORD) {
    if (!proxy) return E_INVALIDARG;
    // With the default authentication level, the impersonation level isn't examined.
    if (authnLevel != RPC_C_AUTHN_LEVEL_DEFAULT && !KnownLevels(authnLevel, impLevel)) return E_INVALIDARG;
    return S_OK;
}

// Asks for at least one byte, as malloc(0) may return null, which callers would take for a lack of
// memory.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(LPVOID block) { std::free(block); }

namespace test {
void FailCoCreateGuid(bool fail) { g_failGuid = fail; }
void ResetProcessSecurity() { g_securitySet = false; }
// Replaces any earlier entry for the context, so each has one at most. Passing a success code such
// as S_OK just removes it.
void FailClassObjectContext(DWORD context, HRESULT hr) {
    std::lock_guard<std::mutex> guard(g_failuresLock);
    auto& failures = ContextFailures();
    failures.erase(std::remove_if(failures.begin(), failures.end(), [&](const auto& f) { return f.first == context; }),
                   failures.end());
    if (FAILED(hr)) failures.emplace_back(context, hr);
}
}  // namespace test

}  // namespace win
