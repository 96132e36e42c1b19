#include "credential_provider/KSClassFactory.h"

#include "credential_provider/KSComGuard.h"
#include "credential_provider/KSCredentialProviderDll.h"
#include "credential_provider/KSFilter.h"
#include "credential_provider/KSLoginListener.h"
#include "credential_provider/KSProvider.h"
#include "platform/credprov/CredentialProvider.h"
#include "shared/logging/Log.h"

#include <cstdint>
#include <new>

using namespace win;

HRESULT CKSClassFactory::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    kes::Log::Wrn(u"Unknown REFIID");
    return E_NOINTERFACE;
}

ULONG CKSClassFactory::AddRef() { return static_cast<ULONG>(++m_refCount); }

ULONG CKSClassFactory::Release() {
    const LONG left = --m_refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CKSClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    return KSComGuard(u"ClassFactory CreateInstance", [&]() -> HRESULT {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        if (outer) {
            kes::Log::Wrn(u"Aggregation unsupported");
            return CLASS_E_NOAGGREGATION;
        }
        if (IsEqualIID(riid, IID_ICredentialProvider)) {
            CKSProvider* provider = new (std::nothrow) CKSProvider();
            if (!provider) return E_OUTOFMEMORY;
            kes::Log::Trc(u"Created provider instance");
            CKSCredentialProviderDll& module = KSCredentialProviderDll();
            if (module.Config().IsAgentSignOn()) {
                module.ReplaceListener(nullptr);  // the previous one stops first
                kes::Log::Trc(u"Instantiate agent communicator");
                std::shared_ptr<CKSLoginListener> listener = CKSLoginListener::Start(provider);
                provider->SetListener(listener);
                module.ReplaceListener(std::move(listener));
            }
            const HRESULT hr = provider->QueryInterface(riid, object);
            provider->Release();
            if (FAILED(hr))
                kes::Log::Err(u"Unable to query provider interface, error {:#010x}", static_cast<std::uint32_t>(hr));
            return hr;
        }
        if (IsEqualIID(riid, IID_ICredentialProviderFilter)) {
            CKSFilter* filter = new (std::nothrow) CKSFilter();
            if (!filter) return E_OUTOFMEMORY;
            kes::Log::Trc(u"Created filter instance");
            const HRESULT hr = filter->QueryInterface(riid, object);
            filter->Release();
            if (FAILED(hr))
                kes::Log::Err(u"Unable to query filter interface, error {:#010x}", static_cast<std::uint32_t>(hr));
            return hr;
        }
        kes::Log::Wrn(u"Unknown RIID");
        return E_NOINTERFACE;
    });
}

HRESULT CKSClassFactory::LockServer(BOOL lock) {
    if (lock)
        KSModuleAddRef();
    else
        KSModuleRelease();
    return S_OK;
}
