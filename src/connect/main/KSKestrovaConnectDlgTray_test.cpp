// The tray menu as it is built from the sessions, its commands, the hover menu at the screen's
// edges in shell mode, and the hot keys.
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "connect/launch/KSHPRgsViewer.h"

#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/shell/NotifyIcon.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Monitor.h"
#include "platform/sysinfo/Shutdown.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "support/BrokerStub.h"
#include "support/ModalResponder.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace win;
using namespace std::chrono_literals;

namespace {

// Checks the dialog's tray menu and the ways into it: icon clicks, hot keys and the hover menu.
// Tests put users, resources and connections straight into the dialog's lists, have the menu
// built, and read the Win32 menu back or count log lines to see which command ran. Registry values
// and the app's command line are set before the dialog is made. An open menu or message box holds
// the dialog's thread, so a second thread, a responder or a prepared script answers it while the
// test pumps messages.
class TrayMenu : public kes::test::MainDialogTest {
protected:
    // GetSubMenu takes a position, not a command id: the items hang in the first popup of the
    // icon's menu. The handle belongs to that parent menu, so nobody destroys it here.
    HMENU Popup() { return GetSubMenu(m_dialog->m_trayIcon.GetMenu().GetSafeHmenu(), 0); }
    // The shown items: texts, "-" for a separator, headers by their caption.
    std::vector<std::u16string> Items(const std::vector<test::MenuItemFacts>& items) {
        std::vector<std::u16string> out;
        for (const auto& item : items) {
            // Headers are owner-drawn, so their text is not read from the menu but looked up in
            // m_Headers under the item's id. Sub-menus are not entered; a test passes an item's
            // own items to this method to read one.
            if (item.separator)
                out.push_back(u"-");
            else if (item.ownerDraw)
                out.push_back(
                    static_cast<const WCHAR*>(m_dialog->m_trayIcon.GetMenu().m_Headers[static_cast<int>(item.id)].text));
            else
                out.push_back(item.text);
        }
        return out;
    }
    // Builds anew on each call, so a policy flag or user changed since the last call shows in the
    // result, and the command ids of the previous build are no longer valid.
    std::vector<std::u16string> Built() {
        m_dialog->BuildTrayMenu();
        return Items(test::ReadMenu(Popup()));
    }
    // The pointer leads into the caller's vector, so that vector must outlive it. The match is
    // exact and covers the top level only, so a state suffix such as "(Connected)" is part of the
    // text to look for.
    const test::MenuItemFacts* Find(const std::vector<test::MenuItemFacts>& items, const std::u16string& text) {
        for (const auto& item : items)
            if (item.text == text) return &item;
        return nullptr;
    }
    // The resources are copied into the user's list, so a test sets a resource's fields before it
    // passes the resource in. The returned user can still be changed before the next build.
    CKSUserContext* UserWith(const char16_t* name, const char16_t* session,
                             std::initializer_list<CKSResourceContext> resources) {
        CKSUserContext* user = AddUser(name, session);
        for (const auto& r : resources) user->m_resources.AddTail(r);
        return user;
    }
    // Adds only the record of a connection: no viewer is started and none is set. The session and
    // resource ids must equal those of a resource, as this pair ties the state to its menu item.
    void Connection(const char16_t* session, const char16_t* resource, std::int32_t state) {
        auto connection = std::make_shared<CKSThreadContext>();
        connection->m_sessionId = session;
        connection->m_resourceId = resource;
        connection->m_state = state;
        m_dialog->m_threadContexts.AddTail(connection);
    }
};

using Texts = std::vector<std::u16string>;

TEST_F(TrayMenu, OneUserGetsHerTitleResourcesAndCommandsInOrder) {
    MakeDialog();
    UserWith(u"alice", u"S1", {Resource(u"R1", u"D&1", u"S1"), Resource(u"R2", u"Desk2", u"S1")});
    // A single & in a menu text marks the access key, so the name "D&1" must come out as "D&&1" to
    // be shown with its ampersand. The two resources are what brings in the Connect command; the
    // next test shows it missing with one.
    EXPECT_EQ(Built(), (Texts{u"Kestrova Connect", u"Logged in as alice", u"D&&1", u"Desk2", u"&Close Session", u"-",
                              u"&Refresh List", u"&Connect...\tCtrl+Shift+C", u"&Switch User...",
                              u"&Options...\tCtrl+Shift+O", u"-", u"&Exit"}));
}

TEST_F(TrayMenu, TheMenuFollowsTheResourceCountThePolicyAndTheUsersKind) {
    MakeDialog();
    CKSUserContext* alice = UserWith(u"alice", u"S1", {Resource(u"R1", u"Desk1", u"S1")});
    // One resource in all: nothing to choose from.
    EXPECT_EQ(Built(), (Texts{u"Kestrova Connect", u"Logged in as alice", u"Desk1", u"&Close Session", u"-",
                              u"&Refresh List", u"&Switch User...", u"&Options...\tCtrl+Shift+O", u"-", u"&Exit"}));
    // The broker refreshes the list itself; the workstation may be locked; alice may manage.
    m_dialog->m_generalPolicy.SetFlag(CKSGeneralPolicy::AUTO_REFRESH, true);
    m_dialog->m_generalPolicy.SetFlag(CKSGeneralPolicy::ALLOW_LOCK_WORKSTATION, true);
    alice->m_userPolicy.SetFlag(CKSUserPolicy::ALLOW_MANAGE_RESOURCES, true);
    // The three flags each change one thing: Refresh List goes, Lock Workstation comes, and Manage
    // Resources appears under alice. They stay set, so the build after this one is judged with
    // them too.
    EXPECT_EQ(Built(), (Texts{u"Kestrova Connect", u"Logged in as alice", u"Desk1",
                              u"Mana&ge Resources...\tCtrl+Shift+M", u"&Close Session", u"-",
                              u"&Lock Workstation\tCtrl+Shift+L", u"&Switch User...", u"&Options...\tCtrl+Shift+O",
                              u"-", u"&Exit"}));
    // A group: Disconnect All with two resources, never Close Session nor Manage; two users hide
    // Switch User, and New Login stays while the broker allows several users.
    m_dialog->m_generalPolicy.SetFlag(CKSGeneralPolicy::MULTI_USER_ENABLED, true);
    // Resources are counted over both users: alice's one and these two make three, so Connect
    // returns although alice alone still has nothing to choose from.
    CKSUserContext* group = UserWith(u"Managed Resources", u"S2",
                                     {Resource(u"M1", u"Lab1", u"S2"), Resource(u"M2", u"Lab2", u"S2")});
    // The group gets the same flag that gave alice her Manage item, so its absence below shows
    // that the kind of user decides and not the flag alone.
    group->m_userPolicy.SetFlag(CKSUserPolicy::ALLOW_MANAGE_RESOURCES, true);
    EXPECT_EQ(Built(), (Texts{u"Kestrova Connect", u"Logged in as alice", u"Desk1",
                              u"Mana&ge Resources...\tCtrl+Shift+M", u"&Close Session", u"Managed Resources", u"Lab1",
                              u"Lab2", u"&Disconnect All", u"-", u"&Connect...\tCtrl+Shift+C",
                              u"&Lock Workstation\tCtrl+Shift+L", u"&New Login...", u"&Options...\tCtrl+Shift+O",
                              u"-", u"&Exit"}));
}

TEST_F(TrayMenu, WithoutUsersTheMenuOffersTheLogin) {
    {
        // The inner scope closes the key before the dialog is made. The value is what the menu's
        // second login item, the one with Windows credentials, is tested with.
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"SignOnEnabled", 1));
    }
    MakeDialog();
    EXPECT_EQ(Built(), (Texts{u"Kestrova Connect", u"-", u"Login...", u"Login using Windows credentials",
                              u"&Options...\tCtrl+Shift+O", u"-", u"&Exit"}));
    const auto items = test::ReadMenu(Popup());
    ASSERT_NE(Find(items, u"Login..."), nullptr);
    EXPECT_FALSE(Find(items, u"Login...")->grayed);
    // A login under way grays both.
    auto* pending = new CKSUserContext(u"bob", u"", u"");
    m_dialog->m_userContexts.Add(pending);
    // Drops the reference held since creation; the list keeps the user alive from here on. Its
    // session id is empty, which is how a login that has not finished looks to the menu.
    pending->Release();
    m_dialog->BuildTrayMenu();
    // A new read is needed because the first one is a snapshot taken before the pending user was
    // added.
    const auto again = test::ReadMenu(Popup());
    EXPECT_TRUE(Find(again, u"Login...")->grayed);
    EXPECT_TRUE(Find(again, u"Login using Windows credentials")->grayed);
}

