// The credential-provider filter: decides which providers LogonUI and the credential dialog
// show, so that a user sees either our wrapping tiles or the wrapped provider's, never both.
#pragma once
#include "platform/credprov/CredentialProvider.h"

#include <atomic>

class CKSFilter : public win::ICredentialProviderFilter {
public:
    CKSFilter();

    win::HRESULT QueryInterface(win::REFIID riid, void** object) override;
    win::ULONG AddRef() override;
    win::ULONG Release() override;
    win::HRESULT Filter(win::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, win::DWORD flags, win::GUID* providers,
                        win::BOOL* allow, win::DWORD count) override;
    win::HRESULT UpdateRemoteCredential(const win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* in,
                                        win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out) override;

private:
    virtual ~CKSFilter();

    void FilterProviders(win::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, win::DWORD flags, win::GUID* providers,
                         win::BOOL* allow, win::DWORD count);

    std::atomic<win::LONG> m_refCount{1};
};
