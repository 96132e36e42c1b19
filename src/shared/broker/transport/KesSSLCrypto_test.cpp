// Blowfish-CBC and RSA signature checks against what the openssl tool makes.
#include "shared/broker/transport/KesSSL.h"

#include "support/PeerProcess.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"

#include <openssl/err.h>
#include <openssl/proverr.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using Bytes = std::vector<win::BYTE>;

// A file that cannot be opened gives an empty result instead of an error, so a tool run that wrote
// nothing shows up as a failed comparison in the test.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the tool is started on it.
void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// High nibble first, two digits a byte without separators, the form the tool takes for -K and -iv:
// 200 becomes "c8".
std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (win::BYTE b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Byte i is start + 37 * i modulo 256, so Sequence(8, 200) begins 200, 237, 18. As 37 is odd,
// values repeat only after 256 bytes, and two sequences with different small starts differ at
// every position.
Bytes Sequence(std::size_t n, int start) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<win::BYTE>(start + 37 * i);
    return out;
}

// Each UTF-16 unit is cut to one char, which keeps ASCII intact and nothing beyond it; the texts
// compared here are ASCII.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

const Bytes kKey = Sequence(16, 1);
const Bytes kIv = Sequence(8, 200);

class KesSSLCrypto : public kes::test::TempRoot {
protected:
    std::string File(const std::string& name) const { return RootPath() + "/" + name; }

    // The ciphertext of the openssl tool for the same key and IV.
    Bytes OpensslEncrypt(const Bytes& plaintext) {
        WriteBytes(File("plain.bin"), plaintext);
        std::string output;
        // Blowfish belongs to OpenSSL's legacy provider. Naming a provider turns off the automatic
        // loading of the default one, so both must be listed. Both files are overwritten by the
        // next call, hence the result is read back at once.
        EXPECT_EQ(0, kes::test::RunProgram({"openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider",
                                            "default", "-K", Hex(kKey), "-iv", Hex(kIv), "-in",
                                            File("plain.bin"), "-out", File("cipher.bin")},
                                           &output))
            << output;
        return ReadBytes(File("cipher.bin"));
    }

    // One object serves all calls of a test, so state left by one call can reach the next; the
    // tests of kept contexts and failures depend on that.
    kes::KesSSL m_ssl{false, u""};
};

TEST_F(KesSSLCrypto, BlowfishMatchesTheOpensslToolBothWays) {
    // Lengths around the block size: the padding always adds 1 to 8 bytes.
    const struct {
        std::size_t length;
        // (length / 8 + 1) * 8: 33 bytes fill 4 blocks and start a fifth, giving 40, while 8 bytes
        // already fill a block and still gain a whole one, giving 16.
        std::size_t cipherLength;
    } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {16, 24}, {33, 40}, {1000, 1008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes plaintext = Sequence(c.length, 5);
        const Bytes expected = OpensslEncrypt(plaintext);
        Bytes ours;
        ASSERT_TRUE(m_ssl.Encrypt(plaintext, kKey, kIv, ours)) << Narrow(m_ssl.GetErrorText());
        EXPECT_EQ(c.cipherLength, ours.size());
        EXPECT_EQ(expected, ours);
        Bytes back;
        // The tool's ciphertext is decrypted, not our own, so that matching mistakes in Encrypt
        // and Decrypt cannot cancel out.
        ASSERT_TRUE(m_ssl.Decrypt(expected, kKey, kIv, back)) << Narrow(m_ssl.GetErrorText());
        EXPECT_EQ(plaintext, back);
    }
}

TEST_F(KesSSLCrypto, OnlyTheFirst16KeyBytesAnd8IvBytesCount) {
    Bytes longKey = kKey;
    longKey.insert(longKey.end(), {9, 9, 9, 9});
    Bytes longIv = kIv;
    longIv.push_back(7);
    const Bytes plaintext = Sequence(20, 3);
    Bytes ours;
    ASSERT_TRUE(m_ssl.Encrypt(plaintext, longKey, longIv, ours));
    // The tool gets the plain 16 and 8 bytes. Equal output therefore shows that the 4 extra key
    // bytes and the extra IV byte had no influence.
    EXPECT_EQ(OpensslEncrypt(plaintext), ours);
}

