/*
 * Drives the Broker page inside its options sheet, with a config, a communicator and an address
 * list owned by the fixture behind it. A test prepares those three objects, opens the page, acts
 * on it through window messages and direct OnApply calls, then looks at the controls, the message
 * boxes, the communicator and the stored config. Stubs on port 443 and a DNS record play the
 * broker, so both the good and the failing answers come from real connections. Preparation has to
 * come before Open, because the page takes its first address from the list while it opens.
 */
#include "connect/dialogs/options/KSBrokerTab.h"

#include "connect/dialogs/login/BrokerPeers_test.h"
#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/security/Identity.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/gui/KSMruComboBox.h"

namespace kes::test {
namespace {

using namespace win;

constexpr const char16_t* kResponds = u"Connection Broker responds.";

class KSBrokerTabTest : public OptionsPageTest<CKSBrokerTab> {
protected:
    // Discovery is switched off so that a page opens with the check box clear and an editable
    // address. The host receives raw pointers, so the fixture stays the owner of both objects.
    void SetUp() override {
        OptionsPageTest::SetUp();
        m_config = std::make_unique<CKSConnectConfig>();
        m_config->SetAutoDiscover(false);
        m_communicator = std::make_unique<CKSBrokerCommunicator>(u"", false, false);
        m_host.config = m_config.get();
        m_host.communicator = m_communicator.get();
        m_addresses = MakeList();
    }
    // The base goes first: the page and the host hold raw pointers into the list, the communicator
    // and the config, which must outlive their use.
    void TearDown() override {
        OptionsPageTest::TearDown();
        m_addresses.reset();
        m_communicator.reset();
        m_config.reset();
    }
    // Key and value format have to be set before LoadMRU, which reads with them. Saving after each
    // add puts an entry in the store at once, so a later LoadMRU can find it again.
    static std::unique_ptr<CKSMruComboBox> MakeList() {
        auto list = std::make_unique<CKSMruComboBox>();
        list->SetMRURegKey(u"AddrMRU");
        list->SetMRUValueFormat(u"Addr_%d");
        list->SetAutoRefreshAfterAdd(TRUE);
        list->SetAutoSaveAfterAdd(TRUE);
        list->LoadMRU();
        return list;
    }
    CKSBrokerTab& Open() {
        CKSBrokerTab& page = Show(m_addresses.get(), &m_host);
        Pump();   // the posted first selection
        return page;
    }
    // Types into the address box as a person does: the text, then the box's edit notice.
    void TypeAddress(const std::u16string& text) {
        // The edit notice is sent by hand to the page, which is where the combo box would send it.
        // SendMessage returns after the page has handled it, so a test can check the result on its
        // next line.
        SetWindowTextW(Item(1019), text.c_str());
        SendMessageW(m_page->m_hWnd, WM_COMMAND, MAKELONG(1019, CBN_EDITCHANGE), reinterpret_cast<LPARAM>(Item(1019)));
    }
    // The boxes that Test brings, answered with OK.
    std::vector<std::u16string> Test(DWORD wait = 30000) {
        // Test makes a network connection before it shows its box, hence the generous default
        // wait.
        return AnswerModals({IDOK}, [&] { Click(1025); }, wait);
    }

