/*
 * Checks the DER side of the token reader without a card: objects are built with a null function
 * table, since decoding never calls the library. Small builders assemble nodes from the inside out
 * into attributes, extensions and a certificate-shaped whole, which the tests pass to the walk in
 * buffers of exact size. The cases run from single identifiers and lengths up to full
 * certificates, with wrong guesses and truncated input between them. The last test repeats the
 * principal name search on generated certificates.
 */
#include "shared/devices/KSPkcs11Token.h"

#include "platform/text/Text.h"

#include "support/CapturedLog.h"
#include "support/CardCertificate.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<win::BYTE>;

// Writes the shortest length form that fits: 200 content bytes give 81 C8, and 300 give 82 01 2C.
// Content has to stay below 0x10000 bytes, as the longest form here has two length bytes.
Bytes Tlv(win::BYTE identifier, const Bytes& content) {
    Bytes out{identifier};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<win::BYTE>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<win::BYTE>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<win::BYTE>(n >> 8), static_cast<win::BYTE>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kCountryOid{0x55, 0x04, 0x06};
const Bytes kCommonNameOid{0x55, 0x04, 0x03};
const Bytes kUpnOid{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03};
const Bytes kSanOid{0x55, 0x1D, 0x11};
const Bytes kSkiOid{0x55, 0x1D, 0x0E};

// A set around a sequence of identifier and string, as in a subject name. The country "US" becomes
// 31 0B 30 09 06 03 55 04 06 13 02 55 53.
Bytes Attribute(const Bytes& oid, win::BYTE stringTag, const std::string& value) {
    return Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, oid), Tlv(stringTag, Text(value))})));
}
Bytes AliceSubject() {
    return Tlv(0x30, Cat({Attribute(kCountryOid, 0x13, "US"), Attribute(kCommonNameOid, 0x0C, "Alice")}));
}
// The subject alternative name extension with the principal name in an other-name.
Bytes UpnExtension(const std::string& upn) {
    // The other-name content starts with an identifier, which is what lets the walk enter it: its
    // two elements would not pass the length comparison for a single wrapped node.
    Bytes otherName = Tlv(0xA0, Cat({Tlv(0x06, kUpnOid), Tlv(0xA0, Tlv(0x0C, Text(upn)))}));
    return Tlv(0x30, Cat({Tlv(0x06, kSanOid), Tlv(0x04, Tlv(0x30, otherName))}));
}
// A key identifier whose random bytes look like a sequence to the wrapped-encoding guess but
// hold a node that cannot be read.
Bytes FoolingKeyIdentifier() {
    // 30 12 promises 18 bytes, exactly the rest of the 20, so the guess accepts it. The next node,
    // 00 11, then asks for 17 bytes where 16 are left, and the walk has to back out.
    Bytes random{0x30, 0x12, 0x00, 0x11};
    random.resize(20, 0x5A);
    return Tlv(0x30, Cat({Tlv(0x06, kSkiOid), Tlv(0x04, Tlv(0x04, random))}));
}
// The shape of a certificate: a to-be-signed part with validity, subject and extensions.
Bytes Certificate(const Bytes& notAfter, const Bytes& extensions) {
    // Validity comes before the subject and the extensions, so a date the walk could not pass
    // would keep it from reaching the principal name.
    Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Text("261219120000Z")), notAfter}));
    Bytes tbs = Tlv(0x30, Cat({Tlv(0xA0, Tlv(0x02, {0x02})), Tlv(0x02, {0x01, 0x23}), validity, AliceSubject(),
                               Tlv(0xA3, Tlv(0x30, extensions))}));
    return Tlv(0x30, Cat({tbs, Tlv(0x03, {0x00, 0x01, 0x02})}));
}

// The walk's input on the heap at its exact size, so a read past the end is caught.
std::unique_ptr<win::BYTE[]> Exact(const Bytes& bytes) {
    // Empty input still gets one byte of storage, while the callers pass the true length of 0.
    auto copy = std::make_unique<win::BYTE[]>(bytes.size() ? bytes.size() : 1);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

std::vector<std::pair<std::string, std::string>> Pairs(const CKSList<CKSNamedValue>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (POSITION p = list.GetHeadPosition(); p;) {
        const CKSNamedValue& v = list.GetNext(p);
        out.emplace_back(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(v.m_name)),
                         win::Utf16ToUtf8(static_cast<const win::WCHAR*>(v.m_value)));
    }
    return out;
}

struct FoundValue {
    bool result = false;
    bool found = false;
    std::string value;
};
// result and found are kept apart because a walk that reads everything and finds no name is still
// a success.
FoundValue FindUpn(const Bytes& bytes) {
    CKSPkcs11Token token(nullptr);
    CKSNamedValue pair;
    FoundValue out;
    auto data = Exact(bytes);
    out.result = token.FindOIDValue(data.get(), static_cast<int>(bytes.size()), CKSString(u"1.3.6.1.4.1.311.20.2.3"),
                                    pair, out.found);
    out.value = win::Utf16ToUtf8(static_cast<const win::WCHAR*>(pair.m_value));
    return out;
}

