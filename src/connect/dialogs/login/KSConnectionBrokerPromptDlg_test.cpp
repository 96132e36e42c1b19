/*
 * Runs the real prompt against stub brokers and test DNS records, and checks both what it says and
 * what it leaves behind. DoModal occupies the test's thread, so Run starts a worker thread that
 * plays the user through posted commands and answers each message box. Once the prompt has closed,
 * the tests look at the communicator, the stored settings and the address history. PromptFixture
 * takes its window system as a base class, so the same set-up serves the headless tests and the
 * one driven by real mouse and keyboard input.
 */
#include "connect/dialogs/login/KSConnectionBrokerPromptDlg.h"

#include "connect/dialogs/login/BrokerPeers_test.h"
#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/gui/KSMruComboBox.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <functional>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

constexpr const char16_t* kInvalidForAdministrators =
    u"The Connection Broker address is not valid. You may enter an IP or a DNS name. Please enter a valid address.";
// OnOK shows this text whenever its silent test fails, whatever the cause, while the text above
// answers a blank field.
constexpr const char16_t* kRefused =
    u"The configured Connection Broker address is not set or is refusing connections.\nA valid Connection Broker "
    u"address must be set before you can continue.";

std::u16string TextOf(HWND window) {
    WCHAR text[300] = {};
    GetWindowTextW(window, text, 300);
    return text;
}

constexpr UINT kTakePicture = WM_APP + 1;

// The prompt that draws its picture on its own thread when asked (lParam: the file path).
class PicturedPrompt : public CKSConnectionBrokerPromptDlg {
public:
    using CKSConnectionBrokerPromptDlg::CKSConnectionBrokerPromptDlg;

protected:
    // lParam points to a string owned by the sender, so the message must be sent, not posted: the
    // sender then waits, and the string outlives the drawing.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kTakePicture) {
            // What is still to be painted first, as a person would see it a moment later.
            RedrawWindow(m_hWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
            return win::test::WriteWindowPng(m_hWnd, *reinterpret_cast<const std::string*>(lParam)) ? 1 : 0;
        }
        return CKSConnectionBrokerPromptDlg::WindowProc(message, wParam, lParam);
    }
};

