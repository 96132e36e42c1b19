/*
 * Checks what a CKSConnectConfig loads from the registry when it is constructed, and how a user
 * name, domain and password pass in encrypted form from a writing config object to a reading one.
 * The hand-over goes through a registry value or a named section, and a successful read clears it.
 * Settings tests write their values before they construct the object, because the members they
 * check are filled during construction. Cipher and layout expectations come from running the
 * openssl program on the same bytes. Other accounts are simulated with ScopedIdentity or, for the
 * section, reached through RunAsAccount.
 */
#include "shared/foundation/KSConnectConfig.h"

#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "shared/foundation/KSSystem.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace win;
using Bytes = std::vector<BYTE>;

// The same path is used under both roots: the machine settings in HKEY_LOCAL_MACHINE and the
// user's RunAsShell flag in HKEY_CURRENT_USER.
constexpr const WCHAR* kKey = u"Software\\Kestrova\\Kestrova Connect";
// The block has a subkey of its own, so PutBlock can delete and remake it without losing the
// settings in the parent key.
constexpr const WCHAR* kBlockKey = u"Software\\Kestrova\\Kestrova Connect\\UserSettings";
// Its Shell value is looked up under both roots, the user's before the machine's.
constexpr const WCHAR* kWinLogon = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

// Copies through the null-terminated pointer, so comparisons with u"" literals go by content and
// not by address.
std::u16string U(const CKSString& s) { return static_cast<const WCHAR*>(s); }

// Adds registry and path helpers to TempRoot. The registry helpers are static and keep no key open
// between calls, so a check sees what is stored at that moment.
class KSConnectConfigTest : public kes::test::TempRoot {
protected:
    // The flags true, false are used where a test writes or needs the key to exist; the pair
    // false, true is used for plain reads.
    static CKSRegistry Machine() { return CKSRegistry(kKey, HKEY_LOCAL_MACHINE, true, false); }
    static Bytes RegistryBlock() {
        CKSRegistry key(kBlockKey, HKEY_LOCAL_MACHINE, false, true);
        // The 16 spare bytes leave room for a value longer than a block, so that a wrong length
        // shows up in the size and not as a failed read.
        Bytes block(KS_USER_SETTINGS_BLOCK_SIZE + 16);
        DWORD size = static_cast<DWORD>(block.size());
        // A failed read gives an empty vector, which has no active byte to index.
        if (!key.ReadData(KS_USER_SETTINGS_VALUE, block.data(), &size)) return {};
        block.resize(size);
        return block;
    }
    static bool HasRegistryBlock() {
        return CKSRegistry(kBlockKey, HKEY_LOCAL_MACHINE, false, true).ValueExists(u"UserSettings");
    }
    std::string File(const std::string& name) const { return RootPath() + "/" + name; }
};

// ---- settings -------------------------------------------------------------------------------

TEST_F(KSConnectConfigTest, NewMachineGetsDefaultsAClientIdAndBrokerStorage) {
    CKSConnectConfig cfg;
    EXPECT_EQ(cfg.m_clientVersion.Compare(CKSVersion(u"2024.1.3.0")), 0);
    // ASSERT and not EXPECT, because the loop below reads indexes 0 to 31.
    ASSERT_EQ(cfg.m_clientID.GetLength(), 32);
    for (int i = 0; i < 32; ++i) {
        const WCHAR c = cfg.m_clientID.GetAt(i);
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << i;
    }
    CKSRegistry key(kKey, HKEY_LOCAL_MACHINE, false, true);
    WCHAR stored[64] = {};
    // The size goes in as bytes: 64 characters of two bytes each make 128.
    ASSERT_TRUE(key.ReadString(u"ClientID", stored, sizeof stored));
    EXPECT_EQ(std::u16string(stored), U(cfg.m_clientID));
    // Starts at 7, so the 0 expected below has to come from the registry and not from the
    // initialiser.
    DWORD storage = 7;
    ASSERT_TRUE(key.ReadDWORD(u"BrokerRegistryStorage", &storage));
    EXPECT_EQ(storage, 0u);

    // From here on the members show the fallbacks for values that were not written.
    // HoverMenuDelay, for example, is 2000 here but 150 in the next test, which stores it.
    EXPECT_TRUE(cfg.m_loginConnectDefault);
    EXPECT_FALSE(cfg.m_runAsShell);
    EXPECT_TRUE(cfg.m_hoverMenuEnabled);
    EXPECT_EQ(cfg.m_hoverMenuDelay, 2000u);
    EXPECT_EQ(cfg.m_hoverMenuHideDelay, 0u);
    EXPECT_TRUE(cfg.m_hoverMenuEdge.IsEmpty());
    EXPECT_FALSE(cfg.m_xyLocSupportEnabled);
    EXPECT_FALSE(cfg.m_updateServiceEnabled);
    EXPECT_EQ(cfg.m_disconnectOnLockTimeout, 0u);
    EXPECT_FALSE(cfg.m_ignoreCurrentUser);
    EXPECT_FALSE(cfg.m_signOnEnabled);
    EXPECT_EQ(cfg.m_usbConnectionTimeout, 60000u);
    EXPECT_FALSE(cfg.m_logXyLocPassword);
    EXPECT_TRUE(cfg.m_nxInstallPath.IsEmpty());
    EXPECT_EQ(U(cfg.m_logFileName), u"KestrovaConnect.log");
    EXPECT_EQ(U(cfg.m_productName), u"Kestrova Connect");

    // The identifier is made once.
    CKSConnectConfig again;
    EXPECT_EQ(U(again.m_clientID), U(cfg.m_clientID));
}

