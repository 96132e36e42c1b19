#include "shared/foundation/KSIdentifiers.h"

#include "platform/com/Com.h"
#include "platform/rt/Memory.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

namespace {

using namespace win;

std::string Narrow(const CKSString& s) { return Utf16ToUtf8(static_cast<const WCHAR*>(s)); }

const std::regex kDigits("[0-9A-F]{32}");
const std::regex kRegistry("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");

TEST(KSIdentifiers, GuidTextForms) {
    CKSString text;
    KSCreateGuidString(text);
    EXPECT_TRUE(std::regex_match(Narrow(text), kDigits)) << Narrow(text);
    std::string narrow;
    KSCreateGuidStringA(narrow);
    EXPECT_TRUE(std::regex_match(narrow, kDigits)) << narrow;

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
    char one[1] = {'x'};
    ASSERT_EQ(KSCreateGuidTextA(one, 1, false), one);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(KSCreateGuidText(nullptr, 39, true), nullptr);
    EXPECT_EQ(KSCreateGuidText(wide, 0, true), nullptr);
}

TEST(KSIdentifiers, GenerateIdTakesTheLastDigits) {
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
    test::FailCoCreateGuid(false);
}

TEST(KSIdentifiers, RandomStringLengthAndAlphabet) {
    const std::u16string punctuation = u"^@!*$#<>:;?[]{}\\/\"'+-=&%,.()";
    struct Case {
        int minimum, maximum;
    } cases[] = {{8, 16}, {5, 5}, {0, 0}, {6, 3}};
    for (const auto& c : cases) {
        CKSString text;
        KSGenerateRandomString(c.minimum, c.maximum, text);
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
    EXPECT_DOUBLE_EQ(load, static_cast<double>(static_cast<long long>(load * 100 + 0.5)) / 100);
}

TEST(KSIdentifiers, LsaStringCopiesAreTerminated) {
    WCHAR text[] = {u'a', u'b', u'c', u'X'};  // counted, not terminated
    LSA_UNICODE_STRING s{6, 8, text};
    LPWSTR copy = nullptr;
    ASSERT_TRUE(KSCopyLsaString(&copy, s));
    EXPECT_EQ(std::u16string(copy), u"abc");
    LocalFree(copy);
    LSA_UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_TRUE(KSCopyLsaString(&copy, empty));
    EXPECT_EQ(copy[0], 0);
    LocalFree(copy);
    EXPECT_FALSE(KSCopyLsaString(nullptr, s));
}

}  // namespace