TEST_F(TrayMenu, EachResourcesSubMenuFollowsItsConnectionsState) {
    MakeDialog();
    // One resource for each case: a running desktop that may be released and restarted, a
    // restarting one that can be configured, a running application, and an assigned desktop that
    // gets no connection at all.
    CKSResourceContext running = Resource(u"R2", u"Desk2", u"S1");
    running.m_allowRelease = running.m_assigned = true;
    running.m_usbPolicy.m_powerControlEnabled = true;
    CKSResourceContext restarting = Resource(u"R3", u"Desk3", u"S1");
    restarting.m_usbPolicy.m_powerControlEnabled = true;
    restarting.m_configurable = true;
    CKSResourceContext app = Resource(u"A1", u"Calc", u"S1", CKSResourceContext::TYPE_APPLICATION);
    CKSResourceContext idle = Resource(u"R4", u"Desk4", u"S1");
    idle.m_allowRelease = idle.m_assigned = true;
    UserWith(u"alice", u"S1", {running, restarting, app, idle});
    Connection(u"S1", u"R2", CKSThreadContext::STATE_RUNNING);
    Connection(u"S1", u"R3", CKSThreadContext::STATE_RESTARTING);
    Connection(u"S1", u"A1", CKSThreadContext::STATE_RUNNING);
    m_dialog->BuildTrayMenu();
    const auto items = test::ReadMenu(Popup());

    const auto* desk2 = Find(items, u"Desk2 (Connected)");
    ASSERT_NE(desk2, nullptr);
    // Release and assignment together turn the second item into "Disconnect and Release" while
    // connected; power control adds Restart. Desk4 below has the same two flags but no connection
    // and so offers a plain Release.
    EXPECT_EQ(Items(desk2->items), (Texts{u"&Disconnect", u"Disconnect and &Release", u"Restart"}));
    for (const auto& item : desk2->items) EXPECT_FALSE(item.grayed);

    // While restarting, the state is written on the Restart item and not on the resource, so the
    // parent is found under its bare name. Connect and Restart are grayed, but Configure can still
    // be chosen.
    const auto* desk3 = Find(items, u"Desk3");
    ASSERT_NE(desk3, nullptr);
    EXPECT_EQ(Items(desk3->items), (Texts{u"&Connect", u"Restart (Restarting)", u"Con&figure..."}));
    EXPECT_TRUE(desk3->items[0].grayed);
    EXPECT_TRUE(desk3->items[1].grayed);
    EXPECT_FALSE(desk3->items[2].grayed);

    const auto* calc = Find(items, u"Calc (Connected)");
    ASSERT_NE(calc, nullptr);
    // A running application still offers Connect, where a running desktop offers Disconnect.
    EXPECT_EQ(Items(calc->items), (Texts{u"&Connect"}));

    const auto* desk4 = Find(items, u"Desk4 (Assigned)");
    ASSERT_NE(desk4, nullptr);
    EXPECT_EQ(Items(desk4->items), (Texts{u"&Connect", u"&Release"}));

    // A connection still being made grays its items.
    m_dialog->m_threadContexts.Find(u"S1", u"R2")->m_state = CKSThreadContext::STATE_PROCESSING;
    m_dialog->BuildTrayMenu();
    const auto starting = test::ReadMenu(Popup());
    const auto* desk2Starting = Find(starting, u"Desk2 (Starting)");
    ASSERT_NE(desk2Starting, nullptr);
    // The same connection record was changed in place, so only its state differs from the first
    // build; that alone grays all the items that were enabled before.
    for (const auto& item : desk2Starting->items) EXPECT_TRUE(item.grayed) << std::string(item.text.begin(), item.text.end());
}

