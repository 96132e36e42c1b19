/*
 * Checks how a settings text becomes keys, how a key is shown in a menu text, and which keys
 * Windows really holds. Registration is probed from outside: the test asks for the same
 * combination under another id and expects a refusal while the list holds it.
 */
#include "connect/app/KSHotkeyList.h"

#include "platform/rt/WinError.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>

using namespace win;

namespace {

// Writes the list as one string with '-' for no key, so cleared and kept entries can be compared
// at a glance.
std::u16string Keys(const CKSHotkeyList& list) {
    std::u16string keys;
    for (int i = 0; i < CKSHotkeyList::kCount; ++i) keys += list.GetAt(i).m_key ? list.GetAt(i).m_key : u'-';
    return keys;
}

TEST(HotkeyList, LoadSetsTheKeysOfTheFieldsGivenAndKeepsTheRest) {
    const struct {
        const char16_t* text;
        const char16_t* keys;
    } cases[] = {
        {u"C:O:M:L:X", u"COMLX"},
        {u"C::M", u"C-MLX"},        // an empty field clears, missing ones keep
        {u"Q", u"QOMLX"},
        {u"", u"-OMLX"},            // one empty field
        {u"c:o:Zeta:L:X:Y", u"coZLX"},  // a field's first character; lower case kept
    };
    for (const auto& c : cases) {
        CKSHotkeyList list;
        // All five keys are set first; otherwise a key that was kept could not be told from one
        // that was cleared.
        list.Load(u"C:O:M:L:X");
        list.Load(c.text);
        EXPECT_EQ(Keys(list), c.keys);
    }
    CKSHotkeyList fresh;
    EXPECT_EQ(Keys(fresh), u"-----");
    EXPECT_EQ(fresh.GetAt(4).m_action, 4);
    // Indexes 7 and -1 lie outside the list and give the default entry.
    EXPECT_EQ(fresh.GetAt(7).m_baseId, 100);
    EXPECT_EQ(fresh.GetAt(-1).m_key, 0);
    EXPECT_EQ(fresh.GetAt(-1).m_action, 0);
}

TEST(HotkeyList, FormatFillsThePatternWithTheKeyText) {
    CKSHotkeyList list;
    list.Load(u"C::M");
    EXPECT_EQ(std::u16string(list.GetAt(0).Format(u"&Connect...\t%s")), u"&Connect...\tCtrl+Shift+C");
    EXPECT_EQ(std::u16string(list.GetAt(1).Format(u"&Options...\t%s")), u"&Options...\t");
    // The base 100 plus 67, the code of 'C'.
    EXPECT_EQ(list.GetAt(0).GetId(), 167);
}

class HotkeyRegistration : public kes::test::HeadlessWindows {};

TEST_F(HotkeyRegistration, KeysAreRegisteredForTheWindowAndTheExitKeyOnlyInShellMode) {
    RegisterTestClass(u"KesHotkeyOwner", DefWindowProcW);
    const HWND window = CreateWindowExW(0, u"KesHotkeyOwner", u"", 0, 0, 0, 10, 10, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(window, nullptr);
    CKSHotkeyList list;
    list.Load(u"C::M:L:X");
    ASSERT_TRUE(list.RegisterHotKeys(window, false));
    // Registered: another holder of the same combination is refused.
    for (int key : {'C', 'M', 'L'}) {
        // The ids from 900 up differ from the list's own, such as 967 against 167 for 'C', so the
        // refusal comes from the combination and not from a reused id.
        EXPECT_FALSE(RegisterHotKey(window, 900 + key, MOD_CONTROL | MOD_SHIFT, key)) << char(key);
        EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    }
    EXPECT_TRUE(RegisterHotKey(window, 988, MOD_CONTROL | MOD_SHIFT, 'X'));  // not taken outside shell mode
    EXPECT_TRUE(UnregisterHotKey(window, 988));
    EXPECT_TRUE(list.UnregisterHotKeys(window, false));
    EXPECT_TRUE(list.UnregisterHotKeys(window, false));  // not registered counts as done

    ASSERT_TRUE(list.RegisterHotKeys(window, true));
    EXPECT_FALSE(RegisterHotKey(window, 988, MOD_CONTROL | MOD_SHIFT, 'X'));
    EXPECT_TRUE(list.UnregisterHotKeys(window, true));

    // Two actions on one key: the second fails and says why; the others stay registered.
    list.Load(u"C:C:M:L:X");
    EXPECT_FALSE(list.RegisterHotKeys(window, false));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_FALSE(RegisterHotKey(window, 977, MOD_CONTROL | MOD_SHIFT, 'M'));
    // Both 'C' entries have id 167: the first call removes the key, and the second finds nothing
    // registered, which counts as done.
    EXPECT_TRUE(list.UnregisterHotKeys(window, false));
    DestroyWindow(window);
}

}  // namespace
