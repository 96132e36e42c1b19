/*
 * Checks CKSInstall from outside: a test prepares registry, services or firewall, calls an action
 * and reads the stored result back through its own handles. Helpers return an empty optional for a
 * missing value, which lets the tests tell "not written" from a written zero or empty text.
 * Several tests change the registry behind a living CKSInstall to show which answers come from its
 * held configuration. The users' fixture acts under different identities to reach their hives, and
 * the services' fixture defines the services that RegisterAgent looks for.
 */
#include "installer/KSInstall.h"

#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/firewall/FirewallModel.h"
#include "platform/firewall/NetFw.h"
#include "platform/process/Wow64.h"
#include "platform/service/Service.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/text/Text.h"
#include "shared/devices/KSFirewall.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSRegistry.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace win;

// The agent's settings sit below its service key, so they can exist before the service does;
// RegisterAgent is tested in that order.
constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";

// Opens the key anew at each call, so it sees what is stored now and not what a configuration
// object holds. A missing key and a missing value both give nullopt.
std::optional<DWORD> Number(const WCHAR* key, const WCHAR* name) {
    CKSRegistry reg(key, HKEY_LOCAL_MACHINE, false, true);
    DWORD value = 0;
    if (!reg.ReadDWORD(name, &value)) return std::nullopt;
    return value;
}

// The size is passed in bytes, which is why sizeof buffer is used and not the 512 characters.
std::optional<std::u16string> Text(HKEY root, const WCHAR* key, const WCHAR* name) {
    CKSRegistry reg(key, root, false, true);
    WCHAR buffer[512] = {};
    if (!reg.ReadString(name, buffer, sizeof buffer)) return std::nullopt;
    return std::u16string(buffer);
}

std::optional<std::u16string> Text(const WCHAR* key, const WCHAR* name) { return Text(HKEY_LOCAL_MACHINE, key, name); }

class KSInstallTest : public kes::test::TempRoot {};

// Runs the whole path from setup name and parameter text to the registry, including the cases in
// which nothing may be written.
TEST_F(KSInstallTest, ConfigureKestrovaAgentTakesTheAddressAndPortOfTheParametersOrTheFileName) {
    struct Case {
        const char* setup;
        const char16_t* parameters;
        std::optional<std::u16string> address;  // none: not written
        std::optional<DWORD> port;              // none: not written
        bool invalidPort = false;
    };
    // In the second case "Setup_cb2_1" loses its counter and cb2 replaces the parameter's cb1. For
    // "/CBADDRESS=cb1/AGENTPORT=9001" the first token has the name "CBADDRESS=cb1/AGENTPORT" and
    // is ignored, but the second slash starts a token of its own, so the port is still taken while
    // the address is not.
    const Case cases[] = {
        {"C:\\dl\\Setup.exe", u"/CBADDRESS=\"cb1\" /AGENTPORT=8443 /CONNECTLOGIN=true", u"cb1", 8443},
        {"C:\\dl\\Setup_cb2_1.exe", u"/CBADDRESS=\"cb1\" /AGENTPORT=8443 /CONNECTLOGIN=true", u"cb2", 8443},
        {"C:\\dl\\Setup.exe", u"/AGENTPORT=65535", std::nullopt, 65535},
        {"C:\\dl\\Setup.exe", u"/agentport=abc", std::nullopt, std::nullopt, true},
        {"C:\\dl\\Setup.exe", u"/AGENTPORT=0", std::nullopt, std::nullopt, true},
        {"C:\\dl\\Setup.exe", u"/AGENTPORT=65537", std::nullopt, std::nullopt, true},
        {"C:\\dl\\Setup.exe", u"/AGENTPORT=-8443", std::nullopt, std::nullopt, true},
        // Without a space before the next slash a parameter runs on to the text's end.
        {"C:\\dl\\Setup.exe", u"/A=1/B=2", std::nullopt, std::nullopt},
        {"C:\\dl\\Setup.exe", u"/CBADDRESS=cb1/CONNECTLOGIN=1", std::nullopt, std::nullopt},
        {"C:\\dl\\Setup.exe", u"/CBADDRESS=cb1/AGENTPORT=9001", std::nullopt, 9001},
        {"Setup", u"", std::nullopt, std::nullopt},
        // The file name's address wins; an empty one leaves the parameter's.
        {"Z:\\tmp\\KestrovaAgent_cb3.example.com.exe", u"/CBADDRESS=cb1", u"cb3.example.com", std::nullopt},
        {"C:\\dl\\Setup_.exe", u"/CBADDRESS=cb1", u"cb1", std::nullopt},
    };
    for (const Case& c : cases) {
        // A root for each case; with a shared one a value written by an earlier case would pass
        // for one written by this case.
        kes::test::ScopedTempRoot root;
        kes::test::CapturedLog log;
        {
            // The object lives in this block only, so the checks below look at what remains after
            // it is gone.
            CKSInstall install;
            install.ConfigureKestrovaAgent(c.setup, c.parameters);
        }
        const std::string what = std::string(c.setup) + " " + Utf16ToUtf8(c.parameters);
        EXPECT_EQ(Text(kAgentKey, u"BrokerAddress"), c.address) << what;
        // Auto-discovery is turned off exactly when an address was found; otherwise the value must
        // be missing and not merely 1.
        EXPECT_EQ(Number(kAgentKey, u"AutoDiscover"), c.address ? std::optional<DWORD>(0) : std::nullopt) << what;
        EXPECT_EQ(Number(kAgentKey, u"RpcPort"), c.port) << what;
        // Looks for the message in the captured log, since an invalid port and an absent one leave
        // the same registry behind.
        const bool invalid = log.Text().find("Invalid AGENTPORT parameter specified") != std::string::npos;
        EXPECT_EQ(invalid, c.invalidPort) << what;
    }
}

