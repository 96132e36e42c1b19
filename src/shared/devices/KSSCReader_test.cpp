/*
 * Exercises how CKSSCReader finds PKCS #11 modules, loads them, walks token slots and lists card
 * certificates, without a running card daemon. Each test first fills a temporary Windows tree with
 * libraries, token description files or registry values, and only then constructs the reader,
 * because its module list is already complete after construction. Tests that need certificates
 * next load the found modules by hand, since the monitor that would do so is not running. Helper
 * functions turn the reader's maps and lists into standard containers of UTF-8 text, so one
 * comparison checks content and order together.
 */
#include "shared/devices/KSSCReader.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/text/Text.h"
#include "shared/devices/KSPkcs11Token.h"
#include "support/CapturedLog.h"
#include "support/CardCertificate.h"
#include "support/Pcscd.h"
#include "support/SoftHsm.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// No test here reaches a resource manager of the host: the daemon's client is pointed at a
// private socket before any thread starts; nothing listens there unless a test starts pcscd.
[[maybe_unused]] const bool kPrivateSocket = !kes::test::UsePrivatePcscdSocket().empty();
// Like the socket above, this is set during static initialisation, ahead of any test that loads a
// library.
[[maybe_unused]] const bool kPrivateSoftHsm = !kes::test::UseSoftHsmConfig().empty();

std::string SystemFolder() { return win::ToLinuxPath(win::KnownFolderPath(win::KnownFolder::System)); }

// Creates the key or opens an existing one, so a second call with the same names replaces the
// data. A failed assertion leaves only this helper, and the calling test goes on.
void SetPathValue(const std::u16string& key, const std::u16string& value, const std::u16string& data) {
    win::HKEY handle = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, &handle,
                                   nullptr),
              win::ERROR_SUCCESS);
    win::RegSetValueExW(handle, value.c_str(), 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(data.c_str()),
                        static_cast<win::DWORD>((data.size() + 1) * sizeof(char16_t)));
    win::RegCloseKey(handle);
}

// Maps each module's name to the path where it was found. The two can differ: "acpkcs211.dll" may
// stand for a file called activid.dll.
std::map<std::string, std::string> Found(const CKSSCReader& reader) {
    std::map<std::string, std::string> out;
    for (const auto& [name, module] : reader.Modules())
        out[win::Utf16ToUtf8(name)] = win::Utf16ToUtf8(static_cast<const win::WCHAR*>(module.m_path));
    return out;
}

std::vector<std::pair<int, std::vector<std::string>>> Entries(const CKSList<_KSCertificate>& certificates) {
    std::vector<std::pair<int, std::vector<std::string>>> seen;
    for (POSITION p = certificates.GetHeadPosition(); p;) {
        const _KSCertificate& c = certificates.GetNext(p);
        std::vector<std::string> pairs;
        for (POSITION q = c.m_subject.GetHeadPosition(); q;) {
            const CKSNamedValue& v = c.m_subject.GetNext(q);
            pairs.push_back(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(v.m_name)) + "=" +
                            win::Utf16ToUtf8(static_cast<const win::WCHAR*>(v.m_value)));
        }
        seen.emplace_back(c.m_id, pairs);
    }
    return seen;
}

class SCReaderTest : public kes::test::TempRoot {
protected:
    // Our module copied into the system folder under a vendor's name, with its tokens file.
    void InstallModule(const std::string& name, const std::string& tokens) {
        // Must run before the reader is constructed, or the module is not found. In the tokens
        // text, "slot 4 token" is a slot holding a token, "slot 4" an empty one, and "cert" lines
        // attach a certificate to a slot.
        fs::copy_file(KES_TEST_PKCS11_PATH, SystemFolder() + "/" + name, fs::copy_options::overwrite_existing);
        std::ofstream(SystemFolder() + "/" + name + ".tokens") << tokens;
    }
    // Loads every module found, as starting the monitor does.
    static void LoadModules(CKSSCReader& reader) {
        for (const auto& entry : reader.Modules()) {
            // Modules() gives read-only access, but the function list and handle have to be stored
            // in the reader's own entries, because its later calls work on those. A module that
            // fails to load is left with a null function list.
            auto& module = const_cast<KSPKCS11MODULE&>(entry.second);
            win::HMODULE handle = nullptr;
            module.m_functions = reader.LoadPkcs11Module(module.m_path, handle);
            module.m_module = handle;
        }
    }
    kes::test::CardCertificate Certificate(const std::string& name, const std::string& subject, const std::string& upn) {
        return kes::test::MakeCardCertificate(RootPath() + "/pki", name, subject, upn);
    }
};