// An RGS resource that asks for a USB session offers to turn USB on, and shows it on (grayed)
// while its connection's viewer holds the receiver's USB session.
TEST_F(TrayMenu, AnRgsUsbResourceOffersTurningUsbOnUntilItsViewerHoldsIt) {
    MakeDialog();
    CKSResourceContext holding = Resource(u"R1", u"Desk1", u"S1");
    holding.m_connectionInfo.m_usbSession = true;
    CKSResourceContext other = Resource(u"R2", u"Desk2", u"S1");
    other.m_connectionInfo.m_usbSession = true;
    UserWith(u"alice", u"S1", {holding, other});
    Connection(u"S1", u"R1", CKSThreadContext::STATE_RUNNING);
    Connection(u"S1", u"R2", CKSThreadContext::STATE_RUNNING);
    auto active = std::make_shared<CKSHPRgsViewer>();  // the first made holds the USB session
    auto second = std::make_shared<CKSHPRgsViewer>();
    // The viewers are attached to the connections before the build, since the menu asks a
    // connection's viewer whether it holds the USB session. Both resources ask for USB, so the
    // viewer is the only difference between them.
    m_dialog->m_threadContexts.Find(u"S1", u"R1")->m_viewer = active;
    m_dialog->m_threadContexts.Find(u"S1", u"R2")->m_viewer = second;
    m_dialog->BuildTrayMenu();
    const auto items = test::ReadMenu(Popup());
    const auto* desk1 = Find(items, u"Desk1 (Connected)");
    ASSERT_NE(desk1, nullptr);
    EXPECT_EQ(Items(desk1->items), (Texts{u"&Disconnect", u"USB on"}));
    EXPECT_TRUE(desk1->items[1].grayed);
    const auto* desk2 = Find(items, u"Desk2 (Connected)");
    ASSERT_NE(desk2, nullptr);
    EXPECT_EQ(Items(desk2->items), (Texts{u"&Disconnect", u"&Turn USB on"}));
    EXPECT_FALSE(desk2->items[1].grayed);
    // Takes the connections, and with them their hold on the viewers, out of the dialog while it
    // still exists. The two local pointers then end the viewers when the test returns.
    m_dialog->m_threadContexts.RemoveAll();
}

