/*
 * Checks the list without any control: what Read takes from the registry, what Write puts there,
 * and how Add orders the entries in memory. Tests put values directly into the registry or build a
 * list with AddressList, then compare either the entries or the stored type and bytes. Add changes
 * memory only, so a registry check has to follow a Write. Values looked up without a key path
 * belong to the AddrMRU key that AddressList uses.
 */
#include "shared/gui/KSMruList.h"

#include "shared/gui/MruRegistry_test.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace win;
using kes::test::GetValue;
using kes::test::Position;
using kes::test::PutText;
using kes::test::PutValue;
using kes::test::TextBytes;

using Texts = std::vector<std::u16string>;

Texts Entries(const CKSMruList& list) {
    Texts out;
    for (int i = 0; i < list.m_Entries.GetSize(); ++i) out.emplace_back(static_cast<const WCHAR*>(list.m_Entries[i]));
    return out;
}

// Builds the list in memory only; nothing is read from the registry. Add puts each text in front,
// so the texts are added from last to first: for {a, b, c} it adds c, b, a and the list ends up as
// a, b, c.
CKSMruList AddressList(const Texts& entries = {}) {
    CKSMruList list(u"AddrMRU", u"Addr_%d");
    for (auto at = entries.rbegin(); at != entries.rend(); ++at) list.Add(at->c_str());
    return list;
}

struct KSMruListTest : kes::test::TempRoot {};

TEST_F(KSMruListTest, ReadingTakesTheRunOfValuesFromPositionOne) {
    struct Value { const char16_t* name; DWORD type; std::vector<BYTE> bytes; };
    struct Case { const char* name; std::vector<Value> values; Texts want; };
    const DWORD seven = 7;
    // The four bytes of the DWORD as they lie in memory, from its address to the address just past
    // it.
    const std::vector<BYTE> dword(reinterpret_cast<const BYTE*>(&seven), reinterpret_cast<const BYTE*>(&seven + 1));
    // "broker9" without a terminator is 14 bytes; Read makes a buffer of 14 / 2 + 1 = 8 characters
    // filled with zeros, so the text still ends properly. "%b%" comes back as stored, not
    // expanded. An empty value is an entry and does not end the run, while a missing position or a
    // DWORD does.
    const Case cases[] = {
        {"a gap ends it", {{u"Addr_1", REG_SZ, TextBytes(u"a")}, {u"Addr_2", REG_EXPAND_SZ, TextBytes(u"%b%")},
                           {u"Addr_4", REG_SZ, TextBytes(u"d")}}, {u"a", u"%b%"}},
        {"no terminator", {{u"Addr_1", REG_SZ, TextBytes(u"broker9", false)},
                           {u"Addr_2", REG_EXPAND_SZ, TextBytes(u"x", false)}}, {u"broker9", u"x"}},
        {"another type ends it", {{u"Addr_1", REG_SZ, TextBytes(u"a")}, {u"Addr_2", REG_DWORD, dword},
                                  {u"Addr_3", REG_SZ, TextBytes(u"c")}}, {u"a"}},
        {"no first value", {{u"Addr_2", REG_SZ, TextBytes(u"b")}}, {}},
        {"an empty value counts", {{u"Addr_1", REG_SZ, TextBytes(u"")}, {u"Addr_2", REG_SZ, TextBytes(u"b")}},
         {u"", u"b"}},
        {"no key", {}, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A key of its own for each case.
        const std::u16string name = u"List" + kes::test::Position(++index).substr(5);
        // Case 1 uses List1, case 2 List2 and so on, so values left by one case cannot lengthen
        // the run of the next. The last case puts no value, so its key is never made.
        const std::u16string key = u"Software\\Kestrova\\Kestrova Connect\\" + name;
        for (const Value& v : c.values) PutValue(HKEY_CURRENT_USER, v.name, v.type, v.bytes, key.c_str());
        CKSMruList list(name.c_str(), u"Addr_%d");
        // Has to be gone after Read in each case, even where there is no key to read: the entries
        // are cleared before the registry is looked at.
        list.Add(u"stale");
        list.Read(FALSE);
        EXPECT_EQ(Entries(list), c.want);
    }
}

TEST_F(KSMruListTest, WritingPutsEachEntryAtItsPositionAndLeavesTheOthersAlone) {
    PutText(HKEY_CURRENT_USER, u"Addr_1", u"broker1");
    PutText(HKEY_CURRENT_USER, u"Addr_2", u"broker2");
    PutText(HKEY_CURRENT_USER, u"Addr_4", u"broker4");
    CKSMruList list = AddressList();
    list.Read(FALSE);
    // The run stops at the missing Addr_3, so "broker4" is stored but not part of the list.
    ASSERT_EQ(Entries(list), (Texts{u"broker1", u"broker2"}));
    list.Add(u"broker3");
    list.Write(FALSE);

    const Texts want = {u"broker3", u"broker1", u"broker2", u"broker4"};
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        auto value = GetValue(HKEY_CURRENT_USER, Position(n));
        ASSERT_TRUE(value);
        // Write stores REG_EXPAND_SZ at positions 1 to 3, whatever type was there before. Position
        // 4 lies past the three entries and keeps its REG_SZ type.
        EXPECT_EQ(value->type, n == 4 ? REG_SZ : REG_EXPAND_SZ) << "Addr_4 is not the list's";
        EXPECT_EQ(value->bytes, TextBytes(want[n - 1]));
    }

    // An empty entry writes nothing at its position.
    CKSMruList gaps = AddressList({u"", u"other"});
    // The entries are "" and "other". Position 1 is skipped and keeps "broker3" from the write
    // above; the skipped entry still counts, so "other" goes to position 2 and not to 1.
    gaps.Write(FALSE);
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_1")->bytes, TextBytes(u"broker3"));
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_2")->bytes, TextBytes(u"other"));
}

