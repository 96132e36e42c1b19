/*
 * Checks Format through whole patterns and their printed results, and ParseFormatSpec directly for
 * the way it splits a pattern. The cases cover braces, number and text specs, argument types,
 * pattern types and the width limit. The expected texts also pin down odd results, such as zeros
 * before a minus sign, so changing one means changing what the log prints.
 */
#include "shared/logging/Format.h"

#include "support/TempRoot.h"

#include <cstdint>
#include <stdexcept>

namespace {

using kes::Format;

class FormatTest : public kes::test::TempRoot {};

TEST_F(FormatTest, BracesAndPlaceholders) {
    EXPECT_EQ(Format(u"{{}}"), u"{}");
    EXPECT_EQ(Format(u"{{{}}}", 5), u"{5");
    // The second open brace ends the search, so even the complete {} behind it stays text and the
    // argument is dropped.
    EXPECT_EQ(Format(u"a {b {} c", 1), u"a {b {} c");
    EXPECT_EQ(Format(u"a } {}", 1), u"a } {}");
    EXPECT_EQ(Format(u"{} {}", 1), u"1 {}");
    EXPECT_EQ(Format(u"{}", 1, 2, 3), u"1");
    EXPECT_EQ(Format(u"{{x}} {} {{", 7), u"{x} 7 {");
    EXPECT_EQ(Format(u"{5} {abc}", 1, 2), u"1 2");  // no argument positions
    EXPECT_EQ(Format(u"no placeholders {{ }}", 1), u"no placeholders { }");
    EXPECT_EQ(Format(u"{", 1), u"{");
    EXPECT_EQ(Format(u"}", 1), u"}");
    EXPECT_EQ(Format(u"plain"), u"plain");
}

TEST_F(FormatTest, NumberSpecs) {
    struct Case {
        const char16_t* pattern;
        std::int64_t value;
        const char16_t* expected;
    };
    // The width counts the prefix: 0x1234 under :#016x is 0x and 14 digits. A plain 0 loses its
    // prefix, but the zero-filled one keeps it.
    const Case cases[] = {
        {u"{:#x}", 255, u"0xff"},
        {u"{:#010X}", 255, u"0X000000FF"},
        {u"{:#010x}", 0, u"0x00000000"},
        {u"{:#016x}", 0x1234, u"0x00000000001234"},
        {u"{:#x}", 0, u"0"},
        {u"{:#03}", 7, u"007"},
        {u"{:#03}", -5, u"0-5"},
        {u"{:#02}", 123, u"123"},
        {u"{:x}", 255, u"255"},           // x without # is no spec
        {u"{:6}", 42, u"    42"},
        {u"{:<6}", 42, u"42    "},
        {u"{:*>6}", 42, u"****42"},
        {u"{:*<6}", -42, u"-42***"},
        {u"{:<06}", 42, u"42"},           // zero with an alignment mark: plainly
        {u"{:>#010x}", 255, u"255"},
        {u"{:#8x}", 255, u"    0xff"},
        {u"{:-<#8X}", 255, u"0XFF----"},
        {u"{:#06y}", 1, u"1"},            // anything left over: defaults
    };
    for (const Case& c : cases) {
        // The failure message carries the pattern's length, which rows of equal length share.
        EXPECT_EQ(Format(c.pattern, c.value), c.expected) << std::u16string(c.pattern).size();
    }
}

TEST_F(FormatTest, HexUsesTheArgumentsWidth) {
    // The same -1 gives 8, 4 or 16 digits by the size of its type.
    EXPECT_EQ(Format(u"{:#x}", std::int32_t(-1)), u"0xffffffff");
    EXPECT_EQ(Format(u"{:#x}", std::int16_t(-1)), u"0xffff");
    EXPECT_EQ(Format(u"{:#x}", std::int64_t(-1)), u"0xffffffffffffffff");
    EXPECT_EQ(Format(u"{} {}", std::uint64_t(18446744073709551615ull), std::int64_t(INT64_MIN)),
              u"18446744073709551615 -9223372036854775808");
    EXPECT_EQ(Format(u"{} {}", std::uint16_t(65535), std::int16_t(-32768)), u"65535 -32768");
}

TEST_F(FormatTest, TextsBoolsAndPointers) {
    // Typed nulls are needed: a bare nullptr takes another branch of AppendArgument and prints 0.
    const char16_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    EXPECT_EQ(Format(u"{} {}", nullWide, nullNarrow), u"null null");
    EXPECT_EQ(Format(u"{:*<6}", u"ab"), u"ab****");
    EXPECT_EQ(Format(u"{:>6}", u"ab"), u"    ab");
    EXPECT_EQ(Format(u"{:6}", u"ab"), u"    ab");
    EXPECT_EQ(Format(u"{:06}", u"ab"), u"ab");
    EXPECT_EQ(Format(u"{:#x}", u"ab"), u"ab");
    EXPECT_EQ(Format(u"{:<7}|", true), u"true   |");
    EXPECT_EQ(Format(u"{} {}", true, false), u"true false");
    EXPECT_EQ(Format(u"{}", "caf\xe9"), u"caf\u00e9");  // narrow bytes widened one by one
    EXPECT_EQ(Format(u"{}{}", std::u16string(u"s"), std::u16string_view(u"v")), u"sv");
    EXPECT_EQ(Format(u"{}", CKSString(u"ks")), u"ks");
    EXPECT_EQ(Format(u"{:#x}", reinterpret_cast<const void*>(0xdead)), u"0xdead");
    // A null pointer that is not a text prints as the number 0, not as null.
    EXPECT_EQ(Format(u"{}", static_cast<const void*>(nullptr)), u"0");
    EXPECT_EQ(Format(u"{} {}", u"{}", 1), u"{} 1");  // arguments are not patterns
}

TEST_F(FormatTest, PatternKinds) {
    CKSString ks(u"<{}>");
    std::u16string s(u"[{}]");
    EXPECT_EQ(Format(ks, 1), u"<1>");
    EXPECT_EQ(Format(s, 2), u"[2]");
    // A null pattern reads as empty, so there is no placeholder for the 2.
    EXPECT_EQ(Format(static_cast<const win::WCHAR*>(nullptr), 2), u"");
}

TEST_F(FormatTest, WidthBeyond32BitsThrows) {
    EXPECT_THROW(Format(u"{:2147483648}", 1), std::out_of_range);
    // 2147483647 is the largest width accepted; AppendText ignores it under zero fill, so the test
    // builds no huge text.
    EXPECT_EQ(Format(u"{:#02147483647}", u"x"), u"x");  // fits; zero fill leaves texts alone
}

TEST_F(FormatTest, ParseFormatSpecSplitsTheRest) {
    std::u16string rest = u"a{{b{:*>#012X}c{}";
    std::u16string literal;
    kes::FormatSpec spec;
    ASSERT_TRUE(kes::ParseFormatSpec(rest, literal, spec));
    EXPECT_EQ(literal, u"a{b");
    EXPECT_EQ(rest, u"c{}");
    EXPECT_TRUE(spec.right);
    EXPECT_FALSE(spec.left);
    EXPECT_EQ(spec.fill, '*');
    EXPECT_TRUE(spec.hex);
    EXPECT_TRUE(spec.upper);
    EXPECT_TRUE(spec.zero);
    EXPECT_EQ(spec.width, 12);

    rest = u"x }} {{ {";
    EXPECT_FALSE(kes::ParseFormatSpec(rest, literal, spec));
    // FormatOne collapses this literal itself; collapsing it here as well would turn {{{{ into a
    // single brace.
    EXPECT_EQ(literal, u"x }} {{ {");  // uncollapsed
    EXPECT_EQ(rest, u"");
    // Reset to the defaults, not left over from the first call.
    EXPECT_EQ(spec.width, 0);
    EXPECT_EQ(spec.fill, ' ');
}

}  // namespace