TEST_F(TrayMenu, CommandIdsWrapAfterTheirRangeAndEachRunsItsOwnResource) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    UserWith(u"alice", u"S1", {Resource(u"R1", u"Desk1", u"S1"), Resource(u"R2", u"Desk2", u"S1")});
    Connection(u"S1", u"R1", CKSThreadContext::STATE_RUNNING);
    Connection(u"S1", u"R2", CKSThreadContext::STATE_RUNNING);
    // The ids run from 11125 to 13125 inclusive, 2001 values. The first call here gives 11126, so
    // the 2000th gives 13125 and the next must start over at 11125. After 11126, another 1998
    // calls reach 13124, which makes the following build cross the end of the range.
    for (int i = 0; i < 2000; ++i) dialog.NextMenuCommandId();
    EXPECT_EQ(dialog.NextMenuCommandId(), 11125u);
    EXPECT_EQ(dialog.NextMenuCommandId(), 11126u);
    for (int i = 0; i < 1998; ++i) dialog.NextMenuCommandId();  // back at 13124
    dialog.BuildTrayMenu();
    // Desk1 takes 13125 (connect), 11125 (release), 11126 (restart) and 11127 (disconnect);
    // Desk2 then connects with 11128.
    SendMessageW(dialog.GetSafeHwnd(), WM_COMMAND, 13125, 0);
    SendMessageW(dialog.GetSafeHwnd(), WM_COMMAND, 11128, 0);
    // Both connections are running, so each command is refused with a log line naming its
    // resource. That line proves which resource an id led to without starting a viewer.
    EXPECT_EQ(Count("Resource id for start menu item("), 0) << Log();
    EXPECT_EQ(Count("Ignore attempt to connect a running resource(R1)"), 1) << Log();
    EXPECT_EQ(Count("Ignore attempt to connect a running resource(R2)"), 1) << Log();
    // An id of the menu before is gone once the menu is built again.
    const UINT before = 11127;
    dialog.BuildTrayMenu();
    // The second build goes on counting instead of using the old ids again, so a late command from
    // an old menu finds nothing and cannot reach another resource.
    SendMessageW(dialog.GetSafeHwnd(), WM_COMMAND, before, 0);
    EXPECT_EQ(Count("Resource id for start menu item(11127) not found"), 1) << Log();
}

