// The signature check of files: which signed, unsigned and damaged files pass, with which result,
// and the signer a passing file names.
#include "platform/security/WinTrust.h"

#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "support/CodeSigning.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace {

using namespace win;

// An unreadable file and an empty one both come back as an empty string. Binary mode matters here,
// since the tests index into these bytes and cut DER out of them.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// One PKI for the whole suite: making keys is the slow part.
class WinTrustTest : public kes::test::TempRoot {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char folder[] = "/tmp/kes-wintrust-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_folder = folder;
        s_pki = std::make_unique<kes::test::CodeSigningPki>(s_folder + "/pki");
    }
    static void TearDownTestSuite() {
        // The PKI object is destroyed before its folder is deleted, so its files still exist while
        // it goes.
        s_pki.reset();
        std::filesystem::remove_all(s_folder);
    }
    void SetUp() override {
        TempRoot::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a PKI
        // that could not be built.
        ASSERT_TRUE(s_pki->Ok());
        // Only the path is formed here, not the folder. Each test decides whether an authority or
        // CRL is put there, and TheTrustFolderIsUnderTheRoot pins it to what KSGetTrustFolder
        // returns.
        m_trust = RootPath() + "/trust";
    }

    // The file's check as the agent makes it.
    LONG Verify(const std::string& path, DWORD revocation = WTD_REVOKE_WHOLECHAIN, HANDLE* state = nullptr) {
        // Held in a local because pcwszFilePath only points at these characters; they have to live
        // until WinVerifyTrust returns.
        const std::u16string windowsPath = ToWindowsPath(path);
        WINTRUST_FILE_INFO file{sizeof file, windowsPath.c_str(), nullptr, nullptr};
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = revocation;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        // A result is kept only when the caller asks for the handle, because a kept one has to be
        // closed afterwards.
        data.dwStateAction = state ? WTD_STATEACTION_VERIFY : WTD_STATEACTION_IGNORE;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        const LONG result = WinVerifyTrust(nullptr, &action, &data);
        // Handed out whatever the result is: a failed verification leaves a state too, and the
        // caller owes it a Close.
        if (state) *state = data.hWVTStateData;
        return result;
    }
    // Ends a state obtained through Verify. Neither file nor union choice is filled in, so
    // dwUnionChoice is 0, which is no WTD_CHOICE value; the close has to be answered from the
    // handle alone. A live handle gives ERROR_SUCCESS, one already closed E_INVALIDARG.
    LONG Close(HANDLE state) {
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        data.hWVTStateData = state;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        return WinVerifyTrust(nullptr, &action, &data);
    }
    // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns a string. The path comes back even when signing failed. The name decides the path,
    // so files needed side by side in one test take different names.
    std::string Signed(const std::string& name, const kes::test::TestCertificate& signer,
                       const std::string& content = "#!/bin/sh\nexit 0\n") {
        const std::string path = RootPath() + "/" + name;
        EXPECT_TRUE(kes::test::WriteSignedFile(content, signer, path));
        return path;
    }

    // Static because gtest makes a new fixture object for each test, while the keys have to last
    // for the whole suite.
    static inline std::string s_folder;
    static inline std::unique_ptr<kes::test::CodeSigningPki> s_pki;
    std::string m_trust;
};

