/*
 * Seals byte strings with CryptProtectData, opens them with CryptUnprotectData, and checks which
 * blobs open, for which identity and with which error. The helpers turn the C-style blobs into
 * vectors and strings, and KeyPath finds the key file that sealing leaves under the test's root.
 * Tests that need a second account install one with ScopedIdentity, which changes the identity
 * seen by the platform code while the process keeps its Linux uid. Key files are then inspected
 * and altered directly with stat, chmod and copy_file.
 */
#include "platform/security/DataProtection.h"

#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/Identity.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace win;

namespace {

class DataProtectionTest : public kes::test::TempRoot {
protected:
    // Seals text; empty on failure.
    static std::vector<BYTE> Protect(const std::string& text, const char* entropy = nullptr,
                                     LPCWSTR descr = u"data", DWORD flags = CRYPTPROTECT_UI_FORBIDDEN) {
        // DATA_BLOB holds a non-const pointer, hence the cast. The length is size(), not a search
        // for a terminator, so zero bytes inside the text are sealed too.
        DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
        // strlen must not be given null, so absent entropy gets length 0 here and the call below
        // passes a null blob pointer instead of this one.
        DATA_BLOB ent{entropy ? static_cast<DWORD>(std::strlen(entropy)) : 0,
                      reinterpret_cast<BYTE*>(const_cast<char*>(entropy))};
        DATA_BLOB out{};
        if (!CryptProtectData(&in, descr, entropy ? &ent : nullptr, nullptr, nullptr, flags, &out))
            return {};
        // The bytes are copied out first because LocalFree ends the life of the buffer that the
        // call allocated.
        std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
        LocalFree(out.pbData);
        return blob;
    }
    // Opens a blob: true with the text and description, else the last error in *error.
    static bool Unprotect(std::vector<BYTE> blob, std::string& text, std::u16string* descr = nullptr,
                          const char* entropy = nullptr, DWORD* error = nullptr) {
        // The blob parameter is taken by value, so the API gets a writable buffer and the caller's
        // vector stays unchanged for later attempts.
        DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
        DATA_BLOB ent{entropy ? static_cast<DWORD>(std::strlen(entropy)) : 0,
                      reinterpret_cast<BYTE*>(const_cast<char*>(entropy))};
        DATA_BLOB out{};
        // The description is requested only when the caller wants it; otherwise the API gets a
        // null pointer and there is no second buffer to free.
        LPWSTR d = nullptr;
        if (!CryptUnprotectData(&in, descr ? &d : nullptr, entropy ? &ent : nullptr, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            // Read straight after the failed call, before another API call can replace the
            // thread's last error.
            if (error) *error = GetLastError();
            return false;
        }
        // Assigning with an explicit length keeps embedded zeros: "a\0b" comes back as three
        // bytes, not one.
        text.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        if (descr) {
            *descr = d;
            LocalFree(d);
        }
        return true;
    }
    // The file is named after the user's SID, so each identity has its own path. Root gives
    // "S-1-5-18.key"; uid 1002 gives a name ending in "-2002.key", since SidForUid adds 1000 to
    // the uid.
    std::string KeyPath(const detail::Identity& who) const {
        return RootPath() + "/dpapi/" +
               Utf16ToUtf8(detail::SidToString(const_cast<BYTE*>(who.userSid.data()))) + ".key";
    }
};

TEST_F(DataProtectionTest, RoundTripKeepsBytesAndDescription) {
    // The samples cover an empty text, a plain one, one with an embedded zero (the explicit length
    // 3 keeps it whole) and one of 5000 bytes.
    for (const std::string& text : {std::string(), std::string("secret"), std::string("a\0b", 3),
                                   std::string(5000, 'x')}) {
        std::vector<BYTE> blob = Protect(text, nullptr, u"psw");
        ASSERT_FALSE(blob.empty());
        EXPECT_EQ(std::string(blob.begin(), blob.end()).find("secret"), std::string::npos);
        std::string back;
        std::u16string descr;
        ASSERT_TRUE(Unprotect(blob, back, &descr));
        EXPECT_EQ(back, text);
        EXPECT_EQ(descr, u"psw");
    }
    // Sealing twice gives two different blobs (fresh nonce) that both open.
    std::vector<BYTE> a = Protect("same"), b = Protect("same");
    EXPECT_NE(a, b);
    std::string back;
    EXPECT_TRUE(Unprotect(a, back));
    EXPECT_TRUE(Unprotect(b, back));
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndMadeOnce) {
    ASSERT_FALSE(Protect("x").empty());
    const std::string path = KeyPath(detail::CurrentIdentity());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::vector<BYTE> blob = Protect("y");
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    // An unchanged inode shows that the second seal used the existing file; a key written to a new
    // file and renamed over it would show up here.
    EXPECT_EQ(again.st_ino, st.st_ino);
    // Nothing but the key is left in the folder.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(RootPath() + "/dpapi")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(DataProtectionTest, AnotherUsersBlobDoesNotOpen) {
    const std::vector<BYTE> mine = Protect("mine");
    ASSERT_FALSE(mine.empty());
    // Declared outside the block so that Bob's blob outlives his identity and can be tried again
    // as the original user.
    std::vector<BYTE> bobs;
    {
        // Destroying this object at the closing brace returns the process to its real identity,
        // which the checks after the block rely on.
        test::ScopedIdentity bob(test::MakeIdentity(u"bob", 1002, false));
        std::string text;
        DWORD error = 0;
        // Bob has no key yet: nothing opens.
        EXPECT_FALSE(Unprotect(mine, text, nullptr, nullptr, &error));
        EXPECT_EQ(error, NTE_BAD_KEY_STATE);
        bobs = Protect("bobs");
        ASSERT_FALSE(bobs.empty());
        // With a key of his own, still not mine.
        EXPECT_FALSE(Unprotect(mine, text, nullptr, nullptr, &error));
        EXPECT_EQ(error, NTE_BAD_KEY_STATE);
        ASSERT_TRUE(Unprotect(bobs, text));
        EXPECT_EQ(text, "bobs");
    }
    std::string text;
    EXPECT_FALSE(Unprotect(bobs, text));
    // Bob's failed attempts and his new key must leave the first user's key as it was.
    ASSERT_TRUE(Unprotect(mine, text));
    EXPECT_EQ(text, "mine");
    // Even with my key bytes in his key file Bob cannot open it: the blob names its user.
    const std::string myKey = KeyPath(detail::CurrentIdentity());
    // The first user's path had to be taken before this line, because from here on CurrentIdentity
    // returns Bob and KeyPath gives his file.
    test::ScopedIdentity bob(test::MakeIdentity(u"bob", 1002, false));
    std::filesystem::copy_file(myKey, KeyPath(detail::CurrentIdentity()),
                               std::filesystem::copy_options::overwrite_existing);
    DWORD error = 0;
    EXPECT_FALSE(Unprotect(mine, text, nullptr, nullptr, &error));
    EXPECT_EQ(error, NTE_BAD_KEY_STATE);
}

TEST_F(DataProtectionTest, EntropyAndDamageAreChecked) {
    // Sealed with entropy "salt": opening must fail both with no entropy and with a different one,
    // and succeed only with the same bytes.
    const std::vector<BYTE> blob = Protect("text", "salt");
    ASSERT_FALSE(blob.empty());
    std::string text;
    DWORD error = 0;
    EXPECT_FALSE(Unprotect(blob, text, nullptr, nullptr, &error));
    EXPECT_FALSE(Unprotect(blob, text, nullptr, "pepper", &error));
    EXPECT_EQ(error, NTE_BAD_KEY_STATE);
    ASSERT_TRUE(Unprotect(blob, text, nullptr, "salt"));
    EXPECT_EQ(text, "text");

    // One damaged blob with the error expected for it. Input that cannot be a blob gives
    // ERROR_INVALID_DATA; a blob of the right form whose contents fail the check gives
    // NTE_BAD_KEY_STATE.
    struct Case {
        const char* what;
        std::vector<BYTE> blob;
        DWORD error;
    };
    std::vector<BYTE> flipped = blob;
    // Inverts one bit in the middle, so the length and the leading bytes still look right and the
    // contents check has to catch it.
    flipped[flipped.size() / 2] ^= 1;
    std::vector<BYTE> badMagic = blob;
    badMagic[0] = 'X';
    const std::vector<BYTE> shortBlob(blob.begin(), blob.begin() + 20);
    const Case cases[] = {
        {"flipped byte", flipped, NTE_BAD_KEY_STATE},
        {"other magic", badMagic, ERROR_INVALID_DATA},
        {"too short", shortBlob, ERROR_INVALID_DATA},
        {"empty", {}, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared on each pass so that a code left by the previous case cannot satisfy the
        // comparison.
        error = 0;
        EXPECT_FALSE(Unprotect(c.blob, text, nullptr, "salt", &error));
        EXPECT_EQ(error, c.error);
    }
}

// The machine scope binds no user: what one account seals another opens, through root's one
// machine key; a user's own key opens none of it, and the entropy and the bytes stay checked.
TEST_F(DataProtectionTest, MachineScopeOpensForEveryAccountThroughRootsKey) {
    // The test expects the key file to belong to uid 0, and a file belongs to the effective uid
    // that creates it, so it can pass only when run as root.
    if (::geteuid() != 0) GTEST_SKIP() << "the machine key is root's";
    constexpr DWORD kMachine = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;
    std::vector<BYTE> sealed, users;
    {
        // Bob exists only as the platform's identity. The process still runs as root, which is why
        // the key file made during his seal can be owned by uid 0.
        test::ScopedIdentity bob(test::MakeIdentity(u"bob", 1002, false));
        sealed = Protect("machine secret", "salt", u"psw", kMachine);
        users = Protect("bobs", "salt");
    }
    ASSERT_FALSE(sealed.empty());
    ASSERT_FALSE(users.empty());
    EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("machine secret"), std::string::npos);
    const std::string key = RootPath() + "/dpapi/machine.key";
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_size, 32);

