#include "credential_provider/KSCredential.h"

#include "credential_provider/KSComGuard.h"
#include "credential_provider/KSCredentialEvents.h"
#include "credential_provider/KSCredentialPacking.h"
#include "credential_provider/KSLoginListener.h"
#include "credential_provider/KSCredentialProviderDll.h"
#include "platform/com/Com.h"
#include "platform/sysinfo/ComputerName.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/KSVersion.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

using namespace win;

namespace {

std::uint32_t Code(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// Up to Windows 6.x a wrapped tile's field events need the wrapper to name our tile.
bool NeedsEventsWrapper() {
    CKSVersion version;
    KSGetWindowsVersion(version);
    return version.m_major <= 6;
}

// The longest texts the client's single sign-on block holds.
constexpr int kMaxUserChars = 255;
constexpr int kMaxDomainChars = 255;
constexpr int kMaxPasswordChars = 63;

}  // namespace

CKSCredential::CKSCredential() { KSModuleAddRef(); }

CKSCredential::~CKSCredential() {
    if (m_events) {
        m_events->Detach();
        m_events->Release();
    }
    if (m_wrapped) m_wrapped->Release();
    KSModuleRelease();
}

HRESULT CKSCredential::Initialize(ICredentialProviderCredential* wrapped, DWORD fieldCount) {
    return KSComGuard(u"Credential Initialize", [&]() -> HRESULT {
        kes::TraceScope trace(u"Credential Initialize");
        if (wrapped) wrapped->AddRef();
        if (m_wrapped) m_wrapped->Release();
        m_wrapped = wrapped;
        m_fieldCount = fieldCount;
        kes::Log::Dig(u"Wrapped descriptor count: {}", fieldCount);
        return S_OK;
    });
}

HRESULT CKSCredential::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderCredential) ||
        IsEqualIID(riid, IID_ICredentialProviderCredential2)) {
        *object = static_cast<ICredentialProviderCredential2*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CKSCredential::AddRef() { return static_cast<ULONG>(++m_refCount); }

ULONG CKSCredential::Release() {
    const LONG left = --m_refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CKSCredential::Advise(ICredentialProviderCredentialEvents* events) {
    return KSComGuard(u"Advise", [&]() -> HRESULT {
        kes::TraceScope trace(u"Advise");
        if (!m_wrapped) return E_UNEXPECTED;
        if (!NeedsEventsWrapper()) return m_wrapped->Advise(events);
        if (m_events) {
            m_events->Detach();
            m_events->Release();
            m_events = nullptr;
        }
        m_events = new (std::nothrow) CKSCredentialEvents(this, events);
        if (!m_events) {
            kes::Log::Err(u"Unable to create credential event wrapper, default to base porovider, error {}",
                          Code(E_OUTOFMEMORY));
            return m_wrapped->Advise(events);
        }
        return m_wrapped->Advise(m_events);
    });
}

HRESULT CKSCredential::UnAdvise() {
    return KSComGuard(u"UnAdvise", [&]() -> HRESULT {
        kes::TraceScope trace(u"UnAdvise");
        if (!m_wrapped) return E_UNEXPECTED;
        const HRESULT hr = m_wrapped->UnAdvise();
        if (m_events) {
            m_events->Detach();  // lets go of this tile: no cycle stays behind
            m_events->Release();
            m_events = nullptr;
        }
        return hr;
    });
}

HRESULT CKSCredential::SetSelected(BOOL* autoLogon) {
    return KSComGuard(u"SetSelected", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetSelected");
        return m_wrapped ? m_wrapped->SetSelected(autoLogon) : E_UNEXPECTED;
    });
}

HRESULT CKSCredential::SetDeselected() {
    return KSComGuard(u"SetSeselected", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetSeselected");
        return m_wrapped ? m_wrapped->SetDeselected() : E_UNEXPECTED;
    });
}

HRESULT CKSCredential::GetFieldState(DWORD fieldId, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
    return KSComGuard(u"GetFieldState", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetFieldState");
        if (!m_wrapped) return E_UNEXPECTED;
        if (!state || !interactive) {
            kes::Log::Err(u"Invalid field state parameters");
            return E_INVALIDARG;
        }
        if (fieldId >= m_fieldCount) {
            kes::Log::Err(u"Unable to lookup field state, error {:#010x}", Code(E_INVALIDARG));
            return E_INVALIDARG;
        }
        const HRESULT hr = m_wrapped->GetFieldState(fieldId, state, interactive);
        if (FAILED(hr))
            kes::Log::Err(u"Unable to get field state, error {:#010x}", Code(hr));
        else
            kes::Log::Dig(u"Field({}), state({}), interactive({})", fieldId, static_cast<int>(*state),
                          static_cast<int>(*interactive));
        return hr;
    });
}

