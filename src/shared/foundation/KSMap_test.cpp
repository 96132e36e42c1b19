/*
 * Tests the integer, handle and text maps: the order of a walk, removal during a walk, copying and
 * the exact number of heap calls. The expected orders follow from the bucket number and from new
 * entries going to the front of their chain. For the heap counts the global new and delete are
 * replaced by versions that report to a HeapCount while one is active on the thread. Taking the
 * counts also resets them, so each expectation covers just the work since the one before.
 */
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSMapStringToAutoPtr.h"
#include "shared/foundation/KSMapStringToPtr.h"
#include "shared/foundation/KSString.h"
#include "support/TempRoot.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Counts heap calls of this thread while a counter is active, to see what the maps allocate.
namespace {
// Null while nothing is being counted; HeapCount points both at its own members.
thread_local int* t_news = nullptr;
thread_local int* t_deletes = nullptr;
}  // namespace

// Every form of the global new and delete is replaced, so that no block made by one heap is
// given back to another.
namespace {
// Returns null on failure; the throwing forms go through TakeOrThrow, the nothrow forms call it
// directly.
void* Take(std::size_t size, std::size_t align) {
    if (t_news) ++*t_news;
    // malloc(0) may return null, which TakeOrThrow would take for a lack of memory.
    if (size == 0) size = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(size);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc wants: 40 bytes at
    // alignment 32 become (40 + 31) / 32 * 32 = 64.
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}
void* TakeOrThrow(std::size_t size, std::size_t align) {
    if (void* p = Take(size, align)) return p;
    throw std::bad_alloc();
}
// Deleting null is not counted. free accepts blocks of both malloc and aligned_alloc, so one
// function serves all forms of delete.
void Give(void* p) noexcept {
    if (p && t_deletes) ++*t_deletes;
    std::free(p);
}
constexpr std::size_t kPlain = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) { return TakeOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return TakeOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Take(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Take(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t a) { return TakeOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return TakeOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Take(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Take(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Give(p); }

namespace {

// Counts from its construction to its destruction. The thread's pointers lead into this object, so
// it must stay where it is, and two must not overlap: the first to end switches counting off.
struct HeapCount {
    int news = 0;
    int deletes = 0;
    HeapCount() {
        t_news = &news;
        t_deletes = &deletes;
    }
    ~HeapCount() { t_news = t_deletes = nullptr; }
    // Returns news and deletes in that order and starts again from zero.
    std::pair<int, int> Take() {
        auto r = std::make_pair(news, deletes);
        news = deletes = 0;
        return r;
    }
};

// Works on a const map and lists the keys in walking order; K and V need default constructors for
// the two output variables.
template <class K, class V>
std::vector<K> Keys(const CKSMap<K, V>& map) {
    std::vector<K> out;
    K k;
    V v;
    for (POSITION p = map.GetStartPosition(); p;) {
        map.GetNextAssoc(p, k, v);
        out.push_back(k);
    }
    return out;
}

// Passing a CKSString picks the overload that hands the key out as a string object.
std::vector<std::u16string> Keys(const CKSMapStringToPtr& map) {
    std::vector<std::u16string> out;
    CKSString k;
    void* v;
    for (POSITION p = map.GetStartPosition(); p;) {
        map.GetNextAssoc(p, k, v);
        out.emplace_back(static_cast<const win::WCHAR*>(k));
    }
    return out;
}

class KSMapTest : public kes::test::TempRoot {};

TEST_F(KSMapTest, IntegerKeysWalkInBucketOrder) {
    CKSMap<int, int> map(10);
    EXPECT_EQ(map.GetHashTableSize(), 17u);
    // Buckets (key >> 4) % 17: 5 and 272 in 0, 16 and 17 in 1, 40 in 2, -20 in 14, -1 in 15;
    // each chain has its newest entry first.
    for (int k : {5, 16, 272, 17, 40, -1, -20}) map[k] = k * 10;
    // For -20 the sign-extended shift gives 2^60 - 2. As 2^60 % 17 is 16, the bucket is 14; -1
    // gives 2^60 - 1 and bucket 15. 272 >> 4 is 17, which wraps to bucket 0, where it stands
    // before the older 5.
    EXPECT_EQ(Keys(map), (std::vector<int>{272, 5, 17, 16, 40, -20, -1}));
    EXPECT_EQ(map.GetCount(), 7);
    win::UINT b16 = 0, b17 = 0;
    map.GetAssocAt(16, b16);
    map.GetAssocAt(17, b17);
    EXPECT_EQ(b16, 1u);
    EXPECT_EQ(b17, 1u);
    int v = 0;
    EXPECT_TRUE(map.Lookup(272, v));
    EXPECT_EQ(v, 2720);
    // Key 6 shares bucket 0 with 5 and 272, so the keys themselves must be compared.
    EXPECT_FALSE(map.Lookup(6, v));
    EXPECT_EQ(map.GetCount(), 7);  // a lookup inserts nothing
    EXPECT_EQ(map[6], 0);          // operator[] does, with a default value
    EXPECT_EQ(map.GetCount(), 8);
}

TEST_F(KSMapTest, OneEntryIsWalkedOnce) {
    CKSMap<unsigned, bool> map;
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    map[7u] = true;
    POSITION p = map.GetStartPosition();
    // The start position is a marker, not an entry. The first step has to find the entry and move
    // straight on to null, or the entry would come twice.
    EXPECT_EQ(p, BeforeStartPosition());
    unsigned k = 0;
    bool v = false;
    map.GetNextAssoc(p, k, v);
    EXPECT_EQ(k, 7u);
    EXPECT_TRUE(v);
    EXPECT_EQ(p, nullptr);
}

TEST_F(KSMapTest, RemovingTheEntryJustWalkedKeepsTheWalk) {
    CKSMap<int, CKSString> map;
    // Twenty keys from 0 to 57 fall into buckets 0 to 3, so the chains are long enough for
    // removals at their front, middle and end.
    for (int k = 0; k < 60; k += 3) map[k] = CKSString(std::to_string(k));
    const std::vector<int> order = Keys(map);
    std::vector<int> seen;
    int k;
    CKSString v;
    for (POSITION p = map.GetStartPosition(); p;) {
        map.GetNextAssoc(p, k, v);
        seen.push_back(k);
        EXPECT_EQ(v, CKSString(std::to_string(k)));
        // The position has already moved to the next entry, so unlinking this one does not touch
        // it.
        if (k % 2 == 0) {
            EXPECT_TRUE(map.RemoveKey(k));
        }
    }
    EXPECT_EQ(seen, order);
    // Of the 20 multiples of 3, the ten even ones are gone.
    EXPECT_EQ(map.GetCount(), 10);
    for (int key : Keys(map)) EXPECT_EQ(key % 2, 1);
    EXPECT_FALSE(map.RemoveKey(0));

    // Removing every entry during the walk ends with an empty map and a null position.
    POSITION p = map.GetStartPosition();
    // The last removal frees the table, but by then the step past the last entry has made p null.
    while (p) {
        map.GetNextAssoc(p, k, v);
        map.RemoveKey(k);
    }
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(map.GetStartPosition(), nullptr);
}

TEST_F(KSMapTest, ListValuesAndCopies) {
    CKSMap<int, CKSList<int>> vendors(10);
    vendors[0x046d].AddTail(0xc52b);
    vendors[0x046d].AddTail(0xc534);
    vendors[0x1050].AddTail(0x0407);
    // Asking through operator[] inserts the key, which is why the copy below counts three entries.
    EXPECT_TRUE(vendors[0x9999].IsEmpty());  // a new key holds an empty list

    const CKSMap<int, CKSList<int>> copy(vendors);
    EXPECT_EQ(copy.GetCount(), 3);
    CKSList<int> products;
    ASSERT_TRUE(copy.Lookup(0x046d, products));
    ASSERT_EQ(products.GetCount(), 2);
    EXPECT_EQ(products.GetHead(), 0xc52b);
    EXPECT_EQ(products.GetTail(), 0xc534);
    vendors[0x046d].RemoveAll();
    ASSERT_TRUE(copy.Lookup(0x046d, products));
    // Lookup assigns to products, so the two elements of the earlier lookup are replaced, not
    // added to.
    EXPECT_EQ(products.GetCount(), 2);  // the copy owns its own lists

    CKSMap<int, CKSList<int>> assigned;
    assigned[1].AddTail(1);
    assigned = copy;
    EXPECT_EQ(assigned.GetCount(), 3);
    // Key 1 was there before the assignment and must not outlive it.
    EXPECT_FALSE(assigned.Lookup(1, products));
}

TEST_F(KSMapTest, HandleKeysHashTheirAddress) {
    CKSMap<win::HANDLE, bool> map;
    auto h = [](std::uintptr_t v) { return reinterpret_cast<win::HANDLE>(v); };
    map[h(0x1000)] = true;  // (0x1000 >> 4) % 17 = 1
    map[h(0x10)] = true;    // 1
    map[h(0x20)] = true;    // 2
    // 0x10 was added after 0x1000 in the same bucket, so it comes first.
    std::vector<win::HANDLE> want{h(0x10), h(0x1000), h(0x20)};
    EXPECT_EQ(Keys(map), want);
}

TEST_F(KSMapTest, IntegerMapAllocatesTableAndBlocksLazily) {
    HeapCount heap;
    CKSMap<int, int>* map = new CKSMap<int, int>(10);
    // Discards the allocation of the map object itself.
    heap.Take();
    (*map)[1] = 1;
    EXPECT_EQ(heap.Take(), std::make_pair(2, 0));  // the bucket table and one block
    for (int k = 2; k <= 10; ++k) (*map)[k] = k;
    EXPECT_EQ(heap.Take(), std::make_pair(0, 0));  // the block holds ten entries
    (*map)[11] = 11;
    EXPECT_EQ(heap.Take(), std::make_pair(1, 0));  // a second block
    // The first ten removals only put entries on the free list; the eleventh gives back the table
    // and two blocks, three deletes in all.
    for (int k = 1; k <= 11; ++k) map->RemoveKey(k);
    EXPECT_EQ(heap.Take(), std::make_pair(0, 3));  // the last removal returns table and blocks
    (*map)[5] = 5;
    EXPECT_EQ(heap.Take(), std::make_pair(2, 0));
    delete map;
}

TEST_F(KSMapTest, TextKeysWalkInBucketOrderAndKeepCase) {
    CKSMapStringToPtr map(10);
    // Step by step: 78, 78 * 33 + 97 = 2671, 2671 * 33 + 109 = 88252, 88252 * 33 + 101 = 2912417.
    EXPECT_EQ(CKSMapStringToPtr::HashKey(u"Name"), 2912417u);
    EXPECT_EQ(CKSMapStringToPtr::HashKey(u"\U0001F600"), 0xD83Du * 33 + 0xDE00u);  // code units
    int values[7];
    int i = 0;
    // Buckets: Name 11, name 13, a 12, r 12, Agent 1, x 1, b 13.
    for (const char16_t* k : {u"Name", u"name", u"a", u"r", u"Agent", u"x", u"b"}) map[k] = &values[i++];
    EXPECT_EQ(map.GetCount(), 7);
    // Buckets 1, 11, 12 and 13 in turn, the newer key first in each: x before Agent, r before a, b
    // before name.
    EXPECT_EQ(Keys(map), (std::vector<std::u16string>{u"x", u"Agent", u"Name", u"r", u"a", u"b", u"name"}));
    void* v = nullptr;
    ASSERT_TRUE(map.Lookup(u"Name", v));
    EXPECT_EQ(v, &values[0]);
    ASSERT_TRUE(map.Lookup(u"name", v));
    EXPECT_EQ(v, &values[1]);
    EXPECT_FALSE(map.Lookup(u"NAME", v));
    const win::WCHAR* stored = nullptr;
    const std::u16string probe = u"Agent";
    ASSERT_TRUE(map.LookupKey(probe.c_str(), stored));
    EXPECT_NE(stored, probe.c_str());  // the map's own copy
    EXPECT_EQ(std::u16string(stored), u"Agent");
    // Asking for an absent key inserts it with a null value, hence the count of 8.
    EXPECT_EQ(map[u"new"], nullptr);
    EXPECT_EQ(map.GetCount(), 8);

    EXPECT_TRUE(map.RemoveKey(u"Name"));
    EXPECT_FALSE(map.RemoveKey(u"Name"));
    EXPECT_TRUE(map.Lookup(u"name", v));
}

TEST_F(KSMapTest, TextMapRemovalDuringAWalk) {
    CKSMapStringToPtr map;
    // The string is a temporary that dies with the statement; the map keeps its own copy of the
    // text.
    for (int k = 0; k < 40; ++k) map[CKSString(std::to_string(k))] = nullptr;
    const auto order = Keys(map);
    std::vector<std::u16string> seen;
    CKSString key;
    void* v;
    for (POSITION p = map.GetStartPosition(); p;) {
        map.GetNextAssoc(p, key, v);
        seen.emplace_back(static_cast<const win::WCHAR*>(key));
        EXPECT_TRUE(map.RemoveKey(key));
    }
    EXPECT_EQ(seen, order);
    EXPECT_EQ(map.GetCount(), 0);
}

TEST_F(KSMapTest, TextMapReturnsEverythingWithItsLastKey) {
    HeapCount heap;
    // With two entries to a block, the third key needs a second one.
    CKSMapStringToPtr map(2);
    EXPECT_EQ(heap.Take(), std::make_pair(0, 0));  // a new map allocates nothing
    map[u"one"] = nullptr;
    EXPECT_EQ(heap.Take(), std::make_pair(3, 0));  // table, block, key copy
    map[u"two"] = nullptr;
    map[u"three"] = nullptr;
    EXPECT_EQ(heap.Take(), std::make_pair(3, 0));  // two key copies and a second block
    map.RemoveKey(u"one");
    map.RemoveKey(u"two");
    EXPECT_EQ(heap.Take(), std::make_pair(0, 2));  // key copies only; entries stay in blocks
    map.RemoveKey(u"three");
    EXPECT_EQ(heap.Take(), std::make_pair(0, 4));  // key, table and both blocks
    map[u"again"] = nullptr;
    EXPECT_EQ(heap.Take(), std::make_pair(3, 0));
}

TEST_F(KSMapTest, InitHashTableKeepsEntriesReachable) {
    CKSMapStringToPtr map;
    // Without allocation only the size changes; the first insertion then makes a table of 31
    // buckets.
    map.InitHashTable(31, false);
    EXPECT_EQ(map.GetHashTableSize(), 31u);
    map[u"a"] = nullptr;
    map[u"b"] = nullptr;
    map.InitHashTable(5, false);  // entries present: they move to the new table
    EXPECT_EQ(map.GetHashTableSize(), 5u);
    EXPECT_EQ(Keys(map), (std::vector<std::u16string>{u"a", u"b"}));  // 97 % 5 = 2, 98 % 5 = 3
    void* v;
    EXPECT_TRUE(map.Lookup(u"a", v));
    map.RemoveAll();
    // The next insertion would build a table of 5 buckets, not of 17.
    EXPECT_EQ(map.GetHashTableSize(), 5u);  // the size stays
}

TEST_F(KSMapTest, OwningMapFreesItsValues) {
    // Declared outside the inner scope, so that it still counts while the map is destroyed at the
    // closing brace.
    HeapCount heap;
    {
        CKSMapStringToAutoPtr map(10);
        // Raw memory from ::operator new, to match the ::operator delete that the owning map calls
        // on its values.
        for (const char16_t* k : {u"A", u"B", u"C"}) map[k] = ::operator new(16);
        heap.Take();
    }
    EXPECT_EQ(heap.Take(), std::make_pair(0, 3 + 3 + 2));  // values, keys, table and block
    {
        CKSMapStringToPtr map(10);
        void* value = ::operator new(16);
        map[u"A"] = value;
        heap.Take();
        map.RemoveAll();
        // The three are key, table and block. The value is still allocated, so the test frees it
        // itself.
        EXPECT_EQ(heap.Take(), std::make_pair(0, 3));  // the plain map leaves its values alone
        ::operator delete(value);
    }
}

}  // namespace
