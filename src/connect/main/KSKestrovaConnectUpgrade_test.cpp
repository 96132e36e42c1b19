// The client's upgrade against the stub broker's file page: only a setup signed by the
// publisher is kept and started, with exactly the client's arguments.
#include "connect/main/KSKestrovaConnect.h"
#include "connect/update/SignedUpdateRoot_test.h"

#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSRegistry.h"
#include "support/BrokerStub.h"
#include "support/CodeSigning.h"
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
namespace fs = std::filesystem;

namespace {

// Runs the client's Upgrade against a stub broker on this machine and judges it by its traces.
// Start writes the content to be served, starts the stub, points the settings at the stub's
// authority file and makes the application, in that order. Upgrade then fetches the setup path.
// The outcome is read from the log, from the record the test installer writes when it runs, and
// from g_exits, which counts the exits that RecordExit takes in place of the real process exit.
constexpr auto kBound = std::chrono::seconds(60);
constexpr const char* kSetupPath = "/files/setup.exe";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int g_exits = 0;
// Code 0 adds 1 and other codes add 100, so a total of 1 means exactly one exit with code 0. One
// exit of each kind would give 101.
void RecordExit(int code) { g_exits += code == 0 ? 1 : 100; }

class ConnectUpgrade : public kes::test::SignedUpdateRoot {
protected:
    void SetUp() override {
        SignedUpdateRoot::SetUp();
        g_exits = 0;
        CKSKestrovaConnect::s_exitProcess = RecordExit;
    }
    void TearDown() override {
        // The application goes before the base class takes down the root it was made in.
        m_app.reset();
        SignedUpdateRoot::TearDown();
    }
    // The stub serving `content` at the setup path; the application made afterwards.
    CKSKestrovaConnect* Start(const std::string& content) {
        const std::string file = RootPath() + "/served-setup";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the stub starts.
        std::ofstream(file, std::ios::binary) << content;
        kes::test::BrokerStubOptions options;
        options.address = "auto";
        options.port = 443;
        options.scenario = std::string("{\"pages\": {\"") + kSetupPath + "\": [{\"file\": \"" + file + "\"}]}}";
        std::string error;
        if (!m_stub.Start(options, &error)) {
            ADD_FAILURE() << "stub: " << error;
            return nullptr;
        }
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        // Written before the application is made, because the settings are read as the object is
        // made.
        EXPECT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str()));
        m_app = std::make_unique<CKSKestrovaConnect>();
        EXPECT_TRUE(m_app->m_settings.m_userConfig.SetLanguage(u"deDE"));
        m_app->m_communicator.SetAddress(Utf8ToUtf16(m_stub.Address()).c_str(), 443, 0, 0, false);
        return m_app.get();
    }
    // Each call overwrites the same output file, so the signed bytes are returned and not the
    // path. A caller can then hold results for several signers at once.
    static std::string Signed(const kes::test::TestCertificate& signer) {
        const std::string out = s_folder + "/signed";
        EXPECT_TRUE(kes::test::WriteSignedFile(ReadFile(KES_TEST_INSTALLER), signer, out));
        return ReadFile(out);
    }
    static std::string Log() { return ReadFile(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log")); }
    std::string Record() const { return ReadFile(RootPath() + "/installer-record"); }
    static std::string TempFolder() {
        WCHAR temp[MAX_PATH + 1] = {};
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        return ToLinuxPath(std::u16string(temp, n));
    }

    std::unique_ptr<CKSKestrovaConnect> m_app;
};

TEST_F(ConnectUpgrade, ASignedSetupIsSavedPrivatelyAndStartedWithItsArguments) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    CKSKestrovaConnect* app = Start(Signed(s_pki->Publisher()));
    ASSERT_NE(app, nullptr);
    app->Upgrade(Utf8ToUtf16(kSetupPath).c_str(), true);
    EXPECT_EQ(g_exits, 1) << Log();
    // The installer runs as a process of its own and may write its record after Upgrade has
    // returned.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return !Record().empty(); }, kBound)) << Log();
    // The record holds the program's path and then one argument per line. The folder is KSSetup.
    // with six varying characters, and deDE is the language that Start put into the settings.
    const std::regex started("(" + TempFolder() + "/KSSetup\\.[A-Za-z0-9]{6})/setup\\.exe\n/SP-\n/SILENT\n/LANG=deDE\n");
    std::smatch match;
    const std::string record = Record();
    ASSERT_TRUE(std::regex_match(record, match, started)) << record;
    // The folder's permissions must be exactly read, write and search for the owner, with nothing
    // for group or others.
    EXPECT_EQ(fs::status(match[1].str()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NE(Log().find("Started upgrade process"), std::string::npos) << Log();
}

TEST_F(ConnectUpgrade, AFileWithoutThePublishersValidSignatureIsDeletedAndNotStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    std::string altered = Signed(s_pki->Publisher());
    // Flips one bit and leaves the length as it was, so the file still carries a signature but no
    // longer matches it.
    altered[10] ^= 0x20;
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } cases[] = {
        {"unsigned", ReadFile(KES_TEST_INSTALLER), "not signed"},
        {"altered", altered, "changed after it was signed"},
        {"untrusted", Signed(s_pki->Foreign()), "signed under an authority this machine does not trust"},
        {"other publisher", Signed(s_pki->Other()), "signed by another publisher"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is removed for each case, so a reason found below was written by this case and
        // not by an earlier one.
        fs::remove(ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"));
        CKSKestrovaConnect* app = Start(c.content);
        ASSERT_NE(app, nullptr);
        EXPECT_FALSE(app->Upgrade(Utf8ToUtf16(kSetupPath).c_str(), false));
        EXPECT_EQ(g_exits, 0);
        EXPECT_NE(Log().find(c.reason), std::string::npos) << Log();
        EXPECT_EQ(Log().find("Started upgrade process"), std::string::npos);
        EXPECT_TRUE(Record().empty());
        m_app.reset();
        // The next pass starts the same stub member again with other content, so it has to be
        // stopped here.
        m_stub.Stop();
    }
    // Looks once after all the cases: rfind with position 0 matches only at the start of a name,
    // so a KSSetup. folder left by one of them fails the test.
    for (const auto& entry : fs::directory_iterator(TempFolder()))
        EXPECT_EQ(entry.path().filename().string().rfind("KSSetup.", 0), std::string::npos) << entry.path();
}

TEST_F(ConnectUpgrade, AMissingFileFailsWithTheServersError) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stub broker needs port 443";
    // The content is served at the setup path, while the request below names another path that the
    // stub has no page for.
    CKSKestrovaConnect* app = Start("x");
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(app->Upgrade(u"/files/none.exe", false));
    EXPECT_NE(Log().find("Unable to retrieve upgrade file, error"), std::string::npos) << Log();
    EXPECT_EQ(g_exits, 0);
}

}  // namespace