// Shows the three ways a stored value is changed on loading: a timeout above the limit is cut, an
// install path gets its closing backslash and an identifier of the wrong length is replaced. The
// other values come through as stored.
TEST_F(KSConnectConfigTest, ValuesLimitsAndFolders) {
    {
        CKSRegistry key = Machine();
        // 7200 is above the limit, so the load brings it down to 3600.
        key.WriteDWORD(u"DisconnectOnLockTimeout", 7200);
        key.WriteString(u"NXInstallPath", u"C:\\NX");
        key.WriteString(u"VNCInstallPath", u"C:\\VNC\\");
        key.WriteString(u"ClientID", u"0123456789ABCDEF0123456789ABCDEF0");  // 33: counts as missing
        key.WriteDWORD(u"BrokerRegistryStorage", 3);
        key.WriteDWORD(u"HoverMenuDelay", 150);
        key.WriteString(u"HoverMenuEdge", u"top");
        key.WriteDWORD(u"SignOnEnabled", 1);
        key.WriteDWORD(u"LoginConnectDefault", 0);
    }
    CKSConnectConfig cfg;
    EXPECT_EQ(cfg.m_disconnectOnLockTimeout, 3600u);
    EXPECT_EQ(U(cfg.m_nxInstallPath), u"C:\\NX\\");
    EXPECT_EQ(U(cfg.m_vncInstallPath), u"C:\\VNC\\");
    EXPECT_EQ(cfg.m_clientID.GetLength(), 32);
    // Cutting the 33 characters down to 32 would also pass the length check above. This comparison
    // shows that a new identifier was made and the old one not shortened.
    EXPECT_NE(U(cfg.m_clientID), u"0123456789ABCDEF0123456789ABCDEF");
    // The stored 3 survives the load; the 0 of the first test is given only when the value is
    // absent.
    EXPECT_EQ(cfg.m_brokerRegistryStorage, 3u);
    EXPECT_EQ(cfg.m_hoverMenuDelay, 150u);
    EXPECT_EQ(U(cfg.m_hoverMenuEdge), u"top");
    EXPECT_TRUE(cfg.m_signOnEnabled);
    // The machine default becomes the user's connect-after-login default.
    EXPECT_FALSE(cfg.m_loginConnectDefault);
    EXPECT_FALSE(cfg.m_userConfig.m_loginConnect);

    // The setter applies the same backslash rule as the load, so both ways of setting a path end
    // in the same form.
    EXPECT_TRUE(cfg.SetVNCInstallPath(u"C:\\VNC"));
    EXPECT_EQ(U(cfg.GetVNCInstallPath()), u"C:\\VNC\\");
    // An empty path has to stay empty: with a backslash added it would become "\\" and no longer
    // read as unset.
    EXPECT_TRUE(cfg.SetVNCInstallPath(u""));
    EXPECT_EQ(U(cfg.m_vncInstallPath), u"");
    EXPECT_EQ(U(cfg.GetVNCInstallPath()), u"");
    EXPECT_TRUE(cfg.SetBrokerRegistryStorage(5));
    EXPECT_EQ(cfg.GetBrokerRegistryStorage(), 5u);
}

