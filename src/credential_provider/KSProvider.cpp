#include "credential_provider/KSProvider.h"

#include "credential_provider/KSComGuard.h"
#include "credential_provider/KSCredential.h"
#include "credential_provider/KSCredentialProviderDll.h"
#include "credential_provider/KSLoginListener.h"
#include "platform/com/Com.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstdint>
#include <new>
#include <string>

using namespace win;

namespace {
std::uint32_t Code(HRESULT hr) { return static_cast<std::uint32_t>(hr); }
bool Wrapping() { return KSCredentialProviderDll().Config().IsWrapping(); }
}  // namespace

CKSProvider::CKSProvider() { KSModuleAddRef(); }

CKSProvider::~CKSProvider() {
    if (auto listener = m_listener.lock()) listener->ClearProvider(this);
    ReleaseCredentials();
    if (m_userArray) m_userArray->Release();
    {
        std::lock_guard<std::mutex> guard(m_eventsLock);
        if (m_events) m_events->Release();
        m_events = nullptr;
    }
    if (m_wrapped) m_wrapped->Release();
    KSModuleRelease();
}

HRESULT CKSProvider::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProvider)) {
        kes::Log::Trc(u"AddRef to {}", IsEqualIID(riid, IID_IUnknown) ? u"IID_IUnknown" : u"ICredentialProvider");
        *object = static_cast<ICredentialProvider*>(this);
    } else if (IsEqualIID(riid, IID_ICredentialProviderSetUserArray)) {
        kes::Log::Trc(u"AddRef to ICredentialProviderSetUserArray");
        *object = static_cast<ICredentialProviderSetUserArray*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CKSProvider::AddRef() { return static_cast<ULONG>(++m_refCount); }

bool CKSProvider::TryAddRef() {
    LONG count = m_refCount.load();
    while (count > 0)
        if (m_refCount.compare_exchange_weak(count, count + 1)) return true;
    return false;
}

ULONG CKSProvider::Release() {
    const LONG left = --m_refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CKSProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) {
    return KSComGuard(u"SetUsageScenario", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetUsageScenario");
        CKSCredentialProviderDll& module = KSCredentialProviderDll();
        module.m_scenario = scenario;
        module.m_scenarioFlags = flags;
        kes::Log::Trc(u"Usage scenario({}), flags({})", static_cast<int>(scenario), flags);
        if (m_wrapped) {
            m_wrapped->Release();
            m_wrapped = nullptr;
        }
        IUnknown* unknown = nullptr;
        HRESULT hr = CoCreateInstance(module.Config().m_wrappedClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      reinterpret_cast<void**>(&unknown));
        if (FAILED(hr)) {
            kes::Log::Err(u"Unable to create instance of password credential provider, error {:#010x}", Code(hr));
            return hr;
        }
        ICredentialProvider* wrapped = nullptr;
        hr = unknown->QueryInterface(IID_ICredentialProvider, reinterpret_cast<void**>(&wrapped));
        unknown->Release();
        if (FAILED(hr)) {
            kes::Log::Err(u"Unable to query password provider interface, error {:#010x}", Code(hr));
            return hr;
        }
        m_wrapped = wrapped;
        hr = m_wrapped->SetUsageScenario(scenario, flags);
        if (FAILED(hr)) kes::Log::Err(u"Unable to set usage scenario, error {:#010x}", Code(hr));
        return hr;
    });
}

HRESULT CKSProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) {
    return KSComGuard(u"SetSerialization", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetSerialization");
        if (!m_wrapped) return E_NOTIMPL;
        return m_wrapped->SetSerialization(serialization);
    });
}

HRESULT CKSProvider::Advise(ICredentialProviderEvents* events, UINT_PTR adviseContext) {
    return KSComGuard(u"Provider Advise", [&]() -> HRESULT {
        kes::TraceScope trace(u"Provider Advise");
        if (!m_wrapped) return E_UNEXPECTED;
        if (Wrapping()) {
            ICredentialProviderEvents* old = nullptr;
            {
                std::lock_guard<std::mutex> guard(m_eventsLock);
                if (events) events->AddRef();
                old = m_events;
                m_events = events;
                m_adviseContext = adviseContext;
            }
            if (old) old->Release();
        }
        return m_wrapped->Advise(events, adviseContext);
    });
}