// Shows that the comparison is made with the held port and not with the stored one.
TEST_F(KSInstallTest, AnInvalidPortKeepsTheAgentsPortAndAnEqualOneIsNotWritten) {
    // Has to be written before the first action, because the configuration is made then and takes
    // 9443 as its held port.
    CKSRegistry(kAgentKey, HKEY_LOCAL_MACHINE, true).WriteDWORD(u"RpcPort", 9443);
    CKSInstall install;
    install.ConfigureKestrovaAgent("Setup.exe", "/AGENTPORT=abc");
    EXPECT_EQ(Number(kAgentKey, u"RpcPort"), 9443u);
    // The held port and the value stay apart once the value changes under the library.
    CKSRegistry(kAgentKey, HKEY_LOCAL_MACHINE, true).WriteDWORD(u"RpcPort", 7000);
    // 9443 equals the held port, so nothing is written and the 7000 stored behind the object's
    // back remains.
    install.ConfigureKestrovaAgent("Setup.exe", "/AGENTPORT=9443");
    EXPECT_EQ(Number(kAgentKey, u"RpcPort"), 7000u);
    // 8443 differs from the held 9443 and is written over the 7000.
    install.ConfigureKestrovaAgent("Setup.exe", "/AGENTPORT=8443");
    EXPECT_EQ(Number(kAgentKey, u"RpcPort"), 8443u);
}

// Tests the parser alone, on a CKSInstallParams with its starting values: no address, port 0 and
// login default -1.
TEST_F(KSInstallTest, ParametersGiveAddressPortAndConnectAtLogin) {
    struct Case {
        const char16_t* text;
        const char16_t* address;
        std::uint16_t port;
        std::int32_t connectLogin;
    };
    // "/CONNECTLOGIN=" has an empty value and counts as off, whereas "/CONNECTLOGIN" has no "=",
    // is skipped and leaves -1. In the second case the quotes around and inside the address all
    // go, and the two spaces before the next slash are both cut.
    const Case cases[] = {
        {u"/CBADDRESS=\"cb1\" /AGENTPORT=8443 /CONNECTLOGIN=true", u"cb1", 8443, 1},
        {u"/cbaddress=\"\"c\"b\"1\"  /CONNECTLOGIN=False", u"cb1", 0, 0},
        {u"/CONNECTLOGIN=1", u"", 0, 1},
        {u"/CONNECTLOGIN=", u"", 0, 0},
        {u"/CONNECTLOGIN", u"", 0, -1},
        {u"/X=/CBADDRESS=a=b", u"", 0, -1},  // the last "=" ends the name
        {u"CBADDRESS=cb1", u"", 0, -1},      // no slash, no parameter
    };
    for (const Case& c : cases) {
        CKSInstall install;
        CKSInstallParams params;
        install.ParseParameters(c.text, params);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(params.m_brokerAddress)), c.address) << Utf16ToUtf8(c.text);
        EXPECT_EQ(params.m_agentPort, c.port) << Utf16ToUtf8(c.text);
        EXPECT_EQ(params.m_connectLoginDefault, c.connectLogin) << Utf16ToUtf8(c.text);
    }
}

