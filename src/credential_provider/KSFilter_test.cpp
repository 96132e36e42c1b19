/*
 * Runs the provider filter through the logon host and checks, row by row of a table, which of
 * three providers stay visible. A row first prepares the registry (agent key, provider
 * registration, a stored UserSettings value, sometimes the last provider used), then filters, then
 * compares the allow flags and whether the stored value is gone. The preparation has to come
 * first, since the filter's answer depends on what the registry holds when it is called. A second
 * test calls the filter's COM interface directly and counts its references.
 */
#include "credential_provider/ProviderFixture_test.h"

#include <vector>

using namespace win;
using kes::test::CLSID_FakePasswordProvider;
using kes::test::CLSID_KestrovaCredentialProvider;

namespace {

class ProviderFilter : public kes::test::ProviderFixture {};

constexpr GUID kSmartCard = {0x8FD7E19C, 0x3BF7, 0x489B, {0xA7, 0x2C, 0x84, 0x6A, 0xB3, 0x67, 0x8C, 0x96}};
constexpr const char16_t* kUserSettingsKey = u"Software\\Kestrova\\Kestrova Connect\\UserSettings";
constexpr const char16_t* kLogonUIKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";

struct FilterCase {
    const char* name;
    bool wrapping;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    DWORD flags;
    const char16_t* lastProvider;  // null: no value
    bool providerKey;
    std::vector<BOOL> allow;  // [ours, wrapped, another]
    bool cleared;             // "UserSettings" deleted
};

// Flags stand in the order in which the providers are passed. With wrapping on, an unlock depends
// on the last provider: the wrapped class gives {TRUE, FALSE, FALSE}, so only our tile stays; the
// smart card class, written in lower case here, leaves only itself; an empty or absent value
// leaves only the wrapped one. A class that is not offered and a text that is no class both give
// {TRUE, FALSE, TRUE}, the same as a wrapping logon.
const FilterCase kCases[] = {
    {"pass-through logon", false, CPUS_LOGON, 0, nullptr, true, {FALSE, TRUE, TRUE}, true},
    {"pass-through unlock", false, CPUS_UNLOCK_WORKSTATION, 0, u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}", true,
     {FALSE, TRUE, TRUE}, true},
    {"pass-through credential dialog", false, CPUS_CREDUI, 0, nullptr, true, {FALSE, TRUE, TRUE}, true},
    {"pass-through generic dialog", false, CPUS_CREDUI, 0x1, nullptr, true, {TRUE, TRUE, TRUE}, false},
    {"wrapping logon", true, CPUS_LOGON, 0, nullptr, true, {TRUE, FALSE, TRUE}, true},
    {"unlock after the wrapped one", true, CPUS_UNLOCK_WORKSTATION, 0, u"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}", true,
     {TRUE, FALSE, FALSE}, true},
    {"unlock after another", true, CPUS_UNLOCK_WORKSTATION, 0, u"{8fd7e19c-3bf7-489b-a72c-846ab3678c96}", true,
     {FALSE, FALSE, TRUE}, true},
    {"unlock without a last one", true, CPUS_UNLOCK_WORKSTATION, 0, u"", true, {FALSE, TRUE, FALSE}, true},
    {"unlock without the value", true, CPUS_UNLOCK_WORKSTATION, 0, nullptr, true, {FALSE, TRUE, FALSE}, true},
    {"unlock after one not offered", true, CPUS_UNLOCK_WORKSTATION, 0, u"{22222222-3333-4444-5555-666666666666}", true,
     {TRUE, FALSE, TRUE}, true},
    {"unlock after a text that is no class", true, CPUS_UNLOCK_WORKSTATION, 0, u"smart card", true,
     {TRUE, FALSE, TRUE}, true},
    {"wrapping credential dialog", true, CPUS_CREDUI, 0, nullptr, true, {FALSE, TRUE, TRUE}, true},
    {"wrapping generic dialog", true, CPUS_CREDUI, 0x1, nullptr, true, {TRUE, TRUE, TRUE}, false},
    {"wrapping password change", true, CPUS_CHANGE_PASSWORD, 0, nullptr, true, {TRUE, TRUE, TRUE}, true},
    {"provider key missing", true, CPUS_LOGON, 0, nullptr, false, {TRUE, TRUE, TRUE}, false},
};

TEST_F(ProviderFilter, HidesByModeAndScenario) {
    for (const FilterCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new root for each row: a row whose last provider is null relies on no earlier row's
        // value being there.
        kes::test::ScopedTempRoot root;
        std::filesystem::create_directories(root.Path() + "/drive_c/logs");
        kes::test::LogonHost::RegisterProvider(c.providerKey);
        MakeKey(kes::test::kAgentKey, c.wrapping ? 1 : 0);
        const BYTE block[4] = {1, 2, 3, 4};
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUserSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The content of the four bytes does not matter; only whether the value still exists after
        // filtering is checked.
        ASSERT_EQ(RegSetValueExW(key, u"UserSettings", 0, REG_BINARY, block, sizeof block), ERROR_SUCCESS);
        RegCloseKey(key);
        // Null skips the write while an empty text is written, which keeps the absent and the
        // empty value apart as two rows.
        if (c.lastProvider) SetString(kLogonUIKey, u"LastLoggedOnProvider", c.lastProvider);

        const std::vector<BOOL> allow =
            Host().Filter(c.scenario, c.flags, {CLSID_KestrovaCredentialProvider, CLSID_FakePasswordProvider, kSmartCard});
        EXPECT_EQ(allow, c.allow);
        EXPECT_EQ(ValueExists(HKEY_LOCAL_MACHINE, kUserSettingsKey, u"UserSettings"), !c.cleared);
        ASSERT_TRUE(UnloadProvider());
        if (!c.providerKey) {
            EXPECT_NE(ReadLog(root.Path()).find("WRN: Not filtering providers, Kestrova Credential provider is not installed"),
                      std::string::npos);
        }
    }
}

TEST_F(ProviderFilter, InterfacesAndRemoteCredentialUpdate) {
    ASSERT_EQ(Host().CreateFilter(), S_OK);
    ICredentialProviderFilter* filter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KestrovaCredentialProvider, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICredentialProviderFilter, reinterpret_cast<void**>(&filter)),
              S_OK);
    void* object = nullptr;
    EXPECT_EQ(filter->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(filter->QueryInterface(IID_ICredentialProvider, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(filter->QueryInterface(IID_IUnknown, &object), S_OK);
    // The object starts with one reference and QueryInterface adds one, so this Release leaves 1
    // and the last one below reaches 0.
    EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 1u);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{}, out{};
    EXPECT_EQ(filter->UpdateRemoteCredential(&in, &out), E_NOTIMPL);
    EXPECT_EQ(filter->Release(), 0u);
}

}  // namespace
