/*
 * Checks the protector by round trips, by refusals and by damaged input. The tests mostly protect
 * through CKSDataProtector, alter the hex text, the identity or the byte count, and unprotect
 * again. Result strings often start with leftover text, so a call that forgets to replace or empty
 * them is noticed. One test also calls CryptUnprotectData directly to see the stored description,
 * which the class does not hand out.
 */
#include "shared/foundation/KSDataProtector.h"

#include "platform/rt/Memory.h"
#include "platform/security/DataProtection.h"
#include "platform/security/Identity.h"
#include "support/TempRoot.h"

#include <cstring>
#include <string>

namespace {

using namespace win;

// Gives a string that EXPECT_EQ compares by content and can print.
std::u16string U(const CKSString& s) { return static_cast<const WCHAR*>(s); }
std::string Narrow(const CKSString& s) { return s.ToStdString(); }

class KSDataProtectorTest : public kes::test::TempRoot {
protected:
    // With this flag the API fails where it would otherwise have to show a prompt, so a test
    // cannot hang waiting for a user.
    static constexpr DWORD kFlags = CRYPTPROTECT_UI_FORBIDDEN;
    // Empty text passes too, which is why the round trip checks for emptiness separately.
    static bool IsUpperHex(const std::string& text) {
        for (char c : text)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        return true;
    }
};

// The cases cover the empty password, plain ASCII, letters outside ASCII with a surrogate pair,
// and 255 characters, the longest that still leaves room for the terminator.
TEST_F(KSDataProtectorTest, PasswordsRoundTrip) {
    const std::u16string cases[] = {
        u"", u"secret", u"p\u00e4ss w\u00f6rd \U0001F511", std::u16string(255, u'x'),
    };
    for (const std::u16string& password : cases) {
        CKSString hex;
        ASSERT_TRUE(CKSDataProtector::ProtectPassword(password.c_str(), hex, kFlags));
        const std::string text = Narrow(hex);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.size() % 2, 0u);
        EXPECT_TRUE(IsUpperHex(text)) << text;
        // The whole 512-byte block is protected, whatever the password's length.
        EXPECT_GT(text.size(), 1024u);
        CKSString back(u"stale");
        ASSERT_TRUE(CKSDataProtector::UnprotectString(text.c_str(), back, kFlags));
        EXPECT_EQ(U(back), password);
    }
    // Lower-case digits read the same.
    CKSString hex;
    ASSERT_TRUE(CKSDataProtector::ProtectPassword(u"mixed", hex, kFlags));
    std::string lower = Narrow(hex);
    // The cast to unsigned char keeps the argument in the range tolower accepts, even where char
    // is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CKSString back;
    ASSERT_TRUE(CKSDataProtector::UnprotectString(lower.c_str(), back, kFlags));
    EXPECT_EQ(U(back), u"mixed");
}

// 256 characters is the first length refused. The refusal comes before anything is encoded, so the
// output text must keep its old value.
TEST_F(KSDataProtectorTest, PasswordThatDoesNotFitTheBlockIsRefused) {
    CKSString hex(u"unchanged");
    EXPECT_FALSE(CKSDataProtector::ProtectPassword(std::u16string(256, u'x').c_str(), hex, kFlags));
    EXPECT_EQ(U(hex), u"unchanged");
    // Null is the empty password.
    ASSERT_TRUE(CKSDataProtector::ProtectPassword(nullptr, hex, kFlags));
    CKSString back(u"x");
    ASSERT_TRUE(CKSDataProtector::UnprotectString(Narrow(hex).c_str(), back, kFlags));
    EXPECT_TRUE(back.IsEmpty());
}

// The inner block runs under a second identity. Leaving it ends that identity, and the first
// user's text must then open again, which shows that the failures came from the identity and not
// from the text.
TEST_F(KSDataProtectorTest, AnotherUsersTextFailsAndEmptiesTheResult) {
    CKSString hex;
    ASSERT_TRUE(CKSDataProtector::ProtectPassword(u"alice's", hex, kFlags));
    const std::string text = Narrow(hex);
    {
        test::ScopedIdentity bob(test::MakeIdentity(u"bob", 1002, false));
        CKSString result(u"left over");
        EXPECT_FALSE(CKSDataProtector::UnprotectString(text.c_str(), result, kFlags));
        EXPECT_TRUE(result.IsEmpty());
        // Not even once Bob has protected something of his own.
        CKSString his;
        ASSERT_TRUE(CKSDataProtector::ProtectPassword(u"bob's", his, kFlags));
        // The result is empty from the earlier failure here, so the success that follows must fill
        // it again.
        EXPECT_FALSE(CKSDataProtector::UnprotectString(text.c_str(), result, kFlags));
        ASSERT_TRUE(CKSDataProtector::UnprotectString(Narrow(his).c_str(), result, kFlags));
        EXPECT_EQ(U(result), u"bob's");
    }
    CKSString result;
    ASSERT_TRUE(CKSDataProtector::UnprotectString(text.c_str(), result, kFlags));
    EXPECT_EQ(U(result), u"alice's");
}

