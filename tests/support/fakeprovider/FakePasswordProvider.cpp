// FakePasswordProvider.dll: the password provider's stand-in, scripted through the state of
// FakePasswordProvider.h. It links the platform library, so COM memory is the host's.
//
// Until a test asks for the state (FakePasswordProviderControl), or while a test sets
// `asWindows`, it behaves as the Windows password provider does in a logon screen
// (build/bin/LogonUI): its domain field reads "Domain: (this computer)" and its tile serializes
// the Kerberos logon message, with the password protected, under the "Negotiate" package.
#include "support/FakePasswordProvider.h"

#include "platform/security/Credentials.h"
#include "platform/security/Lsa.h"
#include "platform/sysinfo/ComputerName.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

using namespace win;
using kes::test::FakeFieldEvent;
using kes::test::FakeProviderState;

namespace {

class State;
State& TheState();
// Providers and tiles add themselves in their constructors and leave in their destructors;
// DllCanUnloadNow answers S_FALSE until the count is back at zero. Being atomic, it can be read
// there without the state's lock.
std::atomic<long> g_objects{0};
// This index follows the order of the fields set in State::Reset: 0 user name, 1 password, 2
// domain, 3 submit. The serializations read the texts by the same numbers, so a change of that
// order has to reach them as well.
constexpr DWORD kDomainField = 2;
constexpr const char16_t* kThisComputer = u"Domain: (this computer)";

// The copy lies in COM task memory, which the receiver frees with CoTaskMemFree. The terminator is
// included: u"ab" takes (2 + 1) * 2 = 6 bytes, and an empty text still gets a block of 2 bytes, so
// null means only that the allocation failed.
LPWSTR CopyText(const std::u16string& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return out;
}

// The scripted answer of a method, recorded first.
HRESULT Answer(const std::string& method, const std::string& call);

class FakeCredential;

// The one state that the test's side and the COM objects share. Its mutex is not recursive, and
// the constructors and destructors of providers and tiles take it. Hence neither may be created,
// nor lose its last reference, while the lock is held; the methods below copy what they need under
// the lock and go on outside it.
class State : public FakeProviderState {
public:
    State() {
        Reset();
        // Reset clears the flag, so it has to be set after that call. Both work on the members
        // directly: going through TheState() here would enter the initialization of the static
        // object that is just being constructed.
        asWindows = true;  // until a test asks for the state
    }
    void Reset() override;
    HRESULT Raise(DWORD tile, FakeFieldEvent event, DWORD field) override;
    HRESULT RaiseCredentialsChanged() override;

    // Under `lock`.
    std::vector<FakeCredential*> liveTiles;  // the tiles of the last count, by index
    // Holds one reference, taken in FakeProvider::Advise and given back by UnAdvise or by the next
    // Advise. There is one slot for the whole library, so with several providers the one advised
    // last receives the events.
    ICredentialProviderEvents* providerSink = nullptr;
    UINT_PTR providerContext = 0;
};

// Takes the lock itself, so callers must not hold it. The call is recorded before the failure is
// looked up, so a call scripted to fail is in the record too. The failure is found by the bare
// method name: one set for "Advise" hits the provider and its tiles alike, while the record tells
// them apart as "Advise(5)" and "tile 0: Advise".
HRESULT Answer(const std::string& method, const std::string& call) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.push_back(call);
    const auto it = s.failures.find(method);
    return it == s.failures.end() ? S_OK : it->second;
}

