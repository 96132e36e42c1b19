// Sits between a wrapped credential and LogonUI's events sink on Windows 6.x, so that the field
// changes the wrapped credential reports reach LogonUI as changes of the wrapping tile.
#pragma once
#include "platform/credprov/CredentialProvider.h"

#include <atomic>
#include <mutex>

class CKSCredentialEvents : public win::ICredentialProviderCredentialEvents2 {
public:
    // One reference on each; the object starts with one reference of its own.
    CKSCredentialEvents(win::ICredentialProviderCredential* wrapping, win::ICredentialProviderCredentialEvents* events);

    // Lets go of the wrapping credential and the sink: the wrapping tile's end of the advise.
    // The wrapped credential may still hold the wrapper; its later events answer E_FAIL.
    void Detach();

    win::HRESULT QueryInterface(win::REFIID riid, void** object) override;
    win::ULONG AddRef() override;
    win::ULONG Release() override;

    win::HRESULT SetFieldState(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                               win::CREDENTIAL_PROVIDER_FIELD_STATE state) override;
    win::HRESULT SetFieldInteractiveState(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                          win::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) override;
    win::HRESULT SetFieldString(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                win::LPCWSTR text) override;
    win::HRESULT SetFieldCheckbox(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                  win::BOOL checked, win::LPCWSTR label) override;
    win::HRESULT SetFieldBitmap(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                win::HBITMAP bitmap) override;
    win::HRESULT SetFieldComboBoxSelectedItem(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                              win::DWORD item) override;
    win::HRESULT DeleteFieldComboBoxItem(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                         win::DWORD item) override;
    win::HRESULT AppendFieldComboBoxItem(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                         win::LPCWSTR item) override;
    win::HRESULT SetFieldSubmitButton(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                      win::DWORD adjacentTo) override;
    win::HRESULT OnCreatingWindow(win::HWND* window) override;
    win::HRESULT BeginFieldUpdates() override;
    win::HRESULT EndFieldUpdates() override;
    win::HRESULT SetFieldOptions(win::ICredentialProviderCredential* credential, win::DWORD fieldId,
                                 win::CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) override;

private:
    virtual ~CKSCredentialEvents();

    // References on the wrapping credential and the sink for one call; false once either is gone.
    struct Target {
        win::ICredentialProviderCredential* credential = nullptr;
        win::ICredentialProviderCredentialEvents* events = nullptr;
        win::ICredentialProviderCredentialEvents2* events2 = nullptr;  // when the sink offers it
        ~Target();
    };
    bool Take(Target& target);

    template <typename Call>
    win::HRESULT Forward(const char16_t* name, Call&& call);

    std::atomic<win::LONG> m_refCount{1};
    std::mutex m_lock;  // over the two links
    win::ICredentialProviderCredential* m_credential;
    win::ICredentialProviderCredentialEvents* m_events;
};
