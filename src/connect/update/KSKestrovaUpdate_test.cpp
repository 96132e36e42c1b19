// The update job as the built program runs it in-process, against the stub broker on port 443:
// the policy call, the waits between attempts, and the download, check and start of the
// client's installer.
#include "connect/update/KSKestrovaUpdate.h"
#include "connect/update/SignedUpdateRoot_test.h"

#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/CodeSigning.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>

using namespace win;

namespace {

namespace fs = std::filesystem;
// Upper limit for one program run and for one poll. The retry test logs waits that add up to 340
// seconds, so it fits in this limit only because RunProgram scales the program's time.
constexpr auto kBound = std::chrono::seconds(120);
// The separators are mixed on purpose: the GET must carry the path unchanged, backslash included,
// while the installer saved on disk must be named only by what follows the backslash,
// KestrovaConnectSetup.exe.
constexpr const char* kClientPath = "/dl/sub\\KestrovaConnectSetup.exe";

// A file that is missing or can't be opened gives an empty string, not an error. Record() and
// Log() depend on this, since the file may not exist yet when they are polled.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes a JSON string literal, escaping only quotes and backslashes, so the text must hold no
// control characters. For example, sub\Kes becomes "sub\\Kes" with its quotes; without that, the
// backslash in kClientPath would break the scenario.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Each test sets the client key, usually starts the stub, and runs the built program as a separate
// process. It then judges the run from outside: by the log, the record the installer writes and
// the requests the stub received.
class UpdateJob : public kes::test::SignedUpdateRoot {
protected:
    void SetUp() override {
        SignedUpdateRoot::SetUp();
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        // The policy call must send this same value back as CLIENT_UUID.
        ASSERT_TRUE(key.WriteString(u"ClientID", u"0123456789ABCDEF0123456789ABCDEF"));
    }
    // The stub on port 443 of a free loopback address, and the client key naming it.
    bool StartBroker(const std::string& scenario) {
        // Ports below 1024 normally need root on Linux. Tests that use the stub skip themselves
        // first, because their ASSERT_TRUE would turn this false into a failure.
        if (::geteuid() != 0) return false;
        kes::test::BrokerStubOptions options;
        options.address = "auto";
        options.port = 443;
        options.scenario = scenario;
        std::string error;
        if (!m_stub.Start(options, &error)) {
            ADD_FAILURE() << "stub: " << error;
            return false;
        }
        // The address is known only once the stub has started, because "auto" lets it choose one,
        // so the key has to be written after Start.
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        return key.WriteString(u"BrokerAddress", Utf8ToUtf16(m_stub.Address()).c_str()) &&
               key.WriteString(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str());
    }
    // Returns a bare "methods" member without outer braces, which Scenario adds. A null version
    // leaves UPDATE_VERSION out altogether, which is how a broker offering no update is played.
    // The version is inserted unescaped.
    static std::string Policy(const char* version) {
        std::string result = "{\"ERROR\": 0, \"CLIENT_URL\": " + Quoted(kClientPath);
        if (version) result += ", \"UPDATE_VERSION\": \"" + std::string(version) + "\"";
        return "\"methods\": {\"Quillane.get_policy\": [{\"result\": " + result + "}}]}";
    }
    // The installer, signed by `signer` (null: unsigned), served at the client path.
    std::string Scenario(const char* version, const kes::test::TestCertificate* signer) {
        const std::string installer = ReadFile(KES_TEST_INSTALLER);
        const std::string file = RootPath() + "/served-installer";
        // Both branches leave a complete file behind: the temporary stream in the unsigned one
        // closes at the end of its statement, before the stub can serve the file.
        if (signer)
            EXPECT_TRUE(kes::test::WriteSignedFile(installer, *signer, file));
        else
            std::ofstream(file, std::ios::binary) << installer;
        return "{" + Policy(version) + ", \"pages\": {" + Quoted(kClientPath) + ": [{\"file\": " + Quoted(file) +
               "}]}}";
    }
    static int RunProgram() {
        // Running through env sets the time scale for the child alone. With /debug, outside the
        // service manager, the job runs in-process, so it has ended when this call returns.
        return kes::test::RunProgram({"/usr/bin/env", "KESTROVA_TIME_SCALE=100", KES_UPDATE_PROGRAM, "/debug"}, nullptr,
                                     kBound);
    }
    static std::string Log() { return ReadFile(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log")); }
    // Empty until the installer has really run, so it serves both as the signal to wait for and as
    // proof that nothing was started.
    std::string Record() const { return ReadFile(RootPath() + "/installer-record"); }
    std::vector<kes::test::Json> Calls(const std::string& method) const {
        std::vector<kes::test::Json> calls;
        for (const kes::test::Json& r : m_stub.Requests())
            if (r["method"].Str() == method) calls.push_back(r);
        return calls;
    }
    // Leaves out the cb_version request, which is not a download, so an empty result means that no
    // file was fetched.
    std::vector<std::string> Gets() const {
        std::vector<std::string> paths;
        for (const kes::test::Json& r : m_stub.Requests())
            if (r["http_method"].Str() == "GET" && r["path"].Str() != "/index.pl?action=cb_version")
                paths.push_back(r["path"].Str());
        return paths;
    }
    static std::string TempFolder() {
        WCHAR temp[MAX_PATH + 1] = {};
        // GetTempPathW returns the length without the terminating null, so the string is built
        // from exactly that many characters.
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        return ToLinuxPath(std::u16string(temp, n));
    }

};

// A newer version: the policy call as the client makes it, the GET of the client path, and the
// installer started from a new private folder with the four switches, never a file planted in
// the temporary folder beforehand.
TEST_F(UpdateJob, NewerVersionStartsTheSignedInstaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    // Only the last part differs from the program's own 2024.1.3.0, the smallest step that must
    // count as newer.
    ASSERT_TRUE(StartBroker(Scenario("2024.1.3.1", &s_pki->Publisher())));
    const std::string temp = TempFolder();
    fs::create_directories(temp);
    // The decoy has the installer's name and is made executable below, so if the program ran it by
    // mistake, the file "planted" would appear in the test root.
    std::ofstream(temp + "/KestrovaConnectSetup.exe") << "#!/bin/sh\necho planted > \"$KESTROVA_ROOT/planted\"\n";
    fs::permissions(temp + "/KestrovaConnectSetup.exe", fs::perms::owner_all);

    EXPECT_EQ(RunProgram(), 0);
    const auto policies = Calls("Quillane.get_policy");
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(kes::test::RequestMember(policies[0], "CLIENT")["value"].Str(), "KSC");
    EXPECT_EQ(kes::test::RequestMember(policies[0], "CLIENT_VERSION")["value"].Str(), "2024.1.3.0");
    EXPECT_EQ(kes::test::RequestMember(policies[0], "CLIENT_UUID")["value"].Str(), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(Gets(), std::vector<std::string>{kClientPath});

    // The installer is a process of its own and may write its record after the program has exited,
    // so the record is polled for.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !Record().empty(); }, kBound)) << Log();
    // Group 1 captures the private folder, such as KSSetup.aB3xY9 under the temporary folder. The
    // whole record must match, so an extra, missing or reordered switch fails the test.
    const std::regex started("(" + temp + "/KSSetup\\.[A-Za-z0-9]{6})/KestrovaConnectSetup\\.exe\n"
                             "/NORUN\n/SP-\n/VERYSILENT\n/SUPPRESSMSGBOXES\n");
    std::smatch match;
    const std::string record = Record();
    ASSERT_TRUE(std::regex_match(record, match, started)) << record;
    EXPECT_FALSE(fs::exists(RootPath() + "/planted"));
    // Only the owner may have rights, mode 0700. The check also needs the folder to be still there
    // after the installer's start.
    EXPECT_EQ(fs::status(match[1].str()).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string log = Log();
    EXPECT_NE(log.find("Found new version(2024.1.3.1) of Kestrova Connect, upgrading"), std::string::npos) << log;
    EXPECT_NE(log.find("Started upgrade process"), std::string::npos) << log;
}

// An installer without the publisher's valid signature, or whose signer's revocation cannot be
// checked, is deleted and nothing runs; the log gives the reason.
TEST_F(UpdateJob, UnsignedOrForeignInstallerIsDeletedAndNotRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    const struct {
        const char* name;
        const kes::test::TestCertificate* signer;
        const std::string* crl;  // the authority's revocation list in the trust folder, or none
        // This text is pasted into a regular expression, which is why its literal parentheses are
        // escaped.
        const char* reason;
    } cases[] = {{"unsigned", nullptr, &s_pki->Crl(), "error 0x800b0100, not signed"},
                 {"foreign", &s_pki->Foreign(), &s_pki->Crl(),
                  "error 0x800b0109, signed under an authority this machine does not trust"},
                 {"no revocation list", &s_pki->Publisher(), nullptr,
                  "error 0x80092013, the revocation of the signer's certificate could not be checked \\(no current "
                  "revocation list of its authority\\)"},
                 {"an expired revocation list", &s_pki->Publisher(), &s_pki->ExpiredCrl(),
                  "error 0x80092013, the revocation of the signer's certificate could not be checked \\(no current "
                  "revocation list of its authority\\)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case, so no revocation list stays from the one before;
        // copy_file would also throw if ca.crl already existed.
        fs::remove_all(RootPath() + "/trust");
        ASSERT_TRUE(s_pki->Trust(RootPath() + "/trust", false, true));
        if (c.crl) fs::copy_file(*c.crl, RootPath() + "/trust/ca.crl");
        // The last two cases expect the same reason, so a line left from the earlier one would
        // satisfy the later one.
        fs::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
        ASSERT_TRUE(StartBroker(Scenario("2024.1.3.1", c.signer)));
        // A refused installer still gives exit code 0; the refusal shows only in the log.
        EXPECT_EQ(RunProgram(), 0);
        EXPECT_EQ(Gets(), std::vector<std::string>{kClientPath});
        const std::string log = Log();
        // The group takes the path the log names, up to the closing parenthesis, so that the
        // deletion can be checked on that very file.
        const std::regex refused("ERR: Upgrade file\\(([^)]*KestrovaConnectSetup\\.exe)\\) failed the signature check, " +
                                 std::string(c.reason));
        std::smatch match;
        ASSERT_TRUE(std::regex_search(log, match, refused)) << log;
        EXPECT_FALSE(fs::exists(ToLinuxPath(Utf8ToUtf16(match[1].str()))));
        EXPECT_EQ(log.find("Started upgrade process"), std::string::npos);
        EXPECT_TRUE(Record().empty());
        m_stub.Stop();
    }
    // Nothing is left in the temporary folder.
    for (const auto& entry : fs::directory_iterator(TempFolder()))
        EXPECT_EQ(entry.path().filename().string().rfind("KSSetup.", 0), std::string::npos) << entry.path();
}

// The same version, or none, downloads nothing.
TEST_F(UpdateJob, NoNewerVersionDownloadsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    // Equal, older and absent. In 2023.9.9.9 every later part is larger than in 2024.1.3.0, so the
    // first part has to decide. The cast gives the list one element type, which a plain nullptr
    // would prevent.
    for (const char* version : {"2024.1.3.0", "2023.9.9.9", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(version ? version : "none");
        fs::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
        // The installer offered is validly signed, so the version alone keeps it from being
        // downloaded.
        ASSERT_TRUE(StartBroker(Scenario(version, &s_pki->Publisher())));
        EXPECT_EQ(RunProgram(), 0);
        EXPECT_EQ(Calls("Quillane.get_policy").size(), 1u);
        EXPECT_TRUE(Gets().empty());
        EXPECT_NE(Log().find("TRC: No new version of Kestrova Connect"), std::string::npos) << Log();
        m_stub.Stop();
    }
}

// A broker that does not answer: the attempts' waits, then the failure line.
TEST_F(UpdateJob, AnUnreachableBrokerGivesTheWaitSequence) {
    // No stub is started, so this test runs without root.
    CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
    ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"127.0.0.254"));  // nothing listens on its port 443
    EXPECT_EQ(RunProgram(), 0);
    const std::string log = Log();
    std::vector<int> waits;
    const std::regex wait("DIG: Unable to get policy from broker, error [-0-9]+, [^\n]*, next attempt in ([0-9]+) sec");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), wait); it != std::sregex_iterator(); ++it)
        waits.push_back(std::stoi((*it)[1].str()));
    // The waits grow by 20 from 5 to 65, stay at 10 for five attempts, then grow by 20 again up to
    // 70.
    EXPECT_EQ(waits, (std::vector<int>{5, 25, 45, 65, 10, 10, 10, 10, 10, 30, 50, 70})) << log;
    EXPECT_NE(log.find("ERR: Unable to get policy from broker(127.0.0.254), error"), std::string::npos) << log;
}

// Without a broker address the first attempt ends the job.
TEST_F(UpdateJob, WithoutABrokerOneAttempt) {
    // SetUp writes no BrokerAddress, hence the empty parentheses in the expected line. Unlike an
    // unreachable broker, a missing address is not tried again.
    EXPECT_EQ(RunProgram(), 0);
    const std::string log = Log();
    EXPECT_EQ(log.find("next attempt in"), std::string::npos) << log;
    EXPECT_NE(log.find("ERR: Unable to get policy from broker(), error -504, Failed to send request, broker address "
                       "not configured"),
              std::string::npos)
        << log;
}

}  // namespace
