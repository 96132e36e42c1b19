/*
 * Tests the linked list for order, element lifetime and errors. Two helpers copy a list into a
 * vector, one from each end, so that both the next and the previous links are checked. The
 * lifetime test counts references to one shared object to see how many copies the list holds. The
 * last test runs a table of calls that must throw on an empty list or a null position.
 */
#include "platform/mfc/collections/List.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using mfc::CList;
using mfc::CInvalidArgException;
using mfc::POSITION;

template <class T>
std::vector<T> Forward(const CList<T>& list) {
    std::vector<T> out;
    // The loop has no step of its own: GetNext moves p on, and p turns null after the tail.
    for (POSITION p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p));
    return out;
}
template <class T>
std::vector<T> Backward(const CList<T>& list) {
    std::vector<T> out;
    for (POSITION p = list.GetTailPosition(); p;) out.push_back(list.GetPrev(p));
    return out;
}

TEST(MfcList, KeepsOrderBothWays) {
    CList<std::u16string> list(10);
    list.AddTail(u"b");
    list.AddHead(u"a");
    // This position is used through the rest of the test, across insertions on both sides and a
    // change of value.
    POSITION c = list.AddTail(u"c");
    list.InsertBefore(c, u"b2");
    list.InsertAfter(c, u"d");
    list.InsertAfter(nullptr, u"e");   // null: at the tail
    EXPECT_EQ(Forward(list), (std::vector<std::u16string>{u"a", u"b", u"b2", u"c", u"d", u"e"}));
    EXPECT_EQ(Backward(list), (std::vector<std::u16string>{u"e", u"d", u"c", u"b2", u"b", u"a"}));
    EXPECT_EQ(list.GetCount(), 6);

    EXPECT_EQ(list.Find(u"c"), c);
    EXPECT_EQ(list.Find(u"c", c), nullptr);   // searching after it
    EXPECT_EQ(list.Find(u"zz"), nullptr);
    // The order is a, b, b2, c, so c has index 3.
    EXPECT_EQ(list.FindIndex(3), c);
    EXPECT_EQ(list.FindIndex(6), nullptr);
    list.SetAt(c, u"C");
    EXPECT_EQ(list.GetAt(c), u"C");

    list.RemoveAt(c);
    EXPECT_EQ(list.RemoveHead(), u"a");
    EXPECT_EQ(list.RemoveTail(), u"e");
    EXPECT_EQ(list.GetHead(), u"b");
    EXPECT_EQ(list.GetTail(), u"d");
    // Left of a, b, b2, C, d, e once C, the head and the tail are gone.
    EXPECT_EQ(Forward(list), (std::vector<std::u16string>{u"b", u"b2", u"d"}));
}

TEST(MfcList, NodesAreReusedInBlocksAndElementsDestroyed) {
    auto counter = std::make_shared<int>(0);
    {
        // With blocks of 3, seven elements take three blocks and leave two nodes spare.
        CList<std::shared_ptr<int>> list(3);
        // More elements than a block, removed and added again many times: every element is
        // destroyed once, whichever way it leaves.
        for (int round = 0; round < 50; ++round) {
            for (int i = 0; i < 7; ++i) list.AddTail(counter);
            // Seven copies in the list and counter itself.
            EXPECT_EQ(counter.use_count(), 8);
            list.RemoveHead();
            list.RemoveTail();
            // Five elements remain here, so index 2 is the middle one, with neighbours on both
            // sides.
            list.RemoveAt(list.FindIndex(2));
            // Three of the seven have left: four copies and counter itself.
            EXPECT_EQ(counter.use_count(), 5);
            // Odd rounds empty the list in one call and even rounds element by element, so the
            // next round starts after either way of freeing the blocks.
            if (round % 2) {
                list.RemoveAll();
            } else {
                while (!list.IsEmpty()) list.RemoveHead();
            }
            EXPECT_EQ(counter.use_count(), 1);
        }
        list.AddTail(counter);
        list.AddTail(counter);
    }
    EXPECT_EQ(counter.use_count(), 1);   // the list's end destroys what it holds
}

TEST(MfcList, EmptyListsAndNullPositionsThrowInvalidArg) {
    CList<int, int> list;
    struct Case { const char* what; std::function<void()> call; };
    // A variable because GetNext takes its position by reference. GetNext throws before changing
    // it, so it is still null for RemoveAt.
    POSITION none = nullptr;
    const Case cases[] = {
        {"GetHead", [&] { list.GetHead(); }},       {"GetTail", [&] { list.GetTail(); }},
        {"RemoveHead", [&] { list.RemoveHead(); }}, {"RemoveTail", [&] { list.RemoveTail(); }},
        {"GetAt", [&] { list.GetAt(none); }},       {"GetNext", [&] { list.GetNext(none); }},
        {"RemoveAt", [&] { list.RemoveAt(none); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool threw = false;
        try {
            c.call();
        } catch (CInvalidArgException* e) {
            e->Delete();
            threw = true;
        }
        EXPECT_TRUE(threw);
        EXPECT_TRUE(list.IsEmpty());
    }
}

}  // namespace