HRESULT CKSCredential::GetStringValue(DWORD fieldId, LPWSTR* value) {
    return KSComGuard(u"GetStringValue", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetStringValue");
        if (!m_wrapped) return E_UNEXPECTED;
        if (fieldId >= m_fieldCount) return E_INVALIDARG;
        return m_wrapped->GetStringValue(fieldId, value);
    });
}

HRESULT CKSCredential::GetBitmapValue(DWORD fieldId, HBITMAP* bitmap) {
    return KSComGuard(u"GetBitmapValue", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetBitmapValue");
        return m_wrapped ? m_wrapped->GetBitmapValue(fieldId, bitmap) : E_UNEXPECTED;
    });
}

HRESULT CKSCredential::GetCheckboxValue(DWORD fieldId, BOOL* checked, LPWSTR* label) {
    return KSComGuard(u"GetCheckboxValue", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetCheckboxValue");
        if (!m_wrapped || fieldId >= m_fieldCount) return E_UNEXPECTED;
        return m_wrapped->GetCheckboxValue(fieldId, checked, label);
    });
}

HRESULT CKSCredential::GetSubmitButtonValue(DWORD fieldId, DWORD* adjacentTo) {
    return KSComGuard(u"GetSubmitButtonValue", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetSubmitButtonValue");
        return m_wrapped ? m_wrapped->GetSubmitButtonValue(fieldId, adjacentTo) : E_UNEXPECTED;
    });
}

HRESULT CKSCredential::GetComboBoxValueCount(DWORD fieldId, DWORD* items, DWORD* selectedItem) {
    return KSComGuard(u"GetComboBoxValueCount", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetComboBoxValueCount");
        if (!m_wrapped) return E_UNEXPECTED;
        if (fieldId >= m_fieldCount) return E_INVALIDARG;
        return m_wrapped->GetComboBoxValueCount(fieldId, items, selectedItem);
    });
}

HRESULT CKSCredential::GetComboBoxValueAt(DWORD fieldId, DWORD item, LPWSTR* value) {
    return KSComGuard(u"GetComboBoxValueAt", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetComboBoxValueAt");
        if (!m_wrapped) return E_UNEXPECTED;
        if (fieldId >= m_fieldCount) return E_INVALIDARG;
        return m_wrapped->GetComboBoxValueAt(fieldId, item, value);
    });
}

HRESULT CKSCredential::SetStringValue(DWORD fieldId, LPCWSTR value) {
    return KSComGuard(u"SetStringValue", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetStringValue");
        return m_wrapped ? m_wrapped->SetStringValue(fieldId, value) : E_UNEXPECTED;
    });
}

HRESULT CKSCredential::SetCheckboxValue(DWORD fieldId, BOOL checked) {
    return KSComGuard(u"SetCheckboxValue", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetCheckboxValue");
        return m_wrapped ? m_wrapped->SetCheckboxValue(fieldId, checked) : E_UNEXPECTED;
    });
}

HRESULT CKSCredential::SetComboBoxSelectedValue(DWORD fieldId, DWORD selectedItem) {
    return KSComGuard(u"SetComboBoxSelectedValue", [&]() -> HRESULT {
        kes::TraceScope trace(u"SetComboBoxSelectedValue");
        if (!m_wrapped) return E_UNEXPECTED;
        if (fieldId >= m_fieldCount) return E_INVALIDARG;
        return m_wrapped->SetComboBoxSelectedValue(fieldId, selectedItem);
    });
}

HRESULT CKSCredential::CommandLinkClicked(DWORD fieldId) {
    return KSComGuard(u"CommandLinkClicked", [&]() -> HRESULT {
        kes::TraceScope trace(u"CommandLinkClicked");
        return m_wrapped ? m_wrapped->CommandLinkClicked(fieldId) : E_UNEXPECTED;
    });
}

HRESULT CKSCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                        LPWSTR* statusText, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
    return KSComGuard(u"GetSerialization", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetSerialization");
        CKSCredentialProviderConfig& config = KSCredentialProviderDll().Config();
        if ((config.IsClientSignOn() && config.m_remoteSession) || !config.IsWrapping())
            return m_wrapped ? m_wrapped->GetSerialization(response, serialization, statusText, statusIcon) : E_UNEXPECTED;
        if (!m_wrapped) return E_UNEXPECTED;
        const std::shared_ptr<CKSLoginListener> listener = KSCredentialProviderDll().Listener();
        if (!listener || !listener->IsPending()) {
            const HRESULT hr = m_wrapped->GetSerialization(response, serialization, statusText, statusIcon);
            if (config.IsClientSignOn()) KeepForClient();
            return hr;
        }
        return SerializeForAgent(*listener, response, serialization, statusText, statusIcon);
    });
}

