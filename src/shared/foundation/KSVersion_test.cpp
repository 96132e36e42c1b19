#include "shared/foundation/KSVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(KSVersion, PartsCompareAsNumbers) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int result;
    } cases[] = {
        {u"8.1.44.0", u"8.1.9.0", 1},
        {u"8.1.9.0", u"8.1.44.0", -1},
        {u"2.1", u"2.1.0.0", 0},        // missing parts are 0
        {u"10", u"9.99.99.99", 1},
        {u"1.2.3.4", u"1.2.3.5", -1},
        {u"1.2.x.4", u"1.2.0.0", 0},    // parsing stops at the first part that is not a number
        {u"", u"0.0.0.0", 0},
    };
    for (auto& c : cases) EXPECT_EQ(CKSVersion(c.a).Compare(CKSVersion(c.b)), c.result);
    CKSVersion v(u"9.1.0.12");
    EXPECT_EQ(v.m_major, 9);
    EXPECT_EQ(v.m_minor, 1);
    EXPECT_EQ(v.m_build, 0);
    EXPECT_EQ(v.m_revision, 12);
    EXPECT_EQ(v.m_text[0], 0);
    EXPECT_EQ(sizeof v.m_text, 64u);
}

TEST(KSVersion, RangesIncludeBothEndsInEitherOrder) {
    struct Case {
        const char16_t* version;
        const char16_t* first;
        const char16_t* second;
        bool between;
    } cases[] = {
        {u"2.5.0.0", u"2.1", u"3.1", true},
        {u"2.5.0.0", u"3.1", u"2.1", true},
        {u"3.1.0.1", u"2.1", u"3.1", false},
        {u"3.1.0.1", u"3.1", u"2.1", false},
        {u"3.1.0.0", u"2.1", u"3.1", true},
        {u"2.1.0.0", u"2.1", u"3.1", true},
        {u"2.0.9.9", u"2.1", u"3.1", false},
        {u"2.0.9.9", u"3.1", u"2.1", false},
        {u"0.0.0.0", nullptr, nullptr, true},
        {u"0.0.0.1", nullptr, nullptr, false},
        {u"1.0.0.0", nullptr, u"2", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(CKSVersion(c.version).IsBetween(c.first, c.second), c.between)
            << std::string(c.version, c.version + std::char_traits<char16_t>::length(c.version));
}

}  // namespace

TEST(KSVersion, TextDropsTrailingZeroGroups) {
    const struct {
        const char16_t* version;
        const char* text;
    } cases[] = {{u"10.2.0.0", "10.2"},  {u"1.0.0.0", "1"},          {u"0.0.0.0", "0"},
                 {u"6.1.7601.0", "6.1.7601"}, {u"10.20.0.0", "10.20"}, {u"2024.1.3.0", "2024.1.3"},
                 {u"1.0.0.5", "1.0.0.5"}, {u"10.0.0.0", "10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CKSVersion(c.version).ToString().ToStdString(), c.text);
    }
}

namespace {

// The minimum-broker and update checks compare a held version with a dotted text.
TEST(KSVersion, CompareTextParsesTheTextWithMissingPartsZero) {
    struct Case {
        const char16_t* version;
        const char16_t* text;
        int result;
    } cases[] = {
        {u"8.1.44.0", u"8.1.44", 0},
        {u"8.1.43.9", u"8.1.44", -1},
        {u"8.1.44.1", u"8.1.44", 1},
        {u"2024.1.3.0", u"2024.1.3.1", -1},
        {u"2025.0.0.0", u"2024.1.3.0", 1},
        {u"0.0.0.0", u"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CKSVersion::CompareText(CKSVersion(c.version), c.text), c.result);
}

}  // namespace
