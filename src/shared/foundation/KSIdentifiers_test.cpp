/*
 * Checks identifier texts, random texts, processor load, string copies and account names. GUID
 * texts differ on each run, so their shape is matched with regular expressions and not their
 * value. The account tests write a domain or workgroup setting and take on an identity, then ask
 * the functions what they see. Identities end with their scope, but the GUID failure switch and
 * the time scale are switched back by hand, so those lines must stay paired.
 */
#include "shared/foundation/KSIdentifiers.h"

#include "platform/com/Com.h"
#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/Identity.h"
#include "platform/sync/Handle.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

namespace {

using namespace win;

std::string Narrow(const CKSString& s) { return Utf16ToUtf8(static_cast<const WCHAR*>(s)); }

const std::regex kDigits("[0-9A-F]{32}");
// The fixed 4 and the 8, 9, A or B mark a version 4 GUID, the randomly generated kind.
const std::regex kRegistry("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");

TEST(KSIdentifiers, GuidTextForms) {
    CKSString text;
    KSCreateGuidString(text);
    EXPECT_TRUE(std::regex_match(Narrow(text), kDigits)) << Narrow(text);
    std::string narrow;
    KSCreateGuidStringA(narrow);
    EXPECT_TRUE(std::regex_match(narrow, kDigits)) << narrow;

    // Exactly the 38 characters of the registry form and the terminator; the call with 33 below
    // does the same for the bare digits.
    WCHAR wide[39];
    ASSERT_EQ(KSCreateGuidText(wide, 39, true), wide);
    EXPECT_TRUE(std::regex_match(Utf16ToUtf8(wide), kRegistry)) << Utf16ToUtf8(wide);
    ASSERT_EQ(KSCreateGuidText(wide, 33, false), wide);
    EXPECT_TRUE(std::regex_match(Utf16ToUtf8(wide), kDigits));
    // Ten characters with braces: the first nine of the registry form.
    WCHAR ten[10];
    ASSERT_EQ(KSCreateGuidText(ten, 10, true), ten);
    EXPECT_TRUE(std::regex_match(Utf16ToUtf8(ten), std::regex("\\{[0-9A-F]{8}")));
    char a[39];
    ASSERT_EQ(KSCreateGuidTextA(a, 39, true), a);
    EXPECT_TRUE(std::regex_match(std::string(a), kRegistry));
    // Room for the terminator alone is still a success. The 'x' shows that it was overwritten.
    char one[1] = {'x'};
    ASSERT_EQ(KSCreateGuidTextA(one, 1, false), one);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(KSCreateGuidText(nullptr, 39, true), nullptr);
    EXPECT_EQ(KSCreateGuidText(wide, 0, true), nullptr);
}

TEST(KSIdentifiers, GenerateIdTakesTheLastDigits) {
    // Covers both ends: 40 is capped at the 32 digits there are, while 0 and -3 give an empty
    // text.
    struct Case {
        int n;
        std::size_t length;
    } cases[] = {{8, 8}, {7, 7}, {1, 1}, {32, 32}, {40, 32}, {0, 0}, {-3, 0}};
    for (const auto& c : cases) {
        CKSString id;
        KSGenerateId(id, c.n);
        EXPECT_EQ(static_cast<std::size_t>(id.GetLength()), c.length) << c.n;
        EXPECT_TRUE(std::regex_match(Narrow(id), std::regex("[0-9A-F]*")));
    }
    // 200 texts form 19,900 pairs against 2^28 possible values, so even one repeat is unlikely;
    // the limit below tolerates up to four.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        CKSString id;
        KSGenerateId(id, 7);
        seen.insert(Narrow(id));
    }
    EXPECT_GT(seen.size(), 195u);  // 28 bits each: collisions are rare
}

TEST(KSIdentifiers, NoGuidGivesEmptyTextsAndNull) {
    test::FailCoCreateGuid(true);
    // Old contents prove that a failure empties the text instead of leaving it as it was.
    CKSString text(u"old");
    KSCreateGuidString(text);
    EXPECT_TRUE(text.IsEmpty());
    KSGenerateId(text, 8);
    EXPECT_TRUE(text.IsEmpty());
    std::string narrow = "old";
    KSCreateGuidStringA(narrow);
    EXPECT_TRUE(narrow.empty());
    WCHAR wide[39];
    EXPECT_EQ(KSCreateGuidText(wide, 39, true), nullptr);
    // Without this reset, later tests in the same process would get no GUIDs either.
    test::FailCoCreateGuid(false);
}

