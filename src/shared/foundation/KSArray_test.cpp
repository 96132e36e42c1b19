#include "shared/foundation/KSArray.h"

#include "shared/foundation/KSString.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {


TEST(KSArray, GrowsByTheStepAndCopiesDeeply) {
    CKSArray<CKSString> a;
    for (int i = 0; i < 40; ++i) {
        CKSString s;
        s.Format(u"item %d", i);
        a.Add(s);
    }
    ASSERT_EQ(a.GetSize(), 40);
    EXPECT_EQ(a[39], CKSString(u"item 39"));
    a.Add(a[0]);  // an element of its own block, while the block moves
    EXPECT_EQ(a[40], CKSString(u"item 0"));

    CKSArray<CKSString> b(a);
    b[0] = u"changed";
    EXPECT_EQ(a[0], CKSString(u"item 0"));
    b = a;
    EXPECT_EQ(b.GetSize(), 41);
    b = b;
    EXPECT_EQ(b.GetSize(), 41);

    a.SetSize(2);
    EXPECT_EQ(a.GetSize(), 2);
    a.SetSize(4);
    EXPECT_TRUE(a[3].IsEmpty());  // new elements are default-made
    a.RemoveAt(0);
    EXPECT_EQ(a[0], CKSString(u"item 1"));
    a.SetSize(0);
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_THROW(a.SetSize(-1), std::invalid_argument);
    EXPECT_THROW(a.GetAt(-1), std::invalid_argument);
    EXPECT_THROW(a.GetAt(0), std::invalid_argument);
}

TEST(KSArray, CapacityFollowsTheStepRules) {
    struct Case {
        int growBy;
        int first, second;  // sizes set in turn
        bool moved;         // the second size needed a new block
    } cases[] = {
        {0, 1, 4, false},      // automatic: count 0 -> step 4, capacity 4
        {0, 1, 5, true},
        {10, 1, 10, false},    // a step of 10: capacity 10
        {10, 1, 11, true},
        {0, 100, 100, false},  // exactly the new size when that is larger than capacity + step
        {0, 100, 101, true},
    };
    for (const Case& c : cases) {
        CKSArray<int> a;
        a.SetSize(c.first, c.growBy);
        const int* before = a.GetData();
        a.SetSize(c.second);
        EXPECT_EQ(a.GetData() != before, c.moved) << c.growBy << " " << c.first << " " << c.second;
    }
}

}  // namespace
