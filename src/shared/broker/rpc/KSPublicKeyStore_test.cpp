// The broker key store over a key folder under the test's platform root.
#include "shared/broker/rpc/KSPublicKeyStore.h"

#include "platform/file/Path.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Copies the characters up to the first null into a std::u16string, so that EXPECT_EQ compares
// contents and not two pointers.
std::u16string Text(const CKSString& text) { return std::u16string(static_cast<const win::WCHAR*>(text)); }

// Each test talks to the store in Windows paths and checks the result on disk through the mapped
// Linux path. The base SetUp comes first, because the platform root that the key folder lies under
// is its work.
class PublicKeyStore : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        folder = win::ToLinuxPath(kFolder);
    }

    // Makes the folder itself, so a test can lay out files before Initialize has run. The unnamed
    // stream closes at the end of its statement, so the content is in the file before the next
    // line of the test.
    void WriteFile(const std::string& name, const std::string& content) {
        fs::create_directories(folder);
        std::ofstream(folder + "/" + name, std::ios::binary) << content;
    }
    // A missing file reads as an empty string, just like an empty one. Tests that care about the
    // difference ask Exists.
    std::string ReadFile(const std::string& name) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& name) { return fs::exists(folder + "/" + name); }

    static std::u16string Addresses(const KSPublicKeyList& keys) {
        std::u16string joined;
        for (const auto& key : keys) joined += Text(key->brokerAddress) + u"=" + Text(key->key) + u";";
        return joined;
    }

    // The form the store is given; folder holds the same place as a Linux path for the direct file
    // checks.
    static constexpr const win::WCHAR* kFolder = u"C:\\ProgramData\\Kestrova\\Keys";
    std::string folder;
};

TEST_F(PublicKeyStore, LoadsThePemFilesOfTheFolder) {
    WriteFile("10.1.2.3.pem", "-----BEGIN PUBLIC KEY-----\nA\n-----END PUBLIC KEY-----\n");
    WriteFile("notes.txt", "not a key");
    WriteFile("10.4.4.4.pem", "");
    fs::create_directories(folder + "/10.5.5.5.pem");  // a folder is no key file
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    EXPECT_EQ(Addresses(store.GetKeys(u"10.9.9.9")),
              u"10.1.2.3=-----BEGIN PUBLIC KEY-----\nA\n-----END PUBLIC KEY-----\n;10.4.4.4=;");
}

TEST_F(PublicKeyStore, ReadsAtMost4095BytesOfAFile) {
    WriteFile("10.1.1.1.pem", std::string(5000, 'k'));
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    KSPublicKeyList keys = store.GetKeys(u"");
    ASSERT_EQ(keys.size(), 1u);
    // The file is cut, not refused: of 5000 bytes the first 4095 become the key. With one-byte
    // characters the length in characters equals the bytes read.
    EXPECT_EQ(keys[0]->key.GetLength(), 4095);
}

TEST_F(PublicKeyStore, InitializeCreatesTheFolderOnceAndKeepsIt) {
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    EXPECT_TRUE(fs::is_directory(folder));
    // A second call succeeds without looking at its argument. The other folder is not made, and
    // the key set afterwards lands in the first one.
    EXPECT_TRUE(store.Initialize(u"C:\\Elsewhere"));
    EXPECT_FALSE(fs::exists(win::ToLinuxPath(u"C:\\Elsewhere")));
    ASSERT_TRUE(store.SetKey({u"10.1.2.3", u"KEY"}));
    EXPECT_EQ(ReadFile("10.1.2.3.pem"), "KEY");
}

TEST_F(PublicKeyStore, AFolderThatCannotBeMadeFailsAndIsTriedAgain) {
    // A regular file stands where the path needs a directory, so nothing can be created beneath
    // it. WriteFile also makes the key folder that the second attempt uses.
    WriteFile("blocker", "a file where a folder should be");
    KSPublicKeyStore store;
    EXPECT_FALSE(store.Initialize(u"C:\\ProgramData\\Kestrova\\Keys\\blocker\\Keys"));
    // The failure must not count as initialised. Otherwise this call would return early and SetKey
    // would have no usable folder.
    EXPECT_TRUE(store.Initialize(kFolder));
    ASSERT_TRUE(store.SetKey({u"10.1.2.3", u"KEY"}));
    EXPECT_TRUE(Exists("10.1.2.3.pem"));
}