// The agent's credentials as a finished serialization; on any failure the wrapped tile's own.
// The command ends here whatever the outcome.
HRESULT CKSCredential::SerializeForAgent(CKSLoginListener& listener,
                                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                         LPWSTR* statusText, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
    CKSString user, password, domain;
    listener.GetCredentials(user, password, domain);
    kes::Log::Trc(u"Logon user({}\\{}), pwd({})", kes::Log::Obfuscate(domain), kes::Log::Obfuscate(user),
                  password.IsEmpty() ? u"<none>" : u"***");
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = KSCredentialProviderDll().m_scenario;
    HRESULT hr = E_FAIL;
    BYTE* packed = nullptr;
    DWORD packedSize = 0;
    bool done = false;
    if (domain.IsEmpty()) {
        WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
        if (GetComputerNameW(computer, &size)) domain = computer;
        else kes::Log::Err(u"Unable to get computer name, error {}", GetLastError());
    }
    if (!domain.IsEmpty()) {
        CKSString protectedPassword;
        hr = KSProtectIfNeeded(password, scenario, protectedPassword);
        if (FAILED(hr)) {
            kes::Log::Err(u"Unable allocate memory for password, error {:#010x}", Code(hr));
        } else if (scenario == CPUS_UNLOCK_WORKSTATION) {
            KERB_INTERACTIVE_UNLOCK_LOGON logon;
            hr = KSInitUnlockLogon(domain, user, protectedPassword, scenario, logon);
            if (FAILED(hr)) {
                kes::Log::Err(u"Unable to initialize unlock, error {:#010x}", Code(hr));
            } else {
                hr = KSPackUnlockLogon(logon, &packed, &packedSize);
                if (FAILED(hr)) kes::Log::Err(u"Unable pack unlock, error {:#010x}", Code(hr));
            }
            std::memset(&logon, 0, sizeof logon);
        } else {
            hr = KSPackCredentials(domain, user, protectedPassword, &packed, &packedSize);
        }
        protectedPassword.SecureEmpty();
        if (SUCCEEDED(hr)) {
            ULONG package = 0;
            hr = NegotiatePackage(package);
            if (FAILED(hr)) {
                std::memset(packed, 0, packedSize);
                CoTaskMemFree(packed);
                packed = nullptr;
                kes::Log::Err(u"Unable to retrieve auth package, error {:#010x}", Code(hr));
            } else if (!response || !serialization) {
                std::memset(packed, 0, packedSize);
                CoTaskMemFree(packed);
                hr = E_INVALIDARG;
            } else {
                *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
                serialization->ulAuthenticationPackage = package;
                serialization->clsidCredentialProvider = CLSID_KSCredentialProvider;
                serialization->cbSerialization = packedSize;
                serialization->rgbSerialization = packed;
                if (statusText) *statusText = nullptr;
                if (statusIcon) *statusIcon = CPSI_NONE;
                done = true;
            }
        }
    }
    password.SecureEmpty();
    if (!done) {
        hr = m_wrapped->GetSerialization(response, serialization, statusText, statusIcon);
        if (FAILED(hr)) kes::Log::Err(u"Default serialization failed, error {:#010x}", Code(hr));
    }
    listener.WipePassword();
    if (FAILED(hr))
        listener.ReportResult(CREDPROV_LOGON_FAILED, u"Unable to automatically logon user");
    else
        listener.ReportResult(CREDPROV_SUCCESS, u"");
    return hr;
}

HRESULT CKSCredential::NegotiatePackage(ULONG& package) {
    HANDLE lsa = nullptr;
    NTSTATUS status = LsaConnectUntrusted(&lsa);
    if (status == STATUS_SUCCESS) {
        char name[] = "Negotiate";
        LSA_STRING packageName{static_cast<USHORT>(sizeof name - 1), static_cast<USHORT>(sizeof name), name};
        status = LsaLookupAuthenticationPackage(lsa, &packageName, &package);
        LsaDeregisterLogonProcess(lsa);
    }
    return status == STATUS_SUCCESS ? S_OK : HRESULT_FROM_WIN32(LsaNtStatusToWinError(status));
}

