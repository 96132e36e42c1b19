// Test fixture acting as the logon screen (LogonUI): registers our credential provider and the
// fake password provider in the test's root, creates the provider and the filter through COM
// on the calling thread, filters a provider list, sets the scenario, advises its sinks,
// enumerates fields and tiles, fills fields, gets the serialization, reports the result,
// releases everything and unloads the library through CoFreeUnusedLibraries.
#pragma once
#include "platform/credprov/CredentialProvider.h"
#include "support/FakePasswordProvider.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kes::test {

inline constexpr win::GUID CLSID_KestrovaCredentialProvider = {
    0xFBB84E18, 0x4558, 0x4834, {0x9B, 0x97, 0x36, 0x73, 0xE3, 0x07, 0xBD, 0x90}};

// What the host's sinks received.
struct HostEvent {
    std::string name;                                     // "SetFieldString", "CredentialsChanged", ...
    win::ICredentialProviderCredential* source = nullptr;  // the credential named by a field event
    win::DWORD field = 0;
    win::UINT_PTR context = 0;
};

struct HostSerialization {
    win::HRESULT hr = win::E_FAIL;
    win::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = win::CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    win::ULONG package = 0;
    win::GUID provider{};
    std::vector<win::BYTE> bytes;
    std::u16string statusText;
};

class LogonHost {
public:
    static constexpr win::UINT_PTR kAdviseContext = 0x5EED;

    // Initialises COM on the calling thread.
    LogonHost();
    ~LogonHost();  // ReleaseAll, then the thread's COM ends
    LogonHost(const LogonHost&) = delete;
    LogonHost& operator=(const LogonHost&) = delete;

    // In the current root: the provider's class (InprocServer32 naming the built library), its
    // key under "Credential Providers", and the fake password provider under both its classes.
    static void RegisterProvider(bool withProviderKey = true);
    // The fake's script and record (Reset gives the defaults); the fake stays loaded for the process.
    static FakeProviderState& Fake();
    // The provider library while it is loaded, else null.
    static win::HMODULE ProviderModule();

    // The library's exports, loading it through the host's own load (given back by ReleaseAll).
    win::HRESULT GetClassObject(const win::GUID& clsid, const win::IID& iid, void** object);
    win::HRESULT CanUnloadNow();

    // The filter: the allow flags it leaves for the list (all TRUE going in).
    std::vector<win::BOOL> Filter(win::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, win::DWORD flags,
                                  const std::vector<win::GUID>& providers);
    win::HRESULT CreateFilter();  // kept until ReleaseAll

    // The provider, kept until ReleaseAll.
    win::HRESULT CreateProvider();
    win::ICredentialProvider* Provider() const { return m_provider; }
    win::HRESULT SetScenario(win::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, win::DWORD flags = 0);
    win::HRESULT Advise();  // the host's provider sink with kAdviseContext
    // Field descriptors: their count's answer; the labels and types are kept.
    win::HRESULT EnumerateFields();
    std::vector<win::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR> fields;  // labels freed, texts copied below
    std::vector<std::u16string> fieldLabels;
    // GetCredentialCount and every GetCredentialAt; each tile is advised with the host's sink.
    win::HRESULT EnumerateTiles();
    win::DWORD count = 0;
    win::DWORD defaultTile = 0;
    win::BOOL autoLogon = win::FALSE;
    std::vector<win::ICredentialProviderCredential*> tiles;
    win::HRESULT SetField(win::DWORD tile, win::DWORD field, const std::u16string& text);
    HostSerialization Serialize(win::DWORD tile);
    win::HRESULT ReportResult(win::DWORD tile, win::NTSTATUS status, win::NTSTATUS subStatus);

    // UnAdvise and release every tile, the provider and the filter, and the host's own load.
    void ReleaseAll();
    // CoFreeUnusedLibraries; true when the provider library is no longer loaded.
    bool Unload();

    // What the sinks received, in order.
    std::vector<HostEvent> Events();
    int CredentialsChangedCount();
    // Runs inside every CredentialsChanged before it is recorded (on the caller's thread).
    void OnCredentialsChanged(std::function<void()> hook);
    win::ICredentialProviderCredentialEvents* TileSink();

private:
    class Sink;
    Sink* m_sink;
    win::ICredentialProvider* m_provider = nullptr;
    win::ICredentialProviderFilter* m_filter = nullptr;
    win::HMODULE m_ownLoad = nullptr;
    bool m_comStarted = false;
};

}  // namespace kes::test
