// The offer list against the test broker: broker failures and empty offers as the user sees
// them, the refresh of every user's list, and the choices that turn an offer into connections.
#include "connect/main/ConnectDlgTest.h"

#include "connect/app/KSUserContext.h"
#include "platform/rt/Clock.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/WindowTest.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/records/KSUserPolicy.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/gui/KSMessageBox.h"
#include "support/ModalResponder.h"
#include "support/UsbRedirector.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using kes::test::Json;

// Each UTF-16 unit is cut to one char, which is exact only for ASCII; the box texts the tests
// compare are ASCII.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Each test starts with a dialog already made. It fills m_userContexts by AddUser, scripts the
// broker with Offer or SetScenario, calls the dialog directly, and then compares the boxes, the
// log, the broker's requests and the recorded dialogs with what it expects.
class OfferListTest : public kes::test::ConnectDlgTest {
protected:
    void SetUp() override {
        kes::test::ConnectDlgTest::SetUp();
        MakeDialog();
    }
    // A logged-in user, as the login leaves it.
    CKSUserContext* AddUser(const char16_t* name, const char16_t* session, std::uint32_t policy = 0) {
        // The new context starts with the reference held here. Release gives that up after Add, so
        // the list's reference keeps the user alive. The returned pointer is borrowed: do not use
        // it after the user leaves m_userContexts, as RemoveAll makes him do in the table tests.
        auto* user = new CKSUserContext(name, u"corp", u"");
        user->m_sessionId = session;
        user->m_userPolicy.m_flags = policy;
        m_dialog->m_userContexts.Add(user);
        user->Release();
        return user;
    }
    // The argument is the JSON array of replies, brackets included, and is spliced in as the
    // method's value. A failed ASSERT here leaves only this helper; the calling test runs on with
    // the failure recorded.
    void Offer(const std::string& replies) {
        ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.connection_list": )" + replies + "}}"));
    }
    // Answers every box with OK, or closes it as the program does, and keeps its text.
    std::unique_ptr<kes::test::ModalResponder> Boxes(bool closeByProgram = false) {
        // The callback captures this and writes m_boxes, so the responder must be gone before the
        // fixture is. The text is stored before the box is answered, so a caller that was held up
        // by the box finds it in Shown() afterwards.
        return std::make_unique<kes::test::ModalResponder>([this, closeByProgram](const win::test::ModalFacts& facts) {
            {
                // The lock ends with this inner block. Otherwise Shown() would be blocked for as
                // long as the wait and the closing of the box below take.
                std::lock_guard<std::mutex> hold(m_boxLock);
                m_boxes.push_back(Narrow(facts.text));
            }
            if (closeByProgram) {
                // The box's window can be noticed before the program has entered it in
                // KSOpenMessageBoxes, so the close message waits for the entry. Only the presence
                // of the window counts; the value read into open is not looked at.
                kes::test::WaitUntil(
                    [&] {
                        std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
                        bool open = false;
                        return KSOpenMessageBoxes.Lookup(facts.hwnd, open);
                    },
                    std::chrono::seconds(30));
                SendMessageW(facts.hwnd, KSMSGBOX_CLOSE, 0, 0);
            } else {
                win::test::PressButton(facts.hwnd, IDOK);
            }
        });
    }
    // Returns a copy made under the lock, so a test can poll and compare it while the responder
    // may still add texts.
    std::vector<std::string> Shown() {
        std::lock_guard<std::mutex> hold(m_boxLock);
        return m_boxes;
    }
    // Sets only the id, the name and the session; the rest keeps its defaults. The USB test relies
    // on that: both of its desktops take USB devices until it turns m_usbEnabled off for one.
    static CKSResourceContext Resource(const char16_t* id, const char16_t* name, const char16_t* session) {
        CKSResourceContext resource;
        resource.m_resourceInfo.m_resourceId = id;
        resource.m_displayName = name;
        resource.m_sessionId = session;
        return resource;
    }

    // Guards m_boxes between the responder's callback and the test. The tests clear m_boxes
    // without it, but only before they create the responder for that case.
    std::mutex m_boxLock;
    std::vector<std::string> m_boxes;
};