// One tile. It starts with one reference, which the provider's tile list owns; GetCredentialAt
// adds those of the host, so a tile can outlive the count that made it. The field texts are kept
// in the state by tile index and not in the tile, so a tile made by a later count finds the texts
// stored for the same index before.
class FakeCredential final : public ICredentialProviderCredential2 {
public:
    explicit FakeCredential(DWORD index) : m_index(index) {
        ++g_objects;
        std::lock_guard<std::mutex> guard(TheState().lock);
        ++TheState().liveCredentials;
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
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
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because the member is gone once the object has deleted
        // itself.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT Advise(ICredentialProviderCredentialEvents* events) override {
        const HRESULT hr = Answer("Advise", Tile("Advise"));
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> guard(TheState().lock);
        // The new sink is referenced before the old one is released. When the host passes the same
        // sink again, releasing first could destroy it.
        if (events) events->AddRef();
        if (m_events) m_events->Release();
        m_events = events;
        TheState().tileSinks[m_index] = events;
        return S_OK;
    }
    // The sink is dropped even when a failure is scripted, and only the return value shows the
    // failure. Advise differs: a scripted failure there leaves the earlier sink in place.
    HRESULT UnAdvise() override {
        const HRESULT hr = Answer("UnAdvise", Tile("UnAdvise"));
        std::lock_guard<std::mutex> guard(TheState().lock);
        if (m_events) m_events->Release();
        m_events = nullptr;
        TheState().tileSinks.erase(m_index);
        return hr;
    }
    HRESULT SetSelected(BOOL* autoLogon) override {
        if (autoLogon) *autoLogon = FALSE;
        return Answer("SetSelected", Tile("SetSelected"));
    }
    HRESULT SetDeselected() override { return Answer("SetDeselected", Tile("SetDeselected")); }
    HRESULT GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override {
        const HRESULT hr = Answer("GetFieldState", Tile("GetFieldState(" + std::to_string(field) + ")"));
        if (FAILED(hr)) return hr;
        if (!state || !interactive) return E_INVALIDARG;
        *state = CPFS_DISPLAY_IN_SELECTED_TILE;
        *interactive = field == 0 ? CPFIS_FOCUSED : CPFIS_NONE;
        return S_OK;
    }
    HRESULT GetStringValue(DWORD field, LPWSTR* value) override {
        const HRESULT hr = Answer("GetStringValue", Tile("GetStringValue(" + std::to_string(field) + ")"));
        if (FAILED(hr)) return hr;
        if (!value) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(TheState().lock);
        // In Windows mode an empty domain text reads as this computer. Any text stored for that
        // field wins over it, and outside that mode the empty text is returned as it is.
        const std::u16string& text = TheState().values[m_index][field];
        *value = CopyText(TheState().asWindows && field == kDomainField && text.empty() ? kThisComputer : text);
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetBitmapValue(DWORD field, HBITMAP* bitmap) override {
        if (bitmap) *bitmap = nullptr;
        return Answer("GetBitmapValue", Tile("GetBitmapValue(" + std::to_string(field) + ")"));
    }
    HRESULT GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) override {
        const HRESULT hr = Answer("GetCheckboxValue", Tile("GetCheckboxValue(" + std::to_string(field) + ")"));
        if (FAILED(hr)) return hr;
        if (checked) *checked = FALSE;
        if (label) *label = CopyText(u"");
        return S_OK;
    }
    HRESULT GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) override {
        // Field 1 is the password in the default set, so the button is placed beside it. The value
        // is written before the scripted answer and so is there on failure as well.
        if (adjacentTo) *adjacentTo = 1;
        return Answer("GetSubmitButtonValue", Tile("GetSubmitButtonValue(" + std::to_string(field) + ")"));
    }
    HRESULT GetComboBoxValueCount(DWORD field, DWORD* items, DWORD* selected) override {
        if (items) *items = 0;
        if (selected) *selected = 0;
        return Answer("GetComboBoxValueCount", Tile("GetComboBoxValueCount(" + std::to_string(field) + ")"));
    }
    HRESULT GetComboBoxValueAt(DWORD field, DWORD item, LPWSTR* value) override {
        if (value) *value = nullptr;
        const HRESULT hr = Answer("GetComboBoxValueAt", Tile("GetComboBoxValueAt(" + std::to_string(field) + "," +
                                                             std::to_string(item) + ")"));
        // The count above is always 0, so no item index can be valid, and success is never
        // returned even when no failure is scripted.
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    HRESULT SetStringValue(DWORD field, LPCWSTR value) override {
        const HRESULT hr = Answer("SetStringValue", Tile("SetStringValue(" + std::to_string(field) + ")"));
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> guard(TheState().lock);
        // A null text is stored as an empty one, so the later reads need no null case.
        TheState().values[m_index][field] = value ? value : u"";
        return S_OK;
    }
    HRESULT SetCheckboxValue(DWORD field, BOOL) override {
        return Answer("SetCheckboxValue", Tile("SetCheckboxValue(" + std::to_string(field) + ")"));
    }
    HRESULT SetComboBoxSelectedValue(DWORD field, DWORD item) override {
        return Answer("SetComboBoxSelectedValue",
                      Tile("SetComboBoxSelectedValue(" + std::to_string(field) + "," + std::to_string(item) + ")"));
    }
    HRESULT CommandLinkClicked(DWORD field) override {
        return Answer("CommandLinkClicked", Tile("CommandLinkClicked(" + std::to_string(field) + ")"));
    }
    // The fake's own serialization: "<field 0>\n<field 1>\n<field 2>" in UTF-16, without a
    // terminator, under its own package id.
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* statusText,
                             CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override {
        // The outputs get their "nothing yet" values before the scripted answer is asked for, so a
        // failing call still leaves them defined for the host.
        if (response) *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        if (statusText) *statusText = nullptr;
        if (statusIcon) *statusIcon = CPSI_NONE;
        const HRESULT hr = Answer("GetSerialization", Tile("GetSerialization"));
        if (FAILED(hr)) return hr;
        if (!response || !serialization) return E_INVALIDARG;
        bool asWindows = false;
        {
            // The flag is copied out and the lock given up before the branch, because
            // SerializeAsWindows takes the same lock.
            std::lock_guard<std::mutex> guard(TheState().lock);
            asWindows = TheState().asWindows;
        }
        if (asWindows) return SerializeAsWindows(response, serialization);
        std::u16string text;
        {
            std::lock_guard<std::mutex> guard(TheState().lock);
            auto& values = TheState().values[m_index];
            text = values[0] + u"\n" + values[1] + u"\n" + values[2];
        }
        // With the texts "bob", "pw" and an empty domain this is "bob", a newline, "pw", a
        // newline: 7 characters, 14 bytes. The two newlines are there even when all fields are
        // empty, so the size is at least 4 bytes.
        const ULONG bytes = static_cast<ULONG>(text.size() * sizeof(WCHAR));
        auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
        if (!buffer) return E_OUTOFMEMORY;
        std::memcpy(buffer, text.data(), bytes);
        serialization->ulAuthenticationPackage = kes::test::kFakeAuthenticationPackage;
        serialization->clsidCredentialProvider = kes::test::CLSID_FakePasswordProvider;
        serialization->cbSerialization = bytes;
        serialization->rgbSerialization = buffer;
        *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
        return S_OK;
    }
    HRESULT ReportResult(NTSTATUS status, NTSTATUS subStatus, LPWSTR* statusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override {
        if (statusText) *statusText = nullptr;
        if (statusIcon) *statusIcon = CPSI_NONE;
        return Answer("ReportResult", Tile("ReportResult(" + std::to_string(status) + "," + std::to_string(subStatus) + ")"));
    }
    HRESULT GetUserSid(LPWSTR* sid) override {
        if (sid) *sid = nullptr;
        const HRESULT hr = Answer("GetUserSid", Tile("GetUserSid"));
        if (FAILED(hr)) return hr;
        // The last part is one digit, the tile index modulo 10: tile 3 ends in "-3", and tile 12
        // ends in "-2" just as tile 2 does.
        if (!sid) return E_INVALIDARG;
        *sid = CopyText(u"S-1-5-21-1-2-3-" + std::u16string(1, static_cast<char16_t>(u'0' + m_index % 10)));
        return *sid ? S_OK : E_OUTOFMEMORY;
    }

    // Sends one event to the host's sink with fixed values, for instance the text "raised" or the
    // hidden state. The sink is referenced under the lock and called outside it, so the host may
    // call back into the tile, whose methods lock, and may even unadvise during the call. Without
    // a sink the answer is E_FAIL.
    HRESULT Raise(FakeFieldEvent event, DWORD field) {
        ICredentialProviderCredentialEvents* events = nullptr;
        {
            std::lock_guard<std::mutex> guard(TheState().lock);
            events = m_events;
            if (events) events->AddRef();
        }
        if (!events) return E_FAIL;
        HRESULT hr = E_FAIL;
        switch (event) {
        case FakeFieldEvent::SetFieldState: hr = events->SetFieldState(this, field, CPFS_HIDDEN); break;
        case FakeFieldEvent::SetFieldInteractiveState:
            hr = events->SetFieldInteractiveState(this, field, CPFIS_DISABLED);
            break;
        case FakeFieldEvent::SetFieldString: hr = events->SetFieldString(this, field, u"raised"); break;
        case FakeFieldEvent::SetFieldCheckbox: hr = events->SetFieldCheckbox(this, field, TRUE, u"raised"); break;
        case FakeFieldEvent::SetFieldBitmap: hr = events->SetFieldBitmap(this, field, nullptr); break;
        case FakeFieldEvent::SetFieldComboBoxSelectedItem:
            hr = events->SetFieldComboBoxSelectedItem(this, field, 1);
            break;
        case FakeFieldEvent::DeleteFieldComboBoxItem: hr = events->DeleteFieldComboBoxItem(this, field, 1); break;
        case FakeFieldEvent::AppendFieldComboBoxItem: hr = events->AppendFieldComboBoxItem(this, field, u"raised"); break;
        case FakeFieldEvent::SetFieldSubmitButton: hr = events->SetFieldSubmitButton(this, field, 1); break;
        case FakeFieldEvent::SetFieldOptions: {
            void* second = nullptr;
            // The options call exists only in the second version of the events interface. A host
            // that does not offer it leaves the result at E_FAIL.
            if (SUCCEEDED(events->QueryInterface(IID_ICredentialProviderCredentialEvents2, &second))) {
                auto* events2 = static_cast<ICredentialProviderCredentialEvents2*>(second);
                hr = events2->SetFieldOptions(this, field, CPCFO_ENABLE_PASSWORD_REVEAL);
                events2->Release();
            }
            break;
        }
        }
        events->Release();
        return hr;
    }

private:
    // Private, so that only the last Release can end a tile. It takes the lock, which is why
    // nobody may drop the last reference while holding it.
    ~FakeCredential() {
        std::lock_guard<std::mutex> guard(TheState().lock);
        if (m_events) m_events->Release();
        --TheState().liveCredentials;
        // The state's list holds no references, so the tile takes itself out and State::Raise
        // finds null instead of a dead object. After a newer count the list names other tiles, and
        // nothing matches.
        for (FakeCredential*& tile : TheState().liveTiles)
            if (tile == this) tile = nullptr;
        --g_objects;
    }
    std::string Tile(const std::string& call) const { return "tile " + std::to_string(m_index) + ": " + call; }

    // The Windows password provider's serialization: KERB_INTERACTIVE_UNLOCK_LOGON (type 2 at
    // logon, 7 at unlock) packed with offsets, then the domain, user and password texts; the
    // domain is the part before a backslash of the user name, else this computer.
    HRESULT SerializeAsWindows(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) {
        std::u16string user, password;
        DWORD scenario = 0;
        {
            std::lock_guard<std::mutex> guard(TheState().lock);
            auto& values = TheState().values[m_index];
            user = values[0];
            password = values[1];
            scenario = TheState().lastScenario;
        }
        // Overwrites the password text in place, whether it is plain or already protected. Each
        // return below runs it first; a new early return has to do the same.
        auto wipe = [&] {
            for (auto& c : password) c = 0;
        };
        std::u16string domain;
        // "CORP\bob" has its backslash at 4: the first 4 characters become the domain, and erasing
        // 5 leaves "bob" as the user. A name without a backslash stays whole.
        const std::size_t slash = user.find(u'\\');
        if (slash != std::u16string::npos) {
            domain = user.substr(0, slash);
            user.erase(0, slash + 1);
        } else {
            domain = detail::NetBiosName();
        }
        // For the credential dialog scenario the password goes in as typed, and an empty one is
        // not protected in any scenario. The first call only asks for the size needed, the second
        // fills the buffer; both are given the text with its terminator, hence the size plus one.
        if (scenario != CPUS_CREDUI && !password.empty()) {
            DWORD chars = 0;
            CredProtectW(FALSE, password.data(), static_cast<DWORD>(password.size() + 1), nullptr, &chars, nullptr);
            std::u16string sealed(chars, u'\0');
            if (!CredProtectW(FALSE, password.data(), static_cast<DWORD>(password.size() + 1), sealed.data(), &chars,
                              nullptr)) {
                wipe();
                return HRESULT_FROM_WIN32(GetLastError());
            }
            wipe();
            // The count includes the terminator, which a counted string does not carry, so it is
            // cut off. The plain text has been overwritten before the swap.
            sealed.resize(chars ? chars - 1 : 0);
            password.swap(sealed);
        }
        HANDLE lsa = nullptr;
        ULONG package = 0;
        char name[] = "Negotiate";
        // Length leaves the terminator out and MaximumLength counts it: 9 and 10 for "Negotiate".
        LSA_STRING packageName{static_cast<USHORT>(sizeof name - 1), static_cast<USHORT>(sizeof name), name};
        const bool found = LsaConnectUntrusted(&lsa) == 0 && LsaLookupAuthenticationPackage(lsa, &packageName, &package) == 0;
        // The handle is closed whether or not the package was found, since the connection may have
        // succeeded before the lookup failed.
        if (lsa) LsaDeregisterLogonProcess(lsa);
        if (!found) {
            wipe();
            return E_FAIL;
        }
        KERB_INTERACTIVE_UNLOCK_LOGON logon{};
        logon.Logon.MessageType = scenario == CPUS_UNLOCK_WORKSTATION ? KerbWorkstationUnlockLogon : KerbInteractiveLogon;
        const ULONG bytes = static_cast<ULONG>(sizeof logon + (domain.size() + user.size() + password.size()) * sizeof(WCHAR));
        auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
        if (!buffer) {
            wipe();
            return E_OUTOFMEMORY;
        }
        // The texts follow the structure without gaps or terminators, and each Buffer member holds
        // a distance from the start of the block instead of an address. For "PC", "bob" and an
        // empty password, the domain lies at sizeof logon with 4 bytes, the user 4 further with 6,
        // and the password 10 further with length 0.
        ULONG offset = sizeof logon;
        auto place = [&](const std::u16string& text, UNICODE_STRING& to) {
            to.Length = to.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
            to.Buffer = reinterpret_cast<PWSTR>(static_cast<std::uintptr_t>(offset));
            if (!text.empty()) std::memcpy(buffer + offset, text.data(), to.Length);
            offset += to.Length;
        };
        place(domain, logon.Logon.LogonDomainName);
        place(user, logon.Logon.UserName);
        place(password, logon.Logon.Password);
        // The structure is copied last because the calls before it fill in its lengths and
        // offsets.
        std::memcpy(buffer, &logon, sizeof logon);
        wipe();
        serialization->ulAuthenticationPackage = package;
        serialization->clsidCredentialProvider = kes::test::CLSID_FakePasswordProvider;
        serialization->cbSerialization = bytes;
        serialization->rgbSerialization = buffer;
        *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
        return S_OK;
    }

    std::atomic<ULONG> m_refs{1};
    DWORD m_index;
    ICredentialProviderCredentialEvents* m_events = nullptr;  // under the state's lock
};

// Serves the tiles to the host and records its calls. It holds one reference to each tile of its
// latest count, while the settings it answers from, such as fields and tile number, are read from
// the state at each call, so a change made there shows at the host's next query.
class FakeProvider final : public ICredentialProvider, public ICredentialProviderSetUserArray {
public:
    FakeProvider() {
        ++g_objects;
        std::lock_guard<std::mutex> guard(TheState().lock);
        ++TheState().liveProviders;
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        // The class has two bases that derive from IUnknown. IUnknown is answered through the
        // ICredentialProvider side each time, since COM compares objects by that pointer.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProvider)) {
            *object = static_cast<ICredentialProvider*>(this);
        } else if (IsEqualIID(riid, IID_ICredentialProviderSetUserArray)) {
            std::lock_guard<std::mutex> guard(TheState().lock);
            // A test can hide this interface to play a provider without it; the output is already
            // null at this point.
            if (!TheState().offerSetUserArray) return E_NOINTERFACE;
            *object = static_cast<ICredentialProviderSetUserArray*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) override {
        const HRESULT hr = Answer("SetUsageScenario", "SetUsageScenario(" + std::to_string(scenario) + "," +
                                                          std::to_string(flags) + ")");
        std::lock_guard<std::mutex> guard(TheState().lock);
        // Recorded even when the call is scripted to fail. SerializeAsWindows later chooses by
        // this scenario whether the password is protected and whether the message is a logon or an
        // unlock.
        TheState().lastScenario = static_cast<DWORD>(scenario);
        TheState().lastFlags = flags;
        return hr;
    }
    HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) override {
        return Answer("SetSerialization", "SetSerialization");
    }
    HRESULT Advise(ICredentialProviderEvents* events, UINT_PTR context) override {
        const HRESULT hr = Answer("Advise", "Advise(" + std::to_string(context) + ")");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> guard(TheState().lock);
        State& s = TheState();
        // Referencing the new sink before releasing the old one keeps a sink alive that is passed
        // a second time.
        if (events) events->AddRef();
        if (s.providerSink) s.providerSink->Release();
        s.providerSink = events;
        s.providerContext = context;
        s.advised = true;
        return S_OK;
    }
    HRESULT UnAdvise() override {
        const HRESULT hr = Answer("UnAdvise", "UnAdvise");
        std::lock_guard<std::mutex> guard(TheState().lock);
        State& s = TheState();
        if (s.providerSink) s.providerSink->Release();
        s.providerSink = nullptr;
        s.advised = false;
        return hr;
    }
    HRESULT GetFieldDescriptorCount(DWORD* count) override {
        const HRESULT hr = Answer("GetFieldDescriptorCount", "GetFieldDescriptorCount");
        if (FAILED(hr)) return hr;
        if (!count) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(TheState().lock);
        *count = static_cast<DWORD>(TheState().fields.size());
        return S_OK;
    }
    HRESULT GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override {
        const HRESULT hr = Answer("GetFieldDescriptorAt", "GetFieldDescriptorAt(" + std::to_string(index) + ")");
        if (FAILED(hr)) return hr;
        if (!descriptor) return E_INVALIDARG;
        *descriptor = nullptr;
        std::lock_guard<std::mutex> guard(TheState().lock);
        if (index >= TheState().fields.size()) return E_INVALIDARG;
        const kes::test::FakeField& field = TheState().fields[index];
        // The descriptor and its label are two separate task memory blocks, and the host has to
        // free both.
        auto* out = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(CoTaskMemAlloc(sizeof **descriptor));
        if (!out) return E_OUTOFMEMORY;
        out->dwFieldID = index;
        out->cpft = field.type;
        out->guidFieldType = field.guidFieldType;
        out->pszLabel = CopyText(field.label);
        *descriptor = out;
        return S_OK;
    }
    // Each count makes a fresh set of tiles and lets go of the former one. After a count of 1,
    // raising the number to 2 and counting again gives two new tiles; the first one lives on only
    // if the host still holds it. State::Raise reaches the newest set.
    HRESULT GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogon) override {
        const HRESULT hr = Answer("GetCredentialCount", "GetCredentialCount");
        if (FAILED(hr)) return hr;
        if (!count || !defaultIndex || !autoLogon) return E_INVALIDARG;
        std::vector<FakeCredential*> old;
        std::vector<FakeCredential*> made;
        DWORD tiles = 0;
        {
            std::lock_guard<std::mutex> guard(TheState().lock);
            tiles = TheState().tiles;
            *count = tiles;
            *defaultIndex = TheState().defaultTile;
            *autoLogon = TheState().autoLogon;
        }
        // Made outside the lock, because the tile's constructor takes it.
        for (DWORD i = 0; i < tiles; ++i) made.push_back(new FakeCredential(i));
        {
            std::lock_guard<std::mutex> guard(TheState().lock);
            old.swap(m_tiles);
            m_tiles = made;
            TheState().liveTiles = made;
        }
        // Released after the lock is given up, because a tile that loses its last reference here
        // locks the state in its destructor.
        for (FakeCredential* tile : old) tile->Release();
        return S_OK;
    }
    HRESULT GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) override {
        const HRESULT hr = Answer("GetCredentialAt", "GetCredentialAt(" + std::to_string(index) + ")");
        if (FAILED(hr)) return hr;
        if (!credential) return E_INVALIDARG;
        *credential = nullptr;
        std::lock_guard<std::mutex> guard(TheState().lock);
        // The valid range is that of the last count, not the state's present tile number, so
        // asking for a tile before any count fails.
        if (index >= m_tiles.size()) return E_INVALIDARG;
        m_tiles[index]->AddRef();
        *credential = m_tiles[index];
        return S_OK;
    }
    HRESULT SetUserArray(ICredentialProviderUserArray*) override {
        const HRESULT hr = Answer("SetUserArray", "SetUserArray");
        std::lock_guard<std::mutex> guard(TheState().lock);
        TheState().userArraySet = true;
        return hr;
    }

