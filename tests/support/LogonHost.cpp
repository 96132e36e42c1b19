/*
 * Drives a credential provider library through COM the way a logon screen would, and keeps what
 * comes back for a test to check. Class keys in the registry point COM at the built libraries;
 * CreateProvider and CreateFilter then make the objects, and the provider's pointer is needed
 * before advising or enumerating. One reference-counted sink receives both provider and tile
 * events and stores them under a lock, so they can arrive on any thread. Memory the provider hands
 * out is copied and freed here. Interface pointers must be released before COM ends on the thread
 * and before the library can unload.
 */
#include "support/LogonHost.h"

#include "platform/com/Com.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace win;

namespace kes::test {

namespace {

// GetModuleHandleW finds a loaded module by this base name, so it must match the file name in
// KES_CREDENTIAL_PROVIDER_PATH. With another name ProviderModule would return null and Unload
// would report success while the library is still loaded.
constexpr const char16_t* kProviderFile = u"KestrovaCredentialProvider.dll";

std::u16string ClassKey(const GUID& clsid) {
    // A GUID in braces takes 38 characters, and the 39th holds the terminating null.
    WCHAR text[39] = {};
    StringFromGUID2(clsid, text, 39);
    return u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
}

// Creates the key if it is missing and sets its unnamed value. ASSERT_EQ needs a void function and
// leaves only this helper, so RegisterProvider carries on with its next key after a failure.
void WriteDefault(HKEY root, const std::u16string& path, const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    // REG_SZ sizes are in bytes and include the terminating null: a value of 3 characters is
    // written as (3 + 1) * 2 = 8 bytes.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Loaded on first use and not freed here, which keeps the state pointer cached by Fake valid
// between tests.
HMODULE FakeModule() {
    static HMODULE module = LoadLibraryW(ToWindowsPath(KES_FAKE_PASSWORD_PROVIDER_PATH).c_str());
    return module;
}

}  // namespace

// Lives by its reference count: the host holds the first reference, and the private destructor
// leaves Release as the way to destroy it. A provider that still holds a reference after the host
// is gone therefore keeps a valid object.
class LogonHost::Sink final : public ICredentialProviderEvents, public ICredentialProviderCredentialEvents2 {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_INVALIDARG;
        // Both bases derive from IUnknown, so a plain cast to it would be ambiguous. IUnknown goes
        // through the provider events base each time, because COM identity requires the same
        // pointer for every such query.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderEvents)) {
            *object = static_cast<ICredentialProviderEvents*>(this);
        } else if (IsEqualIID(riid, IID_ICredentialProviderCredentialEvents) ||
                   IsEqualIID(riid, IID_ICredentialProviderCredentialEvents2)) {
            *object = static_cast<ICredentialProviderCredentialEvents2*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The decremented value is kept in a local because m_refs must not be read again once the
        // object may be deleted.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    // The hook is copied under the lock but run outside it, so it may call Events or SetHook,
    // which take the same non-recursive mutex. The event is added afterwards: a hook that counts
    // events during the first call sees 0.
    HRESULT CredentialsChanged(UINT_PTR context) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            hook = m_hook;
        }
        if (hook) hook();
        return Add("CredentialsChanged", nullptr, 0, context);
    }
    void SetHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hook = std::move(hook);
    }

    // This and the field methods below drop the new state or text. An event tells which field of
    // which credential was touched, not what it was set to.
    HRESULT SetFieldState(ICredentialProviderCredential* c, DWORD f, CREDENTIAL_PROVIDER_FIELD_STATE) override {
        return Add("SetFieldState", c, f);
    }
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential* c, DWORD f,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
        return Add("SetFieldInteractiveState", c, f);
    }
    HRESULT SetFieldString(ICredentialProviderCredential* c, DWORD f, LPCWSTR) override {
        return Add("SetFieldString", c, f);
    }
    HRESULT SetFieldCheckbox(ICredentialProviderCredential* c, DWORD f, BOOL, LPCWSTR) override {
        return Add("SetFieldCheckbox", c, f);
    }
    HRESULT SetFieldBitmap(ICredentialProviderCredential* c, DWORD f, HBITMAP) override {
        return Add("SetFieldBitmap", c, f);
    }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* c, DWORD f, DWORD) override {
        return Add("SetFieldComboBoxSelectedItem", c, f);
    }
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* c, DWORD f, DWORD) override {
        return Add("DeleteFieldComboBoxItem", c, f);
    }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* c, DWORD f, LPCWSTR) override {
        return Add("AppendFieldComboBoxItem", c, f);
    }
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential* c, DWORD f, DWORD) override {
        return Add("SetFieldSubmitButton", c, f);
    }
    HRESULT OnCreatingWindow(HWND* window) override {
        // The host has no window to offer as a parent, so the caller gets null together with S_OK.
        if (window) *window = nullptr;
        return Add("OnCreatingWindow", nullptr, 0);
    }
    HRESULT BeginFieldUpdates() override { return Add("BeginFieldUpdates", nullptr, 0); }
    HRESULT EndFieldUpdates() override { return Add("EndFieldUpdates", nullptr, 0); }
    HRESULT SetFieldOptions(ICredentialProviderCredential* c, DWORD f, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS) override {
        return Add("SetFieldOptions", c, f);
    }

    // Returns a copy, so a test can walk the list while further events are being added.
    std::vector<HostEvent> Events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

