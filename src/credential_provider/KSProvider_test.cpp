#include "credential_provider/ProviderFixture_test.h"

#include <tuple>

using namespace win;

namespace {

class Provider : public kes::test::ProviderFixture {
protected:
    // Agent sign-on on (wrapping) or off (pass-through), the log at every level.
    void Mode(bool wrapping) { MakeKey(kes::test::kAgentKey, wrapping ? 1 : 0); }
};

struct CountCase {
    const char* name;
    bool wrapping;
    DWORD tiles;
    DWORD wrappedDefault;
    BOOL wrappedAutoLogon;
    DWORD count, defaultTile;
    BOOL autoLogon;
};

const CountCase kCounts[] = {
    {"pass-through", false, 3, 1, TRUE, 3, 1, TRUE},
    {"pass-through, one tile without a default", false, 1, CREDENTIAL_PROVIDER_NO_DEFAULT, FALSE, 1,
     CREDENTIAL_PROVIDER_NO_DEFAULT, FALSE},
    {"wrapping two tiles", true, 2, 1, TRUE, 2, 1, TRUE},
    {"wrapping two tiles without a default", true, 2, CREDENTIAL_PROVIDER_NO_DEFAULT, FALSE, 2,
     CREDENTIAL_PROVIDER_NO_DEFAULT, FALSE},
    {"wrapping one tile without a default", true, 1, CREDENTIAL_PROVIDER_NO_DEFAULT, FALSE, 1, 0, FALSE},
};

TEST_F(Provider, CountsDefaultsAndTiles) {
    for (const CountCase& c : kCounts) {
        SCOPED_TRACE(c.name);
        kes::test::ScopedTempRoot root;
        std::filesystem::create_directories(root.Path() + "/drive_c/logs");
        kes::test::LogonHost::RegisterProvider();
        Mode(c.wrapping);
        kes::test::FakeProviderState& fake = kes::test::LogonHost::Fake();
        fake.Reset();
        fake.tiles = c.tiles;
        fake.defaultTile = c.wrappedDefault;
        fake.autoLogon = c.wrappedAutoLogon;
        kes::test::LogonHost& host = Host();
        ASSERT_EQ(host.SetScenario(CPUS_LOGON), S_OK);
        ASSERT_EQ(host.Advise(), S_OK);
        ASSERT_EQ(host.EnumerateFields(), S_OK);
        EXPECT_EQ(host.fields.size(), 4u);
        ASSERT_EQ(host.EnumerateTiles(), S_OK);
        EXPECT_EQ(std::make_tuple(host.count, host.defaultTile, host.autoLogon),
                  std::make_tuple(c.count, c.defaultTile, c.autoLogon));
        ICredentialProviderCredential* beyond = reinterpret_cast<ICredentialProviderCredential*>(1);
        EXPECT_EQ(host.Provider()->GetCredentialAt(host.count, &beyond), E_INVALIDARG);
        if (c.wrapping) {
            EXPECT_EQ(beyond, nullptr);
            EXPECT_EQ(host.Provider()->GetFieldDescriptorAt(4, nullptr), E_INVALIDARG);
            // Our tiles, not the fake's own.
            EXPECT_FALSE(fake.Called("tile 0: SetStringValue(0)"));
            ASSERT_EQ(host.SetField(0, 0, u"x"), S_OK);
            EXPECT_TRUE(fake.Called("tile 0: SetStringValue(0)"));
        }
        EXPECT_EQ(fake.lastScenario, static_cast<DWORD>(CPUS_LOGON));
        ASSERT_TRUE(UnloadProvider());
        EXPECT_EQ(fake.liveProviders, 0);
        EXPECT_EQ(fake.liveCredentials, 0);
    }
}

TEST_F(Provider, NoWrappedProviderBeforeTheScenarioAndRejectedScenarios) {
    Mode(true);
    kes::test::LogonHost& host = Host();
    ASSERT_EQ(host.CreateProvider(), S_OK);
    ICredentialProvider* provider = host.Provider();
    DWORD n = 0, d = 0;
    BOOL a = FALSE;
    EXPECT_EQ(provider->Advise(nullptr, 0), E_UNEXPECTED);
    EXPECT_EQ(provider->UnAdvise(), E_UNEXPECTED);
    EXPECT_EQ(provider->GetFieldDescriptorCount(&n), E_UNEXPECTED);
    EXPECT_EQ(provider->GetCredentialCount(&n, &d, &a), E_UNEXPECTED);
    EXPECT_EQ(provider->SetSerialization(nullptr), E_NOTIMPL);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(provider->QueryInterface(IID_ICredentialProviderFilter, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    kes::test::LogonHost::Fake().failures["SetUsageScenario"] = E_NOTIMPL;
    EXPECT_EQ(host.SetScenario(CPUS_CHANGE_PASSWORD), E_NOTIMPL);
    kes::test::LogonHost::Fake().failures.clear();
    ASSERT_TRUE(UnloadProvider());
    EXPECT_NE(ReadLog().find("ERR: Unable to set usage scenario, error 0x80004001"), std::string::npos);
}

TEST_F(Provider, UserArrayPassesOnOnlyWhenTheWrappedProviderTakesIt) {
    Mode(true);
    for (bool offered : {false, true}) {
        kes::test::FakeProviderState& fake = kes::test::LogonHost::Fake();
        fake.Reset();
        fake.offerSetUserArray = offered;
        kes::test::LogonHost& host = Host();
        ASSERT_EQ(host.SetScenario(CPUS_LOGON), S_OK);
        ICredentialProviderSetUserArray* setter = nullptr;
        ASSERT_EQ(host.Provider()->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setter)),
                  S_OK);
        EXPECT_EQ(setter->SetUserArray(nullptr), S_OK);
        setter->Release();
        EXPECT_EQ(fake.userArraySet, offered);
        ASSERT_TRUE(UnloadProvider());
    }
    EXPECT_NE(ReadLog().find("WRN: Unable to query IID_ICredentialProviderSetUserArray interface, error 0x80004002"),
              std::string::npos);
    EXPECT_NE(ReadLog().find("DIG: Successfully queried IID_ICredentialProviderSetUserArray"), std::string::npos);
}

}  // namespace