TEST_F(KSMruListTest, AddingMovesAnExactlyEqualEntryToTheFrontOrPutsTheTextThere) {
    struct Case { const char16_t* added; Texts want; };
    // Each row starts from broker1, broker2, broker3. Adding "broker2" finds it at index 1, moves
    // only "broker1" down and leaves "broker3" in place. "Broker2" differs in case, so it counts
    // as new and the list grows to four.
    const Case cases[] = {
        {u"broker2", {u"broker2", u"broker1", u"broker3"}},
        {u"Broker2", {u"Broker2", u"broker1", u"broker2", u"broker3"}},
        {u"broker1", {u"broker1", u"broker2", u"broker3"}},
        {u"broker3", {u"broker3", u"broker1", u"broker2"}},
        {u"broker4", {u"broker4", u"broker1", u"broker2", u"broker3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.added, c.added + std::char_traits<char16_t>::length(c.added)));
        CKSMruList list = AddressList({u"broker1", u"broker2", u"broker3"});
        ASSERT_EQ(Entries(list), (Texts{u"broker1", u"broker2", u"broker3"}));
        list.Add(c.added);
        EXPECT_EQ(Entries(list), c.want);
    }
}

TEST_F(KSMruListTest, FiftyAddressesAreWrittenAsFiftyValuesWithTerminators) {
    CKSMruList list = AddressList();
    Texts added;
    for (int n = 1; n <= 50; ++n) {
        added.push_back(u"broker" + Position(n).substr(5) + u".corp.example");
        list.Add(added.back().c_str());
    }
    list.Write(FALSE);
    for (int n = 1; n <= 50; ++n) {
        SCOPED_TRACE(n);
        auto value = GetValue(HKEY_CURRENT_USER, Position(n));
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, REG_EXPAND_SZ);
        // The last text added is the most recent: position 1 holds added[49],
        // "broker50.corp.example", and position 50 holds added[0]. TextBytes includes the
        // terminator unless told otherwise, so equal bytes also prove that it was written.
        EXPECT_EQ(value->bytes, TextBytes(added[static_cast<std::size_t>(50 - n)]));
    }
    EXPECT_FALSE(GetValue(HKEY_CURRENT_USER, u"Addr_51"));
    CKSMruList again = AddressList();
    again.Read(FALSE);
    // The second list starts empty and reads until the missing Addr_51, so equal entries show that
    // order and texts survive a write and a read.
    EXPECT_EQ(Entries(again), Entries(list));
}

TEST_F(KSMruListTest, AMachineWideListLivesUnderTheMachinesKey) {
    CKSMruList list = AddressList({u"machine-broker"});
    list.Write(TRUE);
    auto value = GetValue(HKEY_LOCAL_MACHINE, u"Addr_1");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->bytes, TextBytes(u"machine-broker"));
    // The two roots are kept apart: a machine-wide write leaves nothing for the current user, and
    // a read of one does not fall back to the other.
    EXPECT_FALSE(GetValue(HKEY_CURRENT_USER, u"Addr_1"));

    CKSMruList machine = AddressList();
    machine.Read(TRUE);
    EXPECT_EQ(Entries(machine), Texts{u"machine-broker"});
    CKSMruList user = AddressList();
    user.Read(FALSE);
    EXPECT_TRUE(Entries(user).empty());
}

TEST_F(KSMruListTest, AFormatWithoutAPositionReadsAndWritesNothing) {
    PutText(HKEY_CURRENT_USER, u"Addr_", u"broker1");
    CKSMruList list(u"AddrMRU", u"Addr_");
    list.Read(FALSE);   // every position would name the same value
    EXPECT_EQ(list.m_Entries.GetSize(), 0);
    // Add does not look at the format, so the list does hold an entry here. Write returns before
    // it opens the key, and the stored value stays.
    list.Add(u"broker2");
    list.Write(FALSE);
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_")->bytes, TextBytes(u"broker1"));
}

}  // namespace