// The thread's keyed contexts: the same key with another IV, keys changing back and forth, the
// other direction between, and a failed decryption between all give what a fresh context gives.
TEST_F(KesSSLCrypto, KeptContextsGiveWhatFreshOnesGive) {
    // Sequence(16, 2) differs from kKey by one in each byte, so a context still keyed with the
    // former key would give visibly different output.
    const Bytes otherKey = Sequence(16, 2), otherIv = Sequence(8, 100);
    const Bytes plaintext = Sequence(40, 9);
    auto encrypt = [&](const Bytes& key, const Bytes& iv) {
        Bytes out;
        EXPECT_TRUE(m_ssl.Encrypt(plaintext, key, iv, out)) << Narrow(m_ssl.GetErrorText());
        return out;
    };
    const Bytes expected = OpensslEncrypt(plaintext);  // kKey, kIv
    EXPECT_EQ(encrypt(kKey, kIv), expected);
    const Bytes sameKeyOtherIv = encrypt(kKey, otherIv);
    // These inequalities give the later equalities their meaning: if a stale IV or key were used,
    // the results would coincide here.
    EXPECT_NE(sameKeyOtherIv, expected);
    const Bytes otherKeyBytes = encrypt(otherKey, kIv);
    EXPECT_NE(otherKeyBytes, expected);
    // Back to kKey after otherKey, and with the IV used two calls earlier: both key and IV have to
    // be set again, not just one of them.
    EXPECT_EQ(encrypt(kKey, otherIv), sameKeyOtherIv);
    EXPECT_EQ(encrypt(kKey, kIv), expected);

    Bytes back, bad;
    // 15 bytes are one block and 7 left over, so the final step fails with input still buffered.
    // The next call uses the same key and must start without that remainder.
    EXPECT_FALSE(m_ssl.Decrypt(Sequence(15, 1), kKey, kIv, bad));
    ASSERT_TRUE(m_ssl.Decrypt(expected, kKey, kIv, back));
    EXPECT_EQ(back, plaintext);
    ASSERT_TRUE(m_ssl.Decrypt(otherKeyBytes, otherKey, kIv, back));
    EXPECT_EQ(back, plaintext);
    ASSERT_TRUE(m_ssl.Decrypt(sameKeyOtherIv, kKey, otherIv, back));
    EXPECT_EQ(back, plaintext);
    EXPECT_EQ(encrypt(kKey, kIv), expected);
}

