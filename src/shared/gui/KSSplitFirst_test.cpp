#include "shared/gui/KSSplitFirst.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(KSSplitFirstTest, TakesThePartBeforeTheFirstDelimiterAndLeavesWhatFollows) {
    struct Case {
        const char16_t* text;
        const char16_t* delimiter;
        bool trim;
        bool anyOf;
        const char16_t* first;
        const char16_t* rest;
    };
    const Case cases[] = {
        {u"a@b@c", u"@", false, false, u"a", u"b@c"},
        {u"name=>value=>x", u"=>", false, false, u"name", u"value=>x"},     // a delimiter of two characters
        {u"  a b ; c ", u";", true, false, u"a b", u" c "},                 // only the answer is trimmed
        {u"  a b ; c ", u";", false, false, u"  a b ", u" c "},
        {u"k=v;w", u";=", false, true, u"k", u"v;w"},                       // any of: the first of them found
        {u"k=v;w", u";=", false, false, u"k=v;w", u""},                     // whole: ";=" is not in the text
        {u";x", u";", false, false, u"", u"x"},
        {u" whole ", u"@", true, false, u"whole", u""},                     // not found: all of it, text emptied
        {u"", u";", false, false, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win::Utf16ToUtf8(c.text) + " / " + win::Utf16ToUtf8(c.delimiter));
        mfc::CString text(c.text);
        const mfc::CString first = KSSplitFirst(text, c.delimiter, c.trim, c.anyOf);
        EXPECT_EQ(first.Text(), c.first);
        EXPECT_EQ(text.Text(), c.rest);
    }
}

}  // namespace
