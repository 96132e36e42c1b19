/*
 * Tests the string's formatting, resource loading, searching, editing and direct buffer access. A
 * string resource defined here serves both as a format and as text to load. Calls that change a
 * string in place are often made on a temporary copy, so the original can be used again in later
 * checks.
 */
#include "platform/mfc/collections/MfcString.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/resources/Resources.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

using mfc::CString;

const win::StringResource kGreeting(7301, u"Hello %s, you have %d new messages");

using MfcStringTest = kes::test::TempRoot;

TEST_F(MfcStringTest, FormatTakesWideTextAndNumbers) {
    CString s;
    s.Format(u"%s has %d items (%u%%)", u"Kestrova", -12, 40u);
    EXPECT_EQ(s, u"Kestrova has -12 items (40%)");
    s.Format(7301u, u"Ana", 3);
    EXPECT_EQ(s, u"Hello Ana, you have 3 new messages");
    // The value fits 32 bits only when unsigned; read as signed it would print as -294967296.
    s.AppendFormat(u"; %lu", 4000000000ul);
    EXPECT_EQ(s, u"Hello Ana, you have 3 new messages; 4000000000");
    CString loaded;
    EXPECT_TRUE(loaded.LoadString(7301));
    // The length of the raw text, with %s and %d still counted as two characters each.
    EXPECT_EQ(loaded.GetLength(), 34);
    // The string still holds the greeting here, so the next check shows that a failed load clears
    // it.
    EXPECT_FALSE(loaded.LoadString(7399));
    EXPECT_TRUE(loaded.IsEmpty());
}

TEST_F(MfcStringTest, PartsAndSearchesClampAtTheEnds) {
    CString s(u"  Remote Desktop\t");
    EXPECT_EQ(CString(s).Trim(), u"Remote Desktop");
    EXPECT_EQ(CString(u"xxabcxx").Trim(u'x'), u"abc");
    CString t(u"Remote Desktop");
    struct Case {
        CString got;
        const char16_t* expected;
    } cases[] = {
        {t.Mid(7), u"Desktop"},   {t.Mid(7, 3), u"Des"},   {t.Mid(20), u""},  {t.Mid(-3, 2), u"Re"},
        {t.Left(6), u"Remote"},   {t.Left(99), u"Remote Desktop"}, {t.Right(4), u"ktop"}, {t.Right(-1), u""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
    EXPECT_EQ(t.Find(u'e'), 1);
    // The letters e stand at 1 and 5, so a search from 2 skips the first.
    EXPECT_EQ(t.Find(u'e', 2), 5);
    EXPECT_EQ(t.Find(u"Desk"), 7);
    EXPECT_EQ(t.Find(u"desk"), -1);
    // A start past the end finds nothing; it isn't clamped as in Mid.
    EXPECT_EQ(t.Find(u'e', 99), -1);
    EXPECT_EQ(t.CompareNoCase(u"REMOTE desktop"), 0);
    EXPECT_LT(t.CompareNoCase(u"remote desktopz"), 0);
    EXPECT_NE(t.Compare(u"remote desktop"), 0);
    EXPECT_EQ(CString(t).MakeUpper(), u"REMOTE DESKTOP");
    EXPECT_EQ(CString(t).MakeLower(), u"remote desktop");
    CString r(u"a.b.c");
    EXPECT_EQ(r.Replace(u".", u"::"), 2);
    EXPECT_EQ(r, u"a::b::c");
    EXPECT_EQ(r.Replace(u':', u'-'), 4);
    EXPECT_EQ(r, u"a--b--c");
}

TEST_F(MfcStringTest, ABufferWrittenDirectlyTakesItsLengthOnRelease) {
    CString s(u"old");
    win::LPWSTR buffer = s.GetBuffer(10);
    const char16_t text[] = u"written";
    // Runs to index 7 inclusive to write the terminator, by which ReleaseBuffer finds the length
    // among the ten characters.
    for (int i = 0; i <= 7; ++i) buffer[i] = text[i];
    s.ReleaseBuffer();
    EXPECT_EQ(s, u"written");
    EXPECT_EQ(s.GetLength(), 7);
    // Three is less than the present seven, so nothing changes until ReleaseBuffer cuts the text.
    s.GetBuffer(3);
    s.ReleaseBuffer(3);
    EXPECT_EQ(s, u"wri");
}

}  // namespace
