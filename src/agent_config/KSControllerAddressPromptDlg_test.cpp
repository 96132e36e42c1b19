// The broker-address prompt as the agent's "broker" command runs it: the applet library's
// SetBrokerAddress export.
#include "agent_config/RunningAgent_test.h"
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "support/ControlPanelHost.h"
#include "support/ModalResponder.h"

#include <cstdlib>
#include <functional>

namespace kes::test {
namespace {

using namespace win;

// The prompt, told from message boxes by its address field.
bool IsPrompt(const win::test::ModalFacts& facts) {
    for (const auto& c : facts.controls)
        if (c.id == 5054) return true;
    return false;
}

// Each test starts with two configured brokers and a foreground lock timeout of 200000, so that
// both an overwritten list and a timeout reset to 0 can be seen. RunPrompt drives the dialog
// through the applet library, and the two static readers fetch the resulting state afresh.
class PromptTest : public RunningAgent {
protected:
    void SetUp() override {
        RunningAgent::SetUp();
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteString(u"BrokerAddress", u"b1.example,b2.example"));
        ASSERT_TRUE(SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<PVOID>(200000),
                                          SPIF_UPDATEINIFILE));
    }
    static std::u16string BrokerAddress() {
        CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, true);
        WCHAR value[512] = {};
        // The marker keeps a missing value apart from one that is stored but empty.
        if (!key.ReadString(u"BrokerAddress", value, sizeof value)) return u"(none)";
        return value;
    }
    static DWORD ForegroundLockTimeout() {
        // If the query fails, this odd start value survives and a comparison with 0 fails too,
        // instead of passing by accident.
        DWORD value = 12345;
        SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &value, 0);
        return value;
    }
    // Runs the prompt; `act` gets the dialog when it shows.
    void RunPrompt(const std::function<void(HWND)>& act) {
        ControlPanelHost host(KES_AGENT_CONFIG_CPL);
        // A failed ASSERT leaves just this helper; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(host.Loaded());
        // The responder has to exist before SetBrokerAddress is called, because that call does not
        // return until the modal prompt has ended. Other dialogs are not passed to `act`.
        ModalResponder answer([&](const win::test::ModalFacts& facts) {
            if (IsPrompt(facts)) act(facts.hwnd);
        });
        host.SetBrokerAddress();
    }
};

TEST_F(PromptTest, ANewAddressReplacesTheListWithoutItsPortAndTheRunningAgentIsTold) {
    ASSERT_TRUE(StartAgent()) << AgentLog();
    // The dialog is gone by the time RunPrompt returns, so the callback copies what it sees into
    // these locals and the expectations are checked afterwards.
    std::u16string shown, help;
    bool topmost = false;
    DWORD selection = 0;
    RunPrompt([&](HWND dialog) {
        WCHAR text[1024] = {};
        GetDlgItemTextW(dialog, 5054, text, 1024);
        shown = text;
        // Shown once its queue ran dry: the address is selected, so typing replaces it.
        WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }, kBound);
        selection = static_cast<DWORD>(SendMessageW(GetDlgItem(dialog, 5054), EM_GETSEL, 0, 0));
        GetDlgItemTextW(dialog, 102, text, 1024);
        help = text;
        topmost = (GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        if (const char* keep = std::getenv("KES_KEEP_PNG")) win::test::WriteWindowPng(dialog, keep);
        // The leading space and the port exercise both clean-up steps: the cut at the colon gives
        // " localhost", and trimming gives the "localhost" expected in the registry.
        win::test::SetControlText(dialog, 5054, u" localhost:8080");
        win::test::PressButton(dialog, IDOK);
    });
    EXPECT_EQ(shown, u"b1.example");
    // EM_GETSEL packs the start into the low word and the end into the high word; "b1.example" has
    // 10 characters, so 0 to 10 is the whole text.
    EXPECT_EQ(selection, static_cast<DWORD>(MAKELONG(0, 10)));
    // A search backwards from position 0 can match only at the start, so a result of 0 means the
    // help text begins with this sentence.
    EXPECT_EQ(help.rfind(u"The Kestrova Agent communicates information to the Kestrova Connection Broker.", 0), 0u);
    EXPECT_TRUE(topmost);
    EXPECT_EQ(BrokerAddress(), u"localhost");
    EXPECT_TRUE(AgentLogged("Handling SERVICE_CONTROL_CHANGE_BROKER_ADDRESS")) << AgentLog();
    EXPECT_TRUE(win::test::MessageBoxRecords().empty());
    EXPECT_EQ(ForegroundLockTimeout(), 0u);
}

