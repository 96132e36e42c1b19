/*
 * Drives the Hotkeys page through real controls and checks what it shows, what it marks as
 * modified and what it hands to the host. Open stores a value first and then shows the page, which
 * reads the setting as it opens. Type and PressBackspace send keyboard input through a message
 * loop that includes the page's filter, while SetDlgItemTextW in some tests goes round that
 * filter. m_host records the strings applied and says whether shell mode is on.
 */
#include "connect/dialogs/options/KSHotkeysTab.h"

#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/input/InputDefs.h"
#include "shared/foundation/KSUserConfig.h"

namespace kes::test {
namespace {

using namespace win;

// The edits of the five rows, top to bottom: the first label id 1169, plus 3 for each row, plus 1.
constexpr int kEdits[] = {1170, 1173, 1176, 1179, 1182};

class KSHotkeysTabTest : public OptionsPageTest<CKSHotkeysTab> {
protected:
    // A null value leaves the stored setting as it is.
    CKSHotkeysTab& Open(const char16_t* stored) {
        if (stored != nullptr) CKSUserConfig(true).SetHotkeys(stored);
        return Show(&m_host);
    }
    std::vector<std::u16string> Keys() const {
        std::vector<std::u16string> keys;
        for (int id : kEdits) keys.push_back(Text(id));
        return keys;
    }
    // Types into a row as a person does; the page's filter sees each character first.
    void Type(int edit, const std::u16string& text) {
        // Keyboard input goes to the focused control of the foreground window, so both are set
        // before typing.
        SetForegroundWindow(m_sheet->m_hWnd);
        SetFocus(Item(edit));
        win::test::TypeText(text);
        PumpTranslated();
    }
    void PressBackspace(int edit) {
        SetFocus(Item(edit));
        win::test::PressKey(VK_BACK);
        PumpTranslated();
    }
    // TranslateMessage posts the WM_CHAR for a key press, and the loop then fetches it and offers
    // it to the pre-translate step like any other message. A message taken there is not
    // dispatched. The further rounds pick up input that arrives after the queue first ran empty.
    static void PumpTranslated() {
        for (int round = 0; round < 3; ++round) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (mfc::AfxPreTranslateMessage(&m)) continue;
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
    }
};

// The case without a stored value comes first, since the later ones leave their own value in the
// setting.
TEST_F(KSHotkeysTabTest, StoredValuesOfAnyLengthGiveFiveRowsAndApplyWritesFive) {
    const struct {
        const char16_t* stored;
        std::vector<std::u16string> shown;
        std::u16string written;   // empty: SetHotkeys not called
    } cases[] = {
        {nullptr, {u"C", u"O", u"M", u"L", u"X"}, u""},   // the default, unchanged
        {u"C:O", {u"C", u"O", u"", u"", u""}, u"C:O:::"},
        {u"A:B:C:D:E:F:G", {u"A", u"B", u"C", u"D", u"E"}, u"A:B:C:D:E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? std::string(c.stored, c.stored + std::char_traits<char16_t>::length(c.stored)) : "default");
        // The host is shared by the cases, so strings recorded for the previous one are removed.
        m_host.hotkeys.clear();
        Open(c.stored);
        EXPECT_EQ(Keys(), c.shown);
        EXPECT_TRUE(m_page->OnApply());
        if (c.written.empty())
            EXPECT_TRUE(m_host.hotkeys.empty());
        else
            EXPECT_EQ(m_host.hotkeys, std::vector<std::u16string>{c.written});
    }
}

TEST_F(KSHotkeysTabTest, OutsideShellModeTheFifthRowIsHiddenButKept) {
    Open(u"C:O:M:L:X");
    for (int id : {1181, 1182, 1183}) EXPECT_FALSE(Visible(id)) << id;
    EXPECT_TRUE(Visible(1170));
    // Setting the text directly still raises the change notification, which is enough to mark the
    // page.
    SetDlgItemTextW(m_page->m_hWnd, 1170, u"K");
    EXPECT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(m_host.hotkeys, std::vector<std::u16string>{u"K:O:M:L:X"});

    // Shell mode is looked at while the page opens, so the page is opened again.
    m_host.shell = true;
    Open(nullptr);
    for (int id : {1181, 1182, 1183}) EXPECT_TRUE(Visible(id)) << id;
}

// The cases run on one open page and build on each other: the refused characters leave O, p then
// replaces it, and 7 replaces P.
TEST_F(KSHotkeysTabTest, OnlyFreeLettersAndDigitsAreTyped) {
    Open(u"C:O:M:L:X");
    const struct {
        const char16_t* typed;
        const char16_t* shown;
    } cases[] = {
        {u"m", u"O"},   // taken by the Manage row
        {u"#", u"O"},
        {u" ", u"O"},
        {u"p", u"P"},   // a free letter, in capitals
        {u"7", u"7"},
    };
    for (const auto& c : cases) {
        Type(1173, c.typed);
        EXPECT_EQ(Text(1173), c.shown) << std::string(c.typed, c.typed + 1);
    }
    // Backspace clears the row; the action then has no key.
    PressBackspace(1173);
    EXPECT_EQ(Text(1173), u"");
    EXPECT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(m_host.hotkeys, std::vector<std::u16string>{u"C::M:L:X"});
}

// Putting M back makes the joined string equal to the one read, so Apply has nothing to send.
TEST_F(KSHotkeysTabTest, TheModifiedMarkFollowsWhetherAnyRowDiffers) {
    Open(u"C:O:M:L:X");
    SetDlgItemTextW(m_page->m_hWnd, 1176, u"N");
    EXPECT_TRUE(m_page->m_bModified);
    SetDlgItemTextW(m_page->m_hWnd, 1176, u"M");
    EXPECT_FALSE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_TRUE(m_host.hotkeys.empty());
}

// Shell mode is on so that the picture holds all five rows.
TEST_F(KSHotkeysTabTest, TheTemplateAsAPersonSeesIt) {
    m_host.shell = true;
    Open(nullptr);
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "hotkeys-337.png"));
}

}  // namespace
}  // namespace kes::test