// A successful call that offers nothing, which is a different reply from the broker's ERROR 4 in
// the failure table.
const char* kEmpty = R"([{"result": {"ERROR": 0, "CONNECTION_LIST": []}}])";
const char* kTwoDesktops = R"([{"result": {"ERROR": 0, "CONNECTION_LIST": [
    {"RESOURCE_ID": "17", "DISPLAY_NAME": "Desk1", "TYPE": "DESKTOP", "OS": "WINDOWS"},
    {"RESOURCE_ID": "18", "DISPLAY_NAME": "Desk2", "TYPE": "DESKTOP", "OS": "UBUNTU"}]}}])";

TEST_F(OfferListTest, AnOfferReplacesTheListAndRunningConnectionsFollowTheSession) {
    CKSUserContext* user = AddUser(u"alice", u"S1");
    // This entry must disappear. If the offer were appended, the count below would be 3 instead of
    // 2 and the head would be Old instead of Desk1.
    user->m_resources.AddTail(Resource(u"99", u"Old", u"S0"));
    // A connection of resource 18 started under an earlier session.
    auto running = std::make_shared<CKSThreadContext>();
    // The connection matches the offer by resource id alone: 18 is in the reply for S1, so its
    // session must change from S0 to S1.
    running->m_sessionId = u"S0";
    running->m_resourceId = u"18";
    running->m_state = CKSThreadContext::STATE_RUNNING;
    m_dialog->m_threadContexts.AddTail(running);
    Offer(kTwoDesktops);
    UseStatusWindow();

    EXPECT_TRUE(m_dialog->UpdateOfferList(u"S1", m_app->m_pStatusWindow.get(), nullptr, false));
    ASSERT_EQ(user->m_resources.GetCount(), 2);
    EXPECT_EQ(std::u16string(user->m_resources.GetHead().m_displayName), u"Desk1");
    EXPECT_EQ(std::u16string(running->m_sessionId), u"S1");
    const auto requests = Requests("Quillane.connection_list");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(kes::test::RequestMember(requests[0], "SESSION_ID")["value"].Str(), "S1");
    const std::string log = m_log->Text();
    const auto listed = log.find("Session(S1) resource list:");
    ASSERT_NE(listed, std::string::npos) << log;
    // Offsets in the log stand for order: the heading first, then 17, then 18, as in the reply.
    EXPECT_LT(listed, log.find("Id(17) - name(Desk1)"));
    EXPECT_LT(log.find("Id(17) - name(Desk1)"), log.find("Id(18) - name(Desk2)"));
    EXPECT_EQ(log.find("USB version("), std::string::npos) << "no user has USB";
    const auto status = m_dialogs->Calls("status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].given.at("text"), "Refreshing resource list...");
    EXPECT_EQ(status[0].given.at("count"), "0") << "shown once, hidden once";
    {
        // The context was put in by hand and is marked running though nothing runs it, so it is
        // taken out, under the list's lock, before the fixture ends.
        CKSAutoLock hold(m_dialog->m_threadContexts.GetLock());
        m_dialog->m_threadContexts.RemoveAll();
    }
}

TEST_F(OfferListTest, BrokerFailuresAsTheUserSeesThem) {
    const struct {
        const char* name;
        const char* reply;
        // When true, the box is closed by KSMSGBOX_CLOSE instead of its OK button. Both expired
        // cases expect the same outcome, so the way the box ends must not matter.
        bool closeByProgram;
        // The expected texts in order. An expired session gives two: the login notice, then the
        // notice for the list that it emptied. For ERROR 7 the broker's text "db down" is put
        // after the program's own sentence.
        std::vector<std::string> boxes;
        bool sessionKept;
        int resourcesLeft;
    } cases[] = {
        {"expired", R"([{"result": {"ERROR": 1, "ERROR_TEXT": "expired"}}])", false,
         {"Your session has expired. Please login again.", "No desktops or applications available."}, false, 0},
        {"expired, box closed by the program", R"([{"result": {"ERROR": 1}}])", true,
         {"Your session has expired. Please login again.", "No desktops or applications available."}, false, 0},
        {"no resources", R"([{"result": {"ERROR": 4, "ERROR_TEXT": "none"}}])", false,
         {"No desktops or applications available."}, true, 0},
        {"other", R"([{"result": {"ERROR": 7, "ERROR_TEXT": "db down"}}])", false,
         {"Unable to retrieve list of available Desktops. db down"}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the previous case's alice would remain with the same session S1, and with
        // several users logged in the empty-offer text would also name the user.
        m_dialog->m_userContexts.RemoveAll();
        CKSUserContext* user = AddUser(u"alice", u"S1");
        user->m_resources.AddTail(Resource(u"17", u"Desk1", u"S1"));
        Offer(c.reply);
        m_boxes.clear();
        {
            auto boxes = Boxes(c.closeByProgram);
            EXPECT_FALSE(m_dialog->UpdateOfferList(u"S1", nullptr, nullptr, false));
            EXPECT_TRUE(kes::test::WaitUntil([&] { return Shown().size() >= c.boxes.size(); }, std::chrono::seconds(30)));
        }
        // The wait above ends at the expected number or more; this exact comparison is what
        // catches a surplus or misordered box.
        EXPECT_EQ(Shown(), c.boxes);
        EXPECT_EQ(user->m_sessionId.IsEmpty(), !c.sessionKept);
        // A failed call keeps the list; an expired session or nothing offered empties it.
        EXPECT_EQ(user->m_resources.GetCount(), c.resourcesLeft);
    }
}

TEST_F(OfferListTest, SilentRefreshesShowNothing) {
    AddUser(u"alice", u"S1");
    for (const char* reply : {R"([{"result": {"ERROR": 1}}])", R"([{"result": {"ERROR": 7, "ERROR_TEXT": "x"}}])",
                              kEmpty}) {
        SCOPED_TRACE(reply);
        Offer(reply);
        auto boxes = Boxes();
        EXPECT_FALSE(m_dialog->UpdateOfferList(u"S1", nullptr, nullptr, true));
        EXPECT_EQ(boxes->Count(), 0);
    }
    // Counted after the loop, so exactly one of these lines may come from the three rounds
    // together.
    EXPECT_EQ(Count("No resource assigned to user"), 1u);
}

TEST_F(OfferListTest, EmptyOffersNameTheUserWhenSeveralAreLoggedIn) {
    const struct {
        const char* name;
        int users;
        std::uint32_t policy;
        // Pending invitations suppress the box only together with ALLOW_INVITATIONS: the third and
        // fourth cases both have 2 of them and differ only in the policy, and only the fourth
        // shows the box.
        std::int32_t invitations;
        const char16_t* reason;
        std::vector<std::string> boxes;
        UINT defaultItem;  // of the tray menu: Switch User, or Options with several users
    } cases[] = {
        {"one user", 1, 0, 0, nullptr, {"No desktops or applications available."}, 1122},
        {"two users", 2, 0, 0, nullptr, {"No desktops or applications available for user alice."}, 1124},
        {"pending invitations", 1, CKSUserPolicy::ALLOW_INVITATIONS, 2, nullptr, {}, 1122},
        {"invitations not allowed", 1, 0, 2, nullptr, {"No desktops or applications available."}, 1122},
        {"a reason", 1, 0, 0, u"R", {"R\r\nNo desktops or applications available."}, 1122},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dialog->m_userContexts.RemoveAll();
        CKSUserContext* user = AddUser(u"alice", u"S1", c.policy);
        // The same number goes into the user and into the reply below, so the two agree whichever
        // the dialog reads.
        user->m_invitationCount = c.invitations;
        // Bob's list is never requested, since only S1 is updated. His presence alone makes the
        // text name alice and moves the tray default from 1122 to 1124.
        if (c.users == 2) AddUser(u"bob", u"S2");
        ASSERT_TRUE(m_stub.SetScenario(std::string(R"({"methods": {"Quillane.connection_list": [{"result": {"ERROR": 0,
            "CONNECTION_LIST": [], "INVITATION_COUNT": )") + std::to_string(c.invitations) + "}}]}}"));
        m_boxes.clear();
        {
            auto boxes = Boxes();
            EXPECT_FALSE(m_dialog->UpdateOfferList(u"S1", nullptr, c.reason, false));
            EXPECT_TRUE(kes::test::WaitUntil([&] { return Shown().size() >= c.boxes.size(); }, std::chrono::seconds(30)));
        }
        EXPECT_EQ(Shown(), c.boxes);
        UINT item = 0;
        // Starts as TRUE, the opposite of the expected value, so the check below also proves that
        // GetMenuDefaultItem wrote it.
        BOOL byPosition = TRUE;
        m_dialog->m_trayIcon.GetMenuDefaultItem(item, byPosition);
        EXPECT_EQ(item, c.defaultItem);
        EXPECT_FALSE(byPosition);
    }
}