HRESULT CKSProvider::UnAdvise() {
    return KSComGuard(u"Provider UnAdvise", [&]() -> HRESULT {
        kes::TraceScope trace(u"Provider UnAdvise");
        if (!m_wrapped) return E_UNEXPECTED;
        if (Wrapping()) {
            std::lock_guard<std::mutex> guard(m_eventsLock);
            if (m_events) m_events->Release();
            m_events = nullptr;
        }
        return m_wrapped->UnAdvise();
    });
}

HRESULT CKSProvider::GetFieldDescriptorCount(DWORD* count) {
    return KSComGuard(u"GetFieldDescriptorCount", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetFieldDescriptorCount");
        if (!m_wrapped) return E_UNEXPECTED;
        const HRESULT hr = m_wrapped->GetFieldDescriptorCount(count);
        if (SUCCEEDED(hr) && count) m_fieldCount = *count;
        return hr;
    });
}

HRESULT CKSProvider::GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) {
    return KSComGuard(u"GetFieldDescriptorAt", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetFieldDescriptorAt");
        if (!Wrapping()) return m_wrapped ? m_wrapped->GetFieldDescriptorAt(index, descriptor) : E_UNEXPECTED;
        if (!m_wrapped) return E_UNEXPECTED;
        if (!descriptor || index >= m_fieldCount) return E_INVALIDARG;
        const HRESULT hr = m_wrapped->GetFieldDescriptorAt(index, descriptor);
        if (FAILED(hr) || !*descriptor) return hr;
        const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& d = **descriptor;
        CKSCredentialProviderDll& module = KSCredentialProviderDll();
        if (IsEqualGUID(d.guidFieldType, CPFG_LOGON_USERNAME)) module.m_userNameIndex = index;
        if (IsEqualGUID(d.guidFieldType, CPFG_LOGON_PASSWORD)) module.m_passwordIndex = index;
        if (module.m_domainLabel.IsEmpty() && d.pszLabel) {
            CKSString label(d.pszLabel);
            CKSString lower = label;
            lower.MakeLower();
            if (std::u16string(static_cast<const WCHAR*>(lower)) == u"domain" || index == 9) {
                module.m_domainLabel = label;
                module.m_domainIndex = index;
            }
        }
        return hr;
    });
}

HRESULT CKSProvider::GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogon) {
    return KSComGuard(u"GetCredentialCount", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetCredentialCount");
        return CountCredentials(count, defaultIndex, autoLogon);
    });
}

