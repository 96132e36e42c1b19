// The stand-in of the Windows password provider: a library (FakePasswordProvider.dll) that the
// logon-host fixture registers under the password provider's two class ids. Tests script it and
// read what it was asked through the state its export "FakePasswordProviderControl" hands out;
// the state lives in the library, which the fixture keeps loaded.
#pragma once
#include "platform/credprov/CredentialProvider.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kes::test {

// The password provider's two classes (Windows 6.2 and later; before).
inline constexpr win::GUID CLSID_FakePasswordProvider = {
    0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
inline constexpr win::GUID CLSID_FakeLegacyPasswordProvider = {
    0x6F45DC1E, 0x5384, 0x457A, {0xBC, 0x13, 0x2C, 0xD8, 0x1B, 0x0D, 0x28, 0xED}};

// The package id the fake's own serializations carry.
constexpr win::ULONG kFakeAuthenticationPackage = 0x4641;

struct FakeField {
    std::u16string label;
    win::CREDENTIAL_PROVIDER_FIELD_TYPE type = win::CPFT_INVALID;
    win::GUID guidFieldType{};
};

// The field events a tile can raise towards the sink it was advised with.
enum class FakeFieldEvent {
    SetFieldState,
    SetFieldInteractiveState,
    SetFieldString,
    SetFieldCheckbox,
    SetFieldBitmap,
    SetFieldComboBoxSelectedItem,
    DeleteFieldComboBoxItem,
    AppendFieldComboBoxItem,
    SetFieldSubmitButton,
    SetFieldOptions,
};

class FakeProviderState {
public:
    virtual ~FakeProviderState() = default;

    // The default script: four fields ("User name", "Password", "Domain", "Submit"), one tile
    // with empty texts, no default tile, no auto-logon, no failures, no user-array interface,
    // the fake's own serialization.
    virtual void Reset() = 0;
    // Raises the event from the tile (index among the tiles made last) to its advised sink, with
    // the tile itself as the source; E_FAIL when the tile has no sink.
    virtual win::HRESULT Raise(win::DWORD tile, FakeFieldEvent event, win::DWORD field) = 0;
    // Calls the provider's advised sink's CredentialsChanged; E_FAIL without one.
    virtual win::HRESULT RaiseCredentialsChanged() = 0;

    std::mutex lock;  // over every member below
    // Script.
    std::vector<FakeField> fields;
    win::DWORD tiles = 1;
    win::DWORD defaultTile = win::CREDENTIAL_PROVIDER_NO_DEFAULT;
    win::BOOL autoLogon = win::FALSE;
    bool offerSetUserArray = false;
    // As the Windows password provider: an empty domain field reads "Domain: (this computer)",
    // and a tile serializes KERB_INTERACTIVE_UNLOCK_LOGON ("DOMAIN\user" typed gives that
    // domain, else this computer; the password protected) under "Negotiate". Set until a test
    // first asks for the state.
    bool asWindows = false;
    // The answer of a method by name ("SetUsageScenario", "GetSerialization", ...).
    std::map<std::string, win::HRESULT> failures;
    // Field texts per tile (missing ones are empty); SetStringValue changes them.
    std::map<win::DWORD, std::map<win::DWORD, std::u16string>> values;
    // Record: "Method" or "Method(arguments)", the tile's index first for a tile's methods
    // ("tile 0: GetSerialization").
    std::vector<std::string> calls;
    int liveProviders = 0;
    int liveCredentials = 0;
    win::DWORD lastScenario = 0;
    win::DWORD lastFlags = 0;
    bool advised = false;
    // The sinks that tiles were advised with, by tile.
    std::map<win::DWORD, win::ICredentialProviderCredentialEvents*> tileSinks;
    bool userArraySet = false;

    bool Called(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& c : calls)
            if (c == call) return true;
        return false;
    }
};

using FakePasswordProviderControlProc = FakeProviderState* (*)();

}  // namespace kes::test
