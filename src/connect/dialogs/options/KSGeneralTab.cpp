/*
 * Lays out and runs the General page in two forms, with or without the smart-card row, chosen in
 * the constructor from the broker's policy. OnInitDialog loads the user's stored choices into
 * members, fills the idle list from the policy and then copies the members to the controls. The
 * click handlers keep members and controls in step and note which start-up choice was touched.
 * OnApply reads the controls back and writes those touched choices, plus the idle settings when
 * the policy allows a time-out. Policy and host are borrowed pointers and either may be null.
 */
#include "connect/dialogs/options/KSGeneralTab.h"

#include "connect/dialogs/KSScopedCombo.h"

#include "connect/dialogs/options/IKSOptionsHost.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/foundation/KSUserConfig.h"



using namespace win;

namespace {

constexpr int kStartupGroup = 5053;
constexpr int kStartupLogin = 1026;
constexpr int kSmartCardLogin = 1027;
constexpr int kConnectAfterLogin = 1024;
constexpr int kWorkstationGroup = 1149;
constexpr int kIdleLabel = 1151;
constexpr int kIdleList = 1147;
constexpr int kCloseAll = 1150;
constexpr int kLock = 1137;

constexpr DWORD kCheck = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kGroup = WS_CHILD | WS_VISIBLE | BS_GROUPBOX;

// Stands for "nothing stored" in both idle settings, the time-out as well as the actions. It
// differs from 0, which is a real choice: Never for the time-out, no action for the actions.
constexpr DWORD kNoActions = 0xFFFFFFFFu;

std::vector<DialogItemDecl> Items(bool smartCard) {
    // Everything below the missing row moves up by its 15 dialog units: the Connect box goes from
    // y 51 to 36, and the first group shrinks from 62 to 47.
    const short up = smartCard ? 0 : 15;   // the plain form lacks the smart-card row
    std::vector<DialogItemDecl> items = {
        {.classAtom = kButtonAtom, .text = u"Kestrova Connect Startup", .id = kStartupGroup, .style = kGroup, .x = 7,
         .y = 7, .cx = 221, .cy = static_cast<short>(62 - up)},
        {.classAtom = kButtonAtom, .text = u"&Login to Connection Broker", .id = kStartupLogin, .style = kCheck,
         .x = 16, .y = 21, .cx = 200, .cy = 10},
    };
    // Inserted here and not appended at the end, because the order of items in a template is also
    // the tab order.
    if (smartCard)
        items.push_back({.classAtom = kButtonAtom, .text = u"Login &automatically when Smart card is inserted",
                         .id = kSmartCardLogin, .style = kCheck, .x = 16, .y = 36, .cx = 200, .cy = 10});
    items.push_back({.classAtom = kButtonAtom, .text = u"&Connect to desktop after login", .id = kConnectAfterLogin,
                     .style = kCheck, .x = 16, .y = static_cast<short>(51 - up), .cx = 200, .cy = 10});
    items.push_back({.classAtom = kButtonAtom, .text = u"Workstation", .id = kWorkstationGroup, .style = kGroup,
                     .x = 7, .y = static_cast<short>(76 - up), .cx = 221, .cy = 70});
    items.push_back({.classAtom = kStaticAtom, .text = u"Idle:", .id = kIdleLabel,
                     .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 16, .y = static_cast<short>(93 - up), .cx = 30,
                     .cy = 8});
    // There is no CBS_SORT, so the list keeps the policy's order and an index stays valid while
    // further items are added; OnInitDialog relies on that. The height of 80 includes the
    // dropped-down part.
    items.push_back({.classAtom = kComboBoxAtom, .text = u"", .id = kIdleList,
                     .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, .x = 50,
                     .y = static_cast<short>(91 - up), .cx = 100, .cy = 80});
    items.push_back({.classAtom = kButtonAtom, .text = u"Close &all connections", .id = kCloseAll, .style = kCheck,
                     .x = 16, .y = static_cast<short>(110 - up), .cx = 200, .cy = 10});
    items.push_back({.classAtom = kButtonAtom, .text = u"Lock &workstation", .id = kLock, .style = kCheck, .x = 16,
                     .y = static_cast<short>(125 - up), .cx = 200, .cy = 10});
    return items;
}

DialogDecl Page(bool smartCard) {
    // The property sheet takes the tab's label from this caption.
    return DialogDecl{.style = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT,
                      .cx = 235,
                      .cy = 154,
                      .caption = u"General",
                      .pointSize = 8,
                      .face = u"MS Sans Serif",
                      .items = Items(smartCard)};
}

const DialogResource kSmartCardTemplate(CKSGeneralTab::IDD_SMARTCARD, Page(true));
const DialogResource kPlainTemplate(CKSGeneralTab::IDD_PLAIN, Page(false));

const StringResource kNever(162, u"Never");
const StringResource kHours(163, u"hours");
const StringResource kMinutes(164, u"minutes");
const StringResource kSeconds(165, u"seconds");
const StringResource kHour(166, u"hour");
const StringResource kMinute(167, u"minute");
const StringResource kSecond(168, u"second");

// The unit words, loaded once for the process.
struct Units {
    mfc::CString never, hours, minutes, seconds, hour, minute, second;
};
// The words are loaded on the first call, and every later call shares the same strings.
const Units& TheUnits() {
    static const Units units = [] {
        Units u;
        u.never.LoadString(162);
        u.hours.LoadString(163);
        u.minutes.LoadString(164);
        u.seconds.LoadString(165);
        u.hour.LoadString(166);
        u.minute.LoadString(167);
        u.second.LoadString(168);
        return u;
    }();
    return units;
}

// Allowing and requiring smart-card login both bring the check box. A null policy gives the plain
// page.
bool HasSmartCard(const CKSGeneralPolicy* policy) {
    return policy != nullptr &&
           (policy->m_flags & (CKSGeneralPolicy::ALLOW_SC_LOGIN | CKSGeneralPolicy::REQUIRE_SC_LOGIN)) != 0;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSGeneralTab, CKSPropertyPage)
ON_BN_CLICKED(1026, OnStartupLogin)
ON_BN_CLICKED(1027, OnSmartCardLogin)
ON_BN_CLICKED(1024, OnConnectAfterLogin)
ON_CBN_SELCHANGE(1147, OnIdleChanged)
END_MESSAGE_MAP()

CKSGeneralTab::CKSGeneralTab(CKSGeneralPolicy* policy, IKSOptionsHost* host)
    : CKSPropertyPage(HasSmartCard(policy) ? IDD_SMARTCARD : IDD_PLAIN), m_policy(policy), m_host(host) {}

// Picks the largest unit that divides the time evenly: 45 gives "45 seconds", 120 "2 minutes", but
// 90 stays "90 seconds" and 5400 "90 minutes". Two different times can share one text, which
// OnInitDialog has to allow for.
mfc::CString CKSGeneralTab::TimeoutText(DWORD seconds) {
    const Units& units = TheUnits();
    mfc::CString text;
    if (seconds == 0) return units.never;
    if (seconds < 60) {
        text.Format(u"%d %s", static_cast<int>(seconds), (seconds == 1 ? units.second : units.seconds).GetString());
    } else if (seconds < 3600) {
        if (seconds % 60 == 0) {
            const int minutes = static_cast<int>(seconds / 60);
            text.Format(u"%d %s", minutes, (minutes == 1 ? units.minute : units.minutes).GetString());
        } else {
            // Always plural, since the value here lies between 61 and 3599.
            text.Format(u"%d %s", static_cast<int>(seconds), units.seconds.GetString());
        }
    } else {
        // From one hour up, odd seconds are dropped: 3630 / 60 is 60 minutes, which reads "1
        // hour".
        const DWORD minutes = seconds / 60;
        if (minutes % 60 == 0) {
            int hours = static_cast<int>(minutes / 60);
            // Caps the text only: 172800 seconds are 48 hours and read "24 hours", while the list
            // item still carries the true number of seconds.
            if (hours > 24) hours = 24;
            text.Format(u"%d %s", hours, (hours == 1 ? units.hour : units.hours).GetString());
        } else {
            text.Format(u"%d %s", static_cast<int>(minutes), units.minutes.GetString());
        }
    }
    return text;
}

// Stricter than the test in OnApply: here the policy must also offer at least one time-out, or
// there would be nothing to choose from.
bool CKSGeneralTab::IdleShown() const {
    return m_policy != nullptr && (m_policy->m_flags & CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT) != 0 &&
           !m_policy->m_idleTimeouts.IsEmpty();
}

void CKSGeneralTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    mfc::DDX_Check(pDX, kStartupLogin, m_startupLogin);
    mfc::DDX_Check(pDX, kConnectAfterLogin, m_connectAfterLogin);
    // The plain template has no smart-card box, so a control is looked up before data is exchanged
    // with it.
    if (GetDlgItem(kSmartCardLogin) != nullptr) mfc::DDX_Check(pDX, kSmartCardLogin, m_smartCardLogin);
    if (GetDlgItem(kCloseAll) != nullptr) mfc::DDX_Check(pDX, kCloseAll, m_closeAllOnIdle);
    if (GetDlgItem(kLock) != nullptr) mfc::DDX_Check(pDX, kLock, m_lockOnIdle);
}

