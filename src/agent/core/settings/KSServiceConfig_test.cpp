/*
 * Drives the service settings through the registry: a test writes values to the agent key or
 * Winlogon, builds a CKSServiceConfig and looks at its members, which the constructor has already
 * filled. Order therefore matters: a value written after construction shows up through a getter
 * that reads again or in a second object. The second object also serves as the agent's next start,
 * proving that ids and ports really reached the registry. Installed options and the desktop
 * settings block depend on more than the agent key, so their tests also set up Winlogon, a program
 * file or a block owner.
 */
#include "agent/core/settings/KSServiceConfig.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace win;

constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kWinlogon = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// Turns the string into a value type, so that EXPECT_EQ compares characters and not pointers.
std::u16string U(const CKSString& s) { return static_cast<const WCHAR*>(s); }

// The form a generated id must have: exactly 32 digits, letters in upper case. The length is
// tested first because an empty id would pass the loop, which would find nothing to reject.
bool IsUpperHexId(const std::u16string& id) {
    if (id.size() != 32) return false;
    for (char16_t c : id)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

// Copies the option texts out in list order, so one comparison checks both which options are there
// and their sequence.
std::vector<std::u16string> Options(CKSServiceConfig& config) {
    CKSList<CKSString> list;
    config.GetInstalledOptions(list);
    std::vector<std::u16string> out;
    // GetNext returns the element at pos and moves pos on; pos turns null after the tail, and is
    // null at once for an empty list.
    for (POSITION pos = list.GetHeadPosition(); pos;) out.push_back(U(list.GetNext(pos)));
    return out;
}

class KSServiceConfigTest : public kes::test::TempRoot {
protected:
    // Must also make a missing key: the case table deletes both keys and then writes through this.
    static CKSRegistry Key(const WCHAR* path = kAgentKey) { return CKSRegistry(path, HKEY_LOCAL_MACHINE, true); }
};

TEST_F(KSServiceConfigTest, AFreshMachineGetsTheAgentsDefaultsAndAKey) {
    CKSServiceConfig config;
    // Nothing has written to the registry yet, so the key can only come from the constructor.
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, kAgentKey));
    EXPECT_EQ(config.m_rpcPort, 8080);
    EXPECT_EQ(config.m_usbPort, 20020);
    EXPECT_EQ(config.m_heartbeatTimeout, 60000u);
    EXPECT_FALSE(config.m_signOnEnabled);
    EXPECT_EQ(config.m_rdpPort, 3389u);
    EXPECT_EQ(U(config.m_hostUuid), u"");
    // 0xA0BF already contains bit 0x8000, so the expected value is 0xA0BF itself.
    EXPECT_EQ(config.GetTraceLevel(), 0xA0BFu | 0x8000u);
    EXPECT_EQ(U(config.m_logFileName), u"KestrovaAgent.log");
    EXPECT_EQ(U(config.m_productName), u"Kestrova Windows Agent");
    // Copied into a vector because a bare array would be compared by its address.
    EXPECT_EQ(std::vector<int>(config.m_programVersion, config.m_programVersion + 4), (std::vector<int>{2024, 1, 4, 0}));
    EXPECT_EQ(U(config.m_brokerCAFile), u"");
    EXPECT_TRUE(config.m_brokerCertificateCheck);
    EXPECT_TRUE(Options(config).empty());

    // Asks for no key to be made; it exists by now through the object above. The name passed in
    // replaces the agent's own log name.
    CKSServiceConfig provider(u"KestrovaCredentialProvider.log", false);
    EXPECT_EQ(U(provider.m_logFileName), u"KestrovaCredentialProvider.log");
}

