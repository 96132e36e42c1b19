/*
 * Takes the combo box through loading, adding, showing and saving, and compares three places after
 * a step: the list, the registry values and the control. A test that looks at the control's items
 * loads the list, attaches a window under the fixture's parent and calls RefreshCtrl first.
 * Several tests use the settings of the client's dialogs; others set key, format and flags
 * themselves, so that one effect can be told from another. Two tests add from other threads, and
 * there the order of waiting, joining and pumping messages decides what may be checked.
 */
#include "shared/gui/KSMruComboBox.h"

#include "platform/mfc/app/Wnd.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/MruRegistry_test.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using kes::test::GetValue;
using kes::test::Position;
using kes::test::PutText;
using kes::test::TextBytes;

using Texts = std::vector<std::u16string>;

constexpr UINT kAddressId = 1019;

// Set up as the client's dialogs set up theirs.
void AsTheClient(CKSMruComboBox& box) {
    box.SetMRURegKey(u"AddrMRU");
    // A fatal assertion leaves only the function it stands in: on failure the flags below stay as
    // they were and the calling test still goes on.
    ASSERT_TRUE(box.SetMRUValueFormat(u"Addr_%d"));
    box.SetAutoSaveOnDestroy(TRUE);
    box.SetAutoSaveAfterAdd(TRUE);
    box.SetAutoRefreshAfterAdd(TRUE);
}

// Gives each test a visible window to be the control's parent. A box is a local of the test body,
// so it is gone before TearDown destroys that parent.
class KSMruComboBoxTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Broker", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200,
                                      nullptr, nullptr));
    }
    void TearDown() override {
        // The parent goes while the base fixture is still set up; the base's own TearDown has to
        // come last, as its SetUp came first.
        m_parent.DestroyWindow();
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    void Attach(CKSMruComboBox& box) {
        ASSERT_TRUE(box.Create(WS_CHILD | WS_VISIBLE | CBS_DROPDOWN, RECT{10, 10, 210, 150}, &m_parent, kAddressId));
    }
    static Texts Items(const CKSMruComboBox& box) {
        Texts out;
        for (int i = 0; i < box.GetCount(); ++i) {
            // GetLBText writes a terminator as well, so the buffer holds one character more than
            // GetLBTextLen answers, and that character is cut off again before the text is
            // compared.
            std::u16string text(static_cast<std::size_t>(box.GetLBTextLen(i)) + 1, u'\0');
            box.GetLBText(i, text.data());
            text.resize(text.size() - 1);
            out.push_back(text);
        }
        return out;
    }
    static std::u16string EditText(const CKSMruComboBox& box) {
        std::u16string text(static_cast<std::size_t>(box.GetWindowTextLength()) + 1, u'\0');
        // GetWindowText answers the number of characters copied without the terminator, so the
        // resize drops it; an empty edit field gives an empty string.
        text.resize(static_cast<std::size_t>(box.GetWindowText(text.data(), static_cast<int>(text.size()))));
        return text;
    }
    mfc::CWnd m_parent;
};