TEST(KSIdentifiers, RandomStringLengthAndAlphabet) {
    // Must hold the same characters as the generator's table; a character added there and not here
    // fails now and then, whenever it is drawn.
    const std::u16string punctuation = u"^@!*$#<>:;?[]{}\\/\"'+-=&%,.()";
    struct Case {
        // The pair 6 and 3 has its maximum below its minimum and must give exactly six characters;
        // 5 and 5 leaves no choice of length, and 0 and 0 gives an empty text.
        int minimum, maximum;
    } cases[] = {{8, 16}, {5, 5}, {0, 0}, {6, 3}};
    for (const auto& c : cases) {
        CKSString text;
        KSGenerateRandomString(c.minimum, c.maximum, text);
        // Mirrors the generator's rule for a maximum below the minimum.
        const int high = c.maximum >= c.minimum ? c.maximum : c.minimum;
        EXPECT_GE(text.GetLength(), c.minimum);
        EXPECT_LE(text.GetLength(), high);
        for (int i = 0; i < text.GetLength(); ++i) {
            const WCHAR ch = text.GetAt(i);
            EXPECT_TRUE(iswalnum(ch) || punctuation.find(ch) != std::u16string::npos) << int(ch);
        }
    }
}

TEST(KSIdentifiers, CpuUsageIsAPercentage) {
    // A thousand times faster clock: the one-second sample takes a millisecond.
    ::setenv("KESTROVA_TIME_SCALE", "1000", 1);
    const double load = KSGetCpuUsage();
    ::unsetenv("KESTROVA_TIME_SCALE");
    EXPECT_GE(load, 0.0);
    EXPECT_LE(load, 100.0);
    // Rounding to hundredths once more must change nothing, which shows that the result was
    // already rounded.
    EXPECT_DOUBLE_EQ(load, static_cast<double>(static_cast<long long>(load * 100 + 0.5)) / 100);
}

TEST(KSIdentifiers, LsaStringCopiesAreTerminated) {
    WCHAR text[] = {u'a', u'b', u'c', u'X'};  // counted, not terminated
    // The length is 6 bytes, so three characters; the maximum length of 8 bytes also covers the X.
    // A copy that used the maximum would give "abcX".
    LSA_UNICODE_STRING s{6, 8, text};
    LPWSTR copy = nullptr;
    ASSERT_TRUE(KSCopyLsaString(&copy, s));
    EXPECT_EQ(std::u16string(copy), u"abc");
    LocalFree(copy);
    // No buffer at all still gives a real, empty string that the caller has to free.
    LSA_UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_TRUE(KSCopyLsaString(&copy, empty));
    EXPECT_EQ(copy[0], 0);
    LocalFree(copy);
    EXPECT_FALSE(KSCopyLsaString(nullptr, s));
}

// The account names read the domain setting of the platform root.
class KSAccountNamesTest : public kes::test::TempRoot {
protected:
    // With the flat name left empty, the tests below expect the first label to serve as one: CORP
    // for corp.example.com.
    static bool Join(const std::u16string& dns, const std::u16string& flat = {}) {
        detail::DomainSetting d;
        d.dnsName = dns;
        d.flatName = flat;
        return test::WriteDomainSetting(d);
    }
    // Leaves the DNS name empty. Writing this setting after a Join takes the machine out of the
    // domain again, which the membership test relies on.
    static bool Workgroup(const std::u16string& name) {
        detail::DomainSetting d;
        d.workgroup = name;
        return test::WriteDomainSetting(d);
    }
};