TEST_F(PublicKeyStore, SetKeyWritesOnlyWhatChanged) {
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    EXPECT_TRUE(store.SetKey({u"10.1.2.3", u""}));  // an empty key changes nothing
    EXPECT_FALSE(Exists("10.1.2.3.pem"));
    // True for an empty key therefore does not mean that a key is stored: there is neither a file
    // nor an entry.
    EXPECT_TRUE(store.GetKeys(u"").empty());

    ASSERT_TRUE(store.SetKey({u"10.1.2.3", u"FIRST"}));
    EXPECT_EQ(ReadFile("10.1.2.3.pem"), "FIRST");
    KSPublicKeyList handedOut = store.GetKeys(u"");

    // The same text again writes no file: a removed file stays removed.
    fs::remove(folder + "/10.1.2.3.pem");
    EXPECT_TRUE(store.SetKey({u"10.1.2.3", u"FIRST"}));
    EXPECT_FALSE(Exists("10.1.2.3.pem"));

    // A different text is written even though the file is gone at this point, and it replaces the
    // entry instead of adding a second one for the address.
    ASSERT_TRUE(store.SetKey({u"10.1.2.3", u"SECOND"}));
    EXPECT_EQ(ReadFile("10.1.2.3.pem"), "SECOND");
    EXPECT_EQ(Addresses(store.GetKeys(u"")), u"10.1.2.3=SECOND;");
    // A key handed out before keeps the text it had.
    ASSERT_EQ(handedOut.size(), 1u);
    EXPECT_EQ(Text(handedOut[0]->key), u"FIRST");
}

TEST_F(PublicKeyStore, AKeyThatCannotBeSavedIsNotStored) {
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    // A directory of that name keeps the file from being opened for writing, which makes the save
    // fail without touching permissions.
    fs::create_directories(folder + "/10.1.2.3.pem");  // in the way of the file
    EXPECT_FALSE(store.SetKey({u"10.1.2.3", u"KEY"}));
    // An entry kept in memory alone would work now and be gone after a restart, so a failed save
    // leaves the list as it was.
    EXPECT_TRUE(store.GetKeys(u"").empty());
}

TEST_F(PublicKeyStore, AddressesThatAreNoHostNamesNameNoFile) {
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    for (const win::WCHAR* address : {u"..\\..\\Windows\\evil", u"../evil", u"C:evil", u"", u"..", u"a b", u"10.0.0.1:evil"}) {
        SCOPED_TRACE(win::ToLinuxPath(address));
        // An empty path is how GetKeyFilePath reports a refused address; SetKey then fails for the
        // same address.
        EXPECT_TRUE(store.GetKeyFilePath(address).IsEmpty());
        EXPECT_FALSE(store.SetKey({address, u"KEY"}));
    }
    EXPECT_TRUE(store.GetKeys(u"").empty());
    // These are the places the first two addresses would reach from the key folder. Two steps up
    // from Keys is C:\ProgramData, and Windows\evil.pem follows; one step up is Kestrova, which
    // gives Kestrova\evil.pem.
    EXPECT_FALSE(fs::exists(win::ToLinuxPath(u"C:\\ProgramData\\Windows\\evil.pem")));
    EXPECT_FALSE(fs::exists(win::ToLinuxPath(u"C:\\ProgramData\\Kestrova\\evil.pem")));
    for (const win::WCHAR* address : {u"10.1.2.3", u"fe80::1", u"broker-2.example.com"}) {
        EXPECT_TRUE(store.SetKey({address, u"KEY"}));
    }
    EXPECT_EQ(Text(store.GetKeyFilePath(u"10.1.2.3")), std::u16string(kFolder) + u"\\10.1.2.3.pem");
    EXPECT_TRUE(Exists("fe80::1.pem"));
}

TEST_F(PublicKeyStore, KeysSurviveARestart) {
    {
        // The block destroys the first store, so the second one can have these keys from the files
        // alone.
        KSPublicKeyStore store;
        ASSERT_TRUE(store.Initialize(kFolder));
        ASSERT_TRUE(store.SetKey({u"10.1.2.3", u"A"}));
        ASSERT_TRUE(store.SetKey({u"10.2.2.2", u"B"}));
    }
    KSPublicKeyStore restarted;
    ASSERT_TRUE(restarted.Initialize(kFolder));
    EXPECT_EQ(Addresses(restarted.GetKeys(u"")), u"10.1.2.3=A;10.2.2.2=B;");
}

TEST_F(PublicKeyStore, DeleteKeyDropsFileAndKey) {
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    ASSERT_TRUE(store.SetKey({u"10.1.2.3", u"A"}));
    ASSERT_TRUE(store.SetKey({u"10.2.2.2", u"B"}));
    // The address alone picks the key to delete; the text passed with it is empty and does not
    // have to match the stored "A".
    EXPECT_TRUE(store.DeleteKey({u"10.1.2.3", u""}));
    EXPECT_FALSE(Exists("10.1.2.3.pem"));
    // Without its file the key is dropped all the same.
    fs::remove(folder + "/10.2.2.2.pem");
    EXPECT_TRUE(store.DeleteKey({u"10.2.2.2", u""}));
    EXPECT_TRUE(store.GetKeys(u"").empty());
}