TEST_F(WinTrustTest, FilesAndTheirResults) {
    const kes::test::CodeSigningPki& pki = *s_pki;
    const std::string good = Signed("good", pki.Publisher());
    const std::string tampered = Signed("tampered", pki.Publisher(), "#!/bin/sh\necho one\nexit 0\n");
    {
        // The first line with its newline takes bytes 0 to 9 and "echo " bytes 10 to 14, so byte
        // 15 is the "o" of "one". One byte is swapped for another, so the length, the signature
        // and the trailer stay as they were and only the digest can disagree.
        std::string bytes = ReadAll(tampered);
        bytes[15] = 't';  // "echo one" becomes "echo tne"
        WriteAll(tampered, bytes);
    }
    const std::string unsigned_ = RootPath() + "/unsigned";
    WriteAll(unsigned_, "#!/bin/sh\nexit 0\n");
    const std::string notCms = RootPath() + "/not-cms";
    // The trailer itself is well formed here, so the refusal has to come from the block not being
    // SignedData.
    WriteAll(notCms, kes::test::WithSignatureTrailer("#!/bin/sh\n", std::string("\x30\x03\x02\x01\x01", 5)));
    const std::string overlong = RootPath() + "/overlong";
    {
        // A trailer that claims more signature bytes than the file holds.
        std::string bytes = kes::test::WithSignatureTrailer("x", "yz");
        // The first trailer byte is the lowest byte of the little-endian length. It goes from 2 to
        // 100, while only 3 bytes stand before the trailer in this 19-byte file.
        bytes[bytes.size() - 16] = 100;
        WriteAll(overlong, bytes);
    }
    // The file "good" appears in four rows where only its surroundings change: without the CA it
    // is untrusted, with the CA but no CRL the revocation check cannot be made, and the same
    // folder passes once that check is not requested. The remaining rows vary the signer or the
    // file.
    struct Case {
        const char* name;
        std::string path;
        bool trusted;  // the CA is in the trust folder
        bool crl;      // with its CRL
        DWORD revocation;
        LONG result;
    } cases[] = {
        {"publisher", good, true, true, WTD_REVOKE_WHOLECHAIN, ERROR_SUCCESS},
        {"publisher, CA unknown", good, false, false, WTD_REVOKE_WHOLECHAIN, CERT_E_UNTRUSTEDROOT},
        {"publisher, no CRL", good, true, false, WTD_REVOKE_WHOLECHAIN, CRYPT_E_REVOCATION_OFFLINE},
        {"publisher, no CRL, no revocation check", good, true, false, WTD_REVOKE_NONE, ERROR_SUCCESS},
        {"revoked", Signed("revoked", pki.Revoked()), true, true, WTD_REVOKE_WHOLECHAIN, CERT_E_REVOKED},
        {"revoked, no revocation check", Signed("revoked2", pki.Revoked()), true, true, WTD_REVOKE_NONE, ERROR_SUCCESS},
        {"another signer of the CA", Signed("other", pki.Other()), true, true, WTD_REVOKE_WHOLECHAIN, ERROR_SUCCESS},
        {"foreign", Signed("foreign", pki.Foreign()), true, true, WTD_REVOKE_WHOLECHAIN, CERT_E_UNTRUSTEDROOT},
        {"server use only", Signed("server", pki.Server()), true, true, WTD_REVOKE_WHOLECHAIN, CERT_E_WRONG_USAGE},
        {"tampered", tampered, true, true, WTD_REVOKE_WHOLECHAIN, TRUST_E_BAD_DIGEST},
        {"unsigned", unsigned_, true, true, WTD_REVOKE_WHOLECHAIN, TRUST_E_NOSIGNATURE},
        {"no CMS in the trailer", notCms, true, true, WTD_REVOKE_WHOLECHAIN, TRUST_E_NOSIGNATURE},
        {"trailer longer than the file", overlong, true, true, WTD_REVOKE_WHOLECHAIN, TRUST_E_NOSIGNATURE},
        {"missing", RootPath() + "/missing", true, true, WTD_REVOKE_WHOLECHAIN, CRYPT_E_FILE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a trust folder; otherwise the CA and CRL of the first row would
        // still be there for the second, which expects CERT_E_UNTRUSTEDROOT.
        std::filesystem::remove_all(m_trust);
        if (c.trusted) {
            ASSERT_TRUE(pki.Trust(m_trust, c.crl, false));
        }
        EXPECT_EQ(Verify(c.path, c.revocation), c.result);
    }
}

// The whole file is started, signature block included, so the block may hold the signature and
// nothing the signature does not cover: no bytes after the message, no certificate outside the
// signer's chain (a self-made one could hold lines a shell runs).
TEST_F(WinTrustTest, ASignatureBlockHoldingMoreThanTheSignatureIsRefused) {
    const kes::test::CodeSigningPki& pki = *s_pki;
    ASSERT_TRUE(pki.Trust(m_trust, true, false));
    const std::string content = "#!/bin/sh\nexit 0\n";
    const std::string good = Signed("good", pki.Publisher(), content);
    const std::string withCa = RootPath() + "/with-ca";
    ASSERT_TRUE(kes::test::WriteSignedFile(content, pki.Publisher(), withCa, pki.Authority().certificate));
    const std::string withForeign = RootPath() + "/with-foreign";
    ASSERT_TRUE(kes::test::WriteSignedFile(content, pki.Publisher(), withForeign, pki.Foreign().certificate));
    const std::string padded = RootPath() + "/padded";
    {
        const std::string bytes = ReadAll(good);
        // Cuts out the DER between content and trailer: it starts at byte 17, the content's
        // length, and ends 16 bytes before the end of the file.
        const std::string der = bytes.substr(content.size(), bytes.size() - 16 - content.size());
        // The extra line is added before the trailer is built, so it lies inside the signature
        // block. The content is unchanged and its signature still matches; what is refused is the
        // surplus after the message.
        WriteAll(padded, kes::test::WithSignatureTrailer(content, der + "\ntouch /tmp/hidden\n"));
    }
    const struct {
        const char* name;
        std::string path;
        LONG result;
    } cases[] = {
        {"the signature alone", good, ERROR_SUCCESS},
        {"with the signer's authority", withCa, ERROR_SUCCESS},
        {"with a certificate outside the chain", withForeign, TRUST_E_BAD_DIGEST},
        {"with bytes after the signature", padded, TRUST_E_BAD_DIGEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Verify(c.path), c.result);
    }
}

// A kept verification names the signer first and the CA last; closing it frees it once.
// The system's authorities count through its folder of hashed names (SSL_CERT_DIR stands in
// for it); its bundle file is not read.
TEST_F(WinTrustTest, SystemAuthoritiesComeFromTheFolderOfHashedNames) {
    const kes::test::CodeSigningPki& pki = *s_pki;
    const std::string good = Signed("good", pki.Publisher());
    const std::string caFile = pki.Authority().certificate;
    ASSERT_TRUE(std::filesystem::exists(caFile));
    std::string hashName;
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(caFile.c_str(), "r"), BIO_free);
        ASSERT_TRUE(in);
        std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
        ASSERT_TRUE(ca);
        char name[32];
        // OpenSSL looks an authority up by its subject hash as eight hex digits, with ".0" for the
        // first certificate of that hash. The zero padding is part of the name: a hash of 0x1a2b3c
        // needs "001a2b3c.0".
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
        hashName = name;
    }
    const std::string hashed = RootPath() + "/system-hashed";
    const std::string empty = RootPath() + "/system-empty";
    std::filesystem::create_directories(hashed);
    std::filesystem::create_directories(empty);
    std::filesystem::copy_file(caFile, hashed + "/" + hashName);
    std::filesystem::create_directories(m_trust);  // the trust folder holds no authority
    // Puts an environment variable back when the test ends, also when an ASSERT leaves it early. A
    // variable that was not set is removed again instead of being left empty. Both objects have to
    // be built before the first setenv, or they would save the test's own values.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
        explicit Saved(const char* n) : name(n) {
            // Copied into a string, since a later setenv may invalidate the pointer getenv
            // returned.
            if (const char* v = std::getenv(n)) value = v;
        }
        ~Saved() {
            if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
        }
    } dir("SSL_CERT_DIR"), file("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
    // No CRL is installed in this test, so a revocation check would hide the answer about the root
    // behind CRYPT_E_REVOCATION_OFFLINE.
    EXPECT_EQ(Verify(good, WTD_REVOKE_NONE), ERROR_SUCCESS);
    ::setenv("SSL_CERT_DIR", empty.c_str(), 1);
    // SSL_CERT_FILE still names the CA, so this result shows that the bundle is ignored. It also
    // shows that the folder is looked up anew for each call and not remembered from the check
    // above.
    EXPECT_EQ(Verify(good, WTD_REVOKE_NONE), CERT_E_UNTRUSTEDROOT);
}

