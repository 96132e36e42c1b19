#include "credential_provider/ProviderFixture_test.h"

#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

using namespace win;

namespace {

constexpr const char16_t* kUserSettingsKey = u"Software\\Kestrova\\Kestrova Connect\\UserSettings";

class Credential : public kes::test::ProviderFixture {
protected:
    std::u16string Computer() {
        WCHAR name[64];
        DWORD size = 64;
        EXPECT_TRUE(GetComputerNameW(name, &size));
        return name;
    }

    // Client sign-on at the console: one tile filled in and serialized.
    kes::test::HostSerialization SignOn(const std::u16string& user, const std::u16string& password,
                                        const std::u16string& domainField) {
        MakeKey(kes::test::kClientKey, 1);
        kes::test::LogonHost& host = Host();
        EXPECT_EQ(host.SetScenario(CPUS_LOGON), S_OK);
        EXPECT_EQ(host.Advise(), S_OK);
        EXPECT_EQ(host.EnumerateFields(), S_OK);
        EXPECT_EQ(host.EnumerateTiles(), S_OK);
        EXPECT_EQ(host.SetField(0, 0, user), S_OK);
        EXPECT_EQ(host.SetField(0, 1, password), S_OK);
        EXPECT_EQ(host.SetField(0, 2, domainField), S_OK);
        return host.Serialize(0);
    }

    // The stored block decrypted with openssl and the key file: user, domain and password.
    bool ReadBlock(std::u16string& user, std::u16string& domain, std::u16string& password) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUserSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        std::vector<BYTE> block(2305);
        DWORD size = static_cast<DWORD>(block.size());
        const LSTATUS st = RegQueryValueExW(key, u"UserSettings", nullptr, nullptr, block.data(), &size);
        RegCloseKey(key);
        if (st != ERROR_SUCCESS) return false;
        const std::string in = RootPath() + "/block.bin";
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(block.data() + 1), 1152);
        std::ifstream keyFile(RootPath() + "/secrets/user-settings-key");
        std::string ascii;
        keyFile >> ascii;
        char hex[17] = {};
        for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(ascii[i]));
        const std::string out = RootPath() + "/block.out";
        const std::string command = "openssl enc -d -des-cbc -nopad -provider legacy -provider default -K " +
                                    std::string(hex) + " -iv 0000000000000000 -in " + in + " -out " + out;
        if (std::system(command.c_str()) != 0) return false;
        std::ifstream plain(out, std::ios::binary);
        std::vector<char> record(1152);
        plain.read(record.data(), 1152);
        auto text = [&](std::size_t offset) { return std::u16string(reinterpret_cast<const char16_t*>(record.data() + offset)); };
        user = text(0);
        domain = text(512);
        password = text(1024);
        return true;
    }
};

// What the user typed reaches the client's block, split and trimmed; the password as typed.
TEST_F(Credential, ClientSignOnKeepsTheTypedCredentials) {
    const std::u16string computer = Computer();
    const struct {
        std::u16string user;
        std::u16string domainField;
        std::u16string domain;
    } cases[] = {
        {computer + u"\\daemon", u"", computer},
        {u" daemon@" + computer + u" ", u"", computer},
        {u"daemon", u"Domain: (this computer)", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.user));
        kes::test::LogonHost::Fake().Reset();
        const kes::test::HostSerialization s = SignOn(c.user, u" pa ss ", c.domainField);
        EXPECT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_EQ(s.package, kes::test::kFakeAuthenticationPackage);  // the wrapped tile's own answer
        std::u16string user, domain, password;
        ASSERT_TRUE(ReadBlock(user, domain, password));
        EXPECT_EQ(user, u"daemon");
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(password, u" pa ss ");
        ASSERT_TRUE(UnloadProvider());
        const std::string log = ReadLog();
        EXPECT_NE(log.find("pwd(***)"), std::string::npos);
        EXPECT_EQ(log.find("pa ss"), std::string::npos);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUserSettingsKey);
    }
}

TEST_F(Credential, NothingKeptForAnUnknownAccountOrALongPassword) {
    const struct {
        std::u16string user;
        std::u16string password;
    } cases[] = {
        {u"nosuchuser", u"secret"},
        {u"daemon", std::u16string(64, u'p')},
    };
    for (const auto& c : cases) {
        kes::test::LogonHost::Fake().Reset();
        EXPECT_EQ(SignOn(c.user, c.password, u"Domain: (this computer)").hr, S_OK);
        ASSERT_TRUE(UnloadProvider());
        EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kUserSettingsKey, u"UserSettings"));
    }
    const std::string log = ReadLog();
    EXPECT_EQ(log.find(std::string(64, 'p')), std::string::npos);
    // That the password did not fit is told, never its length.
    EXPECT_NE(log.find("or password(too long) too long"), std::string::npos) << log;
    EXPECT_EQ(log.find("64 characters"), std::string::npos) << log;
}

