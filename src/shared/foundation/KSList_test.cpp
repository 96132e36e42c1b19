/*
 * Checks the list by walking it in both directions after each change, so that a fault in either
 * chain of links shows. Element lifetimes are followed through counts: a static counter in
 * Tracked, the reference count of string blocks and the use count of shared pointers. The
 * remaining cases cover copying, assignment and elements handed in by value.
 */
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"
#include "support/TempRoot.h"

#include <memory>
#include <vector>

namespace {

// Counts the live copies, so each removal's destruction shows.
struct Tracked {
    // Shared by the tests of this file, which expect absolute numbers, so each test has to leave
    // it at zero.
    static int live;
    int v;
    // Not explicit, so AddTail(2) can build a temporary. That one dies with the statement, and
    // only the stored copy stays counted.
    Tracked(int value) : v(value) { ++live; }
    Tracked(const Tracked& o) : v(o.v) { ++live; }
    ~Tracked() { --live; }
};
int Tracked::live = 0;

template <class L>
std::vector<int> Forward(const L& list) {
    std::vector<int> out;
    for (POSITION p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p).v);
    return out;
}
// Follows the pPrev links, which Forward does not read.
template <class L>
std::vector<int> Backward(const L& list) {
    std::vector<int> out;
    for (POSITION p = list.GetTailPosition(); p;) out.push_back(list.GetPrev(p).v);
    return out;
}

class KSListTest : public kes::test::TempRoot {};

TEST_F(KSListTest, AddRemoveAndWalkBothWays) {
    {
        CKSList<Tracked> list;
        EXPECT_EQ(list.GetHeadPosition(), nullptr);
        EXPECT_EQ(list.GetTailPosition(), nullptr);
        // The positions kept here are used after further insertions at both ends, which must not
        // disturb them.
        POSITION two = list.AddTail(2);
        list.AddTail(3);
        POSITION one = list.AddHead(1);
        POSITION four = list.AddTail(4);
        EXPECT_EQ(list.GetCount(), 4);
        EXPECT_EQ(Tracked::live, 4);
        EXPECT_EQ(Forward(list), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(Backward(list), (std::vector<int>{4, 3, 2, 1}));
        EXPECT_EQ(list.GetAt(two).v, 2);

        // The steps build on each other: each names the values left after its own removal and
        // those before it.
        struct Step {
            POSITION at;
            std::vector<int> left;
        } steps[] = {{two, {1, 3, 4}}, {one, {3, 4}}, {four, {3}}};  // middle, head, tail
        for (const Step& s : steps) {
            list.RemoveAt(s.at);
            EXPECT_EQ(Forward(list), s.left);
            EXPECT_EQ(Backward(list), std::vector<int>(s.left.rbegin(), s.left.rend()));
            EXPECT_EQ(Tracked::live, static_cast<int>(s.left.size()));
        }
        // The last node is head and tail at once, so both ends must become null.
        list.RemoveAt(list.GetHeadPosition());
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(list.GetHeadPosition(), nullptr);
        EXPECT_EQ(list.GetTailPosition(), nullptr);
        list.AddTail(9);  // usable again after emptying
        EXPECT_EQ(list.GetHead().v, 9);
        EXPECT_EQ(list.GetTail().v, 9);
    }
    EXPECT_EQ(Tracked::live, 0);  // the destructor removed the rest
}

TEST_F(KSListTest, CopiesKeepOrderAndAssignmentReplaces) {
    CKSList<Tracked> a;
    for (int v : {1, 2, 3}) a.AddTail(v);
    CKSList<Tracked> b(a);
    EXPECT_EQ(Forward(b), (std::vector<int>{1, 2, 3}));
    b.GetHead().v = 7;
    EXPECT_EQ(a.GetHead().v, 1);  // a copy, not a share

    CKSList<Tracked> c;
    for (int v : {8, 9}) c.AddTail(v);
    // The old 8 and 9 must be destroyed, not kept in front of the copies.
    c = a;
    EXPECT_EQ(Forward(c), (std::vector<int>{1, 2, 3}));
    c = c;
    EXPECT_EQ(Forward(c), (std::vector<int>{1, 2, 3}));
    // Three lists of three elements each; a self-assignment that leaked or lost nodes would change
    // the 9.
    EXPECT_EQ(Tracked::live, 9);
    c.RemoveAll();
    EXPECT_EQ(c.GetCount(), 0);
    EXPECT_EQ(Tracked::live, 6);
}

TEST_F(KSListTest, CopiedStringsShareTheirBlocks) {
    // With a non-const reference as ARG_TYPE, AddTail takes only a named object, hence the local s
    // below.
    CKSList<CKSString, CKSString&> list;
    for (const char16_t* t : {u"one", u"two", u"three"}) {
        CKSString s(t);
        list.AddTail(s);
    }
    const CKSList<CKSString, CKSString&> copy(list);
    ASSERT_EQ(copy.GetCount(), 3);
    POSITION p = list.GetHeadPosition();
    POSITION q = copy.GetHeadPosition();
    for (const char16_t* t : {u"one", u"two", u"three"}) {
        const CKSString& original = list.GetNext(p);
        const CKSString& copied = copy.GetNext(q);
        EXPECT_EQ(copied, t);
        EXPECT_EQ(copied.GetData(), original.GetData());
        // The local s is gone by now, so the two references are the element in list and the one in
        // copy. Emptying list leaves one.
        EXPECT_EQ(original.GetData()->refs, 2);
    }
    list.RemoveAll();
    for (POSITION r = copy.GetHeadPosition(); r;) EXPECT_EQ(copy.GetNext(r).GetData()->refs, 1);
}

TEST_F(KSListTest, SharedPointersDropOneReferencePerRemoval) {
    auto record = std::make_shared<int>(5);
    CKSList<std::shared_ptr<int>, std::shared_ptr<int>&> list;
    POSITION first = list.AddTail(record);
    list.AddTail(record);
    // One reference is held by record itself and one by each of the two elements.
    EXPECT_EQ(record.use_count(), 3);
    list.RemoveAt(first);
    EXPECT_EQ(record.use_count(), 2);
    list.RemoveAll();
    EXPECT_EQ(record.use_count(), 1);
}

TEST_F(KSListTest, ValueArgumentsForPlainNumbers) {
    CKSList<win::DWORD, win::DWORD> idle;
    for (win::DWORD v : {5u, 10u, 30u}) idle.AddTail(v);
    std::vector<win::DWORD> got;
    for (POSITION p = idle.GetHeadPosition(); p;) got.push_back(idle.GetNext(p));
    EXPECT_EQ(got, (std::vector<win::DWORD>{5, 10, 30}));
}

}  // namespace