// Each name is checked twice, for the yes or no answer and for the address behind it, because a
// wrong cut could still give a plain yes.
TEST_F(KSInstallTest, IsBrokerAddressSpecifiedReadsTheSetupFileName) {
    struct Case {
        const char* setup;
        bool specified;
        const char16_t* address;
    };
    // A single underscore keeps its digits, so "Setup_123" means the address 123, while "_17"
    // after cb1 is cut and "_v2" is not. The path with forward slashes has no extension, and the
    // underscore of the folder "dl_x" does not count.
    const Case cases[] = {
        {"C:\\dl\\Setup_cb1_17.exe", true, u"cb1"},   {"C:\\dl\\Setup_cb1_v2.exe", true, u"cb1_v2"},
        {"C:\\dl\\Setup_cb1_.exe", true, u"cb1"},     {"C:\\dl\\Setup_123.exe", true, u"123"},
        {"C:\\dl\\Setup.exe", false, u""},            {"/home/me/Setup_cb9_2", true, u"cb9"},
        {"C:\\dl_x\\Setup.exe", false, u""},
    };
    for (const Case& c : cases) {
        CKSInstall install;
        EXPECT_EQ(install.IsBrokerAddressSpecified(c.setup, u""), c.specified) << c.setup;
        CKSInstallParams params;
        install.FindBrokerAddress(c.setup, u"", params);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(params.m_brokerAddress)), c.address) << c.setup;
    }
    // Without an underscore in the file name the parameter's address is enough.
    CKSInstall install;
    EXPECT_TRUE(install.IsBrokerAddressSpecified("C:\\dl\\Setup.exe", u"/CBADDRESS=cb1"));
}

// The buffer is filled with x beforehand, so the comparisons over 8 bytes also show that nothing
// beyond the given size is written.
TEST_F(KSInstallTest, GetStringConfigCutsToTheBufferAtACharacterBoundary) {
    CKSInstall install;
    install.WriteStringConfig(u"agent", u"broker_address", u"abcdef");
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    install.GetStringConfig(u"agent", u"broker_address", buffer, 4);
    // With size 4 there is room for three characters and the null; the x bytes from index 4 on are
    // outside the stated size.
    EXPECT_EQ(std::memcmp(buffer, "abc\0xxxx", 8), 0);
    // Null buffer or size 0: nothing written; an unknown name leaves the buffer alone.
    install.GetStringConfig(u"agent", u"broker_address", nullptr, 4);
    std::memset(buffer, 'x', sizeof buffer);
    install.GetStringConfig(u"agent", u"broker_address", buffer, 0);
    install.GetStringConfig(u"agent", u"nothing", buffer, 8);
    install.GetStringConfig(u"nothing", u"broker_address", buffer, 8);
    EXPECT_EQ(std::memcmp(buffer, "xxxxxxxx", 8), 0);
    // Section and key are found in any case. All 8 bytes are given this time, so the two after the
    // text become zeros.
    install.GetStringConfig(u"AGENT", u"Broker_Address", buffer, 8);
    EXPECT_EQ(std::memcmp(buffer, "abcdef\0\0", 8), 0);
    // "é" is two bytes: in 3 bytes only "a" and the zeros fit.
    install.WriteStringConfig(u"connect", u"broker_address", u"a\u00e9b");
    std::memset(buffer, 'x', sizeof buffer);
    // The text is the bytes 61 C3 A9 62. Size 3 allows two of them, but the byte at index 2 is A9,
    // a continuation, so the cut moves back to 1. With size 4 the cut falls before b and é stays
    // whole.
    install.GetStringConfig(u"connect", u"broker_address", buffer, 3);
    EXPECT_EQ(std::memcmp(buffer, "a\0\0xxxxx", 8), 0);
    install.GetStringConfig(u"connect", u"broker_address", buffer, 4);
    EXPECT_EQ(std::memcmp(buffer, "a\xc3\xa9\0xxxx", 8), 0);
}

// Checks the stored text as well as the text read back, which GetStringConfig joins with commas.
TEST_F(KSInstallTest, TheAgentsAddressListIsSplitAtCommasElseAtSpaces) {
    struct Case {
        const char16_t* value;
        const char16_t* stored;
        const char16_t* read;
    };
    // "a,b c" contains a comma, so its space belongs to the second address. The two spaces in "a
    // b" leave an empty piece, which must not be stored. In " a , b ,a" blanks around the
    // addresses and the repeated a are gone from the stored list.
    const Case cases[] = {
        {u"a,b c", u"a,b c", u"a,b c"},
        {u"a b", u"a,b", u"a,b"},
        {u" a , b ,a", u"a,b", u"a,b"},
        {u"a  b", u"a,b", u"a,b"},
        {u"one", u"one", u"one"},
    };
    for (const Case& c : cases) {
        CKSInstall install;
        install.WriteStringConfig(u"agent", u"broker_address", c.value);
        EXPECT_EQ(Text(kAgentKey, u"BrokerAddress"), std::u16string(c.stored)) << Utf16ToUtf8(c.value);
        char buffer[64] = {};
        install.GetStringConfig(u"agent", u"broker_address", buffer, sizeof buffer);
        EXPECT_EQ(Utf8ToUtf16(buffer), c.read) << Utf16ToUtf8(c.value);
    }
}