// Greying leaves the ticks as they are, so OnApply still stores them while Never is selected.
void CKSGeneralTab::EnableIdleActions(bool enable) {
    if (mfc::CWnd* w = GetDlgItem(kCloseAll)) w->EnableWindow(enable);
    if (mfc::CWnd* w = GetDlgItem(kLock)) w->EnableWindow(enable);
}

BOOL CKSGeneralTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();

    const bool shell = m_host != nullptr && m_host->IsShellMode();
    CKSUserConfig config(false);
    // In shell mode both boxes show as ticked whatever is stored. The changed flags stay false, so
    // OnApply does not write these forced values.
    m_startupLogin = (shell || config.GetStartupLogin()) ? 1 : 0;
    m_connectAfterLogin = (shell || config.GetLoginConnect(true)) ? 1 : 0;
    m_smartCardLogin = config.GetAutoSCLogin() ? 1 : 0;

    CKSScopedCombo listScope(*this, kIdleList);
    auto* list = listScope.get();
    if (IdleShown() && list != nullptr) {
        const DWORD actions = config.GetActionsOnIdle();
        // A stored choice wins over the policy, whose own actions serve only as the starting point
        // until something is stored.
        if (actions == kNoActions) {
            m_closeAllOnIdle = (m_policy->m_flags & CKSGeneralPolicy::IDLE_ACTION_CLOSE_ALL) != 0;
            m_lockOnIdle = (m_policy->m_flags & CKSGeneralPolicy::IDLE_ACTION_LOCK) != 0;
        } else {
            // Either of two bits counts for each action. OnApply writes just the higher ones, so a
            // stored 0x0002 ticks Close all and is saved as 0x4000.
            m_closeAllOnIdle = (actions & (0x4000 | 0x0002)) != 0;
            m_lockOnIdle = (actions & (0x8000 | 0x0004)) != 0;
        }
        DWORD current = config.GetIdleTimeout();
        if (current == kNoActions) current = static_cast<DWORD>(m_policy->m_defaultIdleTimeout);

        int currentItem = -1;
        int defaultItem = -1;
        for (POSITION pos = m_policy->m_idleTimeouts.GetHeadPosition(); pos != nullptr;) {
            const std::uint32_t seconds = m_policy->m_idleTimeouts.GetNext(pos);
            const mfc::CString text = TimeoutText(seconds);
            // Texts must be unique in the list, and the first time with a given text wins: of 3600
            // and 3630, both "1 hour", only the first gets in.
            if (list->FindString(-1, text) != CB_ERR) continue;
            const int item = list->AddString(text);
            if (item < 0) continue;
            // The seconds travel as item data; OnIdleChanged and OnApply read them from there and
            // never parse the text.
            list->SetItemData(item, seconds);
            if (seconds == current) currentItem = item;
            else if (seconds == static_cast<std::uint32_t>(m_policy->m_defaultIdleTimeout)) defaultItem = item;
        }
        // The current time-out is preferred, then the policy's default. If neither is in the list,
        // nothing is selected.
        const int selected = currentItem >= 0 ? currentItem : defaultItem;
        if (selected >= 0) {
            list->SetCurSel(selected);
            EnableIdleActions(list->GetItemData(selected) != 0);
        }
    }

    // Must follow the code above, which sets the members that this copies into the check boxes.
    UpdateData(FALSE);

    if (shell) {
        for (int id : {kStartupLogin, kConnectAfterLogin, kSmartCardLogin})
            if (mfc::CWnd* w = GetDlgItem(id)) w->EnableWindow(FALSE);
    }
    // The controls are hidden, not removed, so the data exchange still finds them.
    const int show = IdleShown() ? SW_SHOW : SW_HIDE;
    for (int id : {kWorkstationGroup, kIdleLabel, kIdleList, kCloseAll, kLock})
        if (mfc::CWnd* w = GetDlgItem(id)) w->ShowWindow(show);
    return TRUE;
}