// The prompt displays b1.example alone while the registry holds two brokers, so an unneeded write
// would show up as the loss of b2.example.
TEST_F(PromptTest, NothingIsWrittenWithoutARealChangeOrOnDoLater) {
    struct Case {
        const char* name;
        std::function<void(HWND)> act;
    } cases[] = {
        {"OK unedited", [](HWND d) { win::test::PressButton(d, IDOK); }},
        {"edited back",
         [](HWND d) {
             win::test::SetControlText(d, 5054, u"other.example");
             // The second text equals the baseline again, which takes the changed flag back to
             // false; OK then closes without a lookup or a write.
             win::test::SetControlText(d, 5054, u"b1.example");
             win::test::PressButton(d, IDOK);
         }},
        {"Do Later",
         [](HWND d) {
             win::test::SetControlText(d, 5054, u"localhost");
             win::test::PressButtonWithText(d, u"Do Later");
         }},
    };
    // SetUp runs once for the whole test, not per case, so the later cases rely on the earlier
    // ones having left the registry value alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunPrompt(c.act);
        EXPECT_EQ(BrokerAddress(), u"b1.example,b2.example");
        EXPECT_TRUE(win::test::MessageBoxRecords().empty());
    }
}

// Both inputs differ from the initial b1.example, so OK goes on to validation: the empty text is
// refused before any lookup, the other one because its host does not resolve.
TEST_F(PromptTest, AnEmptyOrUnresolvableAddressIsRefusedAndThePromptStaysOpen) {
    struct Case {
        const char16_t* typed;
        std::u16string box;
    } cases[] = {
        {u"", u"Connection Broker address '' is not valid. Please re-enter the Connection Broker address."},
        {u"no-such-host.invalid:443",
         u"Connection Broker address 'no-such-host.invalid' is not valid. Please re-enter the Connection Broker "
         u"address."},
    };
    for (const Case& c : cases) {
        // The length identifies the case in a failure report: 0 or 24.
        SCOPED_TRACE(std::char_traits<char16_t>::length(c.typed));
        std::vector<win::test::ModalFacts> boxes;
        bool stayedOpen = false;
        DWORD selection = 0;
        ControlPanelHost host(KES_AGENT_CONFIG_CPL);
        ASSERT_TRUE(host.Loaded());
        HWND prompt = nullptr;
        // This callback serves two dialogs in turn: first the prompt, whose handle it keeps, then
        // the warning box that OK raises, where it uses that handle to inspect the prompt.
        ModalResponder answer([&](const win::test::ModalFacts& facts) {
            if (IsPrompt(facts)) {
                prompt = facts.hwnd;
                win::test::SetControlText(prompt, 5054, c.typed);
                // Posted, not sent: the box that OK opens must find this thread free.
                PostMessageW(prompt, WM_COMMAND, static_cast<WPARAM>(MAKELONG(IDOK, BN_CLICKED)),
                             reinterpret_cast<LPARAM>(GetDlgItem(prompt, IDOK)));
                return;
            }
            boxes.push_back(facts);
            win::test::PressButton(facts.hwnd, IDOK);
            // OnOK selects the text only after its message box has returned, so the selection is
            // read once the box is gone.
            WaitUntil([&] { return !IsWindow(facts.hwnd); }, kBound);
            // Not ended (it may not be shown yet: a dialog shows when its queue first runs dry).
            stayedOpen = IsWindow(prompt) != FALSE;
            selection = static_cast<DWORD>(SendMessageW(GetDlgItem(prompt, 5054), EM_GETSEL, 0, 0));
            // Cancelling ends the prompt that the refusal left open; without it SetBrokerAddress
            // below would not return.
            win::test::PressButton(prompt, IDCANCEL);
        });
        host.SetBrokerAddress();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_TRUE(stayedOpen);
        const auto typedLength = static_cast<WORD>(std::char_traits<char16_t>::length(c.typed));
        // The selection covers the field as typed, port included: 0 to 24 for the second case,
        // although the host in the message has 20 characters. For the empty text it is 0 to 0.
        EXPECT_EQ(selection, static_cast<DWORD>(MAKELONG(0, typedLength)));
        const auto records = win::test::MessageBoxRecords();
        ASSERT_FALSE(records.empty());
        // The style also carries button bits, so the mask isolates the icon before the comparison.
        EXPECT_EQ(records.back().style & MB_ICONMASK, MB_ICONWARNING);
        EXPECT_EQ(BrokerAddress(), u"b1.example,b2.example");
    }
}

}  // namespace
}  // namespace kes::test