HRESULT CKSProvider::CountCredentials(DWORD* count, DWORD* defaultIndex, BOOL* autoLogon) {
    if (!Wrapping()) {
        if (!m_wrapped) return E_UNEXPECTED;
        const HRESULT hr = m_wrapped->GetCredentialCount(count, defaultIndex, autoLogon);
        if (SUCCEEDED(hr) && count) m_credentialCount = *count;
        return hr;
    }
    if (!m_wrapped) return E_UNEXPECTED;
    if (!count || !defaultIndex || !autoLogon) return E_INVALIDARG;
    ReleaseCredentials();
    DWORD fields = 0;
    HRESULT hr = GetFieldDescriptorCount(&fields);
    if (FAILED(hr)) {
        kes::Log::Err(u"Unable to get field descriptor count, error {:#010x}", Code(hr));
        return hr;
    }
    DWORD wrappedCount = 0;
    DWORD wrappedDefault = CREDENTIAL_PROVIDER_NO_DEFAULT;
    BOOL wrappedAutoLogon = FALSE;
    hr = m_wrapped->GetCredentialCount(&wrappedCount, &wrappedDefault, &wrappedAutoLogon);
    if (FAILED(hr)) {
        kes::Log::Err(u"Unable to get credential count, error {:#010x}", Code(hr));
        return hr;
    }
    std::vector<CKSCredential*> made;
    made.reserve(wrappedCount);
    for (DWORD i = 0; i < wrappedCount; ++i) {
        CKSCredential* credential = new (std::nothrow) CKSCredential();
        if (!credential) {
            kes::Log::Err(u"Credential memory allocation error, error {}", Code(E_OUTOFMEMORY));
            hr = E_OUTOFMEMORY;
            break;
        }
        made.push_back(credential);
        ICredentialProviderCredential* wrapped = nullptr;
        hr = m_wrapped->GetCredentialAt(i, &wrapped);
        if (SUCCEEDED(hr)) {
            hr = credential->Initialize(wrapped, fields);
            wrapped->Release();
        }
        if (FAILED(hr)) {
            kes::Log::Err(u"Unable to initialize credential, error {:#010x}", Code(hr));
            break;
        }
    }
    if (FAILED(hr)) {
        for (CKSCredential* credential : made) credential->Release();
        return hr;
    }
    m_credentials = std::move(made);

    const std::shared_ptr<CKSLoginListener> listener = KSCredentialProviderDll().Listener();
    if (listener && listener->IsPending()) {
        if (wrappedCount > 0) {
            // LogonUI logs on at once with the first tile, which carries the agent's credentials.
            *count = 1;
            *defaultIndex = 0;
            *autoLogon = TRUE;
            kes::Log::Trc(u"Set auto-logon default to TRUE{}", u", with credentials");
            return S_OK;
        }
        // No tile to log on with: the agent hears so now rather than at its time-out.
        listener->WipePassword();
        listener->ReportResult(CREDPROV_LOGON_FAILED, u"Unable to automatically logon user");
    }

    *count = wrappedCount;
    *defaultIndex = wrappedCount == 1 ? 0 : wrappedDefault;
    if (wrappedCount == 1) kes::Log::Dig(u"Single credential tile available, using as default");
    *autoLogon = wrappedAutoLogon;
    if (*defaultIndex == CREDENTIAL_PROVIDER_NO_DEFAULT)
        kes::Log::Trc(u"Set auto-logon to {}, no default credential selected, credential count({})",
                      *autoLogon ? u"TRUE" : u"FALSE", *count);
    else
        kes::Log::Trc(u"Set auto-logon to {}, default credential({}), credential count({})",
                      *autoLogon ? u"TRUE" : u"FALSE", *defaultIndex, *count);
    return S_OK;
}

HRESULT CKSProvider::GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) {
    return KSComGuard(u"GetCredentialAt", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetCredentialAt");
        if (!Wrapping()) return m_wrapped ? m_wrapped->GetCredentialAt(index, credential) : E_UNEXPECTED;
        if (!credential) return E_INVALIDARG;
        *credential = nullptr;
        if (index >= m_credentials.size() || !m_credentials[index]) return E_INVALIDARG;
        return m_credentials[index]->QueryInterface(IID_ICredentialProviderCredential,
                                                    reinterpret_cast<void**>(credential));
    });
}

HRESULT CKSProvider::SetUserArray(ICredentialProviderUserArray* users) {
    KSComGuard(u"SetUserArray", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetUserArray");
        if (users) users->AddRef();
        if (m_userArray) m_userArray->Release();
        m_userArray = users;
        if (!m_wrapped) return S_OK;
        ICredentialProviderSetUserArray* setter = nullptr;
        const HRESULT hr = m_wrapped->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setter));
        if (FAILED(hr) || !setter) {
            kes::Log::Wrn(u"Unable to query IID_ICredentialProviderSetUserArray interface, error {:#010x}", Code(hr));
            return S_OK;
        }
        kes::Log::Dig(u"Successfully queried IID_ICredentialProviderSetUserArray");
        setter->SetUserArray(users);
        setter->Release();
        return S_OK;
    });
    return S_OK;
}

void CKSProvider::SignalLogon() {
    KSComGuard(u"Signal logon", [&]() -> HRESULT {
        kes::TraceScope trace(u"Signal logon");
        ICredentialProviderEvents* events = nullptr;
        UINT_PTR context = 0;
        {
            std::lock_guard<std::mutex> guard(m_eventsLock);
            events = m_events;
            context = m_adviseContext;
            if (events) events->AddRef();
        }
        if (!events) return S_OK;
        events->CredentialsChanged(context);  // outside the lock: LogonUI may call back at once
        events->Release();
        return S_OK;
    });
}

void CKSProvider::ReleaseCredentials() {
    std::vector<CKSCredential*> credentials;
    credentials.swap(m_credentials);
    for (CKSCredential* credential : credentials) credential->Release();
}