// The prompt's world: the program's settings, communicator and administrator flag, and the
// address history of the current user.
template <typename Base>
class PromptFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before anything is built.
        if (this->IsSkipped()) return;
        m_config = std::make_unique<CKSConnectConfig>();
        // Discovery is off unless a test turns it on; otherwise each prompt would begin with a
        // lookup when it opens.
        m_config->SetAutoDiscover(false);
        // The communicator starts without an address, so a test can tell whether the prompt has
        // set one.
        m_communicator = std::make_unique<CKSBrokerCommunicator>(u"", false, false);
        m_host.config = m_config.get();
        m_host.communicator = m_communicator.get();
    }
    void TearDown() override {
        Base::TearDown();
        // After a skipped SetUp both pointers are still null, and these resets do nothing.
        m_communicator.reset();
        m_config.reset();
    }
    // The key and value format must equal those in the prompt's constructor, or the prompt would
    // read another list. Each call puts its address in front, so the last one remembered is the
    // most recent.
    static void Remember(const std::u16string& address) {
        CKSMruComboBox list;
        list.SetMRURegKey(u"AddrMRU");
        list.SetMRUValueFormat(u"Addr_%d");
        list.AddToMRU(address.c_str());
    }
    static std::u16string MostRecent() {
        CKSMruComboBox list;
        list.SetMRURegKey(u"AddrMRU");
        list.SetMRUValueFormat(u"Addr_%d");
        // Saving is turned off so that merely looking at the history does not write it back.
        list.SetAutoSaveOnDestroy(FALSE);
        list.LoadMRU();
        return static_cast<const WCHAR*>(list.GetMostRecent());
    }
    // The test's root, or KES_TEST_PICTURES when set, to be looked at.
    std::string PictureFolder() const {
        const char* folder = std::getenv("KES_TEST_PICTURES");
        return folder != nullptr ? std::string(folder) : this->RootPath();
    }
    // Makes the communicator trust the stub, which the connection check needs before it can
    // succeed.
    void UseStub(const BrokerStub& stub) { m_communicator->SetTrust(TrustOfStub(stub)); }

    // Runs the prompt modally here while `driver` works it from another thread; its result.
    INT_PTR Run(const std::function<void(HWND prompt)>& driver) {
        PicturedPrompt prompt(nullptr, &m_host);
        // The worker may capture everything by reference because it is joined before this function
        // returns. An assertion that fails inside the driver leaves only the driver, and
        // EndIfLeftOpen still follows.
        std::thread worker([&] {
            HWND window = win::test::WaitForModal(20000);
            if (window == nullptr) {
                ADD_FAILURE() << "the prompt did not open";
                return;
            }
            driver(window);
            EndIfLeftOpen(window);
        });
        const INT_PTR result = prompt.DoModal();
        worker.join();
        return result;
    }
    // A driver that stopped early leaves the window open: it is ended, so the test fails, not hangs.
    static void EndIfLeftOpen(HWND window) {
        // The last command was only posted, so the prompt gets up to ten seconds to close by
        // itself before it is ended by force.
        if (WaitUntil([&] { return !IsWindow(window); }, std::chrono::seconds(10))) return;
        ADD_FAILURE() << "the window was left open";
        win::test::EndModal(window, IDCANCEL);
        // Wakes the modal loop, which may be idle waiting for a message, so that it notices the
        // end.
        PostMessageW(window, WM_NULL, 0, 0);
    }
    // The answer boxes of a command posted to the prompt, each answered with the button.
    static std::vector<std::u16string> Command(HWND prompt, int id, const std::vector<int>& buttons,
                                               DWORD wait = 30000) {
        // Posted because the handler may open a message box: a sent message would hold this thread
        // until someone answered that box, and this thread is the one that answers.
        PostMessageW(prompt, WM_COMMAND, static_cast<WPARAM>(id), 0);
        std::vector<std::u16string> texts;
        std::vector<HWND> answered = {prompt};
        for (int button : buttons) {
            HWND box = win::test::WaitForModal(wait, answered);
            // Windows already handled are left out of the search, beginning with the prompt
            // itself. If no box comes in time, the texts gathered so far are returned, so an empty
            // result with a 3000 ms wait means that the command raised no box.
            if (box == nullptr) break;
            if (auto facts = win::test::ReadModal(box)) texts.push_back(facts->text);
            win::test::PressButton(box, button);
            EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box); }, std::chrono::seconds(10)));
            answered.push_back(box);
        }
        return texts;
    }
    static void Type(HWND prompt, const std::u16string& text) {
        win::test::SetControlText(prompt, 1019, text);
        // Setting text from a program raises no CBN_EDITCHANGE, so it is posted by hand. Without
        // it m_changed stays false and OK would close the prompt without applying anything. Posted
        // messages keep their order, so it is handled before a command posted afterwards.
        PostMessageW(prompt, WM_COMMAND, MAKELONG(1019, CBN_EDITCHANGE), reinterpret_cast<LPARAM>(GetDlgItem(prompt, 1019)));
    }

    // Holds plain pointers to the two objects below, which TearDown destroys only after the prompt
    // has gone.
    RecordingOptionsHost m_host;
    std::unique_ptr<CKSConnectConfig> m_config;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
};

class KSConnectionBrokerPromptDlgTest : public PromptFixture<HeadlessWindows> {};

TEST_F(KSConnectionBrokerPromptDlgTest, DiscoveryAtOpenReplacesTheRecentAddressAndAnUneditedOneEndsWithIdok) {
    auto stub = StubAt443(31);
    UseStub(*stub);
    BrokerRecord record("prompt.test", stub->Address());
    m_config->SetAutoDiscover(true);
    m_config->SetBrokerAddress(u"configured.broker.test");
    Remember(u"old.broker.test");
    const std::u16string found = Wide(stub->Address());

    const INT_PTR result = Run([&](HWND prompt) {
        // Discovery runs from a posted command after the prompt opens, so the remembered address
        // may show first and is waited out.
        EXPECT_TRUE(WaitUntil([&] { return TextOf(GetDlgItem(prompt, 1019)) == found; }, std::chrono::seconds(30)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(prompt, 1019)));
        const std::string picture = PictureFolder() + "/prompt-156.png";
        EXPECT_EQ(SendMessageW(prompt, kTakePicture, 0, reinterpret_cast<LPARAM>(&picture)), 1);
        EXPECT_EQ(Command(prompt, IDOK, {IDOK}, 3000), std::vector<std::u16string>{});
    });
    EXPECT_EQ(result, IDOK);
    // Unedited: nothing applied.
    EXPECT_EQ(std::u16string(m_communicator->GetAddress()), u"");
    // A newly made configuration object is asked, so the check is on what was stored and not on
    // the copy the prompt worked with.
    EXPECT_EQ(std::u16string(CKSConnectConfig().GetBrokerAddress()), u"configured.broker.test");
}