// Goes through the supported pairs of section and key, then through pairs that must have no
// effect.
TEST_F(KSInstallTest, SettingsOfTheTableAreReadAndWrittenOthersIgnored) {
    CKSInstall install;
    // Nothing has been stored yet, so these are the defaults: auto-discovery is on for both.
    EXPECT_TRUE(install.GetBoolConfig(u"connect", u"auto_discover"));
    EXPECT_TRUE(install.GetBoolConfig(u"Agent", u"AUTO_DISCOVER"));
    install.WriteBoolConfig(u"connect", u"auto_discover", false);
    install.WriteBoolConfig(u"agent", u"auto_discover", false);
    install.WriteIntConfig(u"connect", u"broker_registry_storage", 2);
    EXPECT_FALSE(install.GetBoolConfig(u"connect", u"auto_discover"));
    EXPECT_FALSE(install.GetBoolConfig(u"agent", u"auto_discover"));
    EXPECT_EQ(install.GetIntConfig(u"connect", u"broker_registry_storage"), 2);
    EXPECT_EQ(Number(kClientKey, u"AutoDiscover"), 0u);
    EXPECT_EQ(Number(kAgentKey, u"AutoDiscover"), 0u);
    EXPECT_EQ(Number(kClientKey, u"BrokerRegistryStorage"), 2u);

    // Each of these calls has a known section or a known key but not a valid pair, and none may
    // change a setting made above.
    install.WriteBoolConfig(u"other", u"auto_discover", true);
    install.WriteBoolConfig(u"agent", u"other", true);
    install.WriteIntConfig(u"agent", u"broker_registry_storage", 5);
    install.WriteStringConfig(u"connect", u"other", u"x");
    EXPECT_FALSE(install.GetBoolConfig(u"agent", u"auto_discover"));
    EXPECT_FALSE(install.GetBoolConfig(u"agent", u"other"));
    EXPECT_EQ(install.GetIntConfig(u"agent", u"broker_registry_storage"), 0);
    EXPECT_EQ(Number(kClientKey, u"BrokerRegistryStorage"), 2u);
    EXPECT_EQ(Text(kClientKey, u"other"), std::nullopt);

    // The read actions give the values held since the configuration was made.
    CKSRegistry(kAgentKey, HKEY_LOCAL_MACHINE, true).WriteDWORD(u"AutoDiscover", 1);
    // The living object still answers false although 1 is stored now; a fresh CKSInstall reads the
    // registry again and answers true.
    EXPECT_FALSE(install.GetBoolConfig(u"agent", u"auto_discover"));
    EXPECT_TRUE(CKSInstall().GetBoolConfig(u"agent", u"auto_discover"));
}

class KSInstallUsersTest : public KSInstallTest {
protected:
    static detail::Identity User(const char16_t* name, unsigned uid) { return test::MakeIdentity(name, uid, false); }

    // An AddrMRU with a value and a sub-key in the user's own hive, beside a value that stays.
    static void MakeMru(const detail::Identity* who) {
        // A null pointer means the identity of the test itself. The optional is declared before
        // the registry objects, so the identity is given back only after they have been closed.
        std::optional<test::ScopedIdentity> as;
        if (who) as.emplace(*who);
        CKSRegistry mru(u"Software\\Kestrova\\Kestrova Connect\\AddrMRU\\Deeper", HKEY_CURRENT_USER, true);
        // Stops at once if the key could not be made; otherwise a later check that the list is
        // gone would pass without proving anything.
        ASSERT_TRUE(mru.m_hKey);
        mru.WriteString(u"0", u"old.example");
        CKSRegistry(kClientKey, HKEY_CURRENT_USER, true).WriteString(u"Kept", u"yes");
    }
    static bool HasMru(const detail::Identity& who) {
        test::ScopedIdentity as(who);
        return CKSRegistry::KeyExists(HKEY_CURRENT_USER, u"Software\\Kestrova\\Kestrova Connect\\AddrMRU");
    }
    // "Kept" lies directly in the client's key, beside AddrMRU. If it is gone, the deletion has
    // taken too much.
    static bool HasKept(const detail::Identity& who) {
        test::ScopedIdentity as(who);
        return Text(HKEY_CURRENT_USER, kClientKey, u"Kept") == std::u16string(u"yes");
    }
};

// One call has to reach the hives of users other than the caller, and a user without a list must
// not stand in its way.
TEST_F(KSInstallUsersTest, ANewClientAddressRemovesEveryUsersAddressList) {
    const detail::Identity alice = User(u"alice", 1001), bob = User(u"bob", 1002), carol = User(u"carol", 1003);
    const detail::Identity self = detail::CurrentIdentity();
    MakeMru(nullptr);
    MakeMru(&alice);
    MakeMru(&bob);
    {
        // carol has the client's key but no AddrMRU, which exercises the branch for a key that is
        // not found.
        test::ScopedIdentity as(carol);
        CKSRegistry(kClientKey, HKEY_CURRENT_USER, true).WriteString(u"Kept", u"yes");  // no list to remove
    }
    CKSInstall install;
    // No address is held yet, so cb1 counts as a change and the lists are removed.
    install.WriteStringConfig(u"connect", u"broker_address", u"cb1");
    for (const detail::Identity* who : {&self, &alice, &bob, &carol}) {
        EXPECT_FALSE(HasMru(*who)) << Utf16ToUtf8(who->userName);
        EXPECT_TRUE(HasKept(*who)) << Utf16ToUtf8(who->userName);
    }
    EXPECT_EQ(Text(kClientKey, u"BrokerAddress"), std::u16string(u"cb1"));

    // The same address again leaves a new list alone; another one removes it.
    MakeMru(&alice);
    // cb1 equals the held address, so alice's new list stays. "CB1" differs in case only, and that
    // is enough for a removal.
    install.WriteStringConfig(u"connect", u"broker_address", u"cb1");
    EXPECT_TRUE(HasMru(alice));
    install.WriteStringConfig(u"connect", u"broker_address", u"CB1");
    EXPECT_FALSE(HasMru(alice));
}