// The typed credentials go into the client's single sign-on block when they fit it.
void CKSCredential::KeepForClient() {
    CKSString user, domain, password;
    if (FAILED(GetUserSuppliedCredentials(user, domain, password))) {
        password.SecureEmpty();
        return;
    }
    kes::Log::Dig(u"Login user({}\\{}), pwd({})", kes::Log::Obfuscate(domain), kes::Log::Obfuscate(user),
                  password.IsEmpty() ? u"<none>" : u"***");
    if (user.GetLength() > kMaxUserChars || domain.GetLength() > kMaxDomainChars ||
        password.GetLength() > kMaxPasswordChars) {
        // A password's length is part of the secret: only that it did not fit is told.
        kes::Log::Wrn(u"User settings not saved, user({}), domain({}) or password({}) too long", user.GetLength(),
                      domain.GetLength(), password.GetLength() > kMaxPasswordChars ? u"too long" : u"fits");
    } else {
        KSCredentialProviderDll().Config().CKSConnectConfig::WriteUserSettings(user, domain, password, true);
    }
    password.SecureEmpty();
}

HRESULT CKSCredential::ReadField(DWORD fieldId, CKSString& text) {
    LPWSTR value = nullptr;
    const HRESULT hr = m_wrapped->GetStringValue(fieldId, &value);
    if (FAILED(hr)) return hr;
    text = value ? value : u"";
    if (value) {
        for (WCHAR* p = value; *p; ++p) *p = 0;
        CoTaskMemFree(value);
    }
    return S_OK;
}

HRESULT CKSCredential::GetUserSuppliedCredentials(CKSString& user, CKSString& domain, CKSString& password) {
    if (!m_wrapped) return E_UNEXPECTED;
    CKSCredentialProviderDll& module = KSCredentialProviderDll();
    // The password stays as typed: a blank at either end is part of it.
    HRESULT hr = ReadField(module.m_passwordIndex, password);
    if (FAILED(hr)) {
        kes::Log::Err(u"Unable to get password, error {:#010x}", Code(hr));
        return hr;
    }
    hr = ReadField(module.m_userNameIndex, user);
    if (FAILED(hr)) {
        kes::Log::Err(u"Unable to get username, error {:#010x}", Code(hr));
        return hr;
    }
    user.Trim();
    domain.Empty();
    if (const int slash = user.Find(u'\\'); slash >= 0) {
        domain = user.Left(slash);
        user = user.Mid(slash + 1);
    } else if (const int at = user.Find(u'@'); at >= 0) {
        domain = user.Mid(at + 1);
        user = user.Left(at);
    }
    if (domain.IsEmpty()) {
        hr = ReadField(module.m_domainIndex, domain);
        if (FAILED(hr)) {
            kes::Log::Err(u"Unable to get domain, error {:#010x}", Code(hr));
            return hr;
        }
        if (!module.m_domainLabel.IsEmpty()) domain.Replace(module.m_domainLabel, u"");
        domain.Replace(u":", u"");
        domain.Trim();
    }
    if (domain.Find(u"(this computer)") >= 0) {
        kes::Log::Dig(u"Domain points at local host");
        domain.Empty();
    }
    return S_OK;
}

HRESULT CKSCredential::ReportResult(NTSTATUS status, NTSTATUS subStatus, LPWSTR* statusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
    return KSComGuard(u"ReportResult", [&]() -> HRESULT {
        kes::TraceScope trace(u"ReportResult");
        if (!m_wrapped) return E_UNEXPECTED;
        kes::Log::Dig(u"Logon result, status({:#010x}), subStatus({:#010x})", static_cast<std::uint32_t>(status),
                      static_cast<std::uint32_t>(subStatus));
        return m_wrapped->ReportResult(status, subStatus, statusText, statusIcon);
    });
}

HRESULT CKSCredential::GetUserSid(LPWSTR* sid) {
    return KSComGuard(u"GetUserSid", [&]() -> HRESULT {
        kes::TraceScope trace(u"GetUserSid");
        if (!m_wrapped) return E_UNEXPECTED;
        ICredentialProviderCredential2* second = nullptr;
        HRESULT hr = m_wrapped->QueryInterface(IID_ICredentialProviderCredential2, reinterpret_cast<void**>(&second));
        if (SUCCEEDED(hr)) {
            hr = second->GetUserSid(sid);
            second->Release();
        }
        if (FAILED(hr))
            kes::Log::Err(u"Failed to get user sid, error {:#010x}", Code(hr));
        else
            kes::Log::Dig(u"Retrieved SID({})", sid && *sid ? static_cast<const WCHAR*>(*sid) : u"");
        return hr;
    });
}