    // A third account that has sealed nothing so far, so opening the machine blob cannot depend on
    // a user key of hers.
    test::ScopedIdentity carol(test::MakeIdentity(u"carol", 1003, false));
    std::string text;
    std::u16string descr;
    ASSERT_TRUE(Unprotect(sealed, text, &descr, "salt"));
    EXPECT_EQ(text, "machine secret");
    EXPECT_EQ(descr, u"psw");
    DWORD error = 0;
    EXPECT_FALSE(Unprotect(users, text, nullptr, "salt", &error));  // bob's own scope stays his
    EXPECT_EQ(error, NTE_BAD_KEY_STATE);
    EXPECT_FALSE(Unprotect(sealed, text, nullptr, "pepper", &error));
    EXPECT_EQ(error, NTE_BAD_KEY_STATE);
    std::vector<BYTE> flipped = sealed;
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_FALSE(Unprotect(flipped, text, nullptr, "salt", &error));
    EXPECT_EQ(error, NTE_BAD_KEY_STATE);
    // Sealed in the user scope, the same bytes do not open as a machine blob, nor the reverse.
    std::vector<BYTE> relabelled = sealed;
    // Just one byte changes. The expected code is NTE_BAD_KEY_STATE, not ERROR_INVALID_DATA, so
    // the edited blob must still count as well formed and fail later.
    relabelled[3] = 1;
    EXPECT_FALSE(Unprotect(relabelled, text, nullptr, "salt", &error));
    EXPECT_EQ(error, NTE_BAD_KEY_STATE);
    // A machine key others can read is no key.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    EXPECT_FALSE(Unprotect(sealed, text, nullptr, "salt"));
    EXPECT_TRUE(Protect("again", nullptr, u"psw", kMachine).empty());
    // Restoring the mode makes the old blob open again, which proves that the refusals above
    // neither replaced nor removed the key.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    EXPECT_TRUE(Unprotect(sealed, text, nullptr, "salt"));
}

TEST_F(DataProtectionTest, KeyFileOthersCanReadIsRefused) {
    const std::vector<BYTE> blob = Protect("x");
    ASSERT_FALSE(blob.empty());
    const std::string path = KeyPath(detail::CurrentIdentity());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::string text;
    EXPECT_FALSE(Unprotect(blob, text));
    // Sealing has to fail as well. Quietly making a new key instead would leave every earlier blob
    // impossible to open.
    EXPECT_TRUE(Protect("y").empty());
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(Unprotect(blob, text));
}

TEST_F(DataProtectionTest, Parameters) {
    BYTE byte = 1;
    DATA_BLOB in{1, &byte};
    DATA_BLOB out{};
    // Input and output blobs are both required; each is passed as null in turn, and the error code
    // is read right after each call.
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null description seals and opens as the empty one.
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    DATA_BLOB plain{};
    LPWSTR descr = nullptr;
    ASSERT_TRUE(CryptUnprotectData(&out, &descr, nullptr, nullptr, nullptr, 0, &plain));
    EXPECT_EQ(std::u16string(descr), u"");
    ASSERT_EQ(plain.cbData, 1u);
    EXPECT_EQ(plain.pbData[0], 1);
    // The description and the plain bytes are separate allocations, so each is released on its
    // own.
    LocalFree(descr);
    LocalFree(plain.pbData);
    LocalFree(out.pbData);
}

// No seal comes before the threads start, so they compete to create the key. If one sealed with a
// key that another then replaced, its blob would fail to open in the last loop.
TEST_F(DataProtectionTest, ThreadsMakingTheFirstKeyAgreeOnIt) {
    constexpr int kThreads = 8;
    // Sized up front so that each thread assigns its own element and the outer vector never
    // reallocates. The index is captured by value because the loop goes on changing it.
    std::vector<std::vector<BYTE>> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&blobs, i] { blobs[i] = Protect("t" + std::to_string(i)); });
    // All writes must be finished before the blobs are read below; join guarantees that.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        std::string text;
        ASSERT_TRUE(Unprotect(blobs[i], text)) << i;
        EXPECT_EQ(text, "t" + std::to_string(i));
    }
}

}  // namespace