TEST_F(WinTrustTest, TheSignerOfAVerifiedFile) {
    ASSERT_TRUE(s_pki->Trust(m_trust, true, false));
    HANDLE state = nullptr;
    ASSERT_EQ(Verify(Signed("good", s_pki->Publisher()), WTD_REVOKE_WHOLECHAIN, &state), ERROR_SUCCESS);
    CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
    ASSERT_NE(data, nullptr);
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
    ASSERT_NE(signer, nullptr);
    // The file has one signer, so index 1 is the first one out of range and must give null.
    EXPECT_EQ(WTHelperGetProvSignerFromChain(data, 1, FALSE, 0), nullptr);
    // The chain is the publisher at index 0 and its CA at index 1, which makes index 2, tried
    // below, the first past the end.
    ASSERT_EQ(signer->csCertChain, 2u);
    CRYPT_PROVIDER_CERT* leaf = WTHelperGetProvCertFromChain(signer, 0);
    ASSERT_NE(leaf, nullptr);
    const std::string publisher = s_pki->PublisherDer();
    ASSERT_FALSE(publisher.empty());
    // Comparing the whole DER proves that index 0 is the signer and not the CA.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(leaf->pCert->pbCertEncoded), leaf->pCert->cbCertEncoded),
              publisher);
    EXPECT_EQ(WTHelperGetProvCertFromChain(signer, 2), nullptr);

    // The context outlives the state when duplicated.
    PCCERT_CONTEXT kept = CertDuplicateCertificateContext(leaf->pCert);
    EXPECT_EQ(Close(state), ERROR_SUCCESS);
    // A closed handle must be recognised as unknown: the lookup gives null and a second close is
    // refused instead of freeing the result twice.
    EXPECT_EQ(WTHelperProvDataFromStateData(state), nullptr);
    EXPECT_EQ(Close(state), E_INVALIDARG);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->pbCertEncoded), kept->cbCertEncoded), publisher);
    // Gives back the count taken by the duplicate; the close released only the state's own.
    CertFreeCertificateContext(kept);

    // A failed verification keeps a state without signers.
    state = nullptr;
    // The state was reset to null first, so a non-null lookup below can only come from this
    // verification and not from the old handle.
    EXPECT_EQ(Verify(Signed("foreign", s_pki->Foreign()), WTD_REVOKE_WHOLECHAIN, &state), CERT_E_UNTRUSTEDROOT);
    data = WTHelperProvDataFromStateData(state);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(WTHelperGetProvSignerFromChain(data, 0, FALSE, 0), nullptr);
    EXPECT_EQ(Close(state), ERROR_SUCCESS);
}