TEST_F(KesSSLCrypto, DecryptionFailuresCarryTheLibraryError) {
    const Bytes plaintext = Sequence(16, 11);
    Bytes ciphertext;
    ASSERT_TRUE(m_ssl.Encrypt(plaintext, kKey, kIv, ciphertext));
    // 16 bytes encrypt to 24 with the padding block; dropping one leaves 23, which is no multiple
    // of 8.
    Bytes truncated(ciphertext.begin(), ciphertext.end() - 1);
    // With the wrong key the last block decrypts to noise and its padding check fails; the inputs
    // are fixed, so the outcome is the same in each run. Empty input fails on length, because
    // padded data has at least one block.
    const struct {
        const char* name;
        Bytes input;
        Bytes key;
        int reason;
    } cases[] = {
        {"another key", ciphertext, Sequence(16, 2), PROV_R_BAD_DECRYPT},
        {"not whole blocks", truncated, kKey, PROV_R_WRONG_FINAL_BLOCK_LENGTH},
        {"nothing", {}, kKey, PROV_R_WRONG_FINAL_BLOCK_LENGTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = {1, 2, 3};
        EXPECT_FALSE(m_ssl.Decrypt(c.input, c.key, kIv, out));
        EXPECT_TRUE(out.empty());  // no partial plaintext is left behind
        // The object keeps OpenSSL's packed code in a signed 64-bit value; it goes back to
        // unsigned long so that the library's macros can split it into library and reason.
        const auto code = static_cast<unsigned long>(m_ssl.GetErrorCode());
        EXPECT_EQ(ERR_LIB_PROV, ERR_GET_LIB(code));
        EXPECT_EQ(c.reason, ERR_GET_REASON(code));
        const std::string text = Narrow(m_ssl.GetErrorText());
        EXPECT_EQ('[', text.front());  // the empty prefix
        EXPECT_EQ(']', text.back());
        EXPECT_NE(std::string::npos, text.find(ERR_reason_error_string(code))) << text;
    }
}

TEST_F(KesSSLCrypto, ShortKeysAndIvsAreRefusedWithoutReadingPastThem) {
    const Bytes plaintext = Sequence(8, 1);
    const Bytes shortKey(kKey.begin(), kKey.end() - 1);
    const Bytes shortIv(kIv.begin(), kIv.end() - 1);
    Bytes out;
    EXPECT_FALSE(m_ssl.Encrypt(plaintext, shortKey, kIv, out));
    // 2 is kErrorNoLibraryError: the lengths are refused without an OpenSSL error to report.
    EXPECT_EQ(2, m_ssl.GetErrorCode());
    // The input is one whole block and the key is complete, so the 7-byte IV is the only thing
    // left to refuse.
    EXPECT_FALSE(m_ssl.Decrypt(plaintext, kKey, shortIv, out));
    EXPECT_EQ(2, m_ssl.GetErrorCode());
}

class KesSSLSignature : public KesSSLCrypto {
protected:
    // A failed ASSERT here keeps the test body from running, so no test works with missing keys.
    // m_data has to be filled before Sign, which writes it to the file being signed.
    void SetUp() override {
        KesSSLCrypto::SetUp();
        ASSERT_EQ(0, Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                              File("rsa.key")}));
        ASSERT_EQ(0, Openssl({"pkey", "-in", File("rsa.key"), "-pubout", "-out", File("rsa.pub")}));
        ASSERT_EQ(0, Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                              File("ec.key")}));
        ASSERT_EQ(0, Openssl({"pkey", "-in", File("ec.key"), "-pubout", "-out", File("ec.pub")}));
        m_data = Sequence(300, 9);
        m_rsaSignature = Sign("rsa.key");
        m_ecSignature = Sign("ec.key");
        m_rsaPem = ReadText(File("rsa.pub"));
        m_ecPem = ReadText(File("ec.pub"));
    }

    // A failure is reported here with the tool's output; the status is returned as well so that
    // SetUp can stop on it.
    int Openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        std::string output;
        const int status = kes::test::RunProgram(args, &output);
        EXPECT_EQ(0, status) << output;
        return status;
    }

    // Signs m_data with SHA-256, for an RSA key in the tool's default PKCS#1 v1.5 form. Each call
    // reuses data.sig, so the bytes are returned, not the path.
    Bytes Sign(const std::string& key) {
        WriteBytes(File("data.bin"), m_data);
        Openssl({"dgst", "-sha256", "-sign", File(key), "-out", File("data.sig"), File("data.bin")});
        return ReadBytes(File("data.sig"));
    }

    Bytes m_data;
    Bytes m_rsaSignature;
    Bytes m_ecSignature;
    std::string m_rsaPem;
    std::string m_ecPem;
};