// Every row runs the same course: both keys deleted, the row's values written, a first start
// checked, then a second start that must come up with the same id.
TEST_F(KSServiceConfigTest, AgentKeyCases) {
    // The two sides of the length limit for host_uuid: 127 characters are taken whole, 128 give an
    // empty text and not a shortened one.
    const std::u16string longUuid(128, u'7'), longestUuid(127, u'7');
    struct Case {
        const char* what;
        std::function<void(CKSRegistry&)> write;  // the agent key before the first start
        std::function<void(CKSServiceConfig&)> check;
    } cases[] = {
        {"AgentID missing", [](CKSRegistry&) {},
         [](CKSServiceConfig& c) { EXPECT_TRUE(IsUpperHexId(c.m_agentID)); }},
        {"AgentID empty", [](CKSRegistry& k) { k.WriteString(u"AgentID", u""); },
         [](CKSServiceConfig& c) { EXPECT_TRUE(IsUpperHexId(c.m_agentID)); }},
        {"AgentID of 33 characters", [](CKSRegistry& k) { k.WriteString(u"AgentID", u"0123456789ABCDEF0123456789ABCDEF0"); },
         [](CKSServiceConfig& c) {
             // An id that is too long is replaced, not cut: the new one must differ from the first
             // 32 digits of the stored text.
             EXPECT_TRUE(IsUpperHexId(c.m_agentID));
             EXPECT_NE(std::u16string(c.m_agentID), u"0123456789ABCDEF0123456789ABCDEF");
         }},
        {"AgentID not text", [](CKSRegistry& k) { k.WriteDWORD(u"AgentID", 7); },
         [](CKSServiceConfig& c) { EXPECT_TRUE(IsUpperHexId(c.m_agentID)); }},
        {"AgentID of 32 digits", [](CKSRegistry& k) { k.WriteString(u"AgentID", u"00112233445566778899AABBCCDDEEFF"); },
         [](CKSServiceConfig& c) { EXPECT_EQ(std::u16string(c.m_agentID), u"00112233445566778899AABBCCDDEEFF"); }},
        {"HeartbeatTimeout 0xFFFFFFFF", [](CKSRegistry& k) { k.WriteDWORD(u"HeartbeatTimeout", 0xFFFFFFFF); },
         [](CKSServiceConfig& c) {
             // The loaded member and the static reader go separate ways to the value, so both are
             // checked for the fallback to 60000.
             EXPECT_EQ(c.m_heartbeatTimeout, 60000u);
             EXPECT_EQ(CKSServiceConfig::ReadHeartbeatTimeout(), 60000u);
         }},
        {"HeartbeatTimeout 0", [](CKSRegistry& k) { k.WriteDWORD(u"HeartbeatTimeout", 0); },
         [](CKSServiceConfig& c) {
             // Zero is an ordinary value here and is kept; the fallback applies to a missing value
             // and to 0xFFFFFFFF.
             EXPECT_EQ(c.GetHeartbeatTimeout(), 0u);
             EXPECT_EQ(CKSServiceConfig::ReadHeartbeatTimeout(), 0u);
         }},
        {"RpcPort 65616", [](CKSRegistry& k) { k.WriteDWORD(u"RpcPort", 65616); },
         [](CKSServiceConfig& c) {
             // 65616 is 65536 + 80, so the low 16 bits leave port 80.
             EXPECT_EQ(c.m_rpcPort, 80);
             EXPECT_EQ(c.GetRpcPort(), 80);
         }},
        {"USBPort set", [](CKSRegistry& k) { k.WriteDWORD(u"USBPort", 30030); },
         [](CKSServiceConfig& c) { EXPECT_EQ(c.m_usbPort, 30030); }},
        {"host_uuid of 128 characters", [&](CKSRegistry& k) { k.WriteString(u"host_uuid", longUuid.c_str()); },
         [](CKSServiceConfig& c) { EXPECT_EQ(U(c.m_hostUuid), u""); }},
        {"host_uuid of 127 characters", [&](CKSRegistry& k) { k.WriteString(u"host_uuid", longestUuid.c_str()); },
         [&](CKSServiceConfig& c) { EXPECT_EQ(U(c.m_hostUuid), longestUuid); }},
        {"Userinit naming the session program in mixed case",
         [](CKSRegistry&) {
             // The program is the second entry after the comma, with a full path and an upper-case
             // extension; it still has to be recognised.
             Key(kWinlogon).WriteString(u"Userinit",
                                        u"C:\\Windows\\system32\\userinit.exe,C:\\Program Files\\Kestrova\\KestrovaDesktop.EXE");
         },
         [](CKSServiceConfig& c) { EXPECT_EQ(Options(c), (std::vector<std::u16string>{u"End-user experience extension"})); }},
        {"Userinit without it", [](CKSRegistry&) { Key(kWinlogon).WriteString(u"Userinit", u"C:\\Windows\\system32\\userinit.exe,"); },
         [](CKSServiceConfig& c) { EXPECT_TRUE(Options(c).empty()); }},
        {"SignOnEnabled 1", [](CKSRegistry& k) { k.WriteDWORD(u"SignOnEnabled", 1); },
         [](CKSServiceConfig& c) {
             // The value counts twice: as the member and as the installed option for single
             // sign-on.
             EXPECT_TRUE(c.m_signOnEnabled);
             EXPECT_TRUE(c.ReadSignOnEnabled());
             EXPECT_EQ(Options(c), (std::vector<std::u16string>{u"Single sign-on for PCoIP and VNC"}));
         }},
        {"SignOnEnabled 0", [](CKSRegistry& k) { k.WriteDWORD(u"SignOnEnabled", 0); },
         [](CKSServiceConfig& c) {
             // The member follows the number, while ReadSignOnEnabled answers whether the value
             // exists, so the two differ for a stored 0.
             EXPECT_FALSE(c.m_signOnEnabled);
             EXPECT_TRUE(c.ReadSignOnEnabled());  // it exists
         }},
        {"SignOnEnabled missing", [](CKSRegistry&) {},
         [](CKSServiceConfig& c) { EXPECT_FALSE(c.ReadSignOnEnabled()); }},
        {"BrokerCAFile", [](CKSRegistry& k) { k.WriteString(u"BrokerCAFile", u"C:\\ProgramData\\Kestrova\\broker-ca.pem"); },
         [](CKSServiceConfig& c) {
             // Naming a CA file leaves certificate checking on.
             EXPECT_EQ(U(c.m_brokerCAFile), u"C:\\ProgramData\\Kestrova\\broker-ca.pem");
             EXPECT_TRUE(c.m_brokerCertificateCheck);
         }},
        {"BrokerCertificateCheck 0", [](CKSRegistry& k) { k.WriteDWORD(u"BrokerCertificateCheck", 0); },
         [](CKSServiceConfig& c) { EXPECT_FALSE(c.m_brokerCertificateCheck); }},
        {"BrokerCertificateCheck 2", [](CKSRegistry& k) { k.WriteDWORD(u"BrokerCertificateCheck", 2); },
         [](CKSServiceConfig& c) { EXPECT_TRUE(c.GetBrokerCertificateCheck()); }},
        {"metadata endpoints missing", [](CKSRegistry&) {},
         [](CKSServiceConfig& c) {
             EXPECT_EQ(U(c.GetMetadataEndpointAWS()), u"");
             EXPECT_EQ(U(c.GetMetadataEndpointGoogleCloud()), u"");
         }},
        {"metadata endpoints set",
         [](CKSRegistry& k) {
             k.WriteString(u"MetadataEndpointAWS", u"10.20.30.40");
             k.WriteString(u"MetadataEndpointGoogleCloud", u"metadata.test");
         },
         [](CKSServiceConfig& c) {
             EXPECT_EQ(U(c.GetMetadataEndpointAWS()), u"10.20.30.40");
             EXPECT_EQ(U(c.GetMetadataEndpointGoogleCloud()), u"metadata.test");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The values sit in the Parameters subkey, so the whole KestrovaAgent tree goes; otherwise
        // an id or port from the row before would be read again.
        CKSRegistry::DeleteKey(u"System\\CurrentControlSet\\Services", u"KestrovaAgent", true, HKEY_LOCAL_MACHINE);
        CKSRegistry::DeleteKey(u"Software\\Microsoft\\Windows NT\\CurrentVersion", u"Winlogon", true,
                               HKEY_LOCAL_MACHINE);
        {
            // The inner block closes this key before the settings open it for themselves.
            CKSRegistry key = Key();
            c.write(key);
        }
        std::u16string first;
        {
            CKSServiceConfig config;
            c.check(config);
            // Kept outside the block, because config is gone before the second start.
            first = config.m_agentID;
        }
        // Whatever id the first start settled on, written back, is the one the next start reads.
        CKSServiceConfig next;
        EXPECT_EQ(std::u16string(next.m_agentID), first);
        // Reading again must return the stored id and not make another.
        EXPECT_EQ(std::u16string(next.GetAgentID()), first);
    }
}

// Writes through the setters and directly to the registry, then lets a second object read it all
// back.
TEST_F(KSServiceConfigTest, SettersWriteWhatTheNextStartReads) {
    {
        CKSServiceConfig config;
        ASSERT_TRUE(config.SetRpcPort(9090));
        ASSERT_TRUE(config.SetUSBPort(20021));
        // 36 characters go in and the first 32 are kept. The setter cuts where loading a stored
        // text of 33 characters discards it.
        ASSERT_TRUE(config.SetAgentID(u"FFEEDDCCBBAA99887766554433221100TAIL"));
        EXPECT_EQ(std::u16string(config.m_agentID), u"FFEEDDCCBBAA99887766554433221100");
        // The RDP port lives under Terminal Server's key, not the agent's; it is checked below on
        // the next start.
        Key(u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp").WriteDWORD(u"PortNumber", 3390);
        Key().WriteDWORD(u"HeartbeatTimeout", 15000);
        Key().WriteString(u"host_uuid", u"4C4C4544-0042-3510-8052-B4C04F564433");
        EXPECT_EQ(config.GetHeartbeatTimeout(), 15000u);  // getters read again
        EXPECT_EQ(CKSServiceConfig::ReadHeartbeatTimeout(), 15000u);
        config.ReadHostUuid();
        EXPECT_EQ(U(config.m_hostUuid), u"4C4C4544-0042-3510-8052-B4C04F564433");
    }
    // A new object begins with the default ports 8080 and 20020, so 9090 and 20021 can only have
    // come from the registry.
    CKSServiceConfig next;
    EXPECT_EQ(next.m_rpcPort, 9090);
    EXPECT_EQ(next.m_usbPort, 20021);
    EXPECT_EQ(std::u16string(next.m_agentID), u"FFEEDDCCBBAA99887766554433221100");
    EXPECT_EQ(next.m_rdpPort, 3390u);
    EXPECT_EQ(next.m_heartbeatTimeout, 15000u);
}

TEST_F(KSServiceConfigTest, InstalledOptionsComeInTheirFixedOrder) {
    // The USB option depends on this program file in the system folder. The folder is given in
    // Windows form, and the standard streams need the Linux path.
    const std::string redirector = ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe");
    std::filesystem::create_directories(std::filesystem::path(redirector).parent_path());
    std::ofstream(redirector) << "program";
    // This time the program is named without a folder, in lower case and with a comma after it.
    Key(kWinlogon).WriteString(u"Userinit", u"C:\\Windows\\system32\\userinit.exe,kestrovadesktop.exe,");
    Key().WriteDWORD(u"SignOnEnabled", 1);
    CKSServiceConfig config;
    EXPECT_EQ(Options(config), (std::vector<std::u16string>{u"End-user experience extension", u"USB over IP",
                                                            u"Single sign-on for PCoIP and VNC"}));
}

TEST_F(KSServiceConfigTest, TheDesktopSettingsOpenerIsMadeOnceAndKept) {
    {
        CKSServiceConfig session;
        // The opener finds no block, since no owner has made one.
        EXPECT_EQ(session.GetDesktopSettings(), nullptr);  // no agent yet
        CKSDesktopSettings agent(true);
        // The block exists by now, but the failed first attempt is remembered for the life of this
        // object.
        EXPECT_EQ(session.GetDesktopSettings(), nullptr);  // not tried again
    }
    // The owner has to come before the session; the one in the block above is already destroyed.
    CKSDesktopSettings agent(true);
    ASSERT_TRUE(agent.SetAgentID(u"0123456789ABCDEF0123456789ABCDEF"));
    CKSServiceConfig session;
    CKSDesktopSettings* settings = session.GetDesktopSettings();
    ASSERT_NE(settings, nullptr);
    // The same pointer shows that the opener is kept and not made again.
    EXPECT_EQ(session.GetDesktopSettings(), settings);
    // The id written by the owner is visible through the opener, so both look at the same block.
    EXPECT_EQ(std::u16string(settings->GetBlock()->agentId), u"0123456789ABCDEF0123456789ABCDEF");
}

}  // namespace