TEST_F(PublicKeyStore, UpdateMakesTheStoreMatchTheTrustedBrokers) {
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    ASSERT_TRUE(store.SetKey({u"10.0.0.1", u"A"}));
    ASSERT_TRUE(store.SetKey({u"10.0.0.2", u"B"}));
    ASSERT_TRUE(store.SetKey({u"10.0.0.3", u"C"}));

    // One broker with an empty key: its key stays, every other broker's goes.
    EXPECT_TRUE(store.Update({{u"10.0.0.2", u""}}));
    EXPECT_EQ(Addresses(store.GetKeys(u"")), u"10.0.0.2=B;");
    EXPECT_FALSE(Exists("10.0.0.1.pem"));
    EXPECT_FALSE(Exists("10.0.0.3.pem"));
    EXPECT_EQ(ReadFile("10.0.0.2.pem"), "B");

    // The same text is left alone (its removed file is not written again); a new text replaces
    // the stored one; a new broker is added.
    fs::remove(folder + "/10.0.0.2.pem");
    EXPECT_TRUE(store.Update({{u"10.0.0.2", u"B"}, {u"10.0.0.4", u"D"}}));
    EXPECT_EQ(Addresses(store.GetKeys(u"")), u"10.0.0.2=B;10.0.0.4=D;");
    EXPECT_FALSE(Exists("10.0.0.2.pem"));
    EXPECT_TRUE(store.Update({{u"10.0.0.2", u"B2"}, {u"10.0.0.4", u""}}));
    EXPECT_EQ(Addresses(store.GetKeys(u"")), u"10.0.0.4=D;10.0.0.2=B2;");
    EXPECT_EQ(ReadFile("10.0.0.2.pem"), "B2");

    // An empty list is a valid update that removes the remaining keys together with their files.
    EXPECT_TRUE(store.Update({}));
    EXPECT_TRUE(store.GetKeys(u"").empty());
    EXPECT_FALSE(Exists("10.0.0.4.pem"));
}

TEST_F(PublicKeyStore, TheKeyThatVerifiedAPeerComesFirst) {
    KSPublicKeyStore store;
    ASSERT_TRUE(store.Initialize(kFolder));
    ASSERT_TRUE(store.SetKey({u"10.1.2.1", u"A"}));
    ASSERT_TRUE(store.SetKey({u"10.1.2.3", u"B"}));
    ASSERT_TRUE(store.SetKey({u"10.1.2.5", u"C"}));
    store.SetPeerBroker(u"10.9.9.9", u"10.1.2.3");
    // The recorded broker's key is moved to the front and the others keep their order. Another
    // peer still sees the stored order, A, B, C.
    EXPECT_EQ(Addresses(store.GetKeys(u"10.9.9.9")), u"10.1.2.3=B;10.1.2.1=A;10.1.2.5=C;");
    EXPECT_EQ(Addresses(store.GetKeys(u"10.8.8.8")), u"10.1.2.1=A;10.1.2.3=B;10.1.2.5=C;");
    // The first broker recorded for a peer stays.
    store.SetPeerBroker(u"10.9.9.9", u"10.1.2.5");
    EXPECT_EQ(Text(store.GetKeys(u"10.9.9.9")[0]->brokerAddress), u"10.1.2.3");
}

TEST_F(PublicKeyStore, TrustedBrokersUpdateTheProcessStore) {
    // The process store outlives a test, and Initialize keeps an earlier folder, so the store is
    // reset before use and again at the end.
    kes::test::ResetPublicKeyStore();
    KSPublicKeyStore& store = KSPublicKeyStore::Instance();
    ASSERT_TRUE(store.Initialize(kFolder));
    ASSERT_TRUE(store.SetKey({u"127.0.0.1", u"LOCAL"}));
    ASSERT_TRUE(store.SetKey({u"10.7.7.7", u"OTHER"}));
    // Only addresses are passed here, and the effect is that of Update with empty keys: the stored
    // key of a listed broker stays, the others go with their files.
    KSPublicKeyStore::SetTrustedBrokers({CKSString(u"127.0.0.1")});
    EXPECT_EQ(Addresses(store.GetKeys(u"")), u"127.0.0.1=LOCAL;");
    EXPECT_FALSE(Exists("10.7.7.7.pem"));
    kes::test::ResetPublicKeyStore();
}

TEST(PublicKeyAddresses, JoinedForLogMessages) {
    // The key texts x and y do not appear in the result, a broker with an empty key is still
    // listed, and no separator follows the last address.
    EXPECT_EQ(Text(KSJoinKeyAddresses({{u"a", u"x"}, {u"b", u""}, {u"c", u"y"}}, u",")), u"a,b,c");
    EXPECT_EQ(Text(KSJoinKeyAddresses({}, u",")), u"");
}

}  // namespace