TEST_F(KSConnectConfigTest, BrokerTrustIsVerifiedUnlessTurnedOff) {
    {
        CKSConnectConfig cfg;
        EXPECT_TRUE(cfg.m_brokerCAFile.IsEmpty());
        EXPECT_TRUE(cfg.m_brokerCertificateCheck);
    }
    {
        CKSRegistry key = Machine();
        key.WriteString(u"BrokerCAFile", u"C:\\ProgramData\\Kestrova\\broker-ca.pem");
        key.WriteDWORD(u"BrokerCertificateCheck", 0);
    }
    CKSConnectConfig cfg;
    EXPECT_EQ(U(cfg.m_brokerCAFile), u"C:\\ProgramData\\Kestrova\\broker-ca.pem");
    EXPECT_FALSE(cfg.m_brokerCertificateCheck);
    // 2 is neither 0 nor 1, so a true result shows that the value is tested for non-zero. The
    // config was constructed while 0 was stored, so the getter must also read the registry again
    // and not return its member.
    Machine().WriteDWORD(u"BrokerCertificateCheck", 2);
    EXPECT_TRUE(cfg.GetBrokerCertificateCheck());
}

TEST_F(KSConnectConfigTest, ReadOnlyKeyLeavesTheClientIdEmpty) {
    CKSRegistry(kKey, HKEY_LOCAL_MACHINE, true, false);  // the key exists; only administrators write
    // The last argument makes carol a non-administrator. The key has to be made before this line,
    // as she could not create it herself.
    test::ScopedIdentity user(test::MakeIdentity(u"carol", 1031, false));
    CKSConnectConfig cfg;
    // An identifier that cannot be stored is not kept in memory either; otherwise this user would
    // appear under a new one at each start.
    EXPECT_TRUE(cfg.m_clientID.IsEmpty());
    EXPECT_FALSE(CKSRegistry(kKey, HKEY_LOCAL_MACHINE, false, true).ValueExists(u"ClientID"));
}