    std::unique_ptr<CKSConnectConfig> m_config;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
    std::unique_ptr<CKSMruComboBox> m_addresses;
};

TEST_F(KSBrokerTabTest, TestSaysWhetherTheBrokerAnswersAndIsNewEnough) {
    auto stub = StubAt443(11);
    m_communicator->SetTrust(TrustOfStub(*stub));
    const std::u16string address = Wide(stub->Address());
    const std::u16string tooOld =
        u"Kestrova Connect 2024.1 requires Connection Broker 8.1.44, or higher. Please, contact your System "
        u"Administrator.";
    const std::u16string noVersion =
        u"Unable to communicate with the Connection Broker. Please ensure that a valid Kestrova address is entered "
        u"in the Kestrova Connect Options dialog.";
    // The first three rows sit around the minimum 8.1.44: 8.1.43 is one too low, 8.1.44 itself
    // passes, and 8.2 passes although it has only two parts. The last two rows answer without a
    // version: a plain page counts as failed communication, a redirect to another host as some
    // other web server.
    const struct {
        const char* scenario;
        std::u16string said;
    } cases[] = {
        {R"({"version": "8.1.43"})", tooOld},
        {R"({"version": "8.1.44"})", kResponds},
        {R"({"version": "8.2"})", kResponds},
        {R"({"pages": {"/index.pl?action=cb_version": [{"body": "<html>up</html>"}]}})", noVersion},
        {R"({"pages": {"/index.pl?action=cb_version": [{"redirect": "https://elsewhere.test/", "status": 302}]}})",
         u"A Webserver is running (" + address + u") but it's not a broker."},
    };
    Open();
    TypeAddress(address + u":8443");   // the port is dropped: the check goes to 443
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        ASSERT_TRUE(stub->SetScenario(c.scenario));
        // Comparing the whole vector also proves that exactly one box appears for each click. The
        // address stays the same between rows, so a changed answer shows that every click asks the
        // broker afresh.
        EXPECT_EQ(Test(), std::vector<std::u16string>{c.said});
    }
    // The running communicator never moved.
    EXPECT_EQ(std::u16string(m_communicator->GetAddress()), u"");

    // A loopback address other than the stub's, with nothing listening on it. Error 10061 is
    // Winsock's refused connection, so the message must carry the socket error through to the
    // user.
    const std::u16string down = Wide(PrivateLoopback(12));
    TypeAddress(down);
    const auto said = Test();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], u"The specified Connection Broker address is unreachable, error 10061. Check that you can ping "
                       u"the Connection Broker.");

    TypeAddress(u":443");   // no host at all
    EXPECT_EQ(Test(),
              std::vector<std::u16string>{u"The Connection Broker address is not valid. You may enter an IP or a DNS "
                                          u"name. Please enter a valid address."});
}

TEST_F(KSBrokerTabTest, AHostAndPortIsAppliedOnPort443AndKeptAsTyped) {
    // Added before Open, so the page's first selection has an entry to show.
    m_addresses->AddToMRU(u"127.0.0.1");
    Open();
    EXPECT_EQ(Text(1019), u"127.0.0.1");
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "broker-333.png"));
    EXPECT_FALSE(Visible(1020));

    // Edited and edited back: nothing to apply.
    TypeAddress(u"127.0.0.2");
    EXPECT_TRUE(m_page->m_bModified);
    // The blanks are trimmed before the text is compared with the applied address, so this counts
    // as unchanged and the page's modified mark is taken back.
    TypeAddress(u" 127.0.0.1 ");
    EXPECT_FALSE(m_page->m_bModified);

    TypeAddress(u"127.0.0.2:8443");
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(std::u16string(m_communicator->GetAddress()), u"127.0.0.2");
    EXPECT_EQ(m_communicator->GetPort(), 443);
    EXPECT_EQ(std::u16string(m_addresses->GetMostRecent()), u"127.0.0.2:8443");
    EXPECT_EQ(std::u16string(CKSConnectConfig().GetBrokerAddress()), u"127.0.0.2");   // writable as an administrator
    EXPECT_FALSE(m_page->m_bModified);
}

