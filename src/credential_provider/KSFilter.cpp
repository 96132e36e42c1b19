#include "credential_provider/KSFilter.h"

#include "credential_provider/KSComGuard.h"
#include "credential_provider/KSCredentialProviderDll.h"
#include "platform/com/Uuid.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

using namespace win;

namespace {

constexpr const WCHAR* kProviderKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
    u"{FBB84E18-4558-4834-9B97-3673E307BD90}";
constexpr const WCHAR* kLogonUIKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
constexpr DWORD kLastProviderBytes = 256;

// Hides one provider: every entry of that class.
void Hide(const GUID& hidden, const WCHAR* which, GUID* providers, BOOL* allow, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (!IsEqualGUID(providers[i], hidden)) continue;
        allow[i] = FALSE;
        kes::Log::Trc(u"Filtered {} provider({})", which, KSGuidText(providers[i]));
    }
}

bool Listed(const GUID& clsid, const GUID* providers, DWORD count) {
    for (DWORD i = 0; i < count; ++i)
        if (IsEqualGUID(providers[i], clsid)) return true;
    return false;
}

}  // namespace

CKSFilter::CKSFilter() { KSModuleAddRef(); }

CKSFilter::~CKSFilter() { KSModuleRelease(); }

HRESULT CKSFilter::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderFilter)) {
        *object = static_cast<ICredentialProviderFilter*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CKSFilter::AddRef() { return static_cast<ULONG>(++m_refCount); }

ULONG CKSFilter::Release() {
    const LONG left = --m_refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CKSFilter::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags, GUID* providers, BOOL* allow,
                          DWORD count) {
    KSComGuard(u"Filter", [&]() -> HRESULT {
        FilterProviders(scenario, flags, providers, allow, count);
        return S_OK;
    });
    return S_OK;  // the filter never fails the call
}

void CKSFilter::FilterProviders(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags, GUID* providers,
                                BOOL* allow, DWORD count) {
    kes::TraceScope trace(u"Filter");
    kes::Log::Trc(u"Filter scenario({}), flags({})", static_cast<int>(scenario), flags);
    if (scenario == CPUS_CREDUI && (flags & CREDUIWIN_GENERIC)) {
        kes::Log::Dig(u"Skipping provider filter");
        return;
    }
    if (!CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, kProviderKey)) {
        kes::Log::Wrn(u"Not filtering providers, Kestrova Credential provider is not installed");
        return;
    }
    CKSCredentialProviderDll& module = KSCredentialProviderDll();
    CKSCredentialProviderConfig& config = module.Config();
    config.CKSConnectConfig::ClearUserSettings();
    if (!providers || !allow) count = 0;

    const GUID& wrapped = config.m_wrappedClsid;
    if (!config.IsWrapping()) {
        kes::Log::Trc(u"Passthrough mode, filter Kestrova provider");
        Hide(CLSID_KSCredentialProvider, u"Kestrova", providers, allow, count);
        return;
    }
    if (scenario == CPUS_CREDUI) {
        kes::Log::Trc(u"CREDUI, filter Kestrova provider");
        Hide(CLSID_KSCredentialProvider, u"Kestrova", providers, allow, count);
        return;
    }
    if (scenario != CPUS_LOGON && scenario != CPUS_UNLOCK_WORKSTATION) {
        kes::Log::Trc(u"Not filtering providers");
        return;
    }
    if (scenario == CPUS_UNLOCK_WORKSTATION) {
        GUID chosen = wrapped;
        bool known = true;
        WCHAR text[kLastProviderBytes / sizeof(WCHAR)] = {};
        CKSRegistry logonUI(kLogonUIKey, HKEY_LOCAL_MACHINE, false, true);
        logonUI.ReadString(u"LastLoggedOnProvider", text, kLastProviderBytes);
        CKSString last(text);
        if (!last.IsEmpty()) {
            last.Replace(u"{", u"");
            last.Replace(u"}", u"");
            kes::Log::Trc(u"LastLoggedOnProvider({})", last);
            const RPC_STATUS status = UuidFromStringW(last, &chosen);
            if (status != RPC_S_OK) {
                kes::Log::Err(u"Failed to convert {} to GUID, error {}", last, status);
                known = false;
            } else if (IsEqualGUID(chosen, wrapped)) {
                kes::Log::Dig(u"Last logged on provider({}) is wrapped", last);
                chosen = CLSID_KSCredentialProvider;
            }
        } else {
            kes::Log::Trc(u"LastLoggedOnProvider not specified, using default({})", KSGuidText(wrapped));
        }
        // A workstation is never left without a tile: a provider that is not offered, or a
        // text that names none, falls back to hiding the wrapped provider alone.
        if (known && Listed(chosen, providers, count)) {
            for (DWORD i = 0; i < count; ++i) {
                allow[i] = IsEqualGUID(providers[i], chosen) ? TRUE : FALSE;
                if (allow[i]) kes::Log::Trc(u"On Lock, show only provider({})", KSGuidText(chosen));
            }
            return;
        }
    }
    Hide(wrapped, u"wrapped", providers, allow, count);
}

HRESULT CKSFilter::UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                          CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) {
    return KSComGuard(u"UpdateRemoteCredential", []() -> HRESULT {
        kes::TraceScope trace(u"UpdateRemoteCredential");
        return E_NOTIMPL;
    });
}