void CKSGeneralTab::OnStartupLogin() {
    // The box is an automatic one and toggles itself, so the member is flipped to match. The flag
    // remains set even after a second click brings the old value back.
    m_startupLogin = !m_startupLogin;
    m_startupLoginChanged = true;
    SetModified();
}

void CKSGeneralTab::OnSmartCardLogin() {
    m_smartCardLogin = !m_smartCardLogin;
    m_smartCardLoginChanged = true;
    SetModified();
}

void CKSGeneralTab::OnConnectAfterLogin() {
    m_connectAfterLogin = !m_connectAfterLogin;
    m_connectAfterLoginChanged = true;
    // Connecting after login needs the login.
    if (m_connectAfterLogin) {
        m_startupLogin = 1;
        m_startupLoginChanged = true;
        // Changing the member does not tick the box on screen. CheckDlgButton raises no click
        // notice, so OnStartupLogin does not run and flip the value back. Unticking the login
        // later leaves this choice alone.
        CheckDlgButton(kStartupLogin, BST_CHECKED);
    }
    SetModified();
}

void CKSGeneralTab::OnIdleChanged() {
    CKSScopedCombo listScope(*this, kIdleList);
    auto* list = listScope.get();
    const int selected = list != nullptr ? list->GetCurSel() : CB_ERR;
    // The order of the test matters: a null list gives CB_ERR, so the item data is not asked for.
    EnableIdleActions(selected != CB_ERR && list->GetItemData(selected) != 0);
}

