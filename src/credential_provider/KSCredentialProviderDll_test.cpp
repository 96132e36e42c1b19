#include "credential_provider/ProviderFixture_test.h"

#include "platform/session/Wts.h"
#include "platform/sysinfo/Version.h"
#include "support/ScopedEnv.h"

using namespace win;

namespace {

class ProviderModule : public kes::test::ProviderFixture {};

enum class Guid { Absent, Own, Other };

struct ModeCase {
    const char* name;
    int agentSignOn;   // -1: no agent key
    bool remote;
    int clientSignOn;  // -1: no client key
    Guid agentGuid;
    Guid clientGuid;
    DWORD windowsMajor;
    DWORD windowsMinor;
    const char* server;   // "is" or "is not"
    const char* client;
    const char* wrapped;  // the wrapped class, as logged
};

constexpr const char* kPassword = "{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}";
constexpr const char* kLegacyPassword = "{6F45DC1E-5384-457A-BC13-2CD81B0D28ED}";
constexpr const char* kOther = "{11111111-2222-3333-4444-555555555555}";

const ModeCase kModes[] = {
    {"agent sign-on", 1, false, -1, Guid::Absent, Guid::Absent, 10, 0, "is", "is not", kPassword},
    {"agent sign-on off", 0, false, -1, Guid::Absent, Guid::Absent, 10, 0, "is not", "is not", kPassword},
    {"agent sign-on, remote", 1, true, -1, Guid::Absent, Guid::Absent, 10, 0, "is not", "is not", kPassword},
    {"client sign-on", -1, false, 1, Guid::Absent, Guid::Absent, 10, 0, "is not", "is", kPassword},
    {"client sign-on, remote", -1, true, 1, Guid::Absent, Guid::Absent, 10, 0, "is not", "is", kPassword},
    {"client sign-on off", -1, false, 0, Guid::Absent, Guid::Absent, 10, 0, "is not", "is not", kPassword},
    {"both", 1, false, 1, Guid::Absent, Guid::Absent, 10, 0, "is", "is", kPassword},
    {"agent names our own class", 1, false, -1, Guid::Own, Guid::Absent, 10, 0, "is", "is not", kPassword},
    {"agent names another", 1, false, -1, Guid::Other, Guid::Absent, 10, 0, "is", "is not", kOther},
    {"client names another", -1, false, 1, Guid::Absent, Guid::Other, 10, 0, "is not", "is", kOther},
    {"the agent key decides", 1, false, 1, Guid::Absent, Guid::Other, 10, 0, "is", "is", kPassword},
    {"Windows 7", 1, false, -1, Guid::Absent, Guid::Absent, 6, 1, "is", "is not", kLegacyPassword},
    {"Windows 7, our own class", 1, false, -1, Guid::Own, Guid::Absent, 6, 1, "is", "is not", kLegacyPassword},
};

std::u16string GuidValue(Guid g) {
    return g == Guid::Own ? u"{FBB84E18-4558-4834-9B97-3673E307BD90}" : u"11111111-2222-3333-4444-555555555555";
}

// The mode lines at load, and the wrapped class; the settings are only read.
TEST_F(ProviderModule, LogsTheSignOnModesAndTheWrappedProvider) {
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.name);
        kes::test::ScopedTempRoot root;  // a machine of its own for each case
        std::filesystem::create_directories(root.Path() + "/drive_c/logs");
        kes::test::LogonHost::RegisterProvider();
        ASSERT_TRUE(test::AddSession(test::MakeSession(1, u"Console", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_CONSOLE)));
        ASSERT_TRUE(test::AddSession(test::MakeSession(2, u"RDP-Tcp#1", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_RDP)));
        if (c.agentSignOn >= 0) MakeKey(kes::test::kAgentKey, static_cast<DWORD>(c.agentSignOn));
        if (c.clientSignOn >= 0) MakeKey(kes::test::kClientKey, static_cast<DWORD>(c.clientSignOn));
        if (c.agentGuid != Guid::Absent) SetString(kes::test::kAgentKey, u"CredentialProviderGUID", GuidValue(c.agentGuid));
        if (c.clientGuid != Guid::Absent)
            SetString(kes::test::kClientKey, u"CredentialProviderGUID", GuidValue(c.clientGuid));
        detail::WindowsVersion version;
        version.major = c.windowsMajor;
        version.minor = c.windowsMinor;
        test::ScopedWindowsVersion windows(version);
        kes::test::ScopedEnv session("KESTROVA_SESSION_ID", c.remote ? "2" : "1");

        ASSERT_EQ(Host().CreateFilter(), S_OK);
        ASSERT_TRUE(UnloadProvider());

        const std::string log = ReadLog(root.Path());
        EXPECT_NE(log.find("Kestrova Credential Provider"), std::string::npos) << log;
        EXPECT_NE(log.find("TRC: Running in Connection Broker mode"), std::string::npos) << log;
        EXPECT_NE(log.find(c.remote ? "TRC: Remote Desktop process" : "TRC: Console session process"), std::string::npos);
        EXPECT_NE(log.find(std::string("INF: Server Side SSO ") + c.server + " enabled"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("INF: Client Side SSO ") + c.client + " enabled"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("INF: Wrapped credential provider guid(") + c.wrapped + ")"), std::string::npos)
            << log;
        // Read only: no identifiers written, no key made.
        EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kes::test::kAgentKey, u"AgentID"));
        EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kes::test::kClientKey, u"ClientID"));
        EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kes::test::kClientKey, u"BrokerRegistryStorage"));
        EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, kes::test::kAgentKey), c.agentSignOn >= 0);
        EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, kes::test::kClientKey), c.clientSignOn >= 0);
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kes::test::kClientKey));
    }
}

}  // namespace
