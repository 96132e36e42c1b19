/*
 * Checks the conversions, their Windows-shaped wrappers and the case and space functions against
 * literal bytes and units. Non-ASCII samples are written as escapes, so the expected encoding is
 * visible.
 */
#include "platform/text/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8RoundTripsThroughUtf16) {
    // The literal is split before "e" because a hex escape would otherwise take that letter as
    // another digit.
    const std::string samples[] = {"", "abc", "Gr\xC3\xBC\xC3\x9F" "e", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80"};
    for (const auto& s : samples) EXPECT_EQ(win::Utf16ToUtf8(win::Utf8ToUtf16(s)), s) << s;
    EXPECT_EQ(win::Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
}

TEST(Text, MalformedInputIsReplacedNotOverread) {
    // A lead byte at the very end must not read beyond the given length.
    std::string buf = "a\xE2\x82";
    // The view ends after E2 although 82 follows in the buffer, so reading too far would go
    // unnoticed by a bounds tool but not by the intent of the length.
    EXPECT_EQ(win::Utf8ToUtf16(std::string_view(buf.data(), 2)), std::u16string(u"a\uFFFD"));
    EXPECT_EQ(win::Utf8ToUtf16("\xFF" "b"), std::u16string(u"\uFFFDb"));
    // The zero ends the text, leaving a high surrogate with nothing to pair with.
    const char16_t lone[] = {u'x', 0xD800, 0};
    EXPECT_EQ(win::Utf16ToUtf8(lone), "x?");
}

// Each length's first and last code point, and a private-use one: appended after what the
// string held, in UTF-8's bytes.
TEST(Text, AppendUtf8WritesEachLengthAtItsBounds) {
    const struct {
        char32_t cp;
        const char* bytes;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xE400, "\xEE\x90\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // The existing character shows that the function adds to the string and does not replace
        // it.
        std::string out = "<";
        win::AppendUtf8(out, c.cp);
        EXPECT_EQ(out, "<" + std::string(c.bytes)) << std::hex << static_cast<unsigned>(c.cp);
    }
}

TEST(Text, MultiByteToWideCharSizesAndTerminator) {
    EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    win::WCHAR out[8] = {};
    EXPECT_EQ(win::MultiByteToWideChar(win::CP_UTF8, 0, "h\xC3\xA9", -1, out, 8), 3);
    EXPECT_EQ(std::u16string(out), u"h\u00e9");
    // Six units are needed with the terminator, so two are too few.
    EXPECT_EQ(win::MultiByteToWideChar(win::CP_UTF8, 0, "hello", -1, out, 2), 0);
    char narrow[8] = {};
    EXPECT_EQ(win::WideCharToMultiByte(win::CP_UTF8, 0, u"h\u00e9", -1, narrow, 8, nullptr, nullptr), 4);
    EXPECT_STREQ(narrow, "h\xC3\xA9");
}

TEST(Text, CaseAndSpaceCoverUnicode) {
    EXPECT_EQ(win::towupper(u'\u00e9'), u'\u00c9');
    EXPECT_EQ(win::towlower(u'A'), u'a');
    EXPECT_TRUE(win::iswspace(u'\u3000'));
    EXPECT_TRUE(win::iswspace(u'\t'));
    EXPECT_FALSE(win::iswspace(u'x'));
    EXPECT_EQ(win::_wcsicmp(u"K\u00c9Y", u"k\u00e9y"), 0);
}

}  // namespace