TEST_F(WinTrustTest, RequestsItCannotServe) {
    const std::u16string path = ToWindowsPath(Signed("good", s_pki->Publisher()));
    WINTRUST_FILE_INFO file{sizeof file, path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    GUID other = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // Flipping the lowest bit turns 0x00AAC56B into 0x00AAC56A. The rest of the request is valid,
    // so the action alone causes the refusal.
    other.Data1 ^= 1;
    EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_ACTION_UNKNOWN);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, nullptr), E_INVALIDARG);
    // Only the choice changes; the union still holds the pointer to the file, so the refusal has
    // to rest on the choice.
    data.dwUnionChoice = WTD_CHOICE_CATALOG;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), TRUST_E_SUBJECT_FORM_UNKNOWN);
}

TEST_F(WinTrustTest, CertificateContextsFromDer) {
    const std::string der = s_pki->PublisherDer();
    ASSERT_FALSE(der.empty());
    const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, static_cast<DWORD>(der.size()));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->cbCertEncoded, der.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded), der);
    CertFreeCertificateContext(context);
    struct Case {
        const char* name;
        DWORD size;
        DWORD error;
    } refused[] = {
        {"cut short", static_cast<DWORD>(der.size() - 1), CRYPT_E_ASN1_BADTAG},
        {"empty", 0, CRYPT_E_ASN1_BADTAG},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Both rows expect the same code, so without this reset the error left by the first could
        // make the second pass.
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bytes, c.size), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Trailing bytes after the certificate make it no certificate either.
    const std::string longer = der + "x";
    // The encoded size has to match the certificate exactly, in both directions: one byte less is
    // refused above, one byte more here.
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(longer.data()),
                                           static_cast<DWORD>(longer.size())),
              nullptr);
}

TEST_F(WinTrustTest, TheTrustFolderIsUnderTheRoot) {
    const std::u16string folder = KSGetTrustFolder();
    // Checked first because back() on an empty string is undefined.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), u'\\');
    // The trailing backslash is cut off before the conversion, since m_trust carries no separator
    // at its end.
    EXPECT_EQ(ToLinuxPath(folder.substr(0, folder.size() - 1)), m_trust);
    // Neither the fixture's SetUp nor this test creates the folder, so it has to come from the
    // KSGetTrustFolder call above.
    EXPECT_TRUE(std::filesystem::is_directory(m_trust));
}

}  // namespace