TEST_F(KesSSLSignature, ChecksOpensslSha256Signatures) {
    Bytes changedData = m_data;
    // One flipped bit in the middle of the 300 bytes is enough to change the digest.
    changedData[150] ^= 1;
    Bytes changedSignature = m_rsaSignature;
    changedSignature[10] ^= 0x80;
    const std::string garbage = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
    const struct {
        const char* name;
        const Bytes* data;
        const char* pem;
        const Bytes* signature;
        bool valid;
        const char* textStart;
    } cases[] = {
        {"matching", &m_data, m_rsaPem.c_str(), &m_rsaSignature, true, ""},
        {"one data byte changed", &changedData, m_rsaPem.c_str(), &m_rsaSignature, false, "Signature is invalid"},
        {"one signature byte changed", &m_data, m_rsaPem.c_str(), &changedSignature, false, "Signature is invalid"},
        {"not a key", &m_data, garbage.c_str(), &m_rsaSignature, false, "PEM_read_bio_RSA_PUBKEY() failed["},
        {"no key text", &m_data, nullptr, &m_rsaSignature, false, "BIO_new_mem_buf() failed["},
        // The broker signs with RSA; an EC key is not taken, even with its own valid signature.
        {"EC key", &m_data, m_ecPem.c_str(), &m_ecSignature, false, "PEM_read_bio_RSA_PUBKEY() failed["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that the code and text checked below cannot stem from the
        // case before.
        kes::KesSSL ssl(false, u"");
        EXPECT_EQ(c.valid, ssl.VerifySignature(*c.data, c.pem, *c.signature));
        const std::string text = Narrow(ssl.GetErrorText());
        // rfind with position 0 matches at the start only, which makes this a prefix test; the
        // empty text of the valid case matches anything.
        EXPECT_EQ(0u, text.rfind(c.textStart, 0)) << text;
        if (c.valid) {
            EXPECT_EQ(0, ssl.GetErrorCode());
        } else if (std::string(c.textStart) == "Signature is invalid") {
            // 1 is kErrorGeneral: a signature that does not match is an answer of the class, while
            // an unusable key below brings some other non-zero code from the library.
            EXPECT_EQ(1, ssl.GetErrorCode());
        } else {
            EXPECT_NE(0, ssl.GetErrorCode());
        }
    }
}

// A thread checks with the keys the store keeps parsed, in any order: each check gives its own
// key's answer, whatever key and result the thread's check before had.
TEST_F(KesSSLSignature, ParsedKeysCheckedInTurnEachGiveTheirOwnAnswer) {
    ASSERT_EQ(0, Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                          File("other.key")}));
    ASSERT_EQ(0, Openssl({"pkey", "-in", File("other.key"), "-pubout", "-out", File("other.pub")}));
    // Signing again overwrites data.sig, but m_rsaSignature was read into memory in SetUp and
    // stays valid.
    const Bytes otherSignature = Sign("other.key");
    const std::string otherPem = ReadText(File("other.pub"));
    std::shared_ptr<EVP_PKEY> rsa = kes::KesSSL::ParsePublicKey(m_rsaPem.c_str());
    const std::shared_ptr<EVP_PKEY> other = kes::KesSSL::ParsePublicKey(otherPem.c_str());
    ASSERT_TRUE(rsa && other);
    Bytes changedSignature = m_rsaSignature;
    changedSignature[10] ^= 0x80;
    const struct {
        const char* name;
        // Borrowed from rsa and other, which must outlive the loop; the entries taken from rsa
        // must not be used after its reset below.
        EVP_PKEY* key;
        const Bytes* signature;
        bool valid;
    } cases[] = {
        {"first key, its signature", rsa.get(), &m_rsaSignature, true},
        {"first key again", rsa.get(), &m_rsaSignature, true},
        {"first key, a changed signature", rsa.get(), &changedSignature, false},
        {"first key after a failure", rsa.get(), &m_rsaSignature, true},
        {"second key, the first key's signature", other.get(), &m_rsaSignature, false},
        {"second key, its signature", other.get(), &otherSignature, true},
        {"first key, the second key's signature", rsa.get(), &otherSignature, false},
        {"first key, its signature, after the second", rsa.get(), &m_rsaSignature, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kes::KesSSL ssl(false, u"");
        EXPECT_EQ(c.valid, ssl.VerifySignature(m_data, c.key, *c.signature));
        EXPECT_EQ(c.valid ? 0 : 1, ssl.GetErrorCode()) << Narrow(ssl.GetErrorText());
    }
    // A key parsed again after the one before is gone is still checked as itself.
    rsa.reset();
    // The new key may land at the address of the released one. A check that recognised keys by
    // address alone would then answer for the old key.
    const std::shared_ptr<EVP_PKEY> again = kes::KesSSL::ParsePublicKey(otherPem.c_str());
    kes::KesSSL ssl(false, u"");
    EXPECT_TRUE(ssl.VerifySignature(m_data, again.get(), otherSignature));
    // The counterpart to the line above: a key mistaken for the first one would accept this
    // signature.
    EXPECT_FALSE(ssl.VerifySignature(m_data, again.get(), m_rsaSignature));
}

}  // namespace
