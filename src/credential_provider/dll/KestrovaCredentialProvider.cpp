// KestrovaCredentialProvider.dll: the in-process COM server LogonUI loads. Its two exports, and
// its entry point (the library's ELF entry, not an export), which keeps the module handle.
#include "credential_provider/KSClassFactory.h"
#include "credential_provider/KSComGuard.h"
#include "credential_provider/KSCredentialProviderDll.h"
#include "platform/rt/Module.h"
#include "shared/logging/TraceScope.h"

#include <cstdint>
#include <new>

using namespace win;

namespace {
// The module object is made as the library loads and destroyed as it unloads.
[[maybe_unused]] const bool g_moduleMade = (KSCredentialProviderDll(), true);
}  // namespace

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        g_hCredentialProviderModule = instance;
    } else if (reason == DLL_PROCESS_DETACH) {
        // The listener's thread is stopped here, before the library's objects are destroyed:
        // a thread ending while the system unloads a library waits for the unload to finish.
        try {
            KSCredentialProviderDll().ReplaceListener(nullptr);
        } catch (...) {
        }
    }
    return TRUE;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_KSCredentialProvider)) return CLASS_E_CLASSNOTAVAILABLE;
    return KSComGuard(u"DllGetClassObject", [&]() -> HRESULT {
        kes::TraceScope trace(u"ClassFactory CreateInstance");
        kes::Log::Trc(u"Creating KSCP instance");
        CKSClassFactory* factory = new (std::nothrow) CKSClassFactory();
        if (!factory) return E_OUTOFMEMORY;
        const HRESULT hr = factory->QueryInterface(riid, object);
        factory->Release();
        if (FAILED(hr)) kes::Log::Err(u"Unable to query KSCP interface, error {:#010x}", static_cast<std::uint32_t>(hr));
        return hr;
    });
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return KSModuleCount() == 0 ? S_OK : S_FALSE; }

}  // extern "C"
