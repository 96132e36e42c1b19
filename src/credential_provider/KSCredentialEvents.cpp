#include "credential_provider/KSCredentialEvents.h"

#include "credential_provider/KSComGuard.h"
#include "shared/logging/TraceScope.h"

using namespace win;

CKSCredentialEvents::CKSCredentialEvents(ICredentialProviderCredential* wrapping,
                                         ICredentialProviderCredentialEvents* events)
    : m_credential(wrapping), m_events(events) {
    if (m_credential) m_credential->AddRef();
    if (m_events) m_events->AddRef();
}

CKSCredentialEvents::~CKSCredentialEvents() { Detach(); }

void CKSCredentialEvents::Detach() {
    ICredentialProviderCredential* credential = nullptr;
    ICredentialProviderCredentialEvents* events = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        credential = m_credential;
        events = m_events;
        m_credential = nullptr;
        m_events = nullptr;
    }
    // Released outside the lock: the credential's end may come back here.
    if (credential) credential->Release();
    if (events) events->Release();
}

CKSCredentialEvents::Target::~Target() {
    if (events2) events2->Release();
    if (events) events->Release();
    if (credential) credential->Release();
}

bool CKSCredentialEvents::Take(Target& target) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_credential || !m_events) return false;
        target.credential = m_credential;
        target.events = m_events;
        target.credential->AddRef();
        target.events->AddRef();
    }
    void* events2 = nullptr;
    if (SUCCEEDED(target.events->QueryInterface(IID_ICredentialProviderCredentialEvents2, &events2)))
        target.events2 = static_cast<ICredentialProviderCredentialEvents2*>(events2);
    return true;
}

template <typename Call>
HRESULT CKSCredentialEvents::Forward(const char16_t* name, Call&& call) {
    return KSComGuard(name, [&]() -> HRESULT {
        kes::TraceScope trace(name);
        Target target;
        if (!Take(target)) return E_FAIL;
        return call(target);
    });
}

HRESULT CKSCredentialEvents::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderCredentialEvents) ||
        IsEqualIID(riid, IID_ICredentialProviderCredentialEvents2)) {
        *object = static_cast<ICredentialProviderCredentialEvents2*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CKSCredentialEvents::AddRef() { return static_cast<ULONG>(++m_refCount); }

ULONG CKSCredentialEvents::Release() {
    const LONG left = --m_refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// The nine field events name the wrapping tile as their source in place of the wrapped one.
HRESULT CKSCredentialEvents::SetFieldState(ICredentialProviderCredential*, DWORD fieldId,
                                           CREDENTIAL_PROVIDER_FIELD_STATE state) {
    return Forward(u"SetFieldState",
                   [&](Target& t) { return t.events->SetFieldState(t.credential, fieldId, state); });
}

HRESULT CKSCredentialEvents::SetFieldInteractiveState(ICredentialProviderCredential*, DWORD fieldId,
                                                      CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) {
    return Forward(u"SetFieldInteractiveState",
                   [&](Target& t) { return t.events->SetFieldInteractiveState(t.credential, fieldId, state); });
}

HRESULT CKSCredentialEvents::SetFieldString(ICredentialProviderCredential*, DWORD fieldId, LPCWSTR text) {
    return Forward(u"SetFieldString", [&](Target& t) { return t.events->SetFieldString(t.credential, fieldId, text); });
}

HRESULT CKSCredentialEvents::SetFieldCheckbox(ICredentialProviderCredential*, DWORD fieldId, BOOL checked,
                                              LPCWSTR label) {
    return Forward(u"SetFieldCheckbox",
                   [&](Target& t) { return t.events->SetFieldCheckbox(t.credential, fieldId, checked, label); });
}

HRESULT CKSCredentialEvents::SetFieldBitmap(ICredentialProviderCredential*, DWORD fieldId, HBITMAP bitmap) {
    return Forward(u"SetFieldBitmap", [&](Target& t) { return t.events->SetFieldBitmap(t.credential, fieldId, bitmap); });
}

HRESULT CKSCredentialEvents::SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD fieldId, DWORD item) {
    return Forward(u"SetFieldComboBoxSelectedItem",
                   [&](Target& t) { return t.events->SetFieldComboBoxSelectedItem(t.credential, fieldId, item); });
}

HRESULT CKSCredentialEvents::DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD fieldId, DWORD item) {
    return Forward(u"DeleteFieldComboBoxItem",
                   [&](Target& t) { return t.events->DeleteFieldComboBoxItem(t.credential, fieldId, item); });
}

HRESULT CKSCredentialEvents::AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD fieldId, LPCWSTR item) {
    return Forward(u"AppendFieldComboBoxItem",
                   [&](Target& t) { return t.events->AppendFieldComboBoxItem(t.credential, fieldId, item); });
}

HRESULT CKSCredentialEvents::SetFieldSubmitButton(ICredentialProviderCredential*, DWORD fieldId, DWORD adjacentTo) {
    return Forward(u"SetFieldSubmitButton",
                   [&](Target& t) { return t.events->SetFieldSubmitButton(t.credential, fieldId, adjacentTo); });
}

HRESULT CKSCredentialEvents::OnCreatingWindow(HWND* window) {
    return Forward(u"OnCreatingWindow", [&](Target& t) { return t.events->OnCreatingWindow(window); });
}

// A sink of the first version has none of the three below.
HRESULT CKSCredentialEvents::BeginFieldUpdates() {
    return Forward(u"BeginFieldUpdates",
                   [&](Target& t) { return t.events2 ? t.events2->BeginFieldUpdates() : E_NOTIMPL; });
}

HRESULT CKSCredentialEvents::EndFieldUpdates() {
    return Forward(u"EndFieldUpdates", [&](Target& t) { return t.events2 ? t.events2->EndFieldUpdates() : E_NOTIMPL; });
}

HRESULT CKSCredentialEvents::SetFieldOptions(ICredentialProviderCredential* credential, DWORD fieldId,
                                             CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) {
    return Forward(u"SetFieldOptions", [&](Target& t) {
        return t.events2 ? t.events2->SetFieldOptions(credential, fieldId, options) : E_NOTIMPL;
    });
}