// On Windows 10 the wrapped tile gets LogonUI's sink itself; on 6.1 a wrapper that names our tile.
TEST_F(Credential, FieldEventsOfTheWrappedTileReachLogonUIAsOurs) {
    MakeKey(kes::test::kAgentKey, 1);
    for (DWORD major : {10u, 6u}) {
        SCOPED_TRACE(major);
        detail::WindowsVersion version;
        version.major = major;
        version.minor = major == 6 ? 1 : 0;
        test::ScopedWindowsVersion windows(version);
        kes::test::FakeProviderState& fake = kes::test::LogonHost::Fake();
        fake.Reset();
        kes::test::LogonHost& host = Host();
        ASSERT_EQ(host.SetScenario(CPUS_LOGON), S_OK);
        ASSERT_EQ(host.EnumerateFields(), S_OK);
        ASSERT_EQ(host.EnumerateTiles(), S_OK);
        {
            std::lock_guard<std::mutex> guard(fake.lock);
            if (major == 10) {
                EXPECT_EQ(fake.tileSinks[0], host.TileSink());
            } else {
                EXPECT_NE(fake.tileSinks[0], host.TileSink());
            }
        }
        ASSERT_EQ(fake.Raise(0, kes::test::FakeFieldEvent::SetFieldString, 2), S_OK);
        const std::vector<kes::test::HostEvent> events = host.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "SetFieldString");
        EXPECT_EQ(events.back().field, 2u);
        if (major == 6) {
            EXPECT_EQ(events.back().source, host.tiles[0]);
        }
        ASSERT_TRUE(UnloadProvider());
        EXPECT_EQ(fake.liveCredentials, 0);
    }
}

TEST_F(Credential, ForwardsWithinTheFieldsAndAnswersForTheUserSid) {
    MakeKey(kes::test::kAgentKey, 1);
    kes::test::LogonHost& host = Host();
    ASSERT_EQ(host.SetScenario(CPUS_LOGON), S_OK);
    ASSERT_EQ(host.EnumerateFields(), S_OK);
    ASSERT_EQ(host.EnumerateTiles(), S_OK);
    ICredentialProviderCredential* tile = host.tiles[0];
    LPWSTR text = nullptr;
    BOOL checked = FALSE;
    DWORD items = 0, selected = 0;
    CREDENTIAL_PROVIDER_FIELD_STATE state{};
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive{};
    EXPECT_EQ(tile->GetStringValue(4, &text), E_INVALIDARG);
    EXPECT_EQ(tile->GetCheckboxValue(4, &checked, &text), E_UNEXPECTED);
    EXPECT_EQ(tile->GetComboBoxValueCount(4, &items, &selected), E_INVALIDARG);
    EXPECT_EQ(tile->GetComboBoxValueAt(4, 0, &text), E_INVALIDARG);
    EXPECT_EQ(tile->SetComboBoxSelectedValue(4, 0), E_INVALIDARG);
    EXPECT_EQ(tile->GetFieldState(4, &state, &interactive), E_INVALIDARG);
    EXPECT_EQ(tile->GetFieldState(0, nullptr, &interactive), E_INVALIDARG);
    ASSERT_EQ(tile->GetFieldState(0, &state, &interactive), S_OK);
    EXPECT_EQ(interactive, CPFIS_FOCUSED);
    EXPECT_FALSE(kes::test::LogonHost::Fake().Called("tile 0: GetStringValue(4)"));

    ICredentialProviderCredential2* second = nullptr;
    ASSERT_EQ(tile->QueryInterface(IID_ICredentialProviderCredential2, reinterpret_cast<void**>(&second)), S_OK);
    LPWSTR sid = nullptr;
    ASSERT_EQ(second->GetUserSid(&sid), S_OK);
    EXPECT_EQ(std::u16string(sid), u"S-1-5-21-1-2-3-0");
    CoTaskMemFree(sid);
    kes::test::LogonHost::Fake().failures["GetUserSid"] = E_FAIL;
    EXPECT_EQ(second->GetUserSid(&sid), E_FAIL);
    second->Release();
    EXPECT_EQ(host.ReportResult(0, 0, 0), S_OK);
    ASSERT_TRUE(UnloadProvider());
    EXPECT_NE(ReadLog().find("ERR: Failed to get user sid, error 0x80004005"), std::string::npos);
    EXPECT_NE(ReadLog().find("DIG: Retrieved SID(S-1-5-21-1-2-3-0)"), std::string::npos);
}

}  // namespace