class Pkcs11TokenWalker : public kes::test::TempRoot {};

// In the first case 2A is 42, giving 1.2; 86 48 is 6 * 128 + 72 = 840; and 86 F7 0D is 6 * 16384 +
// 119 * 128 + 13 = 113549.
TEST_F(Pkcs11TokenWalker, ObjectIdentifiersAndBrokenOnes) {
    struct Case {
        Bytes content;
        bool ok;
        std::string text;
    } cases[] = {
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}, true, "1.2.840.113549"},
        {kCommonNameOid, true, "2.5.4.3"},
        {kUpnOid, true, "1.3.6.1.4.1.311.20.2.3"},
        {{0x2A, 0x86, 0x48, 0x86}, false, ""},  // the last number has no last byte
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        CKSString text;
        auto data = Exact(c.content);
        EXPECT_EQ(CKSPkcs11Token::DecodeOid(data.get(), static_cast<int>(c.content.size()), text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(text)), c.text);
        }
    }
}

TEST_F(Pkcs11TokenWalker, LengthForms) {
    struct Case {
        Bytes bytes;
        int length;
        int used;
    } cases[] = {
        {{0x05}, 5, 1},
        {{0x81, 0x80}, 128, 2},
        {{0x82, 0x01, 0x00}, 256, 3},
        {{0x84, 0x01, 0x00, 0x00, 0x00}, 1 << 24, 5},
        {{0x80}, -2, 1},                                // indefinite form
        {{0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, -1, 1},  // reaches 2^24 with a byte to go
        {{0x84, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 5},        // negative
        {{0x82, 0x01}, -1, 1},                          // its bytes run out
        {{}, -1, 0},
    };
    // For 85 01 00 00 00 00 the value is 0x1000000 after four bytes and the fifth is refused,
    // while 84 01 00 00 00 stops at that same value and passes.
    for (const Case& c : cases) {
        int used = -7;
        auto data = Exact(c.bytes);
        EXPECT_EQ(CKSPkcs11Token::ReadDerLength(data.get(), static_cast<int>(c.bytes.size()), used), c.length)
            << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]);
        // The bytes used are compared for valid lengths alone, so the used column of the failing
        // rows is not checked.
        if (c.length >= 0) {
            EXPECT_EQ(used, c.used);
        }
    }
}

// The last case has a well-formed length of 2^24 and fails in the comparison with the one byte
// that follows; the others fail on the length itself or on content that runs out.
TEST_F(Pkcs11TokenWalker, InvalidLengthsFailTheNode) {
    kes::test::CapturedLog log;
    const Bytes cases[] = {
        {0x30},                                      // an identifier byte and no length byte
        {0x04, 0x80, 0x00, 0x00},                    // indefinite form
        {0x0C, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},  // too long a length
        {0x0C, 0x05, 'a', 'b'},                      // content past the end
        {0x30, 0x84, 0x01, 0x00, 0x00, 0x00, 0x00},  // 2^24 bytes promised, one given
    };
    for (const Bytes& bytes : cases) {
        CKSPkcs11Token token(nullptr);
        KSASNNODE node;
        auto data = Exact(bytes);
        EXPECT_FALSE(token.ParseAsnNode(data.get(), 0, static_cast<int>(bytes.size()), node));
    }
    // One message per case: each node fails once, and outside a guess.
    EXPECT_EQ(log.Containing("invalid data length").size(), std::size(cases));
}

TEST_F(Pkcs11TokenWalker, SubjectGivesItsPairsInOrderAndTruncationFailsInsideBounds) {
    const Bytes subject = AliceSubject();
    CKSPkcs11Token token(nullptr);
    CKSList<CKSNamedValue> pairs;
    auto data = Exact(subject);
    ASSERT_TRUE(token.DecodeAsnNode(data.get(), static_cast<int>(subject.size()), pairs));
    EXPECT_EQ(Pairs(pairs), (std::vector<std::pair<std::string, std::string>>{{"2.5.4.6", "US"}, {"2.5.4.3", "Alice"}}));

    // Every proper prefix fails at the outermost sequence, whose length promises more bytes than
    // the cut leaves. No guess is open there, so the failure ends the walk instead of being backed
    // out of.
    const Bytes certificate = Certificate(Tlv(0x17, Text("271219120000Z")), UpnExtension("alice@corp"));
    for (std::size_t cut = 1; cut < certificate.size(); ++cut) {
        Bytes part(certificate.begin(), certificate.begin() + static_cast<long>(cut));
        auto exact = Exact(part);
        CKSList<CKSNamedValue> ignored;
        EXPECT_FALSE(token.DecodeAsnNode(exact.get(), static_cast<int>(cut), ignored)) << "cut at " << cut;
    }
}