TEST_F(TrayMenu, ARightClickOpensTheMenuAndADoubleClickRunsTheDefaultItem) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    UserWith(u"alice", u"S1", {Resource(u"R1", u"Desk1", u"S1")});
    UserWith(u"bob", u"S2", {Resource(u"R2", u"Calc", u"S2", CKSResourceContext::TYPE_APPLICATION)});
    Connection(u"S2", u"R2", CKSThreadContext::STATE_RUNNING);
    std::atomic<bool> chose{false};
    std::thread person([&] {
        // The path names the sub-menu's parent and then the item, without the & of the access key.
        // If no menu appears within ten seconds the thread still ends and chose stays false, so
        // the join below cannot hang on it.
        if (test::WaitForMenu(10000)) chose = test::ChooseMenuItemByText({u"Calc (Connected)", u"Connect"});
    });
    ASSERT_TRUE(test::RightClickNotifyIcon(dialog.GetSafeHwnd(), 135));
    // The chosen item runs its own resource's command.
    ASSERT_TRUE(PumpUntil([&] { return Count("Ignore attempt to connect a running resource(R2)") == 1; })) << Log();
    // Joined only after the pump has seen the command run; waiting earlier would stop the thread
    // that must dispatch it.
    person.join();
    EXPECT_TRUE(chose.load());
    EXPECT_EQ(Count("Updating offer by policy"), 0) << Log();
    // The default item is Switch User, which two users make a warning.
    ASSERT_TRUE(test::DoubleClickNotifyIcon(dialog.GetSafeHwnd(), 135));
    EXPECT_TRUE(PumpUntil([] { return Count("Switch user menu item enabled, when there is more than 1 user session") == 1; }))
        << Log();
}

// With AUTO_REFRESH the broker is asked for the offer list before the menu opens.
TEST_F(TrayMenu, UnderAutoRefreshARightClickAsksForTheOfferListFirst) {
    kes::test::BrokerStub stub;
    std::string error;
    ASSERT_TRUE(stub.Start(kes::test::BrokerStubOptions{}, &error)) << error;
    ASSERT_TRUE(stub.SetScenario(R"({"methods": {"Quillane.connection_list": [{"result": {"ERROR": 0,
        "CONNECTION_LIST": [], "INVITATION_COUNT": 0}}]}})"));
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    // The request goes out during the click, so the communicator has to point at the stub before
    // that.
    kes::test::AimAtStub(m_app->m_communicator, stub);
    UserWith(u"alice", u"S1", {Resource(u"R1", u"Desk1", u"S1")});
    dialog.m_generalPolicy.SetFlag(CKSGeneralPolicy::AUTO_REFRESH, true);
    std::atomic<std::size_t> asked{0};
    std::atomic<bool> opened{false};
    std::mutex boxLock;
    std::vector<std::u16string> boxes;
    // The empty list raises a message box that would hold up the click for good, so the responder
    // presses OK and keeps the text. The mutex lets it do so on a thread other than the test's.
    kes::test::ModalResponder answer([&](const test::ModalFacts& facts) {
        {
            std::lock_guard<std::mutex> hold(boxLock);
            boxes.push_back(facts.text);
        }
        test::PressButtonWithText(facts.hwnd, u"OK");
    });
    std::thread person([&] {
        if (test::WaitForMenu(20000)) {
            // The requests are counted at the moment the menu is up. A count of one or more
            // therefore proves that the broker was asked before; a count taken after the menu
            // closed would not show the order.
            asked = stub.Requests().size();
            opened = test::DismissMenu();
        }
    });
    ASSERT_TRUE(test::RightClickNotifyIcon(dialog.GetSafeHwnd(), 135));
    EXPECT_TRUE(PumpUntil([&] { return opened.load(); }, 20000)) << Log();
    person.join();
    ASSERT_GE(asked.load(), 1u);
    EXPECT_EQ(stub.Requests()[0]["method"].Str(), "Quillane.connection_list");
    EXPECT_EQ(Count("Updating offer by policy"), 1) << Log();
    // The broker's empty list is told before the menu opens.
    EXPECT_EQ(boxes, (std::vector<std::u16string>{u"No desktops or applications available."}));
    EXPECT_TRUE(stub.Stop()) << stub.Log();
}

