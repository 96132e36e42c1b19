/*
 * Checks CKSString both through its results and through the header of its data block, so that
 * sharing, locking and exact capacity are pinned down along with the text. Refs, Capacity and Text
 * read those parts for the assertions. Most groups of edge cases are tables walked by a loop,
 * which puts the case number or the input text into the failure message. The string resources are
 * built at namespace scope, before the tests run, and are looked up by id from the loading and
 * formatting tests.
 */
#include "shared/foundation/KSString.h"

#include "platform/resources/Resources.h"
#include "support/TempRoot.h"

#include <cstring>
#include <cwchar>
#include <functional>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using win::WCHAR;

// String table of this test program.
const std::u16string k255(255, u'x');
// 255 times y and one Z make 256 characters. The different last character shows whether a load
// stopped at 255.
const std::u16string k256 = std::u16string(255, u'y') + u"Z";
const std::u16string k700 = std::u16string(699, u'w') + u"!";
const win::StringResource kHello(100, u"Hello");
const win::StringResource kFormat(101, u"%s has %d items");
// Takes a pointer into k255, so the strings have to stand above the resources: objects at
// namespace scope in one file are initialized in the order of their definition.
const win::StringResource kLong255(102, k255.c_str());
const win::StringResource kLong256(103, k256.c_str());
const win::StringResource kLong700(104, k700.c_str());
const win::StringResource kMessage(105, u"%2 before %1");

class KSStringTest : public kes::test::TempRoot {};

// A plain read of the count, meaningful only while no other thread is copying or dropping the
// string.
std::int64_t Refs(const CKSString& s) { return s.GetData()->refs; }
std::int64_t Capacity(const CKSString& s) { return s.GetData()->capacity; }
// Built from pointer and length rather than up to the first 0, so a comparison covers the full
// length, embedded zeros included.
std::u16string Text(const CKSString& s) { return std::u16string(static_cast<const WCHAR*>(s), s.GetLength()); }

// Default, copied, assigned, null and zero-length strings, and one emptied after holding text,
// must all point at one block. It carries the same -1 as a locked block, yet it is shared.
TEST_F(KSStringTest, EmptyStringsShareTheStaticBlockUncounted) {
    CKSString a;
    const CKSStringData* block = a.GetData();
    {
        CKSString b(a), c;
        c = a;
        CKSString d(static_cast<const WCHAR*>(nullptr)), e(""), f{std::string()}, g(u"");
        CKSString h(u"text");
        h.Empty();
        for (const CKSString* s : {&b, &c, &d, &e, &f, &g, &h}) EXPECT_EQ(s->GetData(), block);
    }
    // The strings of the inner scope are gone by now, so an unchanged -1 shows that neither taking
    // nor dropping this block is counted.
    EXPECT_EQ(block->refs, -1);
    EXPECT_EQ(block->length, 0);
    EXPECT_EQ(block->capacity, 0);
    EXPECT_EQ(a.GetData()->data()[0], 0);
}

TEST_F(KSStringTest, CopiesShareUntilAWriteMakesThemPrivate) {
    // Every editing operation on one of two sharing strings leaves the other unchanged and
    // gives the writer a block of its own.
    const std::vector<std::pair<const char*, std::function<void(CKSString&)>>> writes = {
        {"MakeUpper", [](CKSString& s) { s.MakeUpper(); }},
        {"MakeLower", [](CKSString& s) { s.MakeLower(); }},
        {"MakeReverse", [](CKSString& s) { s.MakeReverse(); }},
        {"SetAt", [](CKSString& s) { s.SetAt(0, u'Q'); }},
        {"Insert", [](CKSString& s) { s.Insert(1, u'-'); }},
        {"Replace", [](CKSString& s) { s.Replace(u"lo", u"LO"); }},
        {"ReplaceChar", [](CKSString& s) { s.Replace(u'l', u'L'); }},
        {"Append", [](CKSString& s) { s += u"!"; }},
        {"TrimLeft", [](CKSString& s) { s.TrimLeft(u'h'); }},
        {"TrimRight", [](CKSString& s) { s.TrimRight(u"dl"); }},
        {"GetBuffer", [](CKSString& s) { s.GetBuffer(3)[0] = u'J'; }},
        {"Format", [](CKSString& s) { s.Format(u"%d", 7); }},
    };
    // The text is already lower case, yet MakeLower too must leave the writer with its own block.
    // A shortcut that returns early for unchanged text would fail the checks on the counts and
    // pointers.
    for (const auto& [name, write] : writes) {
        CKSString original(u"hello world");
        CKSString writer(original);
        EXPECT_EQ(Refs(original), 2) << name;
        EXPECT_EQ(static_cast<const WCHAR*>(original), static_cast<const WCHAR*>(writer)) << name;
        write(writer);
        EXPECT_EQ(Text(original), u"hello world") << name;
        // The count falls from 2 to 1 because the writer has to let go of the old block when it
        // takes its own.
        EXPECT_EQ(Refs(original), 1) << name;
        EXPECT_EQ(Refs(writer), 1) << name;
        EXPECT_NE(static_cast<const WCHAR*>(original), static_cast<const WCHAR*>(writer)) << name;
    }
    CKSString a(u"abc"), b(a);
    b.MakeUpper();
    EXPECT_EQ(Text(b), u"ABC");
    EXPECT_EQ(Capacity(b), 3);
}