TEST_F(KSMruComboBoxTest, AFormatWithoutAPositionIsRefusedAndTheOldOneKept) {
    CKSMruComboBox box;
    EXPECT_TRUE(box.GetMRUValueFormat().IsEmpty());
    ASSERT_TRUE(box.SetMRUValueFormat(u"Addr_%d"));
    struct Case { const char16_t* format; BOOL accepted; const char16_t* after; };
    // The rows run in order on one box, so each expected format depends on the rows before it. The
    // last row repeats a refused format after "Entry%d" was accepted, which shows that the latest
    // accepted format is kept and not the first.
    const Case cases[] = {
        {u"Addr_", FALSE, u"Addr_%d"},
        {u"", FALSE, u"Addr_%d"},
        {nullptr, FALSE, u"Addr_%d"},
        {u"Entry%d", TRUE, u"Entry%d"},
        {u"Addr_", FALSE, u"Entry%d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(box.SetMRUValueFormat(c.format), c.accepted);
        EXPECT_EQ(box.GetMRUValueFormat(), c.after);
    }
    // The flags answer their previous value; saved on destroy is on from the start.
    EXPECT_TRUE(box.SetAutoSaveOnDestroy(FALSE));
    // The second call of each pair answers what the first one set; a setter answering the new
    // value would fail here.
    EXPECT_FALSE(box.SetAutoSaveOnDestroy(TRUE));
    EXPECT_FALSE(box.SetAutoSaveAfterAdd(TRUE));
    EXPECT_TRUE(box.SetAutoSaveAfterAdd(FALSE));
    EXPECT_FALSE(box.SetAutoRefreshAfterAdd(TRUE));
    EXPECT_TRUE(box.SetAutoRefreshAfterAdd(FALSE));
    box.SetAutoSaveOnDestroy(FALSE);
}

TEST_F(KSMruComboBoxTest, SavingNeedsAListAKeyAndAFormatAndGoesWhereTheListWasMade) {
    struct Case { const char* name; bool load; const char16_t* key; const char16_t* format; BOOL verified; BOOL saved; };
    // "no list" passes VerifyMRUParams and still cannot save, because that check covers only key
    // and format. In "all there" nothing has been stored or added yet, so saving an empty list
    // also answers TRUE.
    const Case cases[] = {
        {"no list", false, u"AddrMRU", u"Addr_%d", TRUE, FALSE},
        {"no key", true, u"", u"Addr_%d", FALSE, FALSE},
        {"no format", true, u"AddrMRU", nullptr, FALSE, FALSE},
        {"all there", true, u"AddrMRU", u"Addr_%d", TRUE, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKSMruComboBox box;
        box.SetAutoSaveOnDestroy(FALSE);
        box.SetMRURegKey(c.key);
        // A null format in the table means the setter is not called at all, which leaves the box
        // with the empty format it was made with.
        if (c.format) box.SetMRUValueFormat(c.format);
        EXPECT_EQ(box.VerifyMRUParams(), c.verified);
        if (c.load) {
            EXPECT_TRUE(box.LoadMRU());
        }
        EXPECT_EQ(box.SaveMRU(), c.saved);
    }

    // A list made for AddrMRU stays there when the key changes afterwards.
    CKSMruComboBox box;
    box.SetAutoSaveOnDestroy(FALSE);
    AsTheClient(box);
    ASSERT_TRUE(box.LoadMRU());
    // With saving after an add turned off, the value checked below can only come from the SaveMRU
    // call made after the key has changed.
    box.SetAutoSaveAfterAdd(FALSE);
    box.AddToMRU(u"broker1");
    // The list holds its own copy of key and format from when it was made, so this changes the
    // box's key but not the place the list writes to.
    box.SetMRURegKey(u"Other");
    EXPECT_TRUE(box.SaveMRU());
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_1")->bytes, TextBytes(u"broker1"));
    EXPECT_FALSE(GetValue(HKEY_CURRENT_USER, u"Addr_1", u"Software\\Kestrova\\Kestrova Connect\\Other"));
}

TEST_F(KSMruComboBoxTest, TheDropDownShowsEachEntryAfterItsLastBackslashAndKeepsWhatWasTyped) {
    PutText(HKEY_CURRENT_USER, u"Addr_1", u"corp\\broker1");
    PutText(HKEY_CURRENT_USER, u"Addr_2", u"");
    PutText(HKEY_CURRENT_USER, u"Addr_3", u"broker2");
    PutText(HKEY_CURRENT_USER, u"Addr_4", u"a\\b\\c");
    CKSMruComboBox box;
    AsTheClient(box);
    ASSERT_TRUE(box.LoadMRU());
    Attach(box);
    // An item that is not in the list, to show that a refresh empties the control before filling
    // it.
    box.AddString(u"left over");
    box.SetWindowText(u"broker1");
    box.RefreshCtrl();
    // Four values were read, but the empty one at position 2 gets no item, so an item's index can
    // differ from its place in the list: "a\b\c" is entry 3 counted from 0 and item 2, shown as
    // "c".
    EXPECT_EQ(Items(box), (Texts{u"broker1", u"broker2", u"c"}));
    EXPECT_EQ(EditText(box), u"broker1");
    // The typed text survives the refill, and the item equal to it is selected: "broker1" is item
    // 0. With an empty edit field, as below, nothing is selected.
    EXPECT_EQ(box.GetCurSel(), 0);

    box.SetWindowText(u"");
    box.RefreshCtrl();
    EXPECT_EQ(Items(box), (Texts{u"broker1", u"broker2", u"c"}));
    EXPECT_EQ(box.GetCurSel(), -1);
    // Only the control's items are shortened; the list still answers the whole text, with what
    // stands before the backslash.
    EXPECT_EQ(box.GetMostRecent(), u"corp\\broker1");
    box.DestroyWindow();
}

TEST_F(KSMruComboBoxTest, AnAddIsShownAndSavedAtOnceAndLookedUpWithoutCase) {
    PutText(HKEY_CURRENT_USER, u"Addr_1", u"broker1");
    CKSMruComboBox box;
    AsTheClient(box);
    ASSERT_TRUE(box.LoadMRU());
    Attach(box);
    box.RefreshCtrl();
    EXPECT_TRUE(box.AddToMRU(u"broker2.corp.example"));
    // One add has to reach both places without further calls: the new entry is item 0 and Addr_1,
    // and "broker1" has moved from Addr_1 to Addr_2.
    EXPECT_EQ(Items(box), (Texts{u"broker2.corp.example", u"broker1"}));
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_1")->bytes, TextBytes(u"broker2.corp.example"));
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_2")->bytes, TextBytes(u"broker1"));
    EXPECT_EQ(box.GetMostRecent(), u"broker2.corp.example");
    struct Case { const char16_t* text; bool found; };
    // "broker" is the start of both entries and is still not found, because whole entries are
    // compared. Empty and null texts are accepted and match nothing.
    for (Case c : {Case{u"BROKER1", true}, Case{u"broker2.corp.example", true}, Case{u"broker", false},
                   Case{u"", false}, Case{nullptr, false}})
        EXPECT_EQ(box.FindInMRU(c.text), c.found);
    box.DestroyWindow();

    // Without a list there is nothing to find.
    CKSMruComboBox none;
    none.SetAutoSaveOnDestroy(FALSE);
    EXPECT_TRUE(none.GetMostRecent().IsEmpty());
    EXPECT_FALSE(none.FindInMRU(u"broker1"));
}

TEST_F(KSMruComboBoxTest, TheListIsSavedWhenTheBoxGoesAndAnAddBeforeLoadingKeepsWhatIsStored) {
    PutText(HKEY_CURRENT_USER, u"Addr_1", u"stored");
    {
        auto box = std::make_unique<CKSMruComboBox>();
        box->SetMRURegKey(u"AddrMRU");
        box->SetMRUValueFormat(u"Addr_%d");
        box->AddToMRU(u"added");   // not loaded yet, not saved after adding
        // Nothing is written yet. Had the add saved at once, "stored" would already stand at
        // position 2.
        EXPECT_FALSE(GetValue(HKEY_CURRENT_USER, u"Addr_2"));
    }
    // The add first read "stored" and then put "added" before it, so the destructor writes two
    // values. Without that first read, "added" would have replaced "stored" at position 1 and the
    // old entry would be lost.
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_1")->bytes, TextBytes(u"added"));
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_2")->bytes, TextBytes(u"stored"));

    // Kept under the machine's key when the owner says so.
    {
        CKSMruComboBox box;
        AsTheClient(box);
        // Has to be set before LoadMRU, which picks the registry root from it. The most recent
        // entry is then empty although the current user's key holds two values by now.
        box.m_bMachineWide = TRUE;
        ASSERT_TRUE(box.LoadMRU());
        EXPECT_TRUE(box.GetMostRecent().IsEmpty());
        box.AddToMRU(u"machine-broker");
    }
    EXPECT_EQ(GetValue(HKEY_LOCAL_MACHINE, u"Addr_1")->bytes, TextBytes(u"machine-broker"));
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_1")->bytes, TextBytes(u"added"));
}

TEST_F(KSMruComboBoxTest, AnAddOnAnotherThreadChangesTheControlOnlyOnItsOwnThread) {
    CKSMruComboBox box;
    AsTheClient(box);
    ASSERT_TRUE(box.LoadMRU());
    Attach(box);
    box.RefreshCtrl();
    ASSERT_EQ(box.GetCount(), 0);

    // This thread does not pump meanwhile, as the window thread waiting for the start-up
    // thread would not: the add must not wait for the control.
    std::atomic<bool> added{false};
    std::thread startUp([&] {
        box.AddToMRU(u"broker.corp.example");
        added = true;
    });
    // This wait handles no messages, so it succeeds only if the add finishes without any help from
    // the control's thread.
    const bool alone = kes::test::WaitUntil([&] { return added.load(); }, std::chrono::seconds(20));
    // Reached only when the add is stuck waiting for this thread. Pumping lets it finish, so that
    // the join below returns and the test fails with a message instead of hanging.
    if (!alone) PumpUntil([&] { return added.load(); }, 60000);
    startUp.join();
    ASSERT_TRUE(alone) << "the add waited for the control's thread";
    // List and registry are already up to date here, but the refresh is still a request that this
    // thread has not handled. The item appears once messages are pumped.
    EXPECT_EQ(box.GetCount(), 0) << "the other thread must leave the control alone";
    EXPECT_EQ(box.GetMostRecent(), u"broker.corp.example");
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, u"Addr_1")->bytes, TextBytes(u"broker.corp.example"));
    EXPECT_TRUE(PumpUntil([&] { return box.GetCount() == 1; }, 20000));
    EXPECT_EQ(Items(box), Texts{u"broker.corp.example"});
    box.DestroyWindow();
}