TEST_F(OfferListTest, AnUnknownSessionAsksNothing) {
    UseStatusWindow();
    EXPECT_FALSE(m_dialog->UpdateOfferList(u"S9", m_app->m_pStatusWindow.get(), nullptr, false));
    EXPECT_TRUE(m_stub.Requests().empty());
    EXPECT_EQ(Count("Failed to get user context for session(S9)"), 1u);
    // The early way out must also leave the count at 0, or the status window would stay up.
    EXPECT_EQ(m_dialogs->Calls("status")[0].given.at("count"), "0");
}

LRESULT RefreshProbe(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Carries the dialog into the window procedure and the results of its nested refresh back to the
// test, as the procedure has no parameter for them.
struct Probe {
    CKSKestrovaConnectDlg* dialog = nullptr;
    std::atomic<int> handled{0};
    std::atomic<bool> nestedReturnedAtOnce{false};
};
// Points at a local of the test, so it is set only once the dialog is filled in and cleared before
// that local goes. While it is null, the procedure hands every message on.
Probe* g_probe = nullptr;

// The private message calls RefreshOfferList from inside the refresh that is already waiting on
// this thread. A nested call that sent its own requests would meet the 5 second reply, far above
// the 500 ms limit, so the limit separates returning at once from waiting. The result is stored
// before handled is raised.
LRESULT RefreshProbe(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 7 && g_probe) {
        const ULONGLONG start = GetTickCount64();
        g_probe->dialog->RefreshOfferList();
        g_probe->nestedReturnedAtOnce = GetTickCount64() - start < 500;
        ++g_probe->handled;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(OfferListTest, ARefreshEndsWithTheFirstUpdateAndKeepsTheWindowThreadAnswering) {
    AddUser(u"alice", u"S1");
    AddUser(u"bob", u"S2");
    AddUser(u"carol", u"S3");
    AddUser(u"dave", u"");  // logged out: no update
    // The first answer comes after a second, the two others after four more.
    Offer(R"([{"result": {"ERROR": 0, "CONNECTION_LIST": [{"RESOURCE_ID": "1", "DISPLAY_NAME": "D"}]}, "delay": 1},
              {"result": {"ERROR": 0, "CONNECTION_LIST": [{"RESOURCE_ID": "1", "DISPLAY_NAME": "D"}]}, "delay": 5}])");
    ASSERT_NE(RegisterTestClass(u"RefreshProbe", RefreshProbe), 0);
    HWND window = CreateWindowExW(0, u"RefreshProbe", u"", 0, 0, 0, 1, 1, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(window, nullptr);
    Probe probe;
    probe.dialog = m_dialog;
    g_probe = &probe;
    std::thread poster([&] {
        // Three requests at the broker mean that every update is under way and none has been
        // answered for long, so the message falls into the outer call's wait. PostMessageW does
        // not wait for the handler, so this thread can end and be joined.
        if (m_stub.WaitForRequests(3, std::chrono::seconds(30))) PostMessageW(window, WM_USER + 7, 0, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    m_dialog->RefreshOfferList();
    const auto took = std::chrono::steady_clock::now() - start;
    poster.join();
    // The answers come after about 1 and 5 seconds. Returning with the first takes a little over 1
    // second, waiting for all at least 5, and 4.5 lies between.
    EXPECT_LT(took, std::chrono::milliseconds(4500)) << "the slow updates run on";
    // Nothing in the test itself pumps messages before this line, so a handled message shows that
    // RefreshOfferList did so while it waited.
    EXPECT_EQ(probe.handled, 1);
    EXPECT_TRUE(probe.nestedReturnedAtOnce);
    EXPECT_EQ(Requests("Quillane.connection_list").size(), 3u) << "the nested call asked nothing";
    // The other two end on their own.
    EXPECT_TRUE(kes::test::WaitUntil([&] { return Count("UpdateOfferList: exit") == 3; }, std::chrono::seconds(30)));
    // Cleared only after all three updates have logged their exit, because they go on using the
    // dialog after RefreshOfferList has returned.
    g_probe = nullptr;
    DestroyWindow(window);
}

TEST_F(OfferListTest, TwoUsersWithOneResourceEachChooseInTheConnectDialog) {
    CKSUserContext* alice = AddUser(u"alice", u"S1");
    alice->m_resources.AddTail(Resource(u"17", u"Desk1", u"S1"));
    CKSUserContext* bob = AddUser(u"bob", u"S2");
    bob->m_resources.AddTail(Resource(u"18", u"Desk2", u"S2"));
    // A resource id that the session lacks is dropped and the ordinary choice follows.
    m_dialog->m_resourceToPick = u"55";
    m_dialogs->Answer("selectResource", IDCANCEL);
    EXPECT_FALSE(m_dialog->ConnectResources(nullptr));
    EXPECT_TRUE(m_dialog->m_resourceToPick.IsEmpty());
    const auto calls = m_dialogs->Calls("selectResource");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].runs, 1);
    // The lambda holds the list's lock just for the count and lets it go before the result is
    // compared.
    EXPECT_EQ([&] { CKSAutoLock hold(m_dialog->m_threadContexts.GetLock()); return m_dialog->m_threadContexts.GetCount(); }(), 0);
    EXPECT_FALSE(m_app->m_bSelectDesktopOpen);

    // While a Connect dialog is open, another one does not open.
    m_app->m_bSelectDesktopOpen = true;
    // The call returns TRUE although the number of dialogs stays at 1, so the return value does
    // not tell whether a dialog was shown.
    EXPECT_TRUE(m_dialog->ConnectResources(alice));
    EXPECT_EQ(m_dialogs->Calls("selectResource").size(), 1u);
    m_app->m_bSelectDesktopOpen = false;
}

// Makes one line of the override per device, ended by a newline so that several can be joined.
// Only the id, the first name and the instance differ: Stick(2) gives id=2, "Stick 2" and an
// instance ending in S2.
std::string Stick(int id) {
    return "device id=" + std::to_string(id) + " vendor=0001 product=0002 class=08 subclass=06 protocol=50 state=0"
           " first=\"Stick " + std::to_string(id) + "\" second=\"Maker\" instance=\"USB\\VID_0001&PID_0002\\S" +
           std::to_string(id) + "\"\n";
}

TEST_F(OfferListTest, FreeUsbDevicesGoToTheOneUsbDesktopOrTheUserPicksAmongSeveral) {
    kes::test::InstallUsbRedirector();
    kes::test::InstallUsbRedirectorService();
    kes::test::WriteUsbOverride(Stick(1) + Stick(2));
    auto boxes = Boxes();  // the connection monitor shows the connections' failures
    // The manager looks for the redirector when it is made: made again now that it is there.
    if (m_dialog->m_pUSBManager) m_dialog->m_pUSBManager->Release();
    // The test and the dialog share this one pointer, so what is initialized and cached through
    // usb is what ConnectResources finds. The cache must be filled first, or there would be no
    // free devices to offer.
    USBManager* usb = m_dialog->m_pUSBManager = USBManager::GetInstance();
    ASSERT_TRUE(usb->Initialize(20020, true));
    ASSERT_TRUE(usb->UpdateUSBCache(nullptr, true));
    // USB is granted at two levels: here for the user, and per desktop in m_usbPolicy, which is
    // changed further down.
    CKSUserContext* alice = AddUser(u"alice", u"S1", CKSUserPolicy::USB_ENABLED);
    alice->m_resources.AddTail(Resource(u"17", u"Desk1", u"S1"));
    alice->m_resources.AddTail(Resource(u"18", u"Desk2", u"S1"));

    // Two desktops that take USB devices: the user picks one, and cancelling connects nothing.
    m_dialog->m_bAnyMachine = true;
    m_dialogs->Answer("selectUSBDesktop", IDCANCEL);
    EXPECT_FALSE(m_dialog->ConnectResources(alice));
    ASSERT_EQ(m_dialogs->Calls("selectUSBDesktop").size(), 1u);
    EXPECT_EQ(m_dialogs->Calls("selectUSBDesktop")[0].runs, 1);
    EXPECT_EQ([&] { CKSAutoLock hold(m_dialog->m_threadContexts.GetLock()); return m_dialog->m_threadContexts.GetCount(); }(), 0);
    EXPECT_FALSE(m_dialog->m_bAnyMachine) << "used once";

    // One of them without USB: it is the target without a question, and its connection shares
    // the free devices once configured.
    {
        CKSAutoLock hold(alice->GetLock());
        // The tail is resource 18, added last, which leaves 17 as the only USB desktop. The change
        // is made under the user's lock.
        alice->m_resources.GetTail().m_usbPolicy.m_usbEnabled = false;
    }
    ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.connection_start": [{"result": {"ERROR": 0,
        "STATUS": "DONE"}}], "Quillane.get_resource_configuration": [{"result": {"ERROR": 0, "TYPE": "HPRGS"}}],
        "Quillane.set_connection_status": [{"result": {"ERROR": 0}}]}})"));
    // Set again because the cancelled call has cleared it. The dialog count below stays at 1,
    // which shows that no second question was asked.
    m_dialog->m_bAnyMachine = true;
    EXPECT_TRUE(m_dialog->ConnectResources(alice));
    EXPECT_EQ(m_dialogs->Calls("selectUSBDesktop").size(), 1u);
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            Pump();
            return Count("ProcessConnection: exit") == 2;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(Count("Select unshared USB devices to redirect to resource(17)"), 1u);
    // A zero proves something only because both ProcessConnection exits were awaited above;
    // checked earlier, it could merely mean that the line had not been written yet.
    EXPECT_EQ(Count("Select unshared USB devices to redirect to resource(18)"), 0u);
    // The monitor is done with them before the dialog goes.
    EXPECT_TRUE(kes::test::WaitUntil(
        [&] {
            Pump();
            // Both must hold: no connection left in the list and no modal window still open, since
            // the boxes for failed connections can outlast the work itself. Pump keeps this
            // thread's windows answering between the polls.
            return [&] { CKSAutoLock hold(m_dialog->m_threadContexts.GetLock()); return m_dialog->m_threadContexts.GetCount(); }() == 0 && win::test::ModalLoopWindows().empty();
        },
        std::chrono::seconds(60)));
    // Taken down in the reverse order of the setup, and only after the last connection that could
    // use the devices is gone.
    usb->Uninitialize();
    kes::test::StopUsbRedirectorService();
}

}  // namespace