// The first half gives all three settings, the second gives none that would have to be written.
TEST_F(KSInstallUsersTest, ConfigureKestrovaConnectWritesAddressConnectAtLoginAndLanguage) {
    const detail::Identity alice = User(u"alice", 1001);
    MakeMru(&alice);
    {
        CKSInstall install;
        // The file name gives cb7, its counter 3 being cut. The 0 differs from the held default
        // and is therefore written, and the language loses its blanks and the tab.
        install.ConfigureKestrovaConnect(u"C:\\dl\\KestrovaConnect_cb7_3.exe", u"/CONNECTLOGIN=0", u"  de-DE \t");
    }
    EXPECT_EQ(Text(kClientKey, u"BrokerAddress"), std::u16string(u"cb7"));
    EXPECT_EQ(Number(kClientKey, u"AutoDiscover"), 0u);
    EXPECT_EQ(Number(kClientKey, u"LoginConnectDefault"), 0u);
    EXPECT_EQ(Text(HKEY_CURRENT_USER, kClientKey, u"Language"), std::u16string(u"de-DE"));
    EXPECT_FALSE(HasMru(alice));

    // Nothing given, nothing written: the value equal to the held default is not written either.
    kes::test::ScopedTempRoot fresh;
    {
        // "Setup.exe" names no broker, 1 equals the held login default, and a language of one
        // blank is empty after trimming, so the three values must be missing.
        CKSInstall install;
        install.ConfigureKestrovaConnect(u"Setup.exe", u"/CONNECTLOGIN=1", u" ");
    }
    EXPECT_EQ(Text(kClientKey, u"BrokerAddress"), std::nullopt);
    EXPECT_EQ(Number(kClientKey, u"LoginConnectDefault"), std::nullopt);
    EXPECT_EQ(Text(HKEY_CURRENT_USER, kClientKey, u"Language"), std::nullopt);
}

// Compares the view flags of the configurations with and without WOW64.
TEST_F(KSInstallTest, UnderWow64TheConfigurationsUseThe64BitView) {
    {
        CKSInstall install;
        EXPECT_FALSE(install.m_wow64);
        EXPECT_EQ(install.GetServiceConfig()->m_wow64Flag, 0u);
        EXPECT_EQ(install.GetConnectConfig()->m_wow64Flag, 0u);
    }
    test::SetWow64Guest(true);
    CKSInstall install;
    // Can be switched back at once, because the constructor asks only once and the object keeps
    // its answer; the configurations made afterwards still get the 64-bit flag.
    test::SetWow64Guest(false);
    EXPECT_TRUE(install.m_wow64);
    EXPECT_EQ(install.GetServiceConfig()->m_wow64Flag, KEY_WOW64_64KEY);
    EXPECT_EQ(install.GetConnectConfig()->m_wow64Flag, KEY_WOW64_64KEY);
    install.WriteStringConfig(u"agent", u"broker_address", u"cb64");
    EXPECT_EQ(Text(kAgentKey, u"BrokerAddress"), std::u16string(u"cb64"));  // the two views are one
}

// The definition of a service as the manager answers it.
struct Definition {
    // Stays false when the service could not be opened, and the other members then keep their
    // empty starting values.
    bool found = false;
    DWORD type = 0, start = 0, errorControl = 0;
    std::u16string path, dependencies, account, display, description;
    DWORD reset = 0;
    std::vector<std::pair<DWORD, DWORD>> actions;
};

// Collects a service's definition in one structure. Each text is copied out before the next query,
// since the queries share one buffer and their pointers lead into it.
Definition Read(const WCHAR* name) {
    Definition d;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_CONFIG);
    if (service) {
        d.found = true;
        // Larger than the structures themselves, because the service manager places the strings
        // behind them in the same memory.
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
            d.type = config->dwServiceType;
            d.start = config->dwStartType;
            d.errorControl = config->dwErrorControl;
            d.path = config->lpBinaryPathName;
            // The list is a row of null-terminated names closed by an empty one. Each name gets a
            // semicolon, so order and number can be compared as one text.
            for (const WCHAR* p = config->lpDependencies; *p; p += wcslen(p) + 1) d.dependencies += std::u16string(p) + u";";
            d.account = config->lpServiceStartName;
            d.display = config->lpDisplayName;
        }
        if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), 8192, &needed)) {
            // The pointer is null for a service without a description, and a std::u16string must
            // not be made from that.
            const WCHAR* text = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription;
            d.description = text ? text : u"";
        }
        if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), 8192, &needed)) {
            const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
            d.reset = failure->dwResetPeriod;
            for (DWORD i = 0; i < failure->cActions; ++i)
                d.actions.push_back({failure->lpsaActions[i].Type, failure->lpsaActions[i].Delay});
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return d;
}

