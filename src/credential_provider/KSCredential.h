// One wrapping tile: forwards to one credential of the wrapped provider, and keeps what the
// user typed for the client's single sign-on.
#pragma once
#include "platform/credprov/CredentialProvider.h"
#include "shared/foundation/KSString.h"

#include <atomic>

class CKSCredentialEvents;
class CKSLoginListener;

class CKSCredential : public win::ICredentialProviderCredential2 {
public:
    CKSCredential();

    // Keeps the wrapped credential (one reference) and the wrapped provider's field count.
    win::HRESULT Initialize(win::ICredentialProviderCredential* wrapped, win::DWORD fieldCount);
    // What the user typed into the wrapped tile: user and domain trimmed and split, the
    // password as typed.
    win::HRESULT GetUserSuppliedCredentials(CKSString& user, CKSString& domain, CKSString& password);

    win::HRESULT QueryInterface(win::REFIID riid, void** object) override;
    win::ULONG AddRef() override;
    win::ULONG Release() override;
    win::HRESULT Advise(win::ICredentialProviderCredentialEvents* events) override;
    win::HRESULT UnAdvise() override;
    win::HRESULT SetSelected(win::BOOL* autoLogon) override;
    win::HRESULT SetDeselected() override;
    win::HRESULT GetFieldState(win::DWORD fieldId, win::CREDENTIAL_PROVIDER_FIELD_STATE* state,
                               win::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
    win::HRESULT GetStringValue(win::DWORD fieldId, win::LPWSTR* value) override;
    win::HRESULT GetBitmapValue(win::DWORD fieldId, win::HBITMAP* bitmap) override;
    win::HRESULT GetCheckboxValue(win::DWORD fieldId, win::BOOL* checked, win::LPWSTR* label) override;
    win::HRESULT GetSubmitButtonValue(win::DWORD fieldId, win::DWORD* adjacentTo) override;
    win::HRESULT GetComboBoxValueCount(win::DWORD fieldId, win::DWORD* items, win::DWORD* selectedItem) override;
    win::HRESULT GetComboBoxValueAt(win::DWORD fieldId, win::DWORD item, win::LPWSTR* value) override;
    win::HRESULT SetStringValue(win::DWORD fieldId, win::LPCWSTR value) override;
    win::HRESULT SetCheckboxValue(win::DWORD fieldId, win::BOOL checked) override;
    win::HRESULT SetComboBoxSelectedValue(win::DWORD fieldId, win::DWORD selectedItem) override;
    win::HRESULT CommandLinkClicked(win::DWORD fieldId) override;
    win::HRESULT GetSerialization(win::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                  win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                  win::LPWSTR* statusText, win::CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;
    win::HRESULT ReportResult(win::NTSTATUS status, win::NTSTATUS subStatus, win::LPWSTR* statusText,
                              win::CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;
    win::HRESULT GetUserSid(win::LPWSTR* sid) override;

private:
    virtual ~CKSCredential();
    win::HRESULT ReadField(win::DWORD fieldId, CKSString& text);
    void KeepForClient();
    win::HRESULT SerializeForAgent(CKSLoginListener& listener, win::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                   win::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                   win::LPWSTR* statusText, win::CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon);
    static win::HRESULT NegotiatePackage(win::ULONG& package);

    std::atomic<win::LONG> m_refCount{1};
    win::ICredentialProviderCredential* m_wrapped = nullptr;
    win::DWORD m_fieldCount = 0;
    CKSCredentialEvents* m_events = nullptr;  // on Windows 6.x, while advised
};