// The 2051 date uses tag 0x18, which the walk has to skip to get to the extensions. In the third
// case the misleading key identifier comes first, so the name is found only if the walk recovers
// and goes on.
TEST_F(Pkcs11TokenWalker, PrincipalNameByCertificateShape) {
    struct Case {
        const char* what;
        Bytes certificate;
        bool found;
    } cases[] = {
        {"other-name in the alternative name", Certificate(Tlv(0x17, Text("271219120000Z")), UpnExtension("alice@corp")),
         true},
        {"valid to 2051", Certificate(Tlv(0x18, Text("20510101000000Z")), UpnExtension("alice@corp")), true},
        {"key identifier that fools the guess",
         Certificate(Tlv(0x17, Text("271219120000Z")), Cat({FoolingKeyIdentifier(), UpnExtension("alice@corp")})), true},
        {"no principal name", Certificate(Tlv(0x17, Text("271219120000Z")), FoolingKeyIdentifier()), false},
    };
    for (const Case& c : cases) {
        FoundValue upn = FindUpn(c.certificate);
        EXPECT_TRUE(upn.result) << c.what;
        EXPECT_EQ(upn.found, c.found) << c.what;
        EXPECT_EQ(upn.value, c.found ? "alice@corp" : "") << c.what;
    }
}

TEST_F(Pkcs11TokenWalker, PairsTakenInsideAWrongGuessAreDropped) {
    // An octet string that looks wrapped, holds a pair, then a node that cannot be read.
    Bytes inner = Cat({Tlv(0x06, kCommonNameOid), Tlv(0x0C, Text("Mallory")), Bytes{0x00, 0x00}});
    // The inner nodes take 16 bytes, so this starts 04 12 30 10 and passes the guess, 16 being 18
    // - 1 - 1. Its closing 00 00 has a valid length but an unsupported tag, which comes after the
    // pair has been added.
    Bytes wrong = Tlv(0x04, Tlv(0x30, inner));
    Bytes name = Tlv(0x30, Cat({Attribute(kCountryOid, 0x13, "US"), wrong, Tlv(0x13, Text("after")),
                                Attribute(kCommonNameOid, 0x0C, "Alice")}));
    CKSPkcs11Token token(nullptr);
    CKSList<CKSNamedValue> pairs;
    auto data = Exact(name);
    ASSERT_TRUE(token.DecodeAsnNode(data.get(), static_cast<int>(name.size()), pairs));
    // The string after the guess pairs with the identifier from before it.
    EXPECT_EQ(Pairs(pairs), (std::vector<std::pair<std::string, std::string>>{
                                {"2.5.4.6", "US"}, {"2.5.4.6", "after"}, {"2.5.4.3", "Alice"}}));
}

// The bad node sits directly in a plain sequence, with no guess to fall back to. Both messages are
// therefore errors: the first from ParseAsnNode, the second from the walk giving up.
TEST_F(Pkcs11TokenWalker, UnsupportedTagFailsTheWalk) {
    kes::test::CapturedLog log;
    Bytes name = Tlv(0x30, Cat({Attribute(kCountryOid, 0x13, "US"), Tlv(0x08, {0x01})}));
    CKSPkcs11Token token(nullptr);
    CKSList<CKSNamedValue> pairs;
    auto data = Exact(name);
    EXPECT_FALSE(token.DecodeAsnNode(data.get(), static_cast<int>(name.size()), pairs));
    EXPECT_TRUE(log.Has("ERR", "tag(8): unsupported asn tag found"));
    EXPECT_TRUE(log.Has("ERR", "Unable to parse ASN tag"));
}

// An empty upn stands for a certificate without a principal name and so decides the expected found
// value. The 9000 days are over 24 years: from a start in 2026 the end date falls after 2049,
// where X.509 switches to GeneralizedTime.
TEST_F(Pkcs11TokenWalker, CertificatesMadeByOpenssl) {
    const std::string folder = RootPath() + "/pki";
    struct Case {
        const char* name;
        std::string upn;
        int days;
    } cases[] = {{"near", "alice@corp.example", 2}, {"far", "bob@corp.example", 9000}, {"none", "", 2}};
    for (const Case& c : cases) {
        kes::test::CardCertificate made = kes::test::MakeCardCertificate(folder, c.name, "/C=US/CN=Alice", c.upn, c.days);
        // Stops here when no certificate could be made, so that a failed setup is not reported as
        // a failed walk.
        ASSERT_FALSE(made.bytes.empty()) << c.name;
        FoundValue upn = FindUpn(made.bytes);
        EXPECT_TRUE(upn.result) << c.name;
        EXPECT_EQ(upn.found, !c.upn.empty()) << c.name;
        EXPECT_EQ(upn.value, c.upn) << c.name;
    }
}

}  // namespace
