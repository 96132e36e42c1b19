/*
 * Checks the General page against a policy that each test fills in and against the user's stored
 * settings. The usual path is to store settings, call Policy, open the page with Show, act through
 * window messages, apply, and read the result from a new config object. Settings, policy and shell
 * mode must be in place before Show, since the page reads them while it is being created. A
 * further Show within a test opens the page anew, and so picks up what has changed since.
 */
#include "connect/dialogs/options/KSGeneralTab.h"

#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/foundation/KSUserConfig.h"

#include <initializer_list>

namespace kes::test {
namespace {

using namespace win;

// What the config returns for an idle setting that was never stored; the page uses the same value
// for that meaning.
constexpr DWORD kUnset = 0xFFFFFFFFu;

class KSGeneralTabTest : public OptionsPageTest<CKSGeneralTab> {
protected:
    // Changes the one policy object that the page points to, and clears the old time-outs first so
    // that a second call in a test starts afresh.
    void Policy(std::uint32_t flags, std::initializer_list<std::uint32_t> timeouts, std::int32_t defaultTimeout = 0) {
        m_policy.m_flags = flags;
        m_policy.m_idleTimeouts.RemoveAll();
        for (std::uint32_t t : timeouts) m_policy.m_idleTimeouts.AddTail(t);
        m_policy.m_defaultIdleTimeout = defaultTimeout;
    }
    std::vector<std::u16string> Items() const {
        std::vector<std::u16string> items;
        const int count = static_cast<int>(SendMessageW(Item(1147), CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            // CB_GETLBTEXT takes no buffer length, so the array has to be large enough for the
            // longest text; the unit texts stay far below 64 characters.
            WCHAR text[64] = {};
            SendMessageW(Item(1147), CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            items.emplace_back(text);
        }
        return items;
    }
    std::u16string Selected() const {
        const LRESULT sel = SendMessageW(Item(1147), CB_GETCURSEL, 0, 0);
        // CB_ERR is negative and means that no item is selected.
        if (sel < 0) return u"(none)";
        WCHAR text[64] = {};
        SendMessageW(Item(1147), CB_GETLBTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(text));
        return text;
    }
    // CB_SETCURSEL alone raises no notice, so the selection change is sent to the page by hand to
    // run OnIdleChanged.
    void Choose(int index) {
        SendMessageW(Item(1147), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageW(m_page->m_hWnd, WM_COMMAND, MAKELONG(1147, CBN_SELCHANGE), reinterpret_cast<LPARAM>(Item(1147)));
    }

    CKSGeneralPolicy m_policy;
};

TEST_F(KSGeneralTabTest, TimeOutsReadInTheirLargestWholeUnit) {
    // The rows sit on the borders between units: 60 and 3600 start a new unit, 90 and 5400 do not
    // divide evenly and stay in the smaller one, 3630 loses its 30 seconds, and 172800 meets the
    // cap of 24 hours.
    const struct {
        DWORD seconds;
        const char16_t* text;
    } cases[] = {{0, u"Never"},        {1, u"1 second"},    {45, u"45 seconds"}, {60, u"1 minute"},
                 {90, u"90 seconds"},  {120, u"2 minutes"}, {3600, u"1 hour"},   {3630, u"1 hour"},
                 {5400, u"90 minutes"}, {7200, u"2 hours"}, {172800, u"24 hours"}};
    for (const auto& c : cases) EXPECT_EQ(std::u16string(CKSGeneralTab::TimeoutText(c.seconds)), c.text) << c.seconds;
}

TEST_F(KSGeneralTabTest, TheIdleListSkipsRepeatedTextsAndSelectsThePolicyDefault) {
    CKSUserConfig(true).SetActionsOnIdle(2);   // the older form of close all
    // 3600 and 3630 both read "1 hour", so five time-outs give four items. No time-out is stored,
    // so the default of 600 is the one selected.
    Policy(CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT, {0, 3600, 600, 3630, 60}, 600);
    Show(&m_policy, &m_host);
    EXPECT_EQ(Items(), (std::vector<std::u16string>{u"Never", u"1 hour", u"10 minutes", u"1 minute"}));
    EXPECT_EQ(Selected(), u"10 minutes");
    EXPECT_TRUE(Visible(1149) && Visible(1147) && Visible(1150) && Visible(1137));
    EXPECT_TRUE(Checked(1150));
    EXPECT_FALSE(Checked(1137));
    EXPECT_TRUE(Enabled(1150) && Enabled(1137));

    // Never leaves nothing to do on idle; a time-out again allows it. Neither marks the page.
    Choose(0);
    EXPECT_FALSE(Enabled(1150) || Enabled(1137));
    Choose(1);
    EXPECT_TRUE(Enabled(1150) && Enabled(1137));
    EXPECT_FALSE(m_page->m_bModified);

    EXPECT_TRUE(m_page->OnApply());
    CKSUserConfig config(false);
    // Item 1 is the first "1 hour", so its 3600 is stored. The actions went in as 2 and come back
    // as 0x4000, the form that OnApply writes.
    EXPECT_EQ(config.GetIdleTimeout(), 3600u);
    EXPECT_EQ(config.GetActionsOnIdle(), 0x4000u);
}

TEST_F(KSGeneralTabTest, TheStoredTimeOutAndActionsWinOverThePolicy) {
    {
        // The inner block ends the writing config before the page opens its own.
        CKSUserConfig config(true);
        config.SetIdleTimeout(60);
        config.SetActionsOnIdle(0x8000);
    }
    // Policy and store disagree on purpose: the policy asks for Never and Close all, the store for
    // 60 seconds and Lock, so the checks show which side won.
    Policy(CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT | CKSGeneralPolicy::IDLE_ACTION_CLOSE_ALL, {0, 60}, 0);
    Show(&m_policy, &m_host);
    EXPECT_EQ(Selected(), u"1 minute");
    EXPECT_FALSE(Checked(1150));
    EXPECT_TRUE(Checked(1137));

    // Without a stored choice the policy's actions hold.
    CKSUserConfig(true).SetActionsOnIdle(kUnset);
    // The policy is unchanged; with the stored actions back to unset, its Close all now takes
    // effect.
    Show(&m_policy, &m_host);
    EXPECT_TRUE(Checked(1150));
    EXPECT_FALSE(Checked(1137));
}

TEST_F(KSGeneralTabTest, WithoutAnOfferedTimeOutTheWorkstationGroupIsHidden) {
    // Not allowed: hidden and nothing of it written.
    Policy(0, {0, 60}, 60);
    Show(&m_policy, &m_host);
    for (int id : {1149, 1151, 1147, 1150, 1137}) EXPECT_FALSE(Visible(id)) << id;
    EXPECT_TRUE(m_page->OnApply());
    // Without the policy flag OnApply skips the idle block, so both settings stay unset.
    EXPECT_EQ(CKSUserConfig(false).GetIdleTimeout(), kUnset);
    EXPECT_EQ(CKSUserConfig(false).GetActionsOnIdle(), kUnset);

    // Allowed with an empty list: hidden, and apply stores no time-out and no actions.
    Policy(CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT | CKSGeneralPolicy::IDLE_ACTION_LOCK, {}, 60);
    Show(&m_policy, &m_host);
    for (int id : {1149, 1151, 1147, 1150, 1137}) EXPECT_FALSE(Visible(id)) << id;
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(CKSUserConfig(false).GetIdleTimeout(), kUnset);
    // Here the flag is set, so OnApply writes. The actions are 0 although the policy asks for
    // Lock, because OnInitDialog takes over the policy's actions only when the idle group is
    // shown.
    EXPECT_EQ(CKSUserConfig(false).GetActionsOnIdle(), 0u);
}

TEST_F(KSGeneralTabTest, TheSmartCardBoxComesWithTheSmartCardPolicy) {
    Policy(0, {});
    Show(&m_policy, &m_host);
    // The plain template has no such control at all, which is more than being hidden.
    EXPECT_EQ(Item(1027), nullptr);
    Policy(CKSGeneralPolicy::REQUIRE_SC_LOGIN, {});
    Show(&m_policy, &m_host);
    ASSERT_NE(Item(1027), nullptr);
    EXPECT_TRUE(Checked(1027));   // AutoSCLogin absent means on
    Click(1027);
    EXPECT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_FALSE(CKSUserConfig(false).GetAutoSCLogin());
}

TEST_F(KSGeneralTabTest, ConnectingAfterLoginTicksTheLoginAsWell) {
    {
        // Both settings start as stored false, so the ticks further down can come only from the
        // click.
        CKSUserConfig config(true);
        config.SetStartupLogin(false);
        config.SetLoginConnect(false);
    }
    Policy(0, {});
    Show(&m_policy, &m_host);
    EXPECT_FALSE(Checked(1026) || Checked(1024));
    Click(1024);
    // A single click changes both boxes, and the checks after apply show that both choices were
    // stored, not just the one clicked.
    EXPECT_TRUE(Checked(1026) && Checked(1024));
    EXPECT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_FALSE(m_page->m_bModified);
    CKSUserConfig config(false);
    EXPECT_TRUE(config.GetStartupLogin());
    EXPECT_TRUE(config.GetLoginConnect(false));
}

TEST_F(KSGeneralTabTest, InShellModeTheStartUpChoicesAreFixedAndNotWritten) {
    {
        CKSUserConfig config(true);
        config.SetStartupLogin(false);
        config.SetLoginConnect(false);
    }
    m_host.shell = true;
    Policy(CKSGeneralPolicy::ALLOW_SC_LOGIN, {});
    Show(&m_policy, &m_host);
    // The store says false for both, so these ticks come from shell mode alone. The last two
    // checks show that apply leaves the stored values as they were.
    EXPECT_TRUE(Checked(1026) && Checked(1024));
    EXPECT_FALSE(Enabled(1026) || Enabled(1024) || Enabled(1027));
    EXPECT_TRUE(m_page->OnApply());
    CKSUserConfig config(false);
    EXPECT_FALSE(config.GetStartupLogin());
    EXPECT_FALSE(config.GetLoginConnect(true));
}

TEST_F(KSGeneralTabTest, BothTemplatesAsAPersonSeesThem) {
    Policy(CKSGeneralPolicy::ALLOW_SC_LOGIN | CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT, {0, 300, 600}, 600);
    Show(&m_policy, &m_host);
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "general-327.png"));
    // The same time-outs and default as before, so the smart-card row and the shift it causes are
    // the only intended difference between the two pictures.
    Policy(CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT, {0, 300, 600}, 600);
    Show(&m_policy, &m_host);
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "general-310.png"));
}

}  // namespace
}  // namespace kes::test