// ---- Hot keys.

TEST_F(TrayMenu, AnEmptyKeyShowsNoTextAndATakenKeyIsReported) {
    {
        CKSRegistry user(kClientKey, HKEY_CURRENT_USER, true);
        // The fields between the colons each give one key. The second is empty, which leaves
        // Options without a key, and C stands twice, so the second registration fails with 1409,
        // ERROR_HOTKEY_ALREADY_REGISTERED.
        ASSERT_TRUE(user.WriteString(u"Hotkeys", u"C::C:L:X"));
    }
    MakeDialog();
    EXPECT_EQ(Count("Unable to register hot keys, error 1409"), 1) << Log();
    const auto texts = Built();
    // The tab that parts the text from its key stays even when there is no key, so the expected
    // text ends in it.
    EXPECT_NE(std::find(texts.begin(), texts.end(), u"&Options...\t"), texts.end());
}

TEST_F(TrayMenu, HotKeysTurnIntoTheirCommands) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    // Each row gives the key and the state it meets, then OnHotKey's result and the command id it
    // should post. The two are separate: a key can be reported as handled and still post nothing.
    const struct {
        int key;
        bool lockAllowed;
        int users;
        LRESULT handled;
        UINT posted;   // 0: nothing
    } cases[] = {
        {'C', false, 0, 0, 0},
        {'O', false, 0, 1, 1124},
        {'M', false, 0, 0, 0},
        {'M', false, 1, 1, 6128},
        {'L', false, 1, 1, 0},  // swallowed without the policy
        {'L', true, 1, 1, 6129},
        {'X', false, 1, 0, 0},  // not the shell
        {'Q', false, 1, 0, 0},  // no such key
    };
    for (const auto& c : cases) {
        dialog.m_userContexts.RemoveAll();
        for (int u = 0; u < c.users; ++u) AddUser(u == 0 ? u"alice" : u"bob", u == 0 ? u"S1" : u"S2");
        dialog.m_generalPolicy.SetFlag(CKSGeneralPolicy::ALLOW_LOCK_WORKSTATION, c.lockAllowed);
        // A hot key's id is 100 plus its letter's code: 'C' is 67 and gives 167, 'O' is 79 and
        // gives 179, 'X' is 88 and gives 188. The direct calls further down use these sums.
        EXPECT_EQ(dialog.OnHotKey(100 + c.key, MOD_CONTROL | MOD_SHIFT, c.key), c.handled) << char(c.key);
        MSG message{};
        // Taking the command off the queue keeps it from running and from being mistaken for the
        // next row's.
        const bool posted = TakeMessage(dialog.GetSafeHwnd(), WM_COMMAND, message);
        EXPECT_EQ(posted ? static_cast<UINT>(message.wParam) : 0u, c.posted) << char(c.key);
    }
    // Connect with one user needs more than one resource (outside shell mode).
    dialog.m_userContexts.RemoveAll();
    CKSUserContext* alice = AddUser(u"alice", u"S1");
    alice->m_resources.AddTail(Resource(u"R1", u"Desk1", u"S1"));
    EXPECT_EQ(dialog.OnHotKey(167, MOD_CONTROL | MOD_SHIFT, 'C'), 0);
    alice->m_resources.AddTail(Resource(u"R2", u"Desk2", u"S1"));
    EXPECT_EQ(dialog.OnHotKey(167, MOD_CONTROL | MOD_SHIFT, 'C'), 1);
    MSG message{};
    ASSERT_TRUE(TakeMessage(dialog.GetSafeHwnd(), WM_COMMAND, message));
    EXPECT_EQ(message.wParam, 6127u);
    // A key after Exit is ignored.
    dialog.ExitApplication(false);
    // The table showed this key handled even without users, so the 0 here comes from the exit
    // alone.
    EXPECT_EQ(dialog.OnHotKey(179, MOD_CONTROL | MOD_SHIFT, 'O'), 0);
    EXPECT_TRUE(PumpUntilQuit());
}