TEST_F(KSMruComboBoxTest, AddsFromSeveralThreadsAreAllKept) {
    CKSMruComboBox box;
    // Neither destroying nor adding saves in this test, so the registry is written once, by the
    // SaveMRU call after both threads have ended.
    box.SetAutoSaveOnDestroy(FALSE);
    box.SetMRURegKey(u"AddrMRU");
    box.SetMRUValueFormat(u"Addr_%d");
    ASSERT_TRUE(box.LoadMRU());
    constexpr int kEach = 200;
    std::vector<std::thread> adders;
    for (char16_t who : {u'a', u'b'})
        adders.emplace_back([&box, who] {
            for (int n = 0; n < kEach; ++n) {
                // The letter keeps the two threads' texts apart, for example "aAddr_0" and
                // "bAddr_0". An equal text would be moved to the front instead of added, and the
                // total would fall short of 400.
                box.AddToMRU((std::u16string(1, who) + Position(n)).c_str());
                box.FindInMRU(u"nobody");
            }
        });
    // Reads from this thread while the other two add and search, so that copying the first entry
    // overlaps with changes to the list.
    for (int n = 0; n < kEach; ++n) box.GetMostRecent();
    for (std::thread& t : adders) t.join();
    ASSERT_TRUE(box.SaveMRU());
    std::set<std::u16string> stored;
    for (int n = 1; n <= 2 * kEach; ++n) {
        auto value = GetValue(HKEY_CURRENT_USER, Position(n));
        ASSERT_TRUE(value) << n;
        // Reads the bytes as text up to the terminator, which the list writes with each value.
        stored.emplace(reinterpret_cast<const char16_t*>(value->bytes.data()));
    }
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(2 * kEach));
    // Positions 1 to 400 exist and hold 400 different texts, and 401 is missing: no add was lost
    // and none was stored twice.
    EXPECT_FALSE(GetValue(HKEY_CURRENT_USER, Position(2 * kEach + 1)));
}

}  // namespace