// The first source present decides, in this order: the user's RunAsShell, the machine's
// RunAsShell, the user's Shell, the machine's Shell. A Shell value counts when it names the client
// program, ignoring case and allowing arguments after the name.
TEST_F(KSConnectConfigTest, RunAsShellFromUserMachineAndWinLogonShell) {
    // Absent must be distinct from 0, because a stored 0 is an answer that ends the search. In the
    // machine flag case it gives false although the user's shell names the client.
    struct Case {
        const char* what;
        int userFlag;             // -1 absent
        int machineFlag;          // -1 absent
        const WCHAR* userShell;   // null absent
        const WCHAR* machineShell;
        bool expected;
    } cases[] = {
        {"nothing", -1, -1, nullptr, nullptr, false},
        {"user shell names the client", -1, -1, u"C:\\Apps\\KESTROVACONNECT.EXE /shell", nullptr, true},
        {"user shell explorer", -1, -1, u"explorer.exe", u"C:\\KestrovaConnect.exe", false},
        {"machine shell when the user has none", -1, -1, nullptr, u"C:\\KestrovaConnect.exe", true},
        {"machine flag wins over shell", -1, 0, u"KestrovaConnect.exe", nullptr, false},
        {"user flag wins over all", 1, 0, u"explorer.exe", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Registry state carries over between cases, so both WinLogon keys and both flags are
        // removed first. Otherwise the user's explorer.exe from the third case would still decide
        // the fourth, which expects the machine's shell to be used.
        CKSRegistry::DeleteKey(u"Software\\Microsoft\\Windows NT\\CurrentVersion", u"WinLogon", true,
                               HKEY_CURRENT_USER);
        CKSRegistry::DeleteKey(u"Software\\Microsoft\\Windows NT\\CurrentVersion", u"WinLogon", true,
                               HKEY_LOCAL_MACHINE);
        CKSRegistry user(kKey, HKEY_CURRENT_USER, true, false);
        CKSRegistry machine = Machine();
        user.DeleteValue(u"RunAsShell");
        machine.DeleteValue(u"RunAsShell");
        if (c.userFlag >= 0) user.WriteDWORD(u"RunAsShell", c.userFlag);
        if (c.machineFlag >= 0) machine.WriteDWORD(u"RunAsShell", c.machineFlag);
        if (c.userShell) CKSRegistry(kWinLogon, HKEY_CURRENT_USER, true, false).WriteString(u"Shell", c.userShell);
        if (c.machineShell)
            CKSRegistry(kWinLogon, HKEY_LOCAL_MACHINE, true, false).WriteString(u"Shell", c.machineShell);
        // Constructed after the writes of its case, since m_runAsShell is worked out during
        // construction.
        CKSConnectConfig cfg;
        EXPECT_EQ(cfg.m_runAsShell, c.expected);
    }
}

TEST_F(KSConnectConfigTest, DisableRunAsShellRestoresTheWindowsShell) {
    CKSRegistry(kWinLogon, HKEY_CURRENT_USER, true, false).WriteString(u"Shell", u"C:\\Apps\\KestrovaConnect.exe");
    // Written in lower case on purpose: the machine's shell has to be recognised without regard to
    // case before it is replaced.
    CKSRegistry(kWinLogon, HKEY_LOCAL_MACHINE, true, false).WriteString(u"Shell", u"c:\\apps\\kestrovaconnect.exe");
    Machine().WriteDWORD(u"RunAsShell", 1);
    CKSConnectConfig cfg;
    ASSERT_TRUE(cfg.m_runAsShell);
    // The two roots are treated differently. The user's Shell value is removed, so that the
    // machine's applies again, while the machine's is set to explorer.exe because no further value
    // stands behind it.
    EXPECT_TRUE(cfg.DisableRunAsShell());
    EXPECT_FALSE(cfg.m_runAsShell);
    EXPECT_FALSE(CKSRegistry(kWinLogon, HKEY_CURRENT_USER, false, true).ValueExists(u"Shell"));
    WCHAR shell[64] = {};
    EXPECT_TRUE(CKSRegistry(kWinLogon, HKEY_LOCAL_MACHINE, false, true).ReadString(u"Shell", shell, sizeof shell));
    EXPECT_EQ(std::u16string(shell), u"explorer.exe");
    // Starts as true, so a read that left the variable alone would fail the check below.
    bool flag = true;
    EXPECT_TRUE(CKSRegistry(kKey, HKEY_LOCAL_MACHINE, false, true).ReadBool(u"RunAsShell", &flag));
    EXPECT_FALSE(flag);

    // Without any shell value nothing changes and the machine flag is not made.
    CKSRegistry::DeleteKey(u"Software\\Microsoft\\Windows NT\\CurrentVersion", u"WinLogon", true, HKEY_LOCAL_MACHINE);
    Machine().DeleteValue(u"RunAsShell");
    // Set by hand, because the first call left it false. If this call changed anything the member
    // would go back to false; the user's Shell value is already gone from the first call.
    cfg.m_runAsShell = true;
    EXPECT_TRUE(cfg.DisableRunAsShell());
    EXPECT_TRUE(cfg.m_runAsShell);
    EXPECT_FALSE(CKSRegistry(kKey, HKEY_LOCAL_MACHINE, false, true).ValueExists(u"RunAsShell"));
}

// ---- the block ------------------------------------------------------------------------------

TEST_F(KSConnectConfigTest, DesMatchesTheOpensslTool) {
    // As bytes these characters are 30 31 41 42 32 33 43 44, which is the text given to -K below.
    const BYTE key[8] = {'0', '1', 'A', 'B', '2', '3', 'C', 'D'};
    Bytes plain(KS_USER_SETTINGS_RECORD_SIZE);
    // The multiplier is odd, so the byte values repeat only after 256 positions: 7, 38, 69 and so
    // on, wrapping from 255 at index 8 to 30 at index 9. Neighbouring blocks therefore differ, and
    // a mistake in block order would show.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 31 + 7);
    {
        // The inner scope closes the stream, so the whole file is on disk before openssl opens it.
        std::ofstream out(File("plain.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    }
    std::string output;
    // No padding is wanted, because the record is already a whole number of 8-byte blocks and
    // padding would add another. Single DES sits in the legacy provider, and naming one provider
    // stops the default one from loading by itself, so both are named.
    ASSERT_EQ(0, kes::test::RunProgram({"openssl", "enc", "-des-cbc", "-nopad", "-provider", "legacy", "-provider",
                                        "default", "-K", "3031414232334344", "-iv", "0000000000000000", "-in",
                                        File("plain.bin"), "-out", File("cipher.bin")},
                                       &output))
        << output;
    std::ifstream in(File("cipher.bin"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes cipher(plain.size()), back(plain.size());
    ASSERT_TRUE(KSDesCbcEncrypt(key, plain.data(), cipher.data(), plain.size()));
    EXPECT_EQ(cipher, expected);
    ASSERT_TRUE(KSDesCbcDecrypt(key, cipher.data(), back.data(), cipher.size()));
    EXPECT_EQ(back, plain);
    EXPECT_FALSE(KSDesCbcEncrypt(key, plain.data(), cipher.data(), 7));  // whole blocks only
}

// Fixture for the block, which is one active byte, the encrypted record and then zeros up to
// KS_USER_SETTINGS_BLOCK_SIZE. PutBlock builds such a block without WriteUserSettings, so that the
// reader's own account check can be tested apart from the access the writer sets.
class KSUserSettingsBlockTest : public KSConnectConfigTest {
protected:
    static std::string KeyText() {
        std::string key;
        CKSString reason;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(KSGetUserSettingsKey(key, reason)) << CKSString(reason).ToStdString();
        return key;
    }
    // Takes on the identity only for this call and asks for the domain as that caller sees it, so
    // tests need not assume a name.
    static CKSString DomainOf(const detail::Identity& who) {
        test::ScopedIdentity as(who);
        CKSString user, domain;
        EXPECT_TRUE(KSGetTokenUser(user, domain, nullptr));
        return domain;
    }
    // Holds the outputs as they stand after the call, also when it was refused, so a test can see
    // whether anything was handed out.
    struct Read {
        bool result;
        std::u16string user, domain, password;
    };
    // An account of this machine that every Debian system has, as a simulated caller.
    static detail::Identity Account(const char* name, bool administrator = false) {
        struct passwd* pw = ::getpwnam(name);
        EXPECT_NE(pw, nullptr) << name;
        // For an unknown name the EXPECT has already failed the test; the fixed uid only lets the
        // helper return without reading through a null pointer.
        return test::MakeIdentity(Utf8ToUtf16(name), pw ? pw->pw_uid : 65534, administrator);
    }
    // Accounts such as daemon and bin are local, so the machine's NetBIOS name is the domain that
    // writes for them have to give.
    static CKSString MachineDomain() { return CKSString(detail::NetBiosName().c_str()); }
    // A block as some other writer could leave it, under the key's inherited security.
    static void PutBlock(const WCHAR* user, const WCHAR* domain, const WCHAR* password) {
        KSUserSettingsRecord record;
        KSBuildUserSettingsRecord(record, user, domain, password);
        const std::string key = KeyText();
        // Zero-filled, so that the bytes behind the record look the same as in a block made by
        // WriteUserSettings.
        Bytes block(KS_USER_SETTINGS_BLOCK_SIZE, 0);
        // The record is encrypted into offset 1, because byte 0 is the active flag and stays in
        // plain form.
        ASSERT_TRUE(KSDesCbcEncrypt(reinterpret_cast<const BYTE*>(key.data()), reinterpret_cast<const BYTE*>(&record),
                                    block.data() + 1, KS_USER_SETTINGS_RECORD_SIZE));
        block[0] = 1;
        // Removing the key also removes access rules left by an earlier WriteUserSettings, so the
        // new one starts with inherited security. The result is not checked, since there may be no
        // key yet.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kBlockKey);
        CKSRegistry k(kBlockKey, HKEY_LOCAL_MACHINE, true, false);
        ASSERT_TRUE(k.WriteBinary(KS_USER_SETTINGS_VALUE, block.data(), static_cast<DWORD>(block.size())));
    }
    static Read ReadAs(CKSConnectConfig& cfg) {
        // The dashes mark untouched outputs. A refusal leaves "-", while an empty password that
        // was really delivered gives an empty text.
        CKSString user(u"-"), domain(u"-"), password(u"-");
        const bool result = cfg.ReadUserSettings(user, domain, password);
        return {result, U(user), U(domain), U(password)};
    }
};

TEST_F(KSUserSettingsBlockTest, RegistryBlockLayoutMatchesTheOpensslTool) {
    CKSConnectConfig cfg;
    const std::string machine = Utf16ToUtf8(detail::NetBiosName());
    // The last argument chooses the carrier: true stores the registry value, false fills the named
    // section.
    ASSERT_TRUE(cfg.WriteUserSettings(u"daemon", MachineDomain(), u"s3cret!", true));
    const Bytes block = RegistryBlock();
    ASSERT_EQ(block.size(), KS_USER_SETTINGS_BLOCK_SIZE);
    EXPECT_EQ(block[0], 1);
    for (std::size_t i = 1 + KS_USER_SETTINGS_RECORD_SIZE; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;

    // The key: a private file of 8 upper-case hexadecimal characters.
    struct stat info {};
    ASSERT_EQ(::stat(KSGetUserSettingsKeyPath().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string key = KeyText();
    // The eight characters are used directly as the eight key bytes of DES; they are not decoded
    // into four.
    ASSERT_EQ(key.size(), 8u);
    for (char c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << key;

    // The record as the tool sees it: UTF-16LE texts at 0, 512 and 1024.
    Bytes plain(KS_USER_SETTINGS_RECORD_SIZE, 0);
    auto put = [&plain](std::size_t offset, const char* text) {
        // Writes only the low byte of each character and relies on the zero fill for the high one,
        // so it suits ASCII alone. For "daemon" the d goes to offset 0, the a to 2 and the final n
        // to 10.
        for (std::size_t i = 0; text[i]; ++i) plain[offset + 2 * i] = static_cast<BYTE>(text[i]);
    };
    put(0, "daemon");
    put(512, machine.c_str());
    put(1024, "s3cret!");
    {
        std::ofstream out(File("record.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    }
    std::string keyHex;
    for (char c : key) {
        char two[3];
        // The tool takes its key in hexadecimal, so the character '3' becomes "33" and eight
        // characters become 16 digits. The buffer holds two digits and the closing null.
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        keyHex += two;
    }
    std::string output;
    ASSERT_EQ(0, kes::test::RunProgram({"openssl", "enc", "-des-cbc", "-nopad", "-provider", "legacy", "-provider",
                                        "default", "-K", keyHex, "-iv", "0000000000000000", "-in",
                                        File("record.bin"), "-out", File("record.des")},
                                       &output))
        << output;
    std::ifstream in(File("record.des"), std::ios::binary);
    const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comparison starts at byte 1, since the active flag is not part of the encrypted record.
    EXPECT_EQ(Bytes(block.begin() + 1, block.begin() + 1 + KS_USER_SETTINGS_RECORD_SIZE), expected);
}

// User and domain fill the first 1024 bytes of the record, which is 128 blocks of 8, and the
// password starts at 1024. In CBC mode a block depends on itself and the blocks before it, so with
// the same key a changed password alters nothing ahead of its own field.
TEST_F(KSUserSettingsBlockTest, RecordsThatDifferInThePasswordShareTheirFirst128Blocks) {
    CKSConnectConfig cfg;
    ASSERT_TRUE(cfg.WriteUserSettings(u"daemon", MachineDomain(), u"one", true));
    const Bytes first = RegistryBlock();
    ASSERT_TRUE(cfg.WriteUserSettings(u"daemon", MachineDomain(), u"two", true));
    const Bytes second = RegistryBlock();
    ASSERT_EQ(first.size(), second.size());
    EXPECT_TRUE(std::equal(first.begin() + 1, first.begin() + 1 + 1024, second.begin() + 1));
    // The range covers the next 16 blocks, offsets 1025 to 1152 of the block. "one" and "two"
    // differ in their first character, so the change begins in the first of them.
    EXPECT_FALSE(std::equal(first.begin() + 1025, first.begin() + 1153, second.begin() + 1025));
}

TEST_F(KSUserSettingsBlockTest, OwnBlockIsReturnedOnceAndCleared) {
    CKSString me, myDomain;
    ASSERT_TRUE(KSGetTokenUser(me, myDomain, nullptr));
    CKSConnectConfig writer;
    // Writer and reader run under the same identity here, so the account check passes and the
    // single-use rule is what remains to be seen.
    ASSERT_TRUE(writer.WriteUserSettings(me, myDomain, u"pw", true));

    CKSConnectConfig client;
    const Read first = ReadAs(client);
    EXPECT_TRUE(first.result);
    EXPECT_EQ(first.user, U(me));
    EXPECT_EQ(first.domain, U(myDomain));
    EXPECT_EQ(first.password, u"pw");
    EXPECT_FALSE(HasRegistryBlock());  // read once
    EXPECT_FALSE(ReadAs(client).result);

    // Empty texts are still given texts: the block is active. A null one makes it inactive.
    CKSString upper(static_cast<const WCHAR*>(me));
    upper.MakeUpper();
    ASSERT_TRUE(writer.WriteUserSettings(upper, myDomain, u"", true));
    const Read empty = ReadAs(client);
    EXPECT_TRUE(empty.result);  // the user name matches ignoring case
    EXPECT_EQ(empty.password, u"");
    ASSERT_TRUE(writer.WriteUserSettings(me, myDomain, nullptr, true));
    // The value is still written, but with its active byte at 0, so the read below is refused
    // although a block is there.
    EXPECT_EQ(RegistryBlock()[0], 0);
    EXPECT_FALSE(ReadAs(client).result);
}

TEST_F(KSUserSettingsBlockTest, SectionIsPreferredOverTheValueAndZeroedAfterReading) {
    CKSString me, myDomain;
    ASSERT_TRUE(KSGetTokenUser(me, myDomain, nullptr));
    // This object has to outlive the read: it keeps the section open, and a section ends with its
    // last handle and view.
    CKSConnectConfig writer;
    ASSERT_TRUE(writer.WriteUserSettings(me, myDomain, u"from-registry", true));
    // The two passwords differ, so the text that comes back tells which carrier was read.
    ASSERT_TRUE(writer.WriteUserSettings(me, myDomain, u"from-section", false));
    ASSERT_NE(writer.m_userSettingsBlock, nullptr);
    EXPECT_EQ(writer.m_userSettingsBlock->active, 1);

    CKSConnectConfig client;
    const Read read = ReadAs(client);
    EXPECT_TRUE(read.result);
    EXPECT_EQ(read.password, u"from-section");
    // Cleared: the section reads as zero through the writer's own view, the value is gone.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(writer.m_userSettingsBlock);
    EXPECT_TRUE(std::all_of(bytes, bytes + KS_USER_SETTINGS_BLOCK_SIZE, [](BYTE b) { return b == 0; }));
    EXPECT_FALSE(HasRegistryBlock());
}

// Even a reader the key lets in (an administrator) takes only its own account's block.
TEST_F(KSUserSettingsBlockTest, BlockGoesOnlyToTheSameAccount) {
    // Being an administrator, alice gets past the key's inherited security, so a refusal below can
    // only come from comparing the accounts.
    const detail::Identity alice = test::MakeIdentity(u"alice", 1041, true);
    const CKSString aliceDomain = DomainOf(alice);
    ASSERT_FALSE(aliceDomain.IsEmpty());
    // A DNS domain is expected to match when its first label is the NetBIOS name. This one begins
    // with alice's domain, while other.example.com in the table does not.
    const CKSString dnsDomain = CKSString(static_cast<const WCHAR*>(aliceDomain)) + u".example.com";
    struct Case {
        const char* what;
        const WCHAR* user;
        CKSString domain;
        bool returned;
    } cases[] = {
        {"same account", u"alice", aliceDomain, true},
        {"user name in another case", u"ALICE", aliceDomain, true},
        {"DNS form of the domain", u"Alice", dnsDomain, true},
        {"another user", u"bob", aliceDomain, false},
        {"same name in another domain", u"alice", u"OTHERDOMAIN", false},
        {"another DNS domain", u"alice", u"other.example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a block of its own because the read removes it. It is put there before
        // the identity changes, so it does not depend on alice's rights.
        PutBlock(c.user, c.domain, u"pw");
        test::ScopedIdentity as(alice);
        CKSConnectConfig client;
        const Read read = ReadAs(client);
        EXPECT_EQ(read.result, c.returned);
        EXPECT_EQ(read.password, c.returned ? u"pw" : u"-");  // nothing handed out on refusal
        EXPECT_FALSE(HasRegistryBlock());  // another account's block is removed too
    }
}

TEST_F(KSUserSettingsBlockTest, RegistryBlockAdmitsOnlyItsAccount) {
    const detail::Identity daemon = Account("daemon"), bin = Account("bin");
    CKSConnectConfig writer;
    // A name that cannot be resolved leaves no account to admit, so the write fails before
    // anything is stored.
    EXPECT_FALSE(writer.WriteUserSettings(u"no-such-account", MachineDomain(), u"pw", true));
    EXPECT_FALSE(HasRegistryBlock());

    ASSERT_TRUE(writer.WriteUserSettings(u"daemon", MachineDomain(), u"pw", true));
    {
        test::ScopedIdentity as(bin);
        CKSConnectConfig client;
        EXPECT_FALSE(ReadAs(client).result);
        // The key itself turns bin away here, in contrast to the previous test, where the caller
        // could open it and the account comparison refused.
        EXPECT_EQ(client.m_lastError, static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
        // Tried as bin to show that clearing is denied as well; the check after this scope finds
        // the value still in place.
        client.ClearUserSettings();
    }
    EXPECT_TRUE(HasRegistryBlock());  // neither read nor removed by another account

    // Declared outside the scope, so the handle outlasts daemon's turn and can be tried again on
    // the next account's block.
    HKEY early = nullptr;
    {
        test::ScopedIdentity as(daemon);
        CKSConnectConfig client;
        // Has to come before ReadAs, which removes the block that daemon is admitted to.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBlockKey, 0, KEY_QUERY_VALUE, &early), ERROR_SUCCESS);
        const Read read = ReadAs(client);
        EXPECT_TRUE(read.result);
        EXPECT_EQ(read.password, u"pw");
    }
    EXPECT_FALSE(HasRegistryBlock());  // its own account removes it once read

    // A handle opened while the key let one account in reads nothing of the next account's block.
    ASSERT_TRUE(writer.WriteUserSettings(u"bin", MachineDomain(), u"bins-pw", true));
    Bytes block(KS_USER_SETTINGS_BLOCK_SIZE);
    DWORD size = static_cast<DWORD>(block.size());
    EXPECT_NE(RegQueryValueExW(early, KS_USER_SETTINGS_VALUE, nullptr, nullptr, block.data(), &size), ERROR_SUCCESS);
    RegCloseKey(early);
    {
        test::ScopedIdentity as(daemon);
        CKSConnectConfig client;
        EXPECT_FALSE(ReadAs(client).result);
        EXPECT_EQ(client.m_lastError, static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    }
    test::ScopedIdentity as(bin);
    CKSConnectConfig client;
    EXPECT_EQ(ReadAs(client).password, u"bins-pw");
}

TEST_F(KSUserSettingsBlockTest, SectionAdmitsOnlyItsAccountAndIsNeverTakenOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // Opens the way to named objects in general, so that a denial below comes from the section's
    // own access and not from where it is kept.
    kes::test::OpenNamedObjectsToOtherAccounts();
    const unsigned nobody = Account("nobody").uid, daemon = Account("daemon").uid;
    // Reports its outcome as a number that RunAsAccount can pass back: 0 for success, otherwise
    // the error code.
    auto open = [] {
        HANDLE h = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, KS_USER_SETTINGS_SECTION);
        return h ? 0 : static_cast<int>(GetLastError());
    };
    {
        // The scope ends the writer, and its section with it, which frees the name for the part
        // that follows.
        CKSConnectConfig writer;
        ASSERT_TRUE(writer.WriteUserSettings(u"nobody", MachineDomain(), u"pw", false));
        EXPECT_EQ(kes::test::RunAsAccount(nobody, open), 0);
        EXPECT_EQ(kes::test::RunAsAccount(daemon, open), static_cast<int>(ERROR_ACCESS_DENIED));
    }
    // A section of that name that someone else made first is not written to.
    HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         static_cast<DWORD>(KS_USER_SETTINGS_BLOCK_SIZE), KS_USER_SETTINGS_SECTION);
    ASSERT_NE(squatter, nullptr);
    // CreateFileMappingW also returns a handle when the section already exists, and only the last
    // error tells the two apart. Without this check the test might be looking at the first
    // writer's section.
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // the writer's section went with it
    const BYTE* seen = static_cast<const BYTE*>(MapViewOfFile(squatter, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(seen, nullptr);
    CKSConnectConfig writer;
    EXPECT_FALSE(writer.WriteUserSettings(u"nobody", MachineDomain(), u"pw", false));
    // New memory of this kind starts as zero, so a single byte written by the refused call would
    // show here.
    EXPECT_TRUE(std::all_of(seen, seen + KS_USER_SETTINGS_BLOCK_SIZE, [](BYTE b) { return b == 0; }));
    UnmapViewOfFile(seen);
    CloseHandle(squatter);
}

TEST_F(KSUserSettingsBlockTest, KeyFileOthersCanReadIsRefused) {
    CKSConnectConfig cfg;
    ASSERT_TRUE(cfg.WriteUserSettings(u"daemon", MachineDomain(), u"pw", true));
    // The write above has made the key file. 0644 lets group and others read it, which breaks the
    // 0600 rule seen in the layout test.
    ASSERT_EQ(::chmod(KSGetUserSettingsKeyPath().c_str(), 0644), 0);
    std::string key;
    CKSString reason;
    EXPECT_FALSE(KSGetUserSettingsKey(key, reason));
    // Find gives -1 when the text is absent, so this asks that the reason name the mode the file
    // should have.
    EXPECT_NE(reason.Find(u"0600"), -1);
    // Writing and reading both need the key, so a refused key file stops the hand-over in both
    // directions.
    EXPECT_FALSE(cfg.WriteUserSettings(u"daemon", MachineDomain(), u"pw", true));
    CKSString user, domain, password;
    EXPECT_FALSE(cfg.ReadUserSettings(user, domain, password));
    EXPECT_TRUE(password.IsEmpty());
}

TEST_F(KSUserSettingsBlockTest, MappedMemoryReleasesViewAndHandle) {
    CKSMappedMemory memory;
    memory.m_hMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Global\\KesMappedMemoryTest");
    ASSERT_NE(memory.m_hMapping, nullptr);
    memory.m_pView = MapViewOfFile(memory.m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(memory.m_pView, nullptr);
    // Both members must be null afterwards, so that a later release has nothing left to free a
    // second time.
    memory.Release();
    EXPECT_EQ(memory.m_hMapping, nullptr);
    EXPECT_EQ(memory.m_pView, nullptr);
    // The last handle and view are gone, and with them the section.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\KesMappedMemoryTest"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