TEST_F(KSBrokerTabTest, AnEmptyAddressIsRefusedByTheWritableRule) {
    const struct {
        bool administrator;
        std::u16string said;
    } cases[] = {
        {true, u"The Connection Broker address is not valid. You may enter an IP or a DNS name. Please enter a valid "
               u"address."},
        {false, u"The Connection Broker address is not valid. Please contact the administrator for help."},
    };
    for (const auto& c : cases) {
        std::unique_ptr<win::test::ScopedIdentity> as;
        // Held by a pointer outside the if, so the identity lasts through Open and OnApply and
        // ends with this round of the loop.
        if (!c.administrator) as = std::make_unique<win::test::ScopedIdentity>(win::test::MakeIdentity(u"alice", 1001, false));
        Open();
        // Without write access only Test is left to use.
        EXPECT_EQ(Enabled(1028), c.administrator);
        EXPECT_EQ(Enabled(1019), c.administrator);
        EXPECT_EQ(Enabled(5007), c.administrator);
        EXPECT_TRUE(Enabled(1025));
        BOOL applied = TRUE;
        // The list has no entries here, so the address is empty. OnApply stops in its message box
        // until that is answered, which is why it runs inside AnswerModals and hands its result
        // out through applied.
        EXPECT_EQ(AnswerModals({IDOK}, [&] { applied = m_page->OnApply(); }), std::vector<std::u16string>{c.said});
        EXPECT_FALSE(applied);
        // A combo box passes the focus on to its inner edit control, so either window is accepted.
        const HWND focus = GetFocus();
        EXPECT_TRUE(focus == Item(1019) || GetParent(focus) == Item(1019));
    }
}

TEST_F(KSBrokerTabTest, DiscoveryOnTheCheckBoxFindsTheRecordAndTheCommunicatorKeepsItAfterCancel) {
    auto stub = StubAt443(21);
    // Publishes the stub's address as the service record, and must stay alive while the click
    // below looks it up.
    BrokerRecord record("tab.test", stub->Address());
    Open();
    EXPECT_FALSE(Checked(1028));
    Click(1028);
    EXPECT_EQ(Text(1019), Wide(stub->Address()));
    // While discovery is on the address comes from the record, so the box is closed to typing.
    EXPECT_FALSE(Enabled(1019));
    EXPECT_TRUE(m_communicator->GetAutoDiscover());
    // Closing without OnApply separates the two effects: the click has already changed the running
    // communicator, while the stored setting is written by apply and so stays off.
    m_sheet->DestroyWindow();   // cancelled
    EXPECT_TRUE(m_communicator->GetAutoDiscover());
    EXPECT_FALSE(CKSConnectConfig().GetAutoDiscover());
}

TEST_F(KSBrokerTabTest, InShellModeTheListMovesToAnEmptyMachineList) {
    m_config->SetBrokerAddress(u"machine.broker.test");
    m_addresses->AddToMRU(u"user.broker.test");
    m_host.shell = true;
    Open();
    ASSERT_TRUE(Visible(1020));
    EXPECT_EQ(SendMessageW(Item(1020), CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(Item(1020), CB_GETCURSEL, 0, 0), 0);
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "broker-333-shell.png"));

    // CB_SETCURSEL does not raise CBN_SELCHANGE, so the notice is sent separately.
    SendMessageW(Item(1020), CB_SETCURSEL, 1, 0);
    SendMessageW(m_page->m_hWnd, WM_COMMAND, MAKELONG(1020, CBN_SELCHANGE), reinterpret_cast<LPARAM>(Item(1020)));
    EXPECT_TRUE(m_page->m_bModified);
    // The machine list starts empty and is filled from the configured broker address. The
    // fixture's own list object now shows that entry, so the page switched the borrowed list
    // instead of using a second one.
    EXPECT_EQ(Text(1019), u"machine.broker.test");
    EXPECT_EQ(std::u16string(m_addresses->GetMostRecent()), u"machine.broker.test");
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_EQ(CKSConnectConfig().GetBrokerRegistryStorage(), 1u);
    // The user's list was saved where it was.
    m_addresses->m_bMachineWide = FALSE;
    // Pointing the same object back at the user's store and reloading shows that the move left the
    // old entries in place.
    m_addresses->LoadMRU();
    EXPECT_EQ(std::u16string(m_addresses->GetMostRecent()), u"user.broker.test");
}

}  // namespace
}  // namespace kes::test