TEST_F(KSConnectionBrokerPromptDlgTest, TestWithNothingDiscoveredSaysSoByTheAdministratorFlag) {
    BrokerRecord record("nothing.test", "");
    m_config->SetAutoDiscover(true);
    const struct {
        bool administrator;
        std::u16string said;
    } cases[] = {
        {true, u"Unable to obtain Connection Broker address automatically. Make sure the DNS service record is properly "
               u"configured."},
        {false, u"Unable to obtain Connection Broker address automatically."},
    };
    // No history is remembered here, so the prompt has neither a recent nor a discovered address
    // and Test stops at the message for that case. The flag is set before each prompt opens.
    for (const auto& c : cases) {
        m_host.administrator = c.administrator;
        Run([&](HWND prompt) {
            EXPECT_EQ(Command(prompt, 1025, {IDOK}), std::vector<std::u16string>{c.said});
            // Test leaves the prompt open, so it is cancelled and the question answered with Yes;
            // otherwise Run would report a window left open.
            Command(prompt, IDCANCEL, {IDYES});
        });
    }
}

TEST_F(KSConnectionBrokerPromptDlgTest, OkRefusesAnEmptyOrUnreachableAddressAndANonAdministratorLeavesTheMachineAlone) {
    auto stub = StubAt443(33);
    UseStub(*stub);
    m_host.administrator = false;
    m_config->SetBrokerAddress(u"configured.broker.test");
    const std::u16string reachable = Wide(stub->Address());
    const INT_PTR result = Run([&](HWND prompt) {
        // The administrator's text for everyone: the address is missing, not wrong.
        EXPECT_EQ(Command(prompt, IDOK, {IDOK}), std::vector<std::u16string>{kInvalidForAdministrators});
        // Nothing answers at this address, so the refusal comes from the test of the connection
        // and not from the check for a blank field.
        Type(prompt, Wide(PrivateLoopback(34)));
        EXPECT_EQ(Command(prompt, IDOK, {IDOK}), std::vector<std::u16string>{kRefused});
        EXPECT_TRUE(IsWindow(prompt));
        // The connection test ignores the typed 8443 and uses 443, where the stub listens.
        // Afterwards the communicator holds the bare host and port 443, and only the history keeps
        // the port.
        Type(prompt, reachable + u":8443");
        EXPECT_EQ(Command(prompt, IDOK, {IDOK}, 3000), std::vector<std::u16string>{});
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(std::u16string(m_communicator->GetAddress()), reachable);
    EXPECT_EQ(m_communicator->GetPort(), 443);
    EXPECT_EQ(MostRecent(), reachable + u":8443");
    EXPECT_EQ(std::u16string(CKSConnectConfig().GetBrokerAddress()), u"configured.broker.test");
}

TEST_F(KSConnectionBrokerPromptDlgTest, AnAdministratorsAddressBecomesTheMachines) {
    auto stub = StubAt443(35);
    UseStub(*stub);
    const std::u16string reachable = Wide(stub->Address());
    EXPECT_EQ(Run([&](HWND prompt) {
                  Type(prompt, reachable);
                  // Test reads the field without touching m_address or m_changed, so the OK that
                  // follows still counts the address as changed and stores it.
                  EXPECT_EQ(Command(prompt, 1025, {IDOK}), std::vector<std::u16string>{u"Connection Broker responds."});
                  EXPECT_EQ(Command(prompt, IDOK, {IDOK}, 3000), std::vector<std::u16string>{});
              }),
              IDOK);
    EXPECT_EQ(std::u16string(CKSConnectConfig().GetBrokerAddress()), reachable);
}

TEST_F(KSConnectionBrokerPromptDlgTest, EscapeAsksAndNoKeepsThePrompt) {
    const std::u16string question =
        u"You must enter a valid Connection Broker address when running in Shell mode.\r\nCancelling without a valid "
        u"address will quit the application. Are you sure you want to quit?";
    const INT_PTR result = Run([&](HWND prompt) {
        // No must leave the prompt as it was, and the second Cancel must ask again instead of
        // closing at once.
        EXPECT_EQ(Command(prompt, IDCANCEL, {IDNO}), std::vector<std::u16string>{question});
        EXPECT_TRUE(IsWindow(prompt));
        EXPECT_EQ(Command(prompt, IDCANCEL, {IDYES}), std::vector<std::u16string>{question});
    });
    EXPECT_EQ(result, IDCANCEL);
}

}  // namespace
}  // namespace kes::test

