/*
 * Runs KSStripEscapedTags over a table of texts and expected results, covering paired, unclosed,
 * stray and doubled marks as well as empty text. In the doubled case the first opening mark pairs
 * with the only closing one, so everything between them goes too.
 */
#include "shared/broker/calls/KSStripEscapedTags.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

TEST(KSStripEscapedTags, Table) {
    kes::test::ScopedTempRoot root;
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"Enter the &lt;b&gt;code&lt;/b&gt; sent", u"Enter the code sent"},
        {u"a &lt;b without end", u"a b without end"},
        {u"no tags here", u"no tags here"},
        {u"&lt;&gt;", u""},
        {u"x &gt; y &lt;i&gt;z", u"x &gt; y z"},  // a "&gt;" before any "&lt;" stays
        {u"&lt;&lt;b&gt;", u""},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::u16string(KSStripEscapedTags(CKSString(c.in))), std::u16string(c.out));
}