// While a block is locked, the holder of the raw pointer may write to it at any time, so no other
// string may point at it. The -1 also leaves no count to raise, which is why both the copy
// constructor and assignment must duplicate the text.
TEST_F(KSStringTest, LockedStringsAreCopiedNotShared) {
    CKSString a(u"secret");
    WCHAR* p = a.LockBuffer();
    EXPECT_EQ(Refs(a), -1);
    CKSString copy(a);
    EXPECT_NE(static_cast<const WCHAR*>(copy), p);
    EXPECT_EQ(Refs(copy), 1);
    CKSString assigned;
    assigned = a;
    EXPECT_NE(static_cast<const WCHAR*>(assigned), p);
    EXPECT_EQ(Text(assigned), u"secret");
    // Assigning into a locked string copies into its block when it fits...
    a = CKSString(u"s2");
    // Two characters fit into the six the block holds, so the pointer from LockBuffer stays usable
    // and the lock stays on.
    EXPECT_EQ(static_cast<const WCHAR*>(a), p);
    EXPECT_EQ(Refs(a), -1);
    // ...and Empty keeps the locked block.
    a.Empty();
    EXPECT_EQ(static_cast<const WCHAR*>(a), p);
    a = u"again";
    a.UnlockBuffer();
    // Unlocking restores a count of 1, and from here on a copy shares the block again and raises
    // it to 2.
    EXPECT_EQ(Refs(a), 1);
    CKSString shared(a);
    EXPECT_EQ(static_cast<const WCHAR*>(shared), static_cast<const WCHAR*>(a));
    EXPECT_EQ(Refs(a), 2);

    // A locked string given text too long for its block gets a new, unlocked block.
    CKSString small(u"ab");
    small.LockBuffer();
    small = u"much longer text";
    // 16 characters do not fit into a block for 2. The lock is lost with the old block, so a
    // pointer obtained from LockBuffer must not be used after such an assignment.
    EXPECT_EQ(Refs(small), 1);
    EXPECT_EQ(Text(small), u"much longer text");
}