private:
    ~FakeProvider() {
        // The tiles are moved out under the lock and released after it, since their destructors
        // lock again. Tiles the host still references outlive the provider.
        std::vector<FakeCredential*> tiles;
        {
            std::lock_guard<std::mutex> guard(TheState().lock);
            tiles.swap(m_tiles);
            --TheState().liveProviders;
        }
        for (FakeCredential* tile : tiles) tile->Release();
        --g_objects;
    }

    std::atomic<ULONG> m_refs{1};
    std::vector<FakeCredential*> m_tiles;  // one reference each, under the state's lock
};

class FakeFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_INVALIDARG;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_INVALIDARG;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        const HRESULT hr = Answer("CreateInstance", "CreateInstance");
        if (FAILED(hr)) return hr;
        auto* provider = new (std::nothrow) FakeProvider();
        if (!provider) return E_OUTOFMEMORY;
        // The new provider starts with one reference, and the query adds the caller's. The release
        // then leaves the caller's alone, or destroys the provider when the interface was refused.
        const HRESULT query = provider->QueryInterface(riid, object);
        provider->Release();
        return query;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    ~FakeFactory() = default;
    std::atomic<ULONG> m_refs{1};
};

// Brings back the scripted defaults and empties the record, the texts and the failures. The sinks,
// the live counts, the tiles and the last scenario stay, so a host that is still advised keeps
// getting events. It takes the lock, so the caller must not hold it.
void State::Reset() {
    std::lock_guard<std::mutex> guard(lock);
    fields = {
        {u"User name", CPFT_EDIT_TEXT, CPFG_LOGON_USERNAME},
        {u"Password", CPFT_PASSWORD_TEXT, CPFG_LOGON_PASSWORD},
        {u"Domain", CPFT_SMALL_TEXT, GUID{}},
        {u"Submit", CPFT_SUBMIT_BUTTON, GUID{}},
    };
    tiles = 1;
    defaultTile = CREDENTIAL_PROVIDER_NO_DEFAULT;
    autoLogon = FALSE;
    offerSetUserArray = false;
    asWindows = false;
    failures.clear();
    values.clear();
    calls.clear();
    userArraySet = false;
}

