// The credential provider object LogonUI receives: it makes the wrapped provider for the usage
// scenario and either forwards to it (pass-through) or shows one wrapping tile for each of its
// credentials (wrapping).
#pragma once
#include "platform/credprov/CredentialProvider.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CKSCredential;
class CKSLoginListener;

class CKSProvider : public win::ICredentialProvider, public win::ICredentialProviderSetUserArray {
public:
    CKSProvider();

    win::HRESULT QueryInterface(win::REFIID riid, void** object) override;
    win::ULONG AddRef() override;
    win::ULONG Release() override;
    win::HRESULT SetUsageScenario(win::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, win::DWORD flags) override;
    win::HRESULT SetSerialization(const win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) override;
    win::HRESULT Advise(win::ICredentialProviderEvents* events, win::UINT_PTR adviseContext) override;
    win::HRESULT UnAdvise() override;
    win::HRESULT GetFieldDescriptorCount(win::DWORD* count) override;
    win::HRESULT GetFieldDescriptorAt(win::DWORD index, win::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override;
    win::HRESULT GetCredentialCount(win::DWORD* count, win::DWORD* defaultIndex, win::BOOL* autoLogon) override;
    win::HRESULT GetCredentialAt(win::DWORD index, win::ICredentialProviderCredential** credential) override;
    win::HRESULT SetUserArray(win::ICredentialProviderUserArray* users) override;

    // The listener made for this provider, told at the provider's end to call it no more.
    void SetListener(std::weak_ptr<CKSLoginListener> listener) { m_listener = std::move(listener); }
    // A reference unless the object is already being destroyed (the listener holds none).
    bool TryAddRef();
    // Makes LogonUI enumerate the tiles again; called from the login listener's thread.
    void SignalLogon();
    void ReleaseCredentials();

private:
    virtual ~CKSProvider();
    win::HRESULT CountCredentials(win::DWORD* count, win::DWORD* defaultIndex, win::BOOL* autoLogon);

    std::atomic<win::LONG> m_refCount{1};
    win::ICredentialProvider* m_wrapped = nullptr;
    std::vector<CKSCredential*> m_credentials;  // one reference each
    win::DWORD m_credentialCount = 0;           // pass-through: what the wrapped provider last said
    win::DWORD m_fieldCount = 0;
    // LogonUI's sink, kept in wrapping mode; the listener thread reads it under the lock.
    std::mutex m_eventsLock;
    win::ICredentialProviderEvents* m_events = nullptr;
    win::UINT_PTR m_adviseContext = 0;
    win::ICredentialProviderUserArray* m_userArray = nullptr;
    std::weak_ptr<CKSLoginListener> m_listener;
};