// Capacity is part of the contract here: operations reserve what they need and no slack, and these
// numbers break if a growth factor or rounding is added.
TEST_F(KSStringTest, BlocksHaveExactlyTheCapacityAskedFor) {
    CKSString s;
    for (int i = 1; i <= 20; ++i) {
        s += u'a';
        // After the i-th append there is room for exactly i characters, so appending one at a time
        // needs a larger block at each step.
        EXPECT_EQ(Capacity(s), i);
    }
    s += u"bcd";
    EXPECT_EQ(Capacity(s), 23);
    CKSString n("h\xC3\xA9llo", 6);  // 6 bytes, 5 characters
    EXPECT_EQ(n.GetLength(), 5);
    // The block is sized by the byte count before conversion. The two bytes C3 A9 become one
    // character, which leaves 6 places for 5 characters.
    EXPECT_EQ(Capacity(n), 6);
    EXPECT_EQ(Capacity(CKSString(u"four")), 4);
    EXPECT_EQ(Capacity(CKSString(u"ab") + CKSString(u"cd")), 4);

    CKSString b(u"abc");
    WCHAR* p = b.GetBuffer(10);
    EXPECT_EQ(Capacity(b), 10);
    // Asking for 10 enlarges the block but keeps the text and its length of 3.
    EXPECT_EQ(b.GetLength(), 3);
    // A private block large enough is reused by assignment.
    b = u"xy";
    EXPECT_EQ(static_cast<const WCHAR*>(b), p);
    EXPECT_EQ(Capacity(b), 10);
    b.FreeExtra();
    EXPECT_EQ(Capacity(b), 2);
    EXPECT_EQ(Text(b), u"xy");
    // The copy is sized for the 2 characters taken, not for the 6 of its source.
    EXPECT_EQ(Capacity(CKSString(u"abcdef").Left(2)), 2);

    CKSString g(u"abcdef");
    // Sets the length at once, here cutting six characters to three, so no ReleaseBuffer is needed
    // before reading.
    g.GetBufferSetLength(3);
    EXPECT_EQ(Text(g), u"abc");
    WCHAR* w = g.GetBuffer(8);
    w[3] = u'Z';
    // ReleaseBuffer without an argument measures up to the first 0. Writing Z at index 3 overwrote
    // the old terminator, so a new one must follow it; the length then comes out as 4.
    w[4] = 0;
    g.ReleaseBuffer();
    EXPECT_EQ(Text(g), u"abcZ");
    g.GetBuffer(8);
    // An explicit length cuts the text there without looking for a terminator.
    g.ReleaseBuffer(2);
    EXPECT_EQ(Text(g), u"ab");
}

