/*
 * Tests the setup helpers against real files and test certificates: cutting and judging names,
 * making private folders, saving over a planted link, and checking signatures by publisher. The
 * name test needs no set-up. The others run in a fixture that makes one set of certificates for
 * the whole suite and takes its file paths from a temporary root.
 */
#include "shared/foundation/KSSetupFile.h"

#include "platform/file/Path.h"
#include "platform/security/WinTrust.h"
#include "support/CodeSigning.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace win;

namespace {

namespace fs = std::filesystem;

// The table runs each path through KSSetupFileName and the expected name through
// KSIsPlainFileName. "/dl/../..\evil.exe" is plain because everything up to the last separator is
// dropped, while "/dl/" leaves an empty name, which is refused.
TEST(SetupFileName, LastComponentAndPlainNames) {
    const struct {
        const char16_t* path;
        const char16_t* name;
        bool plain;
    } cases[] = {
        {u"/dl/sub\\KestrovaConnectSetup.exe", u"KestrovaConnectSetup.exe", true},
        {u"KestrovaConnectSetup.exe", u"KestrovaConnectSetup.exe", true},
        {u"/dl/../..\\evil.exe", u"evil.exe", true},
        {u"/dl/", u"", false},
        {u"/dl/..", u"..", false},
        {u"/dl\\.", u".", false},
        {u"/dl/a\"b.exe", u"a\"b.exe", false},
        {u"/dl/a\nb.exe", u"a\nb.exe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KSSetupFileName(c.path), c.name);
        EXPECT_EQ(KSIsPlainFileName(c.name), c.plain);
    }
    EXPECT_EQ(KSSetupFileName(nullptr), u"");
}

class SetupFile : public kes::test::TempRoot {
protected:
    static void SetUpTestSuite() {
        // An array and not a pointer to a literal, because mkdtemp replaces the X's in place.
        char folder[] = "/tmp/kes-setupfile-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_folder = folder;
        s_pki = std::make_unique<kes::test::CodeSigningPki>(s_folder + "/pki");
    }
    static void TearDownTestSuite() {
        s_pki.reset();
        fs::remove_all(s_folder);
    }
    // KSMakeSetupFolder does not create its parent, so it is made here first.
    std::u16string Parent() {
        fs::create_directories(RootPath() + "/tmp");
        return ToWindowsPath(RootPath() + "/tmp");
    }
    static inline std::string s_folder;
    static inline std::unique_ptr<kes::test::CodeSigningPki> s_pki;
};

// Each set-up gets a new private folder, and a link planted under the file's name is removed,
// never written through.
TEST_F(SetupFile, FreshPrivateFolderAndExclusiveFile) {
    std::u16string first, second;
    const int a = KSMakeSetupFolder(Parent(), first);
    // The same parent twice: the folders must still differ.
    const int b = KSMakeSetupFolder(Parent(), second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    struct stat st{};
    ASSERT_EQ(::stat(ToLinuxPath(first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::string victim = RootPath() + "/victim";
    std::ofstream(victim) << "keep";
    // Plants the link through the open descriptor, under the very name that the save is about to
    // use.
    ASSERT_EQ(::symlinkat(victim.c_str(), a, "Setup.exe"), 0);
    EXPECT_TRUE(KSSaveSetupFile(a, u"Setup.exe", "new bytes", 9));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    const std::string saved = ToLinuxPath(first + u"\\Setup.exe");
    // lstat and not stat: stat would follow a surviving link and report the victim as a regular
    // file.
    ASSERT_EQ(::lstat(saved.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    ::close(a);
    ::close(b);

    // A folder that is not a folder of ours is refused.
    EXPECT_EQ(KSMakeSetupFolder(u"C:\\no\\such\\folder", first), -1);
}

// Only the expected publisher's valid signature passes; with no publisher known nothing does.
TEST_F(SetupFile, CheckTakesOnlyTheExpectedPublisher) {
    ASSERT_TRUE(s_pki->Ok());
    // With no signature on the running program, the expected publisher comes from the trust
    // folder, which is what the cases vary.
    test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaUpdate.exe");  // an unsigned program
    const std::string folder = RootPath() + "/files";
    fs::create_directories(folder);
    const std::string content = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* name;
        const kes::test::TestCertificate* signer;  // null: unsigned
        bool publisherFile;
        // The expected KSSetupCheck. "foreign" fails the trust check itself, so otherPublisher
        // stays false; "other" is trusted but signed by a different certificate, so it is true.
        bool passed, noPublisher, otherPublisher;
        bool carriesMore = false;  // the signature block also holds a certificate outside the chain
    } cases[] = {
        {"publisher", &s_pki->Publisher(), true, true, false, false},
        {"unsigned", nullptr, true, false, false, false},
        {"foreign", &s_pki->Foreign(), true, false, false, false},
        {"other", &s_pki->Other(), true, false, false, true},
        {"no-publisher-file", &s_pki->Publisher(), false, false, true, false},
        {"publisher, carrying more", &s_pki->Publisher(), true, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so that a publisher file left by the one before cannot make
        // "no-publisher-file" pass.
        fs::remove_all(RootPath() + "/trust");
        ASSERT_TRUE(s_pki->Trust(RootPath() + "/trust", true, c.publisherFile));
        const std::string path = folder + "/" + c.name;
        if (c.signer)
            ASSERT_TRUE(kes::test::WriteSignedFile(content, *c.signer, path,
                                                   c.carriesMore ? s_pki->Foreign().certificate : ""));
        else
            std::ofstream(path) << content;
        // The label only appears in the log line for a program whose own signature fails.
        const KSSetupCheck check = KSCheckSetupFile(ToWindowsPath(path), u"update");
        EXPECT_EQ(check.passed, c.passed);
        EXPECT_EQ(check.noPublisher, c.noPublisher);
        EXPECT_EQ(check.otherPublisher, c.otherPublisher);
        if (!c.signer) {
            EXPECT_EQ(check.trust, TRUST_E_NOSIGNATURE);
        } else if (c.signer == &s_pki->Foreign()) {
            EXPECT_NE(check.trust, ERROR_SUCCESS);
        } else if (c.carriesMore) {
            // The signer is the right one here; the extra certificate alone makes the check fail.
            EXPECT_EQ(check.trust, TRUST_E_BAD_DIGEST);
        }
    }
    // The module name outlives the test, so it is put back for those that follow.
    test::SetModuleFileName(u"");
}

}  // namespace