namespace kes::test {
namespace {

class KSConnectionBrokerPromptOnScreen : public PromptFixture<ScreenWindows> {
protected:
    // True when the tool exits with 0, so a search that finds no window is simply false and can be
    // repeated in a wait.
    bool X(const std::vector<std::string>& argv) { return Tool(argv) == 0; }
    bool ClickAt(HWND control) {
        RECT r{};
        GetWindowRect(control, &r);
        // Twelve pixels from the left edge falls in the combo box's text part, away from the arrow
        // at its right end.
        return X({"xdotool", "mousemove", std::to_string(r.left + 12), std::to_string((r.top + r.bottom) / 2),
                  "click", "1"});
    }
};

TEST_F(KSConnectionBrokerPromptOnScreen, APersonTypesTestsPicksAnEarlierAddressAndPressesReturn) {
    auto stub = StubAt443(41);
    UseStub(*stub);
    const std::string reachable = stub->Address();
    Remember(Wide(reachable));
    Remember(Wide(PrivateLoopback(42)));   // the most recent, where nothing answers

    const INT_PTR result = Run([&](HWND prompt) {
        // Real mouse and key input goes to whatever is on the screen, so the window must be
        // visible there before the first click.
        ASSERT_TRUE(WaitUntil([&] { return X({"xdotool", "search", "--onlyvisible", "--name",
                                               "^Connection Broker Configuration$"}); },
                              std::chrono::seconds(20)));
        const HWND combo = GetDlgItem(prompt, 1019);
        ASSERT_TRUE(ClickAt(combo));
        // Empties the prefilled field from its end; the wait below for the exact text would catch
        // any leftover characters.
        ASSERT_TRUE(X({"xdotool", "key", "End", "key", "--repeat", "40", "BackSpace"}));
        ASSERT_TRUE(X({"xdotool", "type", "--delay", "30", reachable + ":8443"}));
        ASSERT_TRUE(WaitUntil([&] { return TextOf(combo) == Wide(reachable + ":8443"); }, std::chrono::seconds(20)));

        ASSERT_TRUE(ClickAt(GetDlgItem(prompt, 1025)));
        HWND box = win::test::WaitForModal(30000, {prompt});
        ASSERT_NE(box, nullptr);
        const auto facts = win::test::ReadModal(box);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->text, u"Connection Broker responds.");
        const std::string caption = CKSString(facts->caption.c_str()).ToStdString();
        ASSERT_TRUE(WaitUntil([&] { return X({"xdotool", "search", "--onlyvisible", "--name", "^" + caption + "$"}); },
                              std::chrono::seconds(20)));
        // The key goes to the box through the window system and presses its default button, with
        // no button named.
        ASSERT_TRUE(X({"xdotool", "key", "Return"}));
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box); }, std::chrono::seconds(20)));

        // The history's drop-down, the earlier address picked from it by keys. F4: the window
        // system's combo box does not take Alt+Down (a system key) yet.
        ASSERT_TRUE(ClickAt(combo));
        ASSERT_TRUE(X({"xdotool", "key", "F4"}));
        ASSERT_TRUE(WaitUntil([&] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; },
                              std::chrono::seconds(20)));
        // Testing does not add to the history, so the list still has two entries: the silent
        // address at 0 and the stub's at 1. Home goes to 0, Down to 1, and Return closes the list
        // on it.
        ASSERT_TRUE(X({"xdotool", "key", "Home", "key", "Down", "key", "Return"}));
        ASSERT_TRUE(WaitUntil([&] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; },
                              std::chrono::seconds(20)));
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
        EXPECT_EQ(TextOf(combo), Wide(reachable));
        // With the list closed, Return reaches the default button, OK. The picked address differs
        // from the prefilled one, so it counts as changed and is applied.
        ASSERT_TRUE(X({"xdotool", "key", "Return"}));
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(std::u16string(m_communicator->GetAddress()), Wide(reachable));
    // Applying moved the picked address to the front, while the one typed with a port was only
    // tested and left no trace.
    EXPECT_EQ(MostRecent(), Wide(reachable));
}

}  // namespace
}  // namespace kes::test