TEST_F(TrayMenu, TheExitShellKeyAsksThenLogsTheUserOffOnlyOnOk) {
    MakeApp(u"-shell");
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    ASSERT_TRUE(m_app->m_bAdmin) << "the tests run as root";
    // The script is matched by a part of the box's text and must be written before the key,
    // because OnHotKey does not return until the box is answered.
    ASSERT_TRUE(test::WriteAnswerScript({{u"shell mode", u"Cancel"}}));
    EXPECT_EQ(dialog.OnHotKey(188, MOD_CONTROL | MOD_SHIFT, 'X'), 0);
    EXPECT_TRUE(test::ShutdownRecords().empty());
    ASSERT_TRUE(test::WriteAnswerScript({{u"shell mode", u"OK"}}));
    EXPECT_EQ(dialog.OnHotKey(188, MOD_CONTROL | MOD_SHIFT, 'X'), 1);
    EXPECT_EQ(Count("Disabling Run as Shell mode"), 1) << Log();
    const auto requests = test::ShutdownRecords();
    ASSERT_EQ(requests.size(), 1u);
    // The shutdown call is recorded and not carried out. EWX_LOGOFF is 0, so equality also rules
    // out added flags such as EWX_FORCE.
    EXPECT_EQ(requests[0].flags, EWX_LOGOFF);
    MSG message{};
    ASSERT_TRUE(TakeMessage(dialog.GetSafeHwnd(), WM_COMMAND, message));
    EXPECT_EQ(message.wParam, 1123u);
    int asked = 0;
    for (const auto& box : test::MessageBoxRecords()) {
        if (box.text.find(u"exit Kestrova Connect shell mode") == std::u16string::npos) continue;
        ++asked;
        // Masking checks that the icon and the buttons are there and lets the box carry further
        // style bits.
        EXPECT_EQ(box.style & (MB_ICONQUESTION | MB_OKCANCEL), static_cast<UINT>(MB_ICONQUESTION | MB_OKCANCEL));
    }
    EXPECT_EQ(asked, 2);
}

TEST_F(TrayMenu, APressedKeyReachesTheDialogAndOpensTheOptions) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    (void)dialog;
    // Goes through the registered hot key and the message queue, where the tests above call
    // OnHotKey directly; it covers the registration as well.
    test::PressKeys({VK_CONTROL, VK_SHIFT, 'O'});
    EXPECT_TRUE(PumpUntil([&] { return m_dialogs->Calls("options").size() == 1; })) << Log();
}

// ---- The hover menu.

class HoverMenu : public TrayMenu {
protected:
    void SetUp() override {
        TrayMenu::SetUp();
        test::MonitorSpec monitor;
        // One known screen fixes the edges for all hover tests: the cursor's last column is 1919
        // and its last row 1079.
        monitor.rect = {0, 0, 1920, 1080};
        monitor.primary = true;
        ASSERT_TRUE(test::SetMonitors({monitor}));
    }
    // Both values are written each time, so nothing remains from an earlier case. With a delay of
    // 0 the tests expect no hiding by itself. Call it before the app and dialog are made.
    void Edge(const char16_t* edge, DWORD hideDelay = 0) {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"HoverMenuEdge", edge));
        ASSERT_TRUE(key.WriteDWORD(u"HoverMenuHideDelay", hideDelay));
    }
};