TEST_F(SCReaderTest, DiscoveryPrefersTheSystemFolderAndTakesTheSecondRowOnlyWhenTheFirstFoundNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "writing HKEY_LOCAL_MACHINE needs an administrator (root)";
    kes::test::CapturedLog log;
    const std::string sys = SystemFolder();
    fs::create_directories(RootPath() + "/drive_c/Vendor");
    // One letter is enough content: discovery looks only at whether a file is there and does not
    // load it.
    for (const char* file : {"aet.dll", "activcard.dll", "activid.dll", "ias.dll"})
        std::ofstream(RootPath() + "/drive_c/Vendor/" + file) << "x";
    std::ofstream(sys + "/aetpkss1.dll") << "x";
    // This value names an existing file, but the copy in the system folder must win, so the vendor
    // path does not appear in the result.
    SetPathValue(u"SOFTWARE\\A.E.T. Europe B.V.\\SafeSign\\2.0\\Files", u"aetpkss1.dll", u"C:\\Vendor\\aet.dll");
    // The ActivCard and ActivIdentity rows both supply "acpkcs211.dll". This one points at a file
    // that does not exist, so discovery logs error 2 and takes the path from the next row.
    SetPathValue(u"SOFTWARE\\GSC\\Cryptography\\PKCS#11\\ActivCard", u"PKCS#11DLL", u"C:\\Vendor\\missing.dll");
    SetPathValue(u"SOFTWARE\\GSC\\Cryptography\\PKCS#11\\ActivIdentity", u"PKCS#11DLL", u"C:\\Vendor\\activid.dll");
    SetPathValue(u"SOFTWARE\\Gemalto\\Cryptography\\Pkcs11\\IASMultiplexer", u"RouterLibs", u"C:\\Vendor\\ias.dll");
    CKSSCReader reader;
    EXPECT_EQ(Found(reader), (std::map<std::string, std::string>{{"aetpkss1.dll", "C:\\Windows\\System32\\aetpkss1.dll"},
                                                                  {"acpkcs211.dll", "C:\\Vendor\\activid.dll"},
                                                                  {"IASxltCk.dll", "C:\\Vendor\\ias.dll"}}));
    EXPECT_TRUE(log.Has("WRN", "Unable to access 'C:\\Vendor\\missing.dll', error 2"));

    // With the first row's library present, the second row is not read.
    SetPathValue(u"SOFTWARE\\GSC\\Cryptography\\PKCS#11\\ActivCard", u"PKCS#11DLL", u"C:\\Vendor\\activcard.dll");
    CKSSCReader again;
    // The ActivIdentity value is still in the registry and its file still exists, so only the
    // order of the rows can decide this result.
    EXPECT_EQ(Found(again).at("acpkcs211.dll"), "C:\\Vendor\\activcard.dll");
}

TEST_F(SCReaderTest, WithoutModulesOrDaemonTheMonitorDoesNotStart) {
    kes::test::CapturedLog log;
    {
        CKSSCReader reader;
        EXPECT_TRUE(reader.Modules().empty());
        EXPECT_FALSE(reader.StartMonitor());
        EXPECT_TRUE(log.Has("WRN", "No PKCS #11 providers found"));
    }
    // With a provider present, the start gets past the module check and fails at the next one:
    // nothing listens on the private socket.
    InstallModule("cryptoki.dll", "slot 1 token\n");
    CKSSCReader reader;
    EXPECT_FALSE(reader.StartMonitor());
    EXPECT_TRUE(log.Has("DIG", "SC resource manager is not running"));
    EXPECT_FALSE(reader.HasReaders());
    EXPECT_FALSE(reader.IsReaderCacheChanged());
}

TEST_F(SCReaderTest, TokenSlotWalkFindsOnlyTheSlotWithAToken) {
    InstallModule("cryptoki.dll", "slot 1\nslot 2\nslot 3\nslot 4 token\nslot 5\n");
    CKSSCReader reader;
    win::HMODULE module = nullptr;
    CK_FUNCTION_LIST_PTR functions = reader.LoadPkcs11Module(u"C:\\Windows\\System32\\cryptoki.dll", module);
    ASSERT_NE(functions, nullptr);
    {
        CKSPkcs11Token token(functions);
        EXPECT_EQ(token.GetFirstTokenSlot(), 4u);
        // The walk goes on after slot 4, meets only the empty slot 5 and reports the end.
        EXPECT_EQ(token.GetNextTokenSlot(), CKSPkcs11Token::kNoSlot);
        // A second initialisation is refused; the loader reports it and gives the library back.
        kes::test::CapturedLog log;
        win::HMODULE second = nullptr;
        EXPECT_EQ(reader.LoadPkcs11Module(u"C:\\Windows\\System32\\cryptoki.dll", second), nullptr);
        // 401 is 0x191, which PKCS #11 names CKR_CRYPTOKI_ALREADY_INITIALIZED.
        EXPECT_TRUE(log.Has("ERR", "Unable to initialize PKCS #11 provider, error 401"));
    }
    reader.UnloadPkcs11Module(module, functions);
    // Zero shows that both loads were balanced: the refused one gave its reference back by itself,
    // and the unload above dropped the first.
    EXPECT_EQ(win::test::LoadCount(module), 0);
}