// An empty search text is found at the start position as long as that is not past the end: start 3
// in a text of 3 gives 3, start 4 gives -1. FindOneOf returns the first position in the text that
// holds a character of the set, whatever the order of the set.
TEST_F(KSStringTest, SearchEdges) {
    const CKSString abc(u"abcabc");
    struct Case {
        int got, want;
    } cases[] = {
        {CKSString(u"abc").Find(u"", 3), 3},  {CKSString(u"abc").Find(u"a", 4), -1},
        {CKSString(u"abc").Find(u"", 4), -1}, {abc.Find(u"ca"), 2},
        {abc.Find(u"bc", 2), 4},              {abc.Find(u"x"), -1},
        {abc.Find(u'c'), 2},                  {abc.Find(u'c', 3), 5},
        {abc.Find(u'a', 6), -1},              {CKSString().Find(u'a'), -1},
        {abc.FindOneOf(u"xc"), 2},            {abc.FindOneOf(u"xyz"), -1},
        {abc.ReverseFind(u'a'), 3},           {abc.ReverseFind(u'q'), -1},
        {abc.Find(static_cast<const WCHAR*>(nullptr)), -1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    EXPECT_EQ(abc.GetAt(1), u'b');
    // Index 6 is the terminator's place in a text of 6 characters. It and a negative index both
    // yield 0 instead of failing.
    EXPECT_EQ(abc.GetAt(6), 0);
    EXPECT_EQ(abc.GetAt(-1), 0);
}

// Counts beyond the end are cut to what is there, so Mid(2, 100) gives the last 4 characters. A
// negative start becomes 0 without shortening the count: Mid(-3, 2) gives two characters. A result
// that covers the whole source must share its block instead of copying it.
TEST_F(KSStringTest, SubStringEdges) {
    const CKSString s(u"abcdef");
    struct Case {
        CKSString got;
        const char16_t* want;
        bool shares;
    } cases[] = {
        {s.Mid(2, 100), u"cdef", false}, {s.Mid(7), u"", false},     {s.Mid(6), u"", false},
        {s.Mid(0, 6), u"abcdef", true},  {s.Mid(0), u"abcdef", true}, {s.Mid(1, 2), u"bc", false},
        {s.Left(10), u"abcdef", true},   {s.Left(6), u"abcdef", true}, {s.Left(2), u"ab", false},
        {s.Left(0), u"", false},         {s.Right(2), u"ef", false},  {s.Right(9), u"abcdef", true},
        {s.Mid(-3, 2), u"ab", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Text(cases[i].got), cases[i].want) << "case " << i;
        // Equal text pointers mean the same block, so this tells sharing apart from an equal copy.
        EXPECT_EQ(static_cast<const WCHAR*>(cases[i].got) == static_cast<const WCHAR*>(s), cases[i].shares)
            << "case " << i;
    }
}

// The search goes on behind each match and does not look at inserted text: in aaaa, replacing aa
// by a counts 2 and leaves aa. In xaaax the match takes the first two of the three, and the third
// stays. A null or empty search text changes nothing, while a null replacement deletes the
// matches.
TEST_F(KSStringTest, ReplaceCountsAndRewrites) {
    struct Case {
        const char16_t* text;
        const char16_t* from;
        const char16_t* to;
        int count;
        const char16_t* result;
    } cases[] = {
        {u"abab", u"ab", u"xyz", 2, u"xyzxyz"}, {u"abab", u"", u"x", 0, u"abab"},
        {u"abab", nullptr, u"x", 0, u"abab"},   {u"aaaa", u"aa", u"a", 2, u"aa"},
        {u"abc", u"b", nullptr, 1, u"ac"},      {u"abc", u"abc", u"", 1, u""},
        {u"xaaax", u"aa", u"b", 1, u"xbax"},    {u"abc", u"d", u"e", 0, u"abc"},
    };
    for (const auto& c : cases) {
        CKSString s(c.text);
        CKSString other(s);
        EXPECT_EQ(s.Replace(c.from, c.to), c.count) << std::string(CKSString(c.text).ToStdString());
        EXPECT_EQ(Text(s), c.result);
        // The second string shared the block before the call and must still read the old text.
        EXPECT_EQ(Text(other), c.text);
    }
    CKSString grown(u"abab");
    grown.Replace(u"ab", u"xyz");
    // Two matches grow by one character each: 4 + 2 * (3 - 2) = 6, again without slack.
    EXPECT_EQ(Capacity(grown), 6);
    // Text behind an embedded 0 is replaced too.
    CKSString z(u"a");
    WCHAR* p = z.GetBufferSetLength(3);
    p[0] = u'a';
    p[1] = 0;
    p[2] = u'a';
    // The length of 3 bounds the search, not the 0 at index 1, so the character behind it is
    // counted as well.
    EXPECT_EQ(z.Replace(u"a", u"b"), 2);
    EXPECT_EQ(z.GetAt(2), u'b');
    CKSString chars(u"a.b.c");
    EXPECT_EQ(chars.Replace(u'.', u'/'), 2);
    EXPECT_EQ(Text(chars), u"a/b/c");
    // Replacing a character by itself counts as no change, although the text holds two of them.
    EXPECT_EQ(chars.Replace(u'/', u'/'), 0);
}

// Whether a last piece exists is decided before trimming. After "a," nothing is left, so there is
// one piece; after "a, " a blank is left, which gives a second piece that trims to empty. By the
// same rule a lone separator yields one empty piece and an empty text none. The ideographic space
// U+3000 is trimmed like a tab.
TEST_F(KSStringTest, TokenizeSplitsAndTrims) {
    struct Case {
        const char16_t* text;
        std::vector<std::u16string> pieces;
    } cases[] = {
        {u"a,,b", {u"a", u"", u"b"}}, {u",a", {u"", u"a"}},     {u"a,", {u"a"}},
        {u" a , b ", {u"a", u"b"}},  {u"a, ", {u"a", u""}},     {u"", {}},
        {u",", {u""}},               {u"\ta\u3000", {u"a"}},
    };
    for (const auto& c : cases) {
        std::vector<CKSString> got = CKSString(c.text).Tokenize(u',');
        std::vector<CKSString> want(c.pieces.begin(), c.pieces.end());
        EXPECT_TRUE(got == want) << CKSString(c.text).ToStdString();
        // Split has to give the same pieces as Tokenize, trimming included.
        EXPECT_TRUE(CKSString(c.text).Split(u',') == want);
    }
    // An empty part still gets its separators, which gives two in a row.
    EXPECT_EQ(Text(CKSString::Join({CKSString(u"a"), CKSString(), CKSString(u"b")}, u';')), u"a;;b");
    EXPECT_TRUE(CKSString::Join({}, u';').IsEmpty());
    EXPECT_FALSE(std::vector<CKSString>{CKSString(u"a")} == std::vector<CKSString>{CKSString(u"b")});
}

// The string argument is a set of characters, not a prefix or suffix: trimming xy from the left of
// xyyzx removes three characters and stops at z. An empty or null set removes nothing, and a text
// made only of blanks ends up empty.
TEST_F(KSStringTest, TrimVariants) {
    struct Case {
        std::function<void(CKSString&)> op;
        const char16_t* text;
        const char16_t* result;
    } cases[] = {
        {[](CKSString& s) { s.Trim(); }, u" \t a b \r\n", u"a b"},
        {[](CKSString& s) { s.TrimLeft(); }, u"  a ", u"a "},
        {[](CKSString& s) { s.TrimRight(); }, u"  a ", u"  a"},
        {[](CKSString& s) { s.TrimLeft(u'x'); }, u"xxaxx", u"axx"},
        {[](CKSString& s) { s.TrimRight(u'x'); }, u"xxaxx", u"xxa"},
        {[](CKSString& s) { s.TrimLeft(u"xy"); }, u"xyyzx", u"zx"},
        {[](CKSString& s) { s.TrimRight(u"xy"); }, u"xzyx", u"xz"},
        {[](CKSString& s) { s.TrimRight(u""); }, u"xx", u"xx"},
        {[](CKSString& s) { s.TrimLeft(static_cast<const WCHAR*>(nullptr)); }, u"xx", u"xx"},
        {[](CKSString& s) { s.Trim(); }, u"   ", u""},
    };
    for (const auto& c : cases) {
        CKSString s(c.text);
        c.op(s);
        EXPECT_EQ(Text(s), c.result) << CKSString(c.text).ToStdString();
    }
}

// The one write here that deliberately skips the private copy: it clears the characters in the
// shared block itself, so other owners lose the text too. They keep their length of 8 and read
// zeros.
TEST_F(KSStringTest, SecureEmptyWipesTheSharedBlock) {
    CKSString secret(u"p4ssw0rd");
    CKSString other(secret);
    secret.SecureEmpty();
    EXPECT_TRUE(secret.IsEmpty());
    // Stops the test on a wrong length, because the loop below reads 8 characters through the raw
    // pointer.
    ASSERT_EQ(other.GetLength(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<const WCHAR*>(other)[i], 0) << i;
}

TEST_F(KSStringTest, ConversionsAndOperators) {
    EXPECT_EQ(Text(CKSString("gr\xC3\xBC\xC3\x9F")), u"gr\u00fc\u00df");
    EXPECT_EQ(CKSString(u"gr\u00fc\u00df").ToStdString(), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(Text(CKSString(std::string("abc"))), u"abc");
    EXPECT_EQ(Text(CKSString(std::u16string(u"abc"))), u"abc");
    CKSString s;
    s = "narrow";
    EXPECT_EQ(Text(s), u"narrow");
    // The cast picks the overload; a bare nullptr would fit the narrow and the wide one equally
    // well.
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(Text(CKSString(u"a") + u"b"), u"ab");
    EXPECT_EQ(Text(u"a" + CKSString(u"b")), u"ab");
    EXPECT_TRUE((CKSString() + CKSString()).IsEmpty());
    EXPECT_TRUE(CKSString(u"x") == u"x");
    EXPECT_TRUE(CKSString(u"a") < CKSString(u"b"));
    // Appending a string to itself and assigning from its own text.
    CKSString self(u"ab");
    // The text to append lies in the very block that has to grow, so it must still be readable
    // when it is copied.
    self += self;
    EXPECT_EQ(Text(self), u"abab");
    // The source points into the string's own block, two characters in. Releasing or overwriting
    // that block before the copy is done would damage the text being assigned.
    self = static_cast<const WCHAR*>(self) + 2;
    EXPECT_EQ(Text(self), u"ab");
    // The result is the new length, here 3, even for an index far past the end.
    EXPECT_EQ(CKSString(u"ab").Insert(9, u'c'), 3);
    CKSString ins(u"ac");
    ins.Insert(1, u'b');
    EXPECT_EQ(Text(ins), u"abc");
    ins.MakeReverse();
    EXPECT_EQ(Text(ins), u"cba");
}

// Lengths of 255, 256 and 700 catch a load through a fixed buffer that cuts the text short. The
// constructor given an id in place of a pointer must load the same full text.
TEST_F(KSStringTest, ResourcesLoadWholeAtAnyLength) {
    struct Case {
        unsigned int id;
        std::u16string text;
    } cases[] = {{100, u"Hello"}, {102, k255}, {103, k256}, {104, k700}};
    for (const auto& c : cases) {
        CKSString s;
        EXPECT_TRUE(s.LoadString(c.id)) << c.id;
        EXPECT_EQ(Text(s), c.text) << c.id;
        // A small pointer value is a resource id.
        CKSString byId(reinterpret_cast<const WCHAR*>(static_cast<std::uintptr_t>(c.id)));
        EXPECT_EQ(Text(byId), c.text) << c.id;
    }
    CKSString missing(u"keep");
    EXPECT_FALSE(missing.LoadString(999));
    // A failed load empties the string, so callers who want to keep the old text have to save it
    // first.
    EXPECT_TRUE(missing.IsEmpty());
    CKSString formatted;
    formatted.Format(101u, u"list", 3);
    EXPECT_EQ(Text(formatted), u"list has 3 items");
    // The arguments go in by number, not by position in the text: %2 stands first and takes the
    // second one.
    formatted.FormatMessage(105u, u"one", u"two");
    EXPECT_EQ(Text(formatted), u"two before one");
}

// The format follows Windows rules even where the host differs: %s is wide, %S and %hs are narrow,
// %ld and %lu take 32-bit values, and %p prints 16 upper-case digits without a prefix. An unknown
// item such as %y loses its percent sign and prints the letter.
TEST_F(KSStringTest, FormatMatchesTheWindowsPrintFunction) {
    struct Case {
        std::function<void(CKSString&)> format;
        const char16_t* want;
    } cases[] = {
        {[](CKSString& s) { s.Format(u"[%s]", static_cast<const WCHAR*>(nullptr)); }, u"[(null)]"},
        {[](CKSString& s) { s.Format(u"[%10.2f]", 3.14159); }, u"[      3.14]"},
        {[](CKSString& s) { s.Format(u"%I64d", static_cast<long long>(-9000000000LL)); }, u"-9000000000"},
        {[](CKSString& s) { s.Format(u"%I64u|%I64x", 18446744073709551615ULL, 0xABCDEF0123ULL); },
         u"18446744073709551615|abcdef0123"},
        {[](CKSString& s) { s.Format(u"[%*d]", 6, 42); }, u"[    42]"},
        {[](CKSString& s) { s.Format(u"[%-*d]", 4, 7); }, u"[7   ]"},
        {[](CKSString& s) { s.Format(u"%s=%S/%hs", u"wide", "narrow", "h\xC3\xA9"); }, u"wide=narrow/h\u00e9"},
        {[](CKSString& s) { s.Format(u"%c%C%lc", u'W', 'n', u'\u00e9'); }, u"Wn\u00e9"},
        {[](CKSString& s) { s.Format(u"%.3s|%5s|%-5s|", u"abcdef", u"ab", u"ab"); }, u"abc|   ab|ab   |"},
        {[](CKSString& s) { s.Format(u"%e|%g|%G", 12345.678, 0.0001, 1e20); },
         u"1.234568e+04|0.0001|1E+20"},
        {[](CKSString& s) { s.Format(u"%E", 1.5); }, u"1.500000E+00"},
        {[](CKSString& s) { s.Format(u"%d %i %u %o %x %X", -5, 6, 7u, 8, 255, 255); }, u"-5 6 7 10 ff FF"},
        {[](CKSString& s) { s.Format(u"%ld|%lu", 2147483647, 4294967295u); }, u"2147483647|4294967295"},
        {[](CKSString& s) { s.Format(u"%#x|%#o|%+d|% d|%05d", 255, 8, 3, 3, -42); }, u"0xff|010|+3| 3|-0042"},
        {[](CKSString& s) { s.Format(u"%p", reinterpret_cast<void*>(0x12AB)); }, u"00000000000012AB"},
        {[](CKSString& s) { s.Format(u"100%% %y"); }, u"100% y"},
        {[](CKSString& s) { s.Format(u"%.*f|%*.*s", 1, 2.25, 4, 2, u"xyz"); }, u"2.2|  xy"},
        {[](CKSString& s) { s.Format(u"%d %f %d %s", 1, 2.5, 3, u"four"); }, u"1 2.500000 3 four"},
        {[](CKSString& s) { s.Format(u""); }, u""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Starting with other text shows that Format replaces the content, also when the format is
        // empty.
        CKSString s(u"previous");
        cases[i].format(s);
        EXPECT_EQ(Text(s), cases[i].want) << "case " << i;
        EXPECT_GE(Capacity(s), s.GetLength()) << "case " << i;
    }
}

TEST_F(KSStringTest, FormatAgreesWithTheCRuntime) {
    // The same items asked of glibc's wide printf in its own spelling (%ls, %lld).
    auto reference = [](const wchar_t* format, auto... args) {
        wchar_t buf[256];
        // A result that does not fit into 256 characters makes swprintf return a negative number.
        // The loop then adds nothing and the comparison fails rather than reading garbage.
        const int n = std::swprintf(buf, 256, format, args...);
        std::u16string out;
        for (int i = 0; i < n; ++i) out += static_cast<char16_t>(buf[i]);
        return out;
    };
    CKSString s;
    s.Format(u"<%s>", static_cast<const WCHAR*>(nullptr));
    EXPECT_EQ(Text(s), reference(L"<%ls>", static_cast<const wchar_t*>(nullptr)));
    s.Format(u"<%10.2f>", -2.71828);
    EXPECT_EQ(Text(s), reference(L"<%10.2f>", -2.71828));
    s.Format(u"<%I64d|%I64u|%I64x>", -1LL, 1ULL << 63, 0x1234567890ULL);
    EXPECT_EQ(Text(s), reference(L"<%lld|%llu|%llx>", -1LL, 1ULL << 63, 0x1234567890ULL));
    // A negative width argument means left-justified, so -3 pads ab to three characters with the
    // blank on the right.
    s.Format(u"<%*d|%-*s|%.*f>", 7, -3, 5, u"ab", 3, 0.5);
    EXPECT_EQ(Text(s), reference(L"<%*d|%-*ls|%.*f>", 7, -3, 5, L"ab", 3, 0.5));
}

// Capacity shows what was reserved before printing. %d reserves 32 whatever the number, an empty
// %s still counts 1, a null one counts the 6 characters of (null), and %10.3s takes the larger of
// width and precision. For %.2f the room is that of eight decimals, 10 characters for a result of
// 4.
TEST_F(KSStringTest, FormatReservesTheEstimateAndGrowsWhenItFallsShort) {
    struct Case {
        std::function<void(CKSString&)> format;
        std::int64_t capacity;
    } cases[] = {
        {[](CKSString& s) { s.Format(u"abc"); }, 6},        // 3 + 2 + 1
        {[](CKSString& s) { s.Format(u"%d", 12); }, 32},
        {[](CKSString& s) { s.Format(u"%s", u"hello"); }, 5},
        {[](CKSString& s) { s.Format(u"%s", u""); }, 1},
        {[](CKSString& s) { s.Format(u"%s", static_cast<const WCHAR*>(nullptr)); }, 6},
        {[](CKSString& s) { s.Format(u"%c", u'x'); }, 2},
        {[](CKSString& s) { s.Format(u"%5c", u'x'); }, 5},
        {[](CKSString& s) { s.Format(u"%e", 1.0); }, 128},
        {[](CKSString& s) { s.Format(u"%10.3s", u"abcdef"); }, 10},
        {[](CKSString& s) { s.Format(u"%.2f", 3.14159); }, 10},  // "3.14159000"
        {[](CKSString& s) { s.Format(u"%%"); }, 1},
        {[](CKSString& s) { s.Format(u"%#x", 1); }, 34},
        // The estimate counts 0 for these: the print grows to the real length.
        {[](CKSString& s) { s.Format(u"%E", 1.0); }, 12},
        {[](CKSString& s) { s.Format(u"%E%E%E", 1.0, 2.0, 3.0); }, 36},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A fresh string starts on the empty block with capacity 0, so the number measured below
        // comes from Format alone.
        CKSString s;
        cases[i].format(s);
        EXPECT_EQ(Capacity(s), cases[i].capacity) << "case " << i << " " << s.ToStdString();
    }
    CKSString big;
    big.Format(u"%a|%E|%s", 1.0, 1e300, std::u16string(5000, u'q').c_str());
    // The prefix has 7 + 14 = 21 characters, which gives 5021 in all.
    EXPECT_EQ(big.GetLength(), 5000 + static_cast<int>(std::u16string_view(u"0x1p+0|1.000000E+300|").size()));
}

TEST_F(KSStringTest, FormatMessageInsertsAndFailure) {
    CKSString s;
    // An insert without a type is taken as a string; a print format between exclamation marks, as
    // in %2!d!, changes that. %% prints one percent sign.
    s.FormatMessage(u"%1 has %2!d! items, %3!.1f!%%", u"list", 12, 2.5);
    EXPECT_EQ(Text(s), u"list has 12 items, 2.5%");
    s.FormatMessage(u"line%nnext%0 cut");
    // %n becomes a carriage return and line feed, and %0 ends the message, so the rest of the
    // format is dropped.
    EXPECT_EQ(Text(s), u"line\r\nnext");
    CKSString unchanged(u"same");
    // An empty message counts as a failure, unlike in Format, and throws the int -1. The inner
    // handler checks the value and rethrows, so that EXPECT_THROW can check the type.
    EXPECT_THROW(
        {
            try {
                unchanged.FormatMessage(u"");
            } catch (int code) {
                EXPECT_EQ(code, -1);
                throw;
            }
        },
        int);
    // The throw must come before the string is touched, so the old text survives.
    EXPECT_EQ(Text(unchanged), u"same");
}

TEST_F(KSStringTest, ProbesAnswerWithoutTouchingMemory) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // Two pages: a readable read-only one followed by one that cannot be read at all.
    auto* map = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    char* tail = map + page - 4;
    // Has to happen before the page is made read-only. The three letters and the terminator fill
    // the last 4 bytes of the first page.
    std::memcpy(tail, "abc", 4);
    auto* wtail = reinterpret_cast<WCHAR*>(map + page - 4);
    ASSERT_EQ(::mprotect(map, page, PROT_READ), 0);
    ASSERT_EQ(::mprotect(map + page, page, PROT_NONE), 0);

    char local[16] = {};
    EXPECT_TRUE(CKSString::IsValidAddress(local, sizeof local));
    EXPECT_FALSE(CKSString::IsValidAddress(nullptr, 1));
    EXPECT_TRUE(CKSString::IsValidAddress(map, page, false));
    // The same range passes for reading and fails for writing, because the page is read-only.
    EXPECT_FALSE(CKSString::IsValidAddress(map, page, true));
    // One byte beyond the first page is enough to fail: the whole range has to be accessible, not
    // just its start.
    EXPECT_FALSE(CKSString::IsValidAddress(map, page + 1, false));
    EXPECT_FALSE(CKSString::IsValidAddress(map + page, 1, false));

    EXPECT_TRUE(CKSString::IsValidString(tail));          // ends right before the hole
    EXPECT_TRUE(CKSString::IsValidString(tail, 2));
    EXPECT_FALSE(CKSString::IsValidString(map + page, 1));
    EXPECT_FALSE(CKSString::IsValidString(static_cast<const char*>(nullptr)));
    std::memcpy(local, "xyz", 4);
    EXPECT_TRUE(CKSString::IsValidString(local));
    (void)wtail;
    // The last two bytes of the page, c and 0, form one non-zero wide character. The terminator
    // would have to lie in the unreadable page, so the answer is false.
    EXPECT_FALSE(CKSString::IsValidString(reinterpret_cast<const WCHAR*>(map + page - 2)));
    EXPECT_TRUE(CKSString::IsValidString(u"wide"));
    ::munmap(map, 2 * page);
}

// Each round takes two more references to the same block and drops both at its end, 20000 times on
// each of 4 threads. Counting that is not atomic could lose an update and leave a wrong count, or
// free the block too early.
TEST_F(KSStringTest, SharedBlocksSurviveCopiesOnManyThreads) {
    const CKSString shared(u"shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                CKSString a(shared);
                CKSString b;
                b = a;
            }
        });
    for (auto& t : threads) t.join();
    // Read after the joins, when only the original is left. Anything other than 1 means that a
    // reference was lost or leaked.
    EXPECT_EQ(Refs(shared), 1);
    EXPECT_EQ(Text(shared), u"shared between threads");
}

}  // namespace
