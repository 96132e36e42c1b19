/*
 * Tests the framework's growable array: which calls reject a bad index, and how contents shift as
 * elements are inserted, removed and appended. The first test runs a table of bad calls against
 * one shared array through a helper that reports whether the expected exception came. The second
 * carries one array through a chain of edits, so its expected values depend on the steps before
 * them.
 */
#include "platform/mfc/collections/Array.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using mfc::CArray;
using mfc::CException;
using mfc::CInvalidArgException;

// Whether the call threw the framework's improper-argument exception (deleted as callers do).
bool ThrowsInvalidArg(const std::function<void()>& call) {
    // The exception is thrown as a pointer, so the handler must release it with Delete. An
    // exception of another type passes through and fails the test.
    try {
        call();
    } catch (CInvalidArgException* e) {
        e->Delete();
        return true;
    }
    return false;
}

TEST(MfcArray, AccessOutsideTheArrayThrowsInvalidArg) {
    CArray<int, int> a;
    a.Add(10);
    a.Add(20);
    // A const reference to the same array, so that the table also reaches the const index
    // operator.
    const CArray<int, int>& constant = a;
    struct Case { const char* what; std::function<void()> call; };
    // The calls capture the array by reference and run only in the loop below. RemoveAt(1, 2)
    // starts at a valid index but would need elements 1 and 2, and the array ends at 1.
    const Case cases[] = {
        {"GetAt past the end", [&] { a.GetAt(2); }},
        {"GetAt negative", [&] { a.GetAt(-1); }},
        {"const index", [&] { (void)constant[2]; }},
        {"index", [&] { a[5] = 1; }},
        {"ElementAt", [&] { a.ElementAt(2); }},
        {"SetAt", [&] { a.SetAt(2, 1); }},
        {"RemoveAt past the end", [&] { a.RemoveAt(1, 2); }},
        {"RemoveAt negative", [&] { a.RemoveAt(-1); }},
        {"InsertAt negative", [&] { a.InsertAt(-1, 0); }},
        {"SetSize negative", [&] { a.SetSize(-1); }},
        {"SetAtGrow negative", [&] { a.SetAtGrow(-3, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(ThrowsInvalidArg(c.call));
        EXPECT_EQ(a.GetSize(), 2);   // and nothing changed
        EXPECT_EQ(a[0], 10);
        EXPECT_EQ(a[1], 20);
    }
    // The exception is the framework's kind, with its message.
    try {
        a.GetAt(7);
        // Reached only if GetAt returned without throwing.
        FAIL();
    } catch (CException* e) {
        // Caught by the base type, so the actual class is checked through the runtime class.
        EXPECT_TRUE(e->IsKindOf(RUNTIME_CLASS(CInvalidArgException)));
        char16_t text[64];
        EXPECT_TRUE(e->GetErrorMessage(text, 64));
        EXPECT_EQ(std::u16string(text), u"Encountered an improper argument.");
        e->Delete();
    }
}

TEST(MfcArray, GrowsInsertsAndRemoves) {
    CArray<std::u16string> a;
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.GetUpperBound(), -1);
    a.SetAtGrow(2, u"c");   // grows with empty elements before it
    ASSERT_EQ(a.GetSize(), 3);
    EXPECT_EQ(a[0], u"");
    a[0] = u"a";
    a.SetAt(1, u"b");
    EXPECT_EQ(a.Add(u"d"), 3);
    // a, b, c, d becomes a, x, x, b, c, d.
    a.InsertAt(1, u"x", 2);
    ASSERT_EQ(a.GetSize(), 6);
    EXPECT_EQ(a[1], u"x");
    EXPECT_EQ(a[2], u"x");
    EXPECT_EQ(a[3], u"b");
    a.RemoveAt(1, 2);
    EXPECT_EQ(a[1], u"b");
    // Inserting an element of the array itself, where the array moves.
    a.InsertAt(0, a[3], 20);
    // Twenty copies of d now stand before a, b, c, d, which makes 24 elements with a at index 20.
    EXPECT_EQ(a[0], u"d");
    EXPECT_EQ(a[19], u"d");
    EXPECT_EQ(a[20], u"a");
    a.InsertAt(30, u"far");   // beyond the end: grown to the index first
    EXPECT_EQ(a.GetSize(), 31);
    EXPECT_EQ(a[30], u"far");

    CArray<std::u16string> b;
    b.Copy(a);
    // Append gives the index of the first element added, which is the old size of 31; the last one
    // lands at 31 + 30 = 61.
    EXPECT_EQ(b.Append(a), 31);
    EXPECT_EQ(b.GetSize(), 62);
    EXPECT_EQ(b[61], u"far");
    a.SetSize(1);
    EXPECT_EQ(a.GetSize(), 1);
    a.RemoveAll();
    EXPECT_TRUE(a.IsEmpty());
}

}  // namespace