TEST_F(SCReaderTest, CertificatesGetIdsFrom100AndOneCertificateSeenTwiceIsOneEntry) {
    kes::test::CardCertificate alice = Certificate("alice", "/C=US/CN=Alice", "alice@corp.example");
    kes::test::CardCertificate bob = Certificate("bob", "/CN=Bob", "");
    ASSERT_FALSE(alice.der.empty());
    ASSERT_FALSE(bob.der.empty());
    InstallModule("cryptoki.dll", "slot 1\nslot 2 token\ncert 2 " + alice.der + "\n");
    InstallModule("pkcs11.dll", "slot 7 token\ncert 7 " + bob.der + "\ncert 7 " + alice.der + "\n");
    InstallModule("slbck.dll", "slot 3 token\ncert 3 " + alice.der + "\n");
    InstallModule("0.dll", "slot 3\n");
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kTrc);
    CKSSCReader reader;
    LoadModules(reader);
    bool haveModules = false;
    EXPECT_TRUE(reader.IsCardInserted(haveModules));
    EXPECT_TRUE(haveModules);

    CKSList<_KSCertificate> certificates;
    ASSERT_TRUE(reader.EnumCertificates(certificates));
    // Map order: "0.dll" (no token), "cryptoki.dll", "pkcs11.dll", "slbck.dll".
    EXPECT_EQ(Entries(certificates), (std::vector<std::pair<int, std::vector<std::string>>>{
                        {100, {"2.5.4.6=US", "2.5.4.3=Alice", "1.3.6.1.4.1.311.20.2.3=alice@corp.example"}},
                        {101, {"2.5.4.3=Bob"}}}));
    EXPECT_TRUE(log.Has("TRC", "No valid tokens found, using pksc #11 module: C:\\Windows\\System32\\0.dll"));

    // With names masked the principal name and the subject's names are aliases at every level,
    // the walker's string lines included, and the certificate is not dumped.
    kes::test::CapturedLog masked(kes::Log::kErr | kes::Log::kTrc | kes::Log::kDig | kes::Log::kDmp);
    masked.Log().obfuscation = true;
    masked.Take();  // the lines of the first enumeration share the file
    ASSERT_TRUE(reader.EnumCertificates(certificates));
    for (const char* name : {"alice@corp.example", "Alice", "Bob"})
        EXPECT_EQ(masked.Text().find(name), std::string::npos) << name << "\n" << masked.Text();
    // Guards the check above: the names must be missing because they are masked, not because no
    // string line was written.
    EXPECT_FALSE(masked.Containing("String value: ").empty());
    // Alice's certificate is read through three modules and each reading logs its principal name,
    // so duplicates are dropped only after they have been parsed. Bob's has none to log.
    EXPECT_EQ(masked.Containing("NT Principle Name: ").size(), 3u);
    EXPECT_TRUE(masked.Containing("Certificate (").empty());
}

TEST_F(SCReaderTest, SoftHsmTokenCertificateIsReadWithoutLoginAndOnceThroughTwoCopies) {
    kes::test::CardCertificate carol = Certificate("carol", "/C=DE/CN=Carol", "carol@corp.example");
    ASSERT_FALSE(carol.der.empty());
    kes::test::SoftHsmToken token("kestrova", {carol.der});
    if (!token.Skip().empty()) GTEST_SKIP() << token.Skip();
    // Two file names make two modules that both lead to the same token, so its one certificate is
    // offered twice.
    for (const char* name : {"softokn3.dll", "cknfast.dll"})
        fs::copy_file(kes::test::SoftHsmToken::kModule, SystemFolder() + "/" + name);
    CKSSCReader reader;
    LoadModules(reader);
    ASSERT_EQ(reader.Modules().size(), 2u);
    CKSList<_KSCertificate> certificates;
    ASSERT_TRUE(reader.EnumCertificates(certificates));
    EXPECT_EQ(Entries(certificates),
              (std::vector<std::pair<int, std::vector<std::string>>>{
                  {100, {"2.5.4.6=DE", "2.5.4.3=Carol", "1.3.6.1.4.1.311.20.2.3=carol@corp.example"}}}));
}

}  // namespace