void Define(const WCHAR* name) {
    test::ServiceDefinition d;
    d.name = name;
    d.imagePath = std::u16string(u"C:\\Windows\\System32\\") + name + u".exe";
    ASSERT_TRUE(test::DefineService(d));
}

class KSInstallServicesTest : public KSInstallTest {
protected:
    void SetUp() override {
        KSInstallTest::SetUp();
        // A firewall that initialises, the WMI service, Remote Desktop Services defined but stopped.
        Define(u"MpsSvc");
        Define(u"wmiApSrv");
        // Defined without being started, so RegisterAgent finds the service but must leave it out
        // of the dependencies.
        Define(u"TermService");
    }
    void TearDown() override {
        // Some tests leave the WOW64 setting on; it is taken back here so that it does not reach
        // the next test.
        test::SetWow64Guest(false);
        KSInstallTest::TearDown();
    }
};

// Follows one service through creation and change, and separates what a second registration
// replaces from what it leaves to the administrator.
TEST_F(KSInstallServicesTest, RegisterAgentDefinesTheServiceAndASecondCallChangesIt) {
    CKSInstall install;
    // The setup writes the agent's settings first, so the service is made over its settings key.
    install.ConfigureKestrovaAgent(u"Setup.exe", u"/CBADDRESS=cb1");
    ASSERT_TRUE(install.RegisterAgent(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe"));
    EXPECT_EQ(Text(kAgentKey, u"BrokerAddress"), std::u16string(u"cb1"));
    Definition d = Read(u"KestrovaAgent");
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.path, u"\"C:\\Program Files\\Kestrova\\KestrovaAgent.exe\" /service");
    EXPECT_EQ(d.type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(d.start, SERVICE_AUTO_START);
    EXPECT_EQ(d.errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(d.account, u"LocalSystem");
    EXPECT_EQ(d.display, u"Kestrova Agent");
    // TermService is missing because it is stopped, and the USB service because it is not defined
    // yet. The three fixed names come last.
    EXPECT_EQ(d.dependencies, u"MpsSvc;wmiApSrv;LanmanWorkstation;NetBIOS;RPCSS;");
    EXPECT_EQ(d.description, u"Executes Kestrova Connection Broker requests.");
    // The reset period and the three actions together mean two immediate restarts and then none.
    EXPECT_EQ(d.reset, INFINITE);
    const std::vector<std::pair<DWORD, DWORD>> actions = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}, {SC_ACTION_NONE, 0}};
    EXPECT_EQ(d.actions, actions);

    // The second run: a new path, the USB service now there, a description an administrator
    // changed, an older interactive type and the 32-bit installer's "WOW64" value.
    Define(u"ksusbredirectorsrv");
    {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, u"KestrovaAgent", SERVICE_ALL_ACCESS);
        WCHAR text[] = u"Changed by hand";
        SERVICE_DESCRIPTIONW description{text};
        ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
        // 0x110 is the own-process type combined with the interactive flag. The second
        // registration has to drop the flag but keep the demand start set here.
        ASSERT_TRUE(ChangeServiceConfigW(service, 0x110, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        CKSRegistry(u"SYSTEM\\CurrentControlSet\\Services\\KestrovaAgent", HKEY_LOCAL_MACHINE).WriteDWORD(u"WOW64", 1);
    }
    // The object was made before this switch, so its m_wow64 is still false; RegisterAgent asks
    // again itself and therefore removes the "WOW64" value.
    test::SetWow64Guest(true);
    ASSERT_TRUE(install.RegisterAgent(u"D:\\Kestrova\\KestrovaAgent.exe"));
    d = Read(u"KestrovaAgent");
    EXPECT_EQ(d.path, u"\"D:\\Kestrova\\KestrovaAgent.exe\" /service");
    EXPECT_EQ(d.dependencies, u"MpsSvc;wmiApSrv;ksusbredirectorsrv;LanmanWorkstation;NetBIOS;RPCSS;");
    // The description is set only on creation, so the text changed by hand is still there.
    EXPECT_EQ(d.description, u"Changed by hand");
    EXPECT_EQ(d.type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(d.start, SERVICE_DEMAND_START);  // the start type is the administrator's
    EXPECT_EQ(d.actions, actions);
    EXPECT_FALSE(CKSRegistry(u"SYSTEM\\CurrentControlSet\\Services\\KestrovaAgent", HKEY_LOCAL_MACHINE, false, true)
                     .ValueExists(u"WOW64"));
}

// MpsSvc is defined by the fixture and would pass the check for existence; it is the failed
// initialization that keeps it out.
TEST_F(KSInstallServicesTest, AFirewallThatCannotBeInitialisedIsNoDependency) {
    test::SetFirewallServiceStopped(true);
    CKSInstall install;
    ASSERT_TRUE(install.RegisterAgent(u"C:\\A\\KestrovaAgent.exe"));
    EXPECT_EQ(Read(u"KestrovaAgent").dependencies, u"wmiApSrv;LanmanWorkstation;NetBIOS;RPCSS;");
}

// Although MpsSvc and wmiApSrv exist here, the updater does not look for them; its list is the
// same on each machine.
TEST_F(KSInstallServicesTest, TheUpdateServiceHasTheFixedDependenciesAndNoFailureActions) {
    CKSInstall install;
    ASSERT_TRUE(install.RegisterUpdateService(u"C:\\A\\KestrovaUpdate.exe", u"KestrovaUpdate", u"Kestrova Update",
                                              u"Manages Kestrova Connect updates"));
    Definition d = Read(u"KestrovaUpdate");
    EXPECT_EQ(d.path, u"\"C:\\A\\KestrovaUpdate.exe\" /service");
    EXPECT_EQ(d.dependencies, u"LanmanWorkstation;NetBIOS;RPCSS;");
    EXPECT_EQ(d.description, u"Manages Kestrova Connect updates");
    EXPECT_EQ(d.type, SERVICE_WIN32_OWN_PROCESS);
    // DefineService is called without failure actions for the updater, so none may be stored.
    EXPECT_TRUE(d.actions.empty());
    // A second run changes it.
    EXPECT_TRUE(install.RegisterUpdateService(u"C:\\B\\KestrovaUpdate.exe", u"KestrovaUpdate", u"Kestrova Update",
                                              u"Manages Kestrova Connect updates"));
    EXPECT_EQ(Read(u"KestrovaUpdate").path, u"\"C:\\B\\KestrovaUpdate.exe\" /service");
}

// Covers removal of nothing, removal of what is there, and a new registration directly afterwards.
TEST_F(KSInstallServicesTest, UnregisteringWithoutServicesSucceedsAndRemovesWhatIsThere) {
    CKSInstall install;
    // Nothing to delete counts as success, so an uninstall can be repeated.
    EXPECT_TRUE(install.UnregisterAgent());
    EXPECT_TRUE(install.DeleteService(u"KestrovaUpdate"));
    ASSERT_TRUE(install.RegisterAgent(u"C:\\A\\KestrovaAgent.exe"));
    Define(u"KestrovaWindowsAgent");
    // The event source is registered here by hand, so that its absence below shows that
    // DeleteService removed it.
    ASSERT_TRUE(CKSRegistry::RegisterEventSource(u"KestrovaAgent", u"C:\\A\\KestrovaAgent.exe", 0, 7));
    EXPECT_TRUE(install.UnregisterAgent());
    EXPECT_FALSE(Read(u"KestrovaAgent").found);
    EXPECT_FALSE(Read(u"KestrovaWindowsAgent").found);
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE,
                                        u"System\\CurrentControlSet\\Services\\EventLog\\Application\\KestrovaAgent"));
    // A registration right after the removal defines the service anew.
    EXPECT_TRUE(install.RegisterAgent(u"C:\\A\\KestrovaAgent.exe"));
    // The description is written only when a service is created, so finding it proves that the
    // service was made anew and not changed.
    EXPECT_EQ(Read(u"KestrovaAgent").description, u"Executes Kestrova Connection Broker requests.");
}

// Compares whole entries without regard to case or surrounding blanks; a longer path that merely
// begins with the text must stay.
TEST_F(KSInstallTest, RemoveUserinitValueDropsWholeEntriesOnly) {
    struct Case {
        const char16_t* before;
        const char16_t* text;
        const char16_t* after;
    };
    // In the first case the pieces are "userinit.exe", the program and "", and without the program
    // they join to "userinit.exe,". The fourth has no final comma, so none appears after both X
    // are removed. An empty text removes nothing, not even the empty piece after the comma.
    const Case cases[] = {
        {u"userinit.exe,C:\\P\\KestrovaDesktop.exe,", u"C:\\P\\KestrovaDesktop.exe", u"userinit.exe,"},
        {u"C:\\Windows\\system32\\userinit.exe, c:\\p\\kestrovadesktop.EXE ,", u"C:\\P\\KestrovaDesktop.exe",
         u"C:\\Windows\\system32\\userinit.exe,"},
        {u"userinit.exe,C:\\P\\KestrovaDesktop.exe.bak,", u"C:\\P\\KestrovaDesktop.exe",
         u"userinit.exe,C:\\P\\KestrovaDesktop.exe.bak,"},
        {u"userinit.exe,X,C:\\Q\\other.exe,X", u"X", u"userinit.exe,C:\\Q\\other.exe"},
        {u"userinit.exe,", u"", u"userinit.exe,"},
    };
    for (const Case& c : cases) {
        CKSRegistry(u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", HKEY_LOCAL_MACHINE, true)
            .WriteString(u"Userinit", c.before);
        CKSInstall install;
        install.RemoveUserinitValue(c.text);
        EXPECT_EQ(Text(u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", u"Userinit"),
                  std::u16string(c.after))
            << Utf16ToUtf8(c.before);
    }
    // No value, nothing written.
    kes::test::ScopedTempRoot fresh;
    CKSInstall().RemoveUserinitValue(u"C:\\P\\KestrovaDesktop.exe");
    EXPECT_EQ(Text(u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", u"Userinit"), std::nullopt);
}

// Calls EditUserinit directly with add set, as RemoveUserinitValue uses only the removing
// direction.
TEST_F(KSInstallTest, TheAddingDirectionPutsTheProgramAfterUserinit) {
    const WCHAR* key = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
    CKSRegistry(key, HKEY_LOCAL_MACHINE, true).WriteString(u"Userinit", u"C:\\W\\userinit.exe,");
    CKSInstall install;
    install.EditUserinit(u"C:\\P\\KestrovaDesktop.exe", true, KEY_WOW64_64KEY);
    EXPECT_EQ(Text(key, u"Userinit"), std::u16string(u"C:\\W\\userinit.exe,C:\\P\\KestrovaDesktop.exe,"));
    install.EditUserinit(u"c:\\p\\kestrovadesktop.exe", true, KEY_WOW64_64KEY);  // there already
    EXPECT_EQ(Text(key, u"Userinit"), std::u16string(u"C:\\W\\userinit.exe,C:\\P\\KestrovaDesktop.exe,"));
    // Without userinit.exe in the value there is no place to insert after, so the program goes to
    // the front, followed by a comma and the former text.
    CKSRegistry(key, HKEY_LOCAL_MACHINE).WriteString(u"Userinit", u"other.exe");
    install.EditUserinit(u"K.exe", true, 0);
    EXPECT_EQ(Text(key, u"Userinit"), std::u16string(u"K.exe,other.exe"));
}

// Each of the two product names may remove its own exception only, which is why the other entries
// are checked after each step.
TEST_F(KSInstallTest, UnloadFromFirewallRemovesTheAgentsProgramOrTheUsbPort) {
    const WCHAR* program = u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe";
    {
        CKSFirewall firewall;
        ASSERT_TRUE(SUCCEEDED(firewall.Initialize(COINIT_MULTITHREADED)));
        firewall.SetApplicationException(program, u"Kestrova Agent", true);
        ASSERT_TRUE(SUCCEEDED(firewall.AddPort(20020, NET_FW_IP_PROTOCOL_TCP, u"Kestrova USB Port")));
        // A neighbouring port that must survive, showing that the removal goes by port number.
        ASSERT_TRUE(SUCCEEDED(firewall.AddPort(20021, NET_FW_IP_PROTOCOL_TCP, u"Other")));
    }
    // Loads the stored firewall state anew at each call, so a check never sees a copy from before
    // the removal.
    auto model = [] {
        detail::FirewallModel m;
        EXPECT_EQ(detail::LoadFirewallModel(m), S_OK);
        return m;
    };
    ASSERT_EQ(model().rules.size(), 1u);
    CKSInstall install;
    // An unknown product name leaves both the program rule and the port in place.
    install.UnloadFromFirewall(u"Kestrova Viewer", program);
    EXPECT_EQ(model().rules.size(), 1u);
    EXPECT_NE(model().FindPort(20020, NET_FW_IP_PROTOCOL_TCP), nullptr);
    // The name is matched in any case and removes the agent's rule, while the client's port stays.
    install.UnloadFromFirewall(u"KESTROVA AGENT", program);
    EXPECT_TRUE(model().rules.empty());
    EXPECT_NE(model().FindPort(20020, NET_FW_IP_PROTOCOL_TCP), nullptr);
    // The path is empty because the client's branch returns before programPath is used.
    install.UnloadFromFirewall(u"Kestrova Connect", u"");
    EXPECT_EQ(model().FindPort(20020, NET_FW_IP_PROTOCOL_TCP), nullptr);
    EXPECT_NE(model().FindPort(20021, NET_FW_IP_PROTOCOL_TCP), nullptr);
    // Gone already counts as removed; a stopped firewall is left alone.
    install.UnloadFromFirewall(u"Kestrova Connect", u"");
    test::SetFirewallServiceStopped(true);
    install.UnloadFromFirewall(u"Kestrova Agent", program);
    test::SetFirewallServiceStopped(false);
}

}  // namespace