private:
    ~Sink() = default;
    // Stores the credential pointer without AddRef. It serves to compare with the host's tiles and
    // may dangle once they are released.
    HRESULT Add(const char* name, ICredentialProviderCredential* source, DWORD field, UINT_PTR context = 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(HostEvent{name, source, field, context});
        return S_OK;
    }

    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock;
    std::vector<HostEvent> m_events;
    std::function<void()> m_hook;
};

LogonHost::LogonHost() : m_sink(new Sink) {
    // S_FALSE, for a thread where COM was already started, counts as success and also needs its
    // own CoUninitialize. A failed call, such as one on a thread with another apartment type, must
    // not be balanced.
    m_comStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

// Tiles, provider and filter go first, since their pointers must not be used after CoUninitialize.
// The host's sink reference is dropped after UnAdvise has let the provider give up its own.
LogonHost::~LogonHost() {
    ReleaseAll();
    m_sink->Release();
    if (m_comStarted) CoUninitialize();
}

void LogonHost::RegisterProvider(bool withProviderKey) {
    WriteDefault(HKEY_CLASSES_ROOT, ClassKey(CLSID_KestrovaCredentialProvider),
                 ToWindowsPath(KES_CREDENTIAL_PROVIDER_PATH));
    WriteDefault(HKEY_CLASSES_ROOT, ClassKey(CLSID_FakePasswordProvider), ToWindowsPath(KES_FAKE_PASSWORD_PROVIDER_PATH));
    WriteDefault(HKEY_CLASSES_ROOT, ClassKey(CLSID_FakeLegacyPasswordProvider),
                 ToWindowsPath(KES_FAKE_PASSWORD_PROVIDER_PATH));
    // Without this key COM can still create the class, but the provider is absent from the list of
    // credential providers.
    if (withProviderKey)
        WriteDefault(HKEY_LOCAL_MACHINE,
                     u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
                     u"{FBB84E18-4558-4834-9B97-3673E307BD90}",
                     u"KestrovaCredentialProvider");
}

// The lookup runs once and its result is kept, a null one included, so after a failure each later
// call throws again without another try.
FakeProviderState& LogonHost::Fake() {
    static FakeProviderState* state = [] {
        const HMODULE module = FakeModule();
        EXPECT_NE(module, nullptr) << KES_FAKE_PASSWORD_PROVIDER_PATH;
        const auto control =
            ProcCast<FakePasswordProviderControlProc>(GetProcAddress(module, "FakePasswordProviderControl"));
        return control ? control() : nullptr;
    }();
    if (!state) throw std::runtime_error("no fake password provider");
    return *state;
}

// GetModuleHandleW adds no reference, so asking does not itself keep the library loaded.
HMODULE LogonHost::ProviderModule() { return GetModuleHandleW(kProviderFile); }

// Calls the export directly instead of going through COM. The load is made once and reused, and it
// pins the library until ReleaseAll.
HRESULT LogonHost::GetClassObject(const GUID& clsid, const IID& iid, void** object) {
    if (!m_ownLoad) m_ownLoad = LoadLibraryW(ToWindowsPath(KES_CREDENTIAL_PROVIDER_PATH).c_str());
    if (!m_ownLoad) return HRESULT_FROM_WIN32(GetLastError());
    const auto get = ProcCast<DllGetClassObjectProc>(GetProcAddress(m_ownLoad, "DllGetClassObject"));
    return get ? get(clsid, iid, object) : E_NOTIMPL;
}

// Prefers the host's own load and otherwise asks the copy COM has loaded. E_UNEXPECTED means
// neither is present, and E_NOTIMPL that the export is missing.
HRESULT LogonHost::CanUnloadNow() {
    const HMODULE module = m_ownLoad ? m_ownLoad : ProviderModule();
    if (!module) return E_UNEXPECTED;
    const auto can = ProcCast<DllCanUnloadNowProc>(GetProcAddress(module, "DllCanUnloadNow"));
    return can ? can() : E_NOTIMPL;
}

HRESULT LogonHost::CreateFilter() {
    if (m_filter) return S_OK;
    // The interface id must match the type of m_filter, because the cast to void** takes away the
    // compiler's check.
    return CoCreateInstance(CLSID_KestrovaCredentialProvider, nullptr, CLSCTX_INPROC_SERVER,
                            IID_ICredentialProviderFilter, reinterpret_cast<void**>(&m_filter));
}

// Works on a copy of the list, as the interface takes a writable array. Flags match the providers
// by index; an empty result for a non-empty list means that the filter could not be created.
std::vector<BOOL> LogonHost::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags,
                                    const std::vector<GUID>& providers) {
    std::vector<GUID> list = providers;
    std::vector<BOOL> allow(providers.size(), TRUE);
    if (FAILED(CreateFilter())) return {};
    EXPECT_EQ(m_filter->Filter(scenario, flags, list.data(), allow.data(), static_cast<DWORD>(list.size())), S_OK);
    return allow;
}