TEST_F(HoverMenu, RestingAtAnEnabledEdgeOpensTheMenuAfterTheDelay) {
    // The odd spelling is deliberate: edge names count in either case and with a space after the
    // comma.
    Edge(u"Left, BOTTOM");
    MakeApp(u"-shell");
    MakeDialog();
    UserWith(u"alice", u"S1", {Resource(u"R1", u"Desk1", u"S1")});
    std::atomic<bool> seen{false};
    std::thread person([&] {
        if (test::WaitForMenu(10000)) seen = test::DismissMenu();
    });
    // Read before the cursor moves, so the time measured can only be longer than the dialog's own
    // delay, never shorter by accident.
    const ULONGLONG start = GetTickCount64();
    test::MoveMouse(2, 500);
    EXPECT_TRUE(PumpUntil([&] { return Count("Show hover menu") == 1; }, 10000)) << Log();
    EXPECT_GE(GetTickCount64() - start, 2000u);  // HoverMenuDelay's default
    EXPECT_TRUE(PumpUntil([&] { return seen.load(); }, 10000)) << Log();
    person.join();
}

// Pumps for a while: what did not come by then would have come long before.
void PumpFor(ULONGLONG milliseconds) {
    const ULONGLONG start = GetTickCount64();
    // Each round empties the message queue, so timers and posted messages get their turn. The
    // predicate ends the wait once the time is over; the doubled bound, 1800 for 900, is only a
    // backstop.
    kes::test::WaitUntil(
        [&] {
            MSG message{};
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            return GetTickCount64() - start > milliseconds;
        },
        std::chrono::milliseconds(milliseconds * 2));
}

TEST_F(HoverMenu, NoEnabledEdgeOrAnInwardMoveShowsNothing) {
    const struct {
        const char16_t* edge;
        std::vector<POINT> moves;
        bool enabled = true;
    } cases[] = {
        {u"", {{2, 500}, {1, 1079}, {1919, 1}}},
        {u"left", {{2, 500}, {50, 500}}},        // inward before the delay
        {u"top, right", {{2, 500}, {900, 1079}}},  // edges not enabled
        {u"all", {{2, 500}}, false},              // the hover menu switched off
    };
    for (const auto& c : cases) {
        {
            CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
            ASSERT_TRUE(key.WriteDWORD(u"HoverMenuDelay", 300));
            ASSERT_TRUE(key.WriteDWORD(u"HoverMenuEnabled", c.enabled ? 1 : 0));
        }
        Edge(c.edge);
        MakeApp(u"-shell");
        MakeDialog();
        // The moves follow each other without pumping in between, so an inward move comes well
        // before the 300 ms delay can run out.
        for (const POINT& at : c.moves) test::MoveMouse(at.x, at.y);
        // Three times the configured delay, enough for a menu that was going to open.
        PumpFor(900);
        EXPECT_EQ(Count("Show hover menu"), 0) << std::string(c.edge, c.edge + std::char_traits<char16_t>::length(c.edge));
        // The dialog goes first because it works with the app. The next case then starts with
        // fresh objects and reads its own registry values.
        DeleteDialog();
        m_app.reset();
        m_dialogs.reset();
    }
}

TEST_F(HoverMenu, OutsideShellModeThereIsNoHoverMenu) {
    {
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"HoverMenuDelay", 300));
    }
    Edge(u"all");
    MakeApp();
    MakeDialog();
    // The corner touches the left and the top edge at once and all edges are enabled, so only the
    // missing shell mode can keep the menu away.
    test::MoveMouse(0, 0);
    PumpFor(900);
    EXPECT_EQ(Count("Show hover menu"), 0) << Log();
}

TEST_F(HoverMenu, AHideDelayClosesTheOpenMenuOnceTheCursorRested) {
    Edge(u"bottom", 1000);
    MakeApp(u"-shell");
    MakeDialog();
    std::atomic<bool> opened{false};
    // This thread only looks and dismisses nothing, so the menu can close only through the
    // dialog's own hide delay.
    std::thread watcher([&] { opened = test::WaitForMenu(10000) != nullptr; });
    test::MoveMouse(900, 1078);
    EXPECT_TRUE(PumpUntil([&] { return Count("Hide hover menu") == 1; }, 15000)) << Log();
    watcher.join();
    EXPECT_TRUE(opened.load());
    EXPECT_FALSE(test::ReadOpenMenu().has_value());
}

}  // namespace