BOOL CKSGeneralTab::OnApply() {
    // Comes first, so that the members hold what the boxes show; the two idle boxes have no click
    // handler and are read only here.
    UpdateData(TRUE);
    CKSUserConfig config(true);
    // Tests the flag alone, so a policy that allows a time-out but offers none still gets both
    // settings written: kNoActions for the time-out and 0 for the actions.
    if (m_policy != nullptr && (m_policy->m_flags & CKSGeneralPolicy::ALLOW_IDLE_TIMEOUT) != 0) {
        CKSScopedCombo listScope(*this, kIdleList);
    auto* list = listScope.get();
        const int selected = list != nullptr ? list->GetCurSel() : CB_ERR;
        // With no selection the unset value is stored, and the next opening falls back to the
        // policy's default.
        config.SetIdleTimeout(selected == CB_ERR ? kNoActions : static_cast<DWORD>(list->GetItemData(selected)));
        config.SetActionsOnIdle((m_closeAllOnIdle ? 0x4000u : 0u) | (m_lockOnIdle ? 0x8000u : 0u));
    }
    // An untouched choice is not written, so a value that was never stored stays that way.
    // Clearing the flag keeps a second Apply from writing it again.
    if (m_startupLoginChanged) {
        config.SetStartupLogin(m_startupLogin != 0);
        m_startupLoginChanged = false;
    }
    if (m_connectAfterLoginChanged) {
        config.SetLoginConnect(m_connectAfterLogin != 0);
        m_connectAfterLoginChanged = false;
    }
    if (m_smartCardLoginChanged) {
        config.SetAutoSCLogin(m_smartCardLogin != 0);
        m_smartCardLoginChanged = false;
    }
    return CKSPropertyPage::OnApply();
}