HRESULT LogonHost::CreateProvider() {
    if (m_provider) return S_OK;
    return CoCreateInstance(CLSID_KestrovaCredentialProvider, nullptr, CLSCTX_INPROC_SERVER, IID_ICredentialProvider,
                            reinterpret_cast<void**>(&m_provider));
}

// Creates the provider when needed, whereas Advise and the enumerations return E_UNEXPECTED
// without one. A test therefore calls this or CreateProvider first.
HRESULT LogonHost::SetScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) {
    HRESULT hr = CreateProvider();
    if (FAILED(hr)) return hr;
    return m_provider->SetUsageScenario(scenario, flags);
}

HRESULT LogonHost::Advise() {
    if (!m_provider) return E_UNEXPECTED;
    return m_provider->Advise(static_cast<ICredentialProviderEvents*>(m_sink), kAdviseContext);
}

HRESULT LogonHost::EnumerateFields() {
    if (!m_provider) return E_UNEXPECTED;
    fields.clear();
    fieldLabels.clear();
    DWORD n = 0;
    HRESULT hr = m_provider->GetFieldDescriptorCount(&n);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < n; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
        hr = m_provider->GetFieldDescriptorAt(i, &d);
        if (FAILED(hr)) return hr;
        fieldLabels.push_back(d->pszLabel ? d->pszLabel : u"");
        CoTaskMemFree(d->pszLabel);
        // The label was copied and freed above, so it is cleared before the descriptor is stored;
        // otherwise fields would hold a dangling pointer.
        d->pszLabel = nullptr;
        fields.push_back(*d);
        CoTaskMemFree(d);
    }
    return S_OK;
}

