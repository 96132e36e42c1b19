// ole32 basics: GUIDs and their texts, per-thread initialisation, IUnknown and the creation
// of the built-in classes.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

namespace win {

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;
using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;

constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
constexpr HRESULT RPC_E_NO_GOOD_SECURITY_PACKAGES = static_cast<HRESULT>(0x8001011Au);

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = 0x17;
// Asks for a 32-bit local server; there is one kind of program here, so it changes nothing.
constexpr DWORD CLSCTX_ACTIVATE_32_BIT_SERVER = 0x40000;

constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;  // released through Release only
};
using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The two exports of an in-process server, as CoGetClassObject and CoFreeUnusedLibraries call them.
using DllGetClassObjectProc = HRESULT (*)(REFCLSID clsid, REFIID riid, LPVOID* object);
using DllCanUnloadNowProc = HRESULT (*)();

// A version 4 (random) GUID from the kernel's random source.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; the characters written including the
// terminator (39), or 0 when the buffer is shorter.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);
// The braced form above (either case); CO_E_CLASSSTRING for any other text. Programmatic
// identifiers are not looked up.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);

// Per-thread initialisation count and model: S_OK the first time, S_FALSE again with the
// same model, RPC_E_CHANGED_MODE (count unchanged) with another; CoUninitialize undoes one.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);  // apartment-threaded
void CoUninitialize();

// The built-in classes (the shell link; the WMI locators, in-process or local server; the
// firewall's classes, in-process). CO_E_NOTINITIALIZED on a thread that has not
// initialised COM while no thread of the process is in the multithreaded apartment.
// Then the registered classes, through their class object (CoGetClassObject).
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* object);

// The class object of a registered class, from HKEY_CLASSES_ROOT "CLSID\{...}":
// - with CLSCTX_INPROC_SERVER, "InprocServer32" names the library by its Windows path (default
//   value, REG_SZ or REG_EXPAND_SZ, expanded);
// - else with CLSCTX_LOCAL_SERVER, "LocalServer32" names the server by its Windows path (a
//   leading quoted path is taken without what follows it). There is no cross-process COM here:
//   the path names a shared library that serves the class in this process, whose own threads
//   play the multithreaded apartment's.
// The library is loaded once per process and kept until CoFreeUnusedLibraries finds it unused;
// its export "DllGetClassObject" answers. A class that is not registered for the context gives
// REGDB_E_CLASSNOTREG, a library that does not load the loader's error as an HRESULT, one
// without the export CO_E_ERRORINDLL. The built-in classes have no class object here.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID riid, LPVOID* object);
// Unloads every library loaded above whose "DllCanUnloadNow" answers S_OK.
void CoFreeUnusedLibraries();

// Process and proxy security. There is no remote side here, so the settings are checked and
// kept, and change nothing else.
constexpr DWORD RPC_C_AUTHN_NONE = 0;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFFu;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
constexpr DWORD EOAC_NONE = 0;

struct SOLE_AUTHENTICATION_SERVICE;
using RPC_AUTH_IDENTITY_HANDLE = void*;

// Once per process: S_OK the first time, RPC_E_TOO_LATE afterwards; CO_E_NOTINITIALIZED on a
// thread without COM; E_INVALIDARG for an unknown level.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServices,
                             SOLE_AUTHENTICATION_SERVICE* services, void* reserved1, DWORD authnLevel,
                             DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);
// E_INVALIDARG for a null proxy or an unknown level; the proxy's own blanket is not kept.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService, WCHAR* serverPrincipalName,
                          DWORD authnLevel, DWORD impLevel, RPC_AUTH_IDENTITY_HANDLE authInfo, DWORD capabilities);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID block);

namespace test {
// Makes CoCreateGuid fail (as when the random source is unavailable) until called with false.
void FailCoCreateGuid(bool fail);
// Forgets the process security so that CoInitializeSecurity can succeed again.
void ResetProcessSecurity();
// Makes CoGetClassObject fail with hr whenever it is asked with exactly this context (as when
// no server of that kind is registered); hr S_OK takes the failure back. Several contexts may
// fail at once.
void FailClassObjectContext(DWORD context, HRESULT hr);
}  // namespace test

}  // namespace win