TEST_F(KSDataProtectorTest, DamagedTextsFail) {
    CKSString hex;
    ASSERT_TRUE(CKSDataProtector::ProtectPassword(u"pw", hex, kFlags));
    const std::string good = Narrow(hex);
    std::string flipped = good;
    // Always a real change: '0' becomes '1' and any other digit becomes '0'. Index 40 is even, so
    // this is the high digit of a byte.
    flipped[40] = flipped[40] == '0' ? '1' : '0';
    // A pair that starts with a letter past 'F' reads as 0: put it over a pair that is not "00",
    // so that the damage always changes a byte.
    std::size_t pair = 40;
    while (pair + 1 < good.size() && good.compare(pair, 2, "00") == 0) pair += 2;
    // Stops the test if every pair from 40 on was "00"; otherwise the write below could miss or
    // change nothing.
    ASSERT_LT(pair + 1, good.size());
    std::string notHex = good;
    notHex[pair] = 'G';
    struct Case {
        const char* what;
        std::string text;
    };
    // The first five texts get through Decode and must be rejected by CryptUnprotectData: a
    // changed byte, a zeroed byte, one byte fewer, one extra byte 0A, and no bytes at all. The
    // last is 4098 characters long, so Decode refuses it by length before reading a digit.
    const Case cases[] = {
        {"flipped digit", flipped},
        {"not a hex digit", notHex},
        {"cut short", good.substr(0, good.size() - 2)},
        {"odd length", good + "A"},
        {"empty", ""},
        {"beyond 4096 characters", good + std::string(4096 - good.size() + 2, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKSString result(u"x");
        EXPECT_FALSE(CKSDataProtector::UnprotectString(c.text.c_str(), result, kFlags));
        EXPECT_TRUE(result.IsEmpty());
    }
    CKSString result(u"x");
    // Null is refused in Decode, and the result must be emptied on that path as well.
    EXPECT_FALSE(CKSDataProtector::UnprotectString(nullptr, result, kFlags));
    EXPECT_TRUE(result.IsEmpty());
}

TEST_F(KSDataProtectorTest, TextWithoutTerminatorEndsAtTheReturnedBytes) {
    // Bytes that are text without a terminator, and an odd byte count: the result stops at
    // the end of what was returned.
    const char16_t units[] = {u'a', u'b', u'c'};
    // 6 bytes are exactly "abc" with no terminator. 7 bytes add a lone 'z', which is half a unit
    // and is dropped. 5 bytes cut 'c' in half, and 5 / 2 leaves the two units "ab".
    for (DWORD size : {DWORD(6), DWORD(7), DWORD(5)}) {
        BYTE bytes[7] = {};
        std::memcpy(bytes, units, 6);
        bytes[6] = 'z';
        CKSString hex;
        ASSERT_TRUE(CKSDataProtector::ProtectData(bytes, size, kFlags, hex));
        CKSString result;
        ASSERT_TRUE(CKSDataProtector::UnprotectString(Narrow(hex).c_str(), result, kFlags));
        EXPECT_EQ(U(result), size >= 6 ? u"abc" : u"ab") << size;
    }
}

TEST_F(KSDataProtectorTest, DataRoundTrip) {
    // Zeros at the start and in the middle show that the data is not treated as text, and 0xFF
    // that high bytes survive the hex form.
    const BYTE bytes[] = {0, 1, 2, 0xFF, 0, 0x7F};
    CKSString hex;
    ASSERT_TRUE(CKSDataProtector::ProtectData(bytes, sizeof bytes, kFlags, hex));
    BYTE* out = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(CKSDataProtector::UnprotectData(Narrow(hex).c_str(), kFlags, &out, &size));
    ASSERT_EQ(size, sizeof bytes);
    EXPECT_EQ(std::memcmp(out, bytes, size), 0);
    LocalFree(out);
    // The description says what was protected.
    std::string text = Narrow(hex);
    std::string raw;
    // Decodes independently of the class, two digits to a byte, so the blob can go straight to the
    // API.
    for (std::size_t i = 0; i < text.size(); i += 2) raw += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    DATA_BLOB in{static_cast<DWORD>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
    DATA_BLOB plain{};
    // The API allocates the description as well, so it needs its own LocalFree.
    LPWSTR descr = nullptr;
    ASSERT_TRUE(CryptUnprotectData(&in, &descr, nullptr, nullptr, nullptr, kFlags, &plain));
    EXPECT_EQ(std::u16string(descr), u"data");
    LocalFree(descr);
    LocalFree(plain.pbData);

    // Only the count, or nothing at all.
    size = 0;
    EXPECT_TRUE(CKSDataProtector::UnprotectData(text.c_str(), kFlags, nullptr, &size));
    EXPECT_EQ(size, sizeof bytes);
    EXPECT_TRUE(CKSDataProtector::UnprotectData(text.c_str(), kFlags, nullptr, nullptr));
    // "00" decodes to a single zero byte, which is no protected blob. The call fails before it
    // writes either output.
    EXPECT_FALSE(CKSDataProtector::UnprotectData("00", kFlags, &out, &size));
    // No bytes at all protect and come back as none.
    ASSERT_TRUE(CKSDataProtector::ProtectData(nullptr, 0, kFlags, hex));
    out = nullptr;
    // Success with a zero size relies on LocalAlloc returning a non-null pointer for zero bytes,
    // as UnprotectData treats null as failure.
    ASSERT_TRUE(CKSDataProtector::UnprotectData(Narrow(hex).c_str(), kFlags, &out, &size));
    EXPECT_EQ(size, 0u);
    LocalFree(out);
}

}  // namespace