HRESULT LogonHost::EnumerateTiles() {
    if (!m_provider) return E_UNEXPECTED;
    // Tiles from an earlier enumeration are let go first, so this can be called again after
    // CredentialsChanged without leaking references.
    for (ICredentialProviderCredential* tile : tiles) {
        tile->UnAdvise();
        tile->Release();
    }
    tiles.clear();
    HRESULT hr = m_provider->GetCredentialCount(&count, &defaultTile, &autoLogon);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < count; ++i) {
        ICredentialProviderCredential* tile = nullptr;
        hr = m_provider->GetCredentialAt(i, &tile);
        if (FAILED(hr)) return hr;
        // Stored before Advise, so that a tile whose Advise fails is still released by ReleaseAll.
        tiles.push_back(tile);
        hr = tile->Advise(static_cast<ICredentialProviderCredentialEvents2*>(m_sink));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT LogonHost::SetField(DWORD tile, DWORD field, const std::u16string& text) {
    if (tile >= tiles.size()) return E_INVALIDARG;
    return tiles[tile]->SetStringValue(field, text.c_str());
}

// An index past the tiles gives the defaults, with hr as E_FAIL. Otherwise buffers are taken over
// whatever the HRESULT is; s and status start out null, so what the tile leaves unset is skipped.
HostSerialization LogonHost::Serialize(DWORD tile) {
    HostSerialization out;
    if (tile >= tiles.size()) return out;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
    LPWSTR status = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    out.hr = tiles[tile]->GetSerialization(&out.response, &s, &status, &icon);
    out.package = s.ulAuthenticationPackage;
    out.provider = s.clsidCredentialProvider;
    if (s.rgbSerialization) {
        out.bytes.assign(s.rgbSerialization, s.rgbSerialization + s.cbSerialization);
        std::memset(s.rgbSerialization, 0, s.cbSerialization);
        CoTaskMemFree(s.rgbSerialization);
    }
    if (status) {
        out.statusText = status;
        CoTaskMemFree(status);
    }
    return out;
}

HRESULT LogonHost::ReportResult(DWORD tile, NTSTATUS status, NTSTATUS subStatus) {
    if (tile >= tiles.size()) return E_INVALIDARG;
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    const HRESULT hr = tiles[tile]->ReportResult(status, subStatus, &text, &icon);
    // The text belongs to the caller under COM rules; it is freed unread, and only the HRESULT is
    // passed on.
    if (text) CoTaskMemFree(text);
    return hr;
}

// Each pointer is cleared once released, so a test may call this itself and the destructor can run
// it again. The host's own load goes last, after the objects whose code may live in that library.
void LogonHost::ReleaseAll() {
    for (ICredentialProviderCredential* tile : tiles) {
        tile->UnAdvise();
        tile->Release();
    }
    tiles.clear();
    if (m_provider) {
        m_provider->UnAdvise();
        m_provider->Release();
        m_provider = nullptr;
    }
    if (m_filter) {
        m_filter->Release();
        m_filter = nullptr;
    }
    if (m_ownLoad) {
        FreeLibrary(m_ownLoad);
        m_ownLoad = nullptr;
    }
}

// Call ReleaseAll first: the host's own load or a live object would keep the library in memory.
// The answer is also true if it was never loaded.
bool LogonHost::Unload() {
    CoFreeUnusedLibraries();
    return ProviderModule() == nullptr;
}

std::vector<HostEvent> LogonHost::Events() { return m_sink->Events(); }

int LogonHost::CredentialsChangedCount() {
    int n = 0;
    for (const HostEvent& e : Events())
        if (e.name == "CredentialsChanged") ++n;
    return n;
}

void LogonHost::OnCredentialsChanged(std::function<void()> hook) { m_sink->SetHook(std::move(hook)); }

// Adds no reference, so the pointer is good only while the host or another holder keeps the sink
// alive.
ICredentialProviderCredentialEvents* LogonHost::TileSink() {
    return static_cast<ICredentialProviderCredentialEvents2*>(m_sink);
}

}  // namespace kes::test
