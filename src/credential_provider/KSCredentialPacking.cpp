#include "credential_provider/KSCredentialPacking.h"

#include "platform/com/Com.h"
#include "platform/security/Credentials.h"
#include "shared/logging/Log.h"

#include <cstring>
#include <string>

using namespace win;

namespace {

constexpr std::size_t kMaxChars = 32767;  // what a counted string's 16-bit byte length holds

HRESULT Counted(const WCHAR* text, UNICODE_STRING& out) {
    if (!text) return E_INVALIDARG;
    const std::size_t chars = std::char_traits<WCHAR>::length(text);
    if (chars > kMaxChars) return INTSAFE_E_ARITHMETIC_OVERFLOW;
    out.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    out.MaximumLength = out.Length;
    out.Buffer = const_cast<WCHAR*>(text);
    return S_OK;
}

}  // namespace

HRESULT KSProtectIfNeeded(const WCHAR* password, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, CKSString& result) {
    result.SecureEmpty();
    if (!password) return E_INVALIDARG;
    const DWORD chars = static_cast<DWORD>(std::char_traits<WCHAR>::length(password));
    CRED_PROTECTION_TYPE type = CredUnprotected;
    std::u16string copy(password);
    const bool keep = chars == 0 || scenario == CPUS_CREDUI ||
                      (CredIsProtectedW(copy.data(), &type) && type != CredUnprotected);
    if (keep) {
        result = password;
        for (auto& c : copy) c = 0;
        return S_OK;
    }
    DWORD size = 0;
    CredProtectW(FALSE, copy.data(), chars + 1, nullptr, &size, nullptr);
    HRESULT hr = S_OK;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        hr = HRESULT_FROM_WIN32(GetLastError());
    } else {
        WCHAR* buffer = result.GetBuffer(static_cast<int>(size));
        if (!CredProtectW(FALSE, copy.data(), chars + 1, buffer, &size, nullptr)) {
            hr = HRESULT_FROM_WIN32(GetLastError());
            result.ReleaseBuffer(0);
        } else {
            result.ReleaseBuffer();
        }
    }
    for (auto& c : copy) c = 0;
    return hr;
}

HRESULT KSInitUnlockLogon(const WCHAR* domain, const WCHAR* user, const WCHAR* password,
                          CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, KERB_INTERACTIVE_UNLOCK_LOGON& logon) {
    std::memset(&logon, 0, sizeof logon);
    switch (scenario) {
    case CPUS_UNLOCK_WORKSTATION:
        logon.Logon.MessageType = KerbWorkstationUnlockLogon;
        kes::Log::Trc(u"Set message type(CPUS_UNLOCK_WORKSTATION)");
        break;
    case CPUS_LOGON:
        logon.Logon.MessageType = KerbInteractiveLogon;
        kes::Log::Trc(u"Set message type(CPUS_LOGON)");
        break;
    case CPUS_CREDUI:
        logon.Logon.MessageType = static_cast<KERB_LOGON_SUBMIT_TYPE>(0);
        kes::Log::Trc(u"Set message type(CPUS_CREDUI)");
        break;
    default: return E_FAIL;
    }
    HRESULT hr = Counted(domain, logon.Logon.LogonDomainName);
    if (SUCCEEDED(hr)) hr = Counted(user, logon.Logon.UserName);
    if (SUCCEEDED(hr)) hr = Counted(password, logon.Logon.Password);
    return hr;
}

HRESULT KSPackUnlockLogon(const KERB_INTERACTIVE_UNLOCK_LOGON& logon, BYTE** packed, DWORD* size) {
    if (!packed || !size) return E_INVALIDARG;
    *packed = nullptr;
    *size = 0;
    const KERB_INTERACTIVE_LOGON& in = logon.Logon;
    const DWORD total = static_cast<DWORD>(sizeof logon) + in.LogonDomainName.Length + in.UserName.Length +
                        in.Password.Length;
    auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(total));
    if (!buffer) return E_OUTOFMEMORY;
    KERB_INTERACTIVE_UNLOCK_LOGON out = logon;
    DWORD offset = sizeof logon;
    auto place = [&](const UNICODE_STRING& from, UNICODE_STRING& to) {
        if (from.Length) std::memcpy(buffer + offset, from.Buffer, from.Length);
        to.Buffer = reinterpret_cast<PWSTR>(static_cast<std::uintptr_t>(offset));
        offset += from.Length;
    };
    place(in.LogonDomainName, out.Logon.LogonDomainName);
    place(in.UserName, out.Logon.UserName);
    place(in.Password, out.Logon.Password);
    std::memcpy(buffer, &out, sizeof out);
    *packed = buffer;
    *size = total;
    return S_OK;
}

HRESULT KSPackCredentials(const WCHAR* domain, const WCHAR* user, const WCHAR* password, BYTE** packed, DWORD* size) {
    if (!packed || !size || !domain || !user || !password) return E_INVALIDARG;
    *packed = nullptr;
    *size = 0;
    CKSString domainUser;
    domainUser.Format(u"%s\\%s", domain, user);
    std::u16string secret(password);
    auto wipe = [&] {
        for (auto& c : secret) c = 0;
    };
    DWORD needed = 0;
    if (CredPackAuthenticationBufferW(0, domainUser.GetBuffer(0), secret.data(), nullptr, &needed)) {
        domainUser.ReleaseBuffer();
        wipe();
        kes::Log::Err(u"Unable to determine size for packed credentials, error {}", 0);
        return E_FAIL;
    }
    domainUser.ReleaseBuffer();
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        kes::Log::Err(u"General pack credentials error {}", GetLastError());
        wipe();
        return E_FAIL;
    }
    auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(needed));
    if (!buffer) {
        kes::Log::Err(u"Unable to allocate memory for user credentials, error {}", ERROR_NOT_ENOUGH_MEMORY);
        wipe();
        return E_OUTOFMEMORY;
    }
    const BOOL done = CredPackAuthenticationBufferW(0, domainUser.GetBuffer(0), secret.data(), buffer, &needed);
    domainUser.ReleaseBuffer();
    wipe();
    if (!done) {
        const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        kes::Log::Err(u"Unable to pack user credentials, error {:#010x}", static_cast<std::uint32_t>(hr));
        std::memset(buffer, 0, needed);
        CoTaskMemFree(buffer);
        return hr;
    }
    *packed = buffer;
    *size = needed;
    return S_OK;
}