// The tile is referenced under the lock so that it survives the event even if the host lets go of
// it meanwhile. The release comes after the lock is given up, because it may be the last. An index
// without a live tile answers E_FAIL.
HRESULT State::Raise(DWORD tile, FakeFieldEvent event, DWORD field) {
    FakeCredential* credential = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (tile < liveTiles.size()) credential = liveTiles[tile];
        if (credential) credential->AddRef();
    }
    if (!credential) return E_FAIL;
    const HRESULT hr = credential->Raise(event, field);
    credential->Release();
    return hr;
}

HRESULT State::RaiseCredentialsChanged() {
    ICredentialProviderEvents* sink = nullptr;
    UINT_PTR context = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        sink = providerSink;
        context = providerContext;
        if (sink) sink->AddRef();
    }
    if (!sink) return E_FAIL;
    // Called without the lock: the host may answer the event at once by counting the tiles again,
    // and that takes the lock.
    const HRESULT hr = sink->CredentialsChanged(context);
    sink->Release();
    return hr;
}

// Lives as long as the library; the logon-host fixture keeps it loaded for the whole process.
State& TheState() {
    static State state;
    return state;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeProviderState* FakePasswordProviderControl() {
    static std::once_flag scripted;
    // Only the first request for the state leaves the Windows mode. Later requests do not touch
    // the flag, so a test that has set it can ask for the state again without losing it.
    std::call_once(scripted, [] {
        std::lock_guard<std::mutex> guard(TheState().lock);
        TheState().asWindows = false;
    });
    return &TheState();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (!IsEqualCLSID(clsid, kes::test::CLSID_FakePasswordProvider) &&
        !IsEqualCLSID(clsid, kes::test::CLSID_FakeLegacyPasswordProvider))
        return CLASS_E_CLASSNOTAVAILABLE;
    // Both class ids get the same kind of factory, so they differ only in the id. The factory's
    // own reference is dropped after the query, which leaves the caller's, or nothing when the
    // interface was refused.
    auto* factory = new (std::nothrow) FakeFactory();
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }

}  // extern "C"