TEST_F(KSAccountNamesTest, CurrentUserAsLocalSystemAndAsAnotherIdentity) {
    const std::string machine = Utf16ToUtf8(detail::NetBiosName());
    CKSString user, domain;
    {
        // "NT AUTHORITY" has no dot, so it goes to the locator as well and must come back
        // unchanged.
        test::ScopedIdentity root(test::MakeIdentity(u"SYSTEM", 0, true));
        ASSERT_TRUE(KSGetCurrentUser(user, domain, nullptr));
        EXPECT_EQ(Narrow(user), "SYSTEM");
        EXPECT_EQ(Narrow(domain), "NT AUTHORITY");
    }
    test::ScopedIdentity as(test::MakeIdentity(u"alice", 1020, false));
    // Null reads the calling thread's token, the handle the token of the process; both must name
    // the same account.
    for (HANDLE process : {HANDLE(nullptr), GetCurrentProcess()}) {
        ASSERT_TRUE(KSGetCurrentUser(user, domain, process));
        EXPECT_EQ(Narrow(user), "alice");
        EXPECT_EQ(Narrow(domain), machine);  // a local account: the locator knows no such domain
    }
    // A domain member: its local accounts keep the computer name.
    ASSERT_TRUE(Join(u"corp.example.com"));
    ASSERT_TRUE(KSGetCurrentUser(user, domain, nullptr));
    EXPECT_EQ(Narrow(domain), machine);
    // Accounts here are all local, so a domain whose flat name is the computer's stands in for
    // the domain of a domain account: its flat name becomes the DNS name.
    ASSERT_TRUE(Join(u"corp.example.com", detail::NetBiosName()));
    ASSERT_TRUE(KSGetCurrentUser(user, domain, nullptr));
    EXPECT_EQ(Narrow(user), "alice");
    EXPECT_EQ(Narrow(domain), "corp.example.com");
    // A token that cannot be opened: no user.
    EXPECT_FALSE(KSGetCurrentUser(user, domain, reinterpret_cast<HANDLE>(0x7ff0)));
}

TEST_F(KSAccountNamesTest, DnsDomainNamesInAWorkgroupAndInADomain) {
    struct Case {
        const WCHAR* name;
        const char* expected;
        DWORD error;
    };
    // Shared by the workgroup and the domain runs; the label tells in a failure message which of
    // them it was.
    auto check = [](const std::vector<Case>& cases, const char* where) {
        for (const Case& c : cases) {
            // The old text and the odd error value show that both outputs are written in each
            // case, also when the look-up fails.
            CKSString dns = u"previous";
            DWORD error = 12345;
            KSGetDnsDomainName(dns, c.name, &error);
            EXPECT_EQ(Narrow(dns), c.expected) << where << " " << (c.name ? Utf16ToUtf8(c.name) : "(null)");
            EXPECT_EQ(error, c.error) << where << " " << (c.name ? Utf16ToUtf8(c.name) : "(null)");
            KSGetDnsDomainName(dns, c.name, nullptr);  // the error is optional
            EXPECT_EQ(Narrow(dns), c.expected);
        }
    };
    // No domain is set yet, so even CORP is unknown and keeps its own text beside the error. The
    // dotted name succeeds because it needs no look-up.
    check({{u"CORP", "CORP", ERROR_NO_SUCH_DOMAIN},
           {u"corp.example.com", "corp.example.com", ERROR_SUCCESS},
           {nullptr, "", ERROR_INVALID_PARAMETER}},
          "workgroup");
    ASSERT_TRUE(Join(u"corp.example.com"));
    // The flat name matches in either case. "CORP." counts as dotted because of its final dot, so
    // it comes back as it is, without becoming corp.example.com.
    check({{u"CORP", "corp.example.com", ERROR_SUCCESS},
           {u"corp", "corp.example.com", ERROR_SUCCESS},
           {u"OTHER", "OTHER", ERROR_NO_SUCH_DOMAIN},
           {u"other.example.org", "other.example.org", ERROR_SUCCESS},  // dotted: not looked up
           {u"CORP.", "CORP.", ERROR_SUCCESS}},
          "domain");
}

TEST_F(KSAccountNamesTest, DomainMembershipFollowsTheSetting) {
    EXPECT_EQ(KSGetDomainMembership(), 0);  // the default workgroup
    ASSERT_TRUE(Workgroup(u"TEAM"));
    EXPECT_EQ(KSGetDomainMembership(), 0);
    // The flat name differs from the first DNS label here, and the answer must still be 1, since
    // the domain's SID decides.
    ASSERT_TRUE(Join(u"corp.example.com", u"CORPNET"));
    EXPECT_EQ(KSGetDomainMembership(), 1);
    // Anyone may read it.
    test::ScopedIdentity as(test::MakeIdentity(u"bob", 1021, false));
    EXPECT_EQ(KSGetDomainMembership(), 1);
    // bob's identity is still in force, so the return to a workgroup is also read by an ordinary
    // account.
    ASSERT_TRUE(Workgroup(u"TEAM"));
    EXPECT_EQ(KSGetDomainMembership(), 0);
}

}  // namespace
