/*
 * Tests the sheet from the outside, as a person would use it, and then looks at the registry and
 * the pages for the outcome. DoModal blocks the thread that calls it, so the person is a second
 * thread that waits for the window, works it and closes it, and is joined after DoModal returns.
 * The first fixture runs headless and drives the controls with window messages; the second needs a
 * screen and sends real keys and clicks through xdotool. Both give the sheet a recording host
 * whose config and communicator belong to the fixture.
 */
#include "connect/dialogs/options/KSOptionsDlg.h"

#include "connect/app/KSUserContextList.h"
#include "connect/dialogs/options/KSBrokerTab.h"
#include "connect/dialogs/options/KSGeneralTab.h"
#include "connect/dialogs/options/KSUSBTab.h"
#include "connect/dialogs/options/KSViewersTab.h"
#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/registry/Registry.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSAboutTab.h"
#include "shared/gui/KSMruComboBox.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

// In the range from WM_APP up, which Windows leaves to applications, so it can't be mistaken for a
// system message.
constexpr UINT kTakePicture = WM_APP + 2;

// The sheet that draws its picture on its own thread when asked (lParam: the file path).
class PicturedOptions : public CKSOptionsDlg {
public:
    using CKSOptionsDlg::CKSOptionsDlg;

protected:
    // The person's thread uses SendMessage, which returns after this has run, so the path behind
    // lParam is still alive here. Pending painting is forced first, or the picture could show a
    // half-drawn page. The result is 1 when the file was written and 0 when not.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kTakePicture) {
            RedrawWindow(m_hWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
            return win::test::WriteWindowPng(m_hWnd, *reinterpret_cast<const std::string*>(lParam)) ? 1 : 0;
        }
        return CKSOptionsDlg::WindowProc(message, wParam, lParam);
    }
};

// Text beyond 599 characters is cut off, as the buffer also holds the closing zero.
std::u16string TextOf(HWND window, int id) {
    WCHAR text[600] = {};
    GetDlgItemTextW(window, id, text, 600);
    return text;
}

class KSOptionsDlgTest : public HeadlessWindows {
protected:
    // The host gets plain pointers to the config and the communicator, so both must outlive each
    // sheet made from it. The history's key and value format are set before LoadMRU, which reads
    // by them.
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_config = std::make_unique<CKSConnectConfig>();
        m_communicator = std::make_unique<CKSBrokerCommunicator>(u"", false, false);
        m_host.config = m_config.get();
        m_host.communicator = m_communicator.get();
        m_addresses = std::make_unique<CKSMruComboBox>();
        m_addresses->SetMRURegKey(u"AddrMRU");
        m_addresses->SetMRUValueFormat(u"Addr_%d");
        m_addresses->LoadMRU();
        m_addresses->AddToMRU(u"127.0.0.1");
    }
    void TearDown() override {
        m_users.RemoveAll();
        m_addresses.reset();
        HeadlessWindows::TearDown();
        m_communicator.reset();
        m_config.reset();
    }
    // The sheet picks its pages while it is constructed, so users, policy flags and host settings
    // must be in place before this is called.
    std::unique_ptr<PicturedOptions> Make() {
        return std::make_unique<PicturedOptions>(m_addresses.get(), nullptr, &m_host, &m_policy, &m_users);
    }
    // Release gives up the reference from the creation; after Add the list is what keeps the user
    // alive until RemoveAll.
    void LogIn(bool usb) {
        auto* user = new CKSUserContext(u"alice", u"CORP", u"");
        user->m_userPolicy.SetFlag(CKSUserPolicy::USB_ENABLED, usb);
        m_users.Add(user);
        user->Release();
    }
    // Runs the sheet here while `person` works it from another thread; its window, while open.
    void Run(CKSOptionsDlg& sheet, const std::function<void(HWND)>& person) {
        // An ASSERT that fails inside `person` leaves that function alone, so EndIfLeftOpen still
        // runs and DoModal below gets to return. The references captured here stay valid because
        // the worker is joined before Run ends.
        std::thread worker([&] {
            HWND window = win::test::WaitForModal(20000);
            if (window == nullptr) {
                ADD_FAILURE() << "the sheet did not open";
                return;
            }
            person(window);
            EndIfLeftOpen(window);
        });
        sheet.DoModal();
        worker.join();
    }
    // A person who stopped early leaves the sheet open: it is ended, so the test fails, not hangs.
    static void EndIfLeftOpen(HWND window) {
        // Closing takes a moment after the last command, so the window gets ten seconds to go by
        // itself before it counts as left open.
        if (WaitUntil([&] { return !IsWindow(window); }, std::chrono::seconds(10))) return;
        ADD_FAILURE() << "the sheet was left open";
        win::test::EndModal(window, IDCANCEL);
        // An empty message wakes the sheet's loop, which might otherwise sit waiting and not
        // notice that it was ended.
        PostMessageW(window, WM_NULL, 0, 0);
    }
    // A command posted to the sheet and the boxes it brings, each answered with its button.
    static std::vector<std::u16string> Command(HWND sheet, int id, const std::vector<int>& buttons) {
        // Posted, not sent: a sent command would return only after OnCancel had finished, while
        // OnCancel waits for the message box that this same thread has to answer.
        PostMessageW(sheet, WM_COMMAND, static_cast<WPARAM>(id), 0);
        std::vector<std::u16string> texts;
        // Windows that WaitForModal is to pass over: the sheet itself, and then each box already
        // dealt with, so that the second wait can't find the first box again.
        std::vector<HWND> answered = {sheet};
        for (int button : buttons) {
            HWND box = win::test::WaitForModal(10000, answered);
            // A box that doesn't come ends the loop, so the caller sees fewer texts than it gave
            // buttons.
            if (box == nullptr) break;
            if (auto facts = win::test::ReadModal(box)) texts.push_back(facts->text);
            win::test::PressButton(box, button);
            EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box); }, std::chrono::seconds(10)));
            answered.push_back(box);
        }
        return texts;
    }
    static bool Closes(HWND sheet) { return WaitUntil([&] { return !IsWindow(sheet); }, std::chrono::seconds(10)); }
    static HWND CurrentPage(HWND sheet) {
        return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    }
    // Sent, so the page has changed by the time this returns and CurrentPage gives the new one.
    static void Select(HWND sheet, int index) { SendMessageW(sheet, PSM_SETCURSEL, static_cast<WPARAM>(index), 0); }

    RecordingOptionsHost m_host;
    std::unique_ptr<CKSConnectConfig> m_config;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
    std::unique_ptr<CKSMruComboBox> m_addresses;
    CKSGeneralPolicy m_policy;
    CKSUserContextList m_users;
};

// Builds the sheet once per row without showing it, since the constructor alone decides on the
// pages. The shellSwitch column reaches just the host, while runAsShell is also written to the
// machine's registry.
TEST_F(KSOptionsDlgTest, ThePagesFollowTheUsersPolicyAndTheShellSettings) {
    const struct {
        const char* what;
        bool usbUser, smartCard, runAsShell, shellSwitch;
        int pages;
        UINT general;
    } cases[] = {
        {"nobody logged in", false, false, false, false, 6, CKSGeneralTab::IDD_PLAIN},
        {"a user without USB", false, true, false, false, 6, CKSGeneralTab::IDD_SMARTCARD},
        {"a USB user", true, false, false, false, 7, CKSGeneralTab::IDD_PLAIN},
        {"the machine in shell mode", true, false, true, false, 6, CKSGeneralTab::IDD_PLAIN},
        {"the shell switch alone", false, false, false, true, 6, CKSGeneralTab::IDD_PLAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list and the settings are shared by the rows, so each row starts by clearing out the
        // users of the one before.
        m_users.RemoveAll();
        // The smart card row logs in a user whose USB flag is off, which shows that a user alone
        // doesn't bring the USB page.
        if (c.usbUser || c.smartCard) LogIn(c.usbUser);
        m_policy.SetFlag(CKSGeneralPolicy::ALLOW_SC_LOGIN, c.smartCard);
        // A zero is written as well, or the shell mode of the fourth row would still hold in the
        // fifth and take its About page away.
        CKSRegistry(u"Software\\Kestrova\\Kestrova Connect", HKEY_LOCAL_MACHINE, true)
            .WriteDWORD(u"RunAsShell", c.runAsShell ? 1 : 0);
        m_host.shell = c.runAsShell || c.shellSwitch;
        // String 80 is the option text expected in the About page's list further down; the other
        // rows expect an empty list.
        m_host.installed = c.shellSwitch ? std::vector<UINT>{80} : std::vector<UINT>{};
        auto sheet = Make();
        EXPECT_EQ(sheet->GetPageCount(), c.pages);
        EXPECT_EQ(sheet->m_pGeneralTab->m_nHelpBase, c.general);
        EXPECT_EQ(sheet->m_pUSBTab != nullptr, c.usbUser);
        // The Viewers page follows Hotkeys, or USB when there is one.
        EXPECT_EQ(sheet->GetPageIndex(sheet->m_pViewersTab.get()), c.usbUser ? 4 : 3);
        EXPECT_EQ(sheet->m_pAboutTab != nullptr, !c.runAsShell);
        if (sheet->m_pAboutTab) {
            std::vector<std::u16string> listed;
            for (auto at = sheet->m_pAboutTab->m_installedOptions.GetHeadPosition(); at != nullptr;)
                listed.emplace_back(sheet->m_pAboutTab->m_installedOptions.GetNext(at).GetString());
            EXPECT_EQ(listed, c.shellSwitch ? std::vector<std::u16string>{u"Run as Shell mode"} : std::vector<std::u16string>{});
        }
        EXPECT_EQ(sheet->m_psh.dwFlags & PSH_HASHELP, 0u);
        for (int i = 0; i < sheet->GetPageCount(); ++i) EXPECT_EQ(sheet->GetPage(i)->m_psp.dwFlags & PSP_HASHELP, 0u);
    }
}

// Two sheets are run in turn. The first has each page shown but nothing changed, the second has
// one check box clicked and is left with No.
TEST_F(KSOptionsDlgTest, CancelWithoutAChangeClosesAtOnceAndWithNoWritesNothing) {
    auto sheet = Make();
    Run(*sheet, [&](HWND window) {
        const std::string folder = RootPath();
        // The pictures go to the folder named in the environment variable when it is set, and to
        // the test's own root otherwise.
        const std::string base = std::getenv("KES_TEST_PICTURES") ? std::getenv("KES_TEST_PICTURES") : folder;
        for (int i = 0; i < sheet->GetPageCount(); ++i) {
            // Showing a page makes it load its settings, so the Cancel below also proves that
            // loading doesn't mark a page as modified.
            Select(window, i);
            const std::string picture = base + "/options-page-" + std::to_string(i) + ".png";
            EXPECT_EQ(SendMessageW(window, kTakePicture, 0, reinterpret_cast<LPARAM>(&picture)), 1);
        }
        // The last page shown is About.
        const HWND about = CurrentPage(window);
        EXPECT_EQ(TextOf(about, 2106), u"Kestrova Connect 2024.1");
        EXPECT_NE(TextOf(about, 2018).find(u"2024.1.3.0"), std::u16string::npos);
        // Only looked at: no question.
        EXPECT_EQ(Command(window, IDCANCEL, {}), std::vector<std::u16string>{});
        EXPECT_TRUE(Closes(window));
    });

    auto changed = Make();
    Run(*changed, [&](HWND window) {
        // A new sheet opens on its first page, so the current page is General here.
        SendDlgItemMessageW(CurrentPage(window), 1026, BM_CLICK, 0, 0);
        EXPECT_EQ(Command(window, IDCANCEL, {IDNO}),
                  std::vector<std::u16string>{u"There are unsaved changes.\r\nWould you like to apply the changes?"});
        EXPECT_TRUE(Closes(window));
    });
    HKEY key = nullptr;
    DWORD size = 0;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Kestrova Connect", 0, KEY_READ, &key), ERROR_SUCCESS);
    // The key has to open, but the value must be missing: answering No dropped the click without
    // writing it.
    EXPECT_NE(RegQueryValueExW(key, u"StartupLogin", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Changes General and then makes Broker invalid, so that one Yes meets a page that applies and,
// after it, one that refuses.
TEST_F(KSOptionsDlgTest, YesAppliesThePagesInOrderAndARefusingPageKeepsTheSheet) {
    auto sheet = Make();
    Run(*sheet, [&](HWND window) {
        SendDlgItemMessageW(CurrentPage(window), 1026, BM_CLICK, 0, 0);   // General changed
        Select(window, 1);
        const HWND broker = CurrentPage(window);
        // Cleared by posted messages: they come after the first selection the page posted itself.
        static const WCHAR kEmpty[] = u"";
        // The text is static because a posted message carries just the pointer, which is read
        // later, when the sheet's thread gets to it.
        PostMessageW(GetDlgItem(broker, 1019), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(kEmpty));
        // Setting a combo box's text from code brings no edit notification, so the one that typing
        // would cause is posted after it.
        PostMessageW(broker, WM_COMMAND, MAKELONG(1019, CBN_EDITCHANGE), reinterpret_cast<LPARAM>(GetDlgItem(broker, 1019)));
        EXPECT_TRUE(WaitUntil([&] { return TextOf(broker, 1019).empty(); }, std::chrono::seconds(10)));
        SendMessageW(window, WM_NULL, 0, 0);
        // This Cancel is posted after the edit notification to the same thread, so the Broker page
        // has seen the change before it is asked to apply. IDYES answers the question and IDOK the
        // refusing page's message, which makes two texts.
        const auto said = Command(window, IDCANCEL, {IDYES, IDOK});
        // Stops here when a box is missing, since said[1] is read next.
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[1], u"The Connection Broker address is not valid. You may enter an IP or a DNS name. Please "
                           u"enter a valid address.");
        EXPECT_TRUE(IsWindow(window));
        SendMessageW(window, WM_NULL, 0, 0);   // the sheet's thread is back in its loop: Cancel is over
        // The General page was applied and lost its mark; the Viewers page was never made.
        EXPECT_FALSE(sheet->m_pGeneralTab->m_bModified);
        EXPECT_TRUE(sheet->m_pBrokerTab->m_bModified);
        EXPECT_EQ(sheet->m_pViewersTab->GetSafeHwnd(), nullptr);
        // The Broker page still has its mark, so a second Cancel asks again; this time No closes
        // the sheet.
        EXPECT_EQ(Command(window, IDCANCEL, {IDNO}).size(), 1u);
        EXPECT_TRUE(Closes(window));
    });
    HKEY key = nullptr;
    DWORD value = 7, size = sizeof value;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Kestrova Connect", 0, KEY_READ, &key), ERROR_SUCCESS);
    // That the value exists is enough: General wrote it before Broker refused, and the later No
    // didn't take it back.
    EXPECT_EQ(RegQueryValueExW(key, u"StartupLogin", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Read through a new config object: no viewer path was stored, as the Viewers page was not
    // among the modified ones.
    EXPECT_EQ(std::u16string(CKSConnectConfig().GetPath(u"RDP")), u"");
}

// Stores a placement far off the screen, opens the sheet on it, and checks both where the window
// came up and what was stored when it closed.
TEST_F(KSOptionsDlgTest, APlacementOutsideTheWorkAreaIsCentredAndTheLastOneKept) {
    WINDOWPLACEMENT far{};
    far.length = sizeof far;
    far.showCmd = SW_SHOWNORMAL;
    // A window of 400 by 300 whose corner lies at 20000, 20000, which is meant to fall outside the
    // monitor's work area.
    far.rcNormalPosition = RECT{20000, 20000, 20400, 20300};
    ASSERT_TRUE(CKSUserConfig(true).SaveWindowPlacement(u"OptionsWP", &far));
    RECT shown{};
    auto sheet = Make();
    Run(*sheet, [&](HWND window) {
        // Taken while the window exists; the test's thread reads it after Run has joined the
        // worker.
        GetWindowRect(window, &shown);
        EXPECT_EQ(Command(window, IDCANCEL, {}).size(), 0u);
        EXPECT_TRUE(Closes(window));
    });
    POINT cursor{};
    GetCursorPos(&cursor);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // Finds the monitor the same way the sheet is expected to, from the cursor, which this test
    // doesn't move.
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor));
    const RECT& work = monitor.rcWork;
    // Halving whole numbers can lose one pixel. A window 401 wide on a work area from 0 to 1024
    // starts at 311 and ends at 712, so its middle comes out as 511 and the area's as 512.
    EXPECT_NEAR((shown.left + shown.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((shown.top + shown.bottom) / 2, (work.top + work.bottom) / 2, 1);
    WINDOWPLACEMENT kept{};
    kept.length = sizeof kept;
    ASSERT_TRUE(CKSUserConfig(false).ReadWindowPlacement(u"OptionsWP", &kept));
    // The stored left edge is the centred one and no longer 20000, so closing the sheet replaced
    // the old placement.
    EXPECT_EQ(kept.rcNormalPosition.left, shown.left);
}

}  // namespace
}  // namespace kes::test

#include "platform/gdi/Gdi.h"
#include "platform/gdi/WinGdi.h"
#include "platform/ui/dialogs/FileDialog.h"
#include "support/FakeViewer.h"
#include "support/ScreenWindows.h"

namespace kes::test {
namespace {

// The same set of objects as the headless fixture, but on a real display, where keyboard focus and
// mouse positions count. No user is logged in, so the sheets have no USB page.
class KSOptionsDlgOnScreen : public ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        // A skip in the base's SetUp returns from that function alone, so it has to be checked
        // here. TearDown still runs afterwards and then resets pointers that are empty.
        if (IsSkipped()) return;
        m_config = std::make_unique<CKSConnectConfig>();
        m_communicator = std::make_unique<CKSBrokerCommunicator>(u"", false, false);
        m_host.config = m_config.get();
        m_host.communicator = m_communicator.get();
        m_addresses = std::make_unique<CKSMruComboBox>();
        m_addresses->SetMRURegKey(u"AddrMRU");
        m_addresses->SetMRUValueFormat(u"Addr_%d");
        m_addresses->AddToMRU(u"127.0.0.1");
    }
    void TearDown() override {
        m_addresses.reset();
        ScreenWindows::TearDown();
        m_communicator.reset();
        m_config.reset();
    }
    bool X(const std::vector<std::string>& argv) const { return Tool(argv) == 0; }
    // The title is anchored at both ends, so a window that merely contains the words isn't taken
    // for it. The search is repeated for up to 20 seconds.
    bool Viewable(const std::string& title) const {
        return WaitUntil([&] { return X({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}); },
                         std::chrono::seconds(20));
    }
    // Aims at the middle of a rectangle in screen coordinates: 100, 200, 180, 220 gives the point
    // 140, 210. Two clicks come 80 milliseconds apart, close enough together to count as a double
    // click.
    bool ClickOn(const RECT& r, int clicks = 1) const {
        return X({"xdotool", "mousemove", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2),
                  "click", "--repeat", std::to_string(clicks), "--delay", "80", "1"});
    }
    bool ClickOn(HWND window, int clicks = 1) const {
        RECT r{};
        GetWindowRect(window, &r);
        return ClickOn(r, clicks);
    }
    // A double click on the file list's row with that text.
    bool DoubleClickRow(HWND box, const std::u16string& text) const {
        HWND list = GetDlgItem(box, win::detail::kFileList);
        const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            WCHAR row[300] = {};
            SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(row));
            if (text != row) continue;
            // Scrolled to the top before its rectangle is asked for, since a row outside the
            // visible part of the list couldn't be clicked.
            SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(i), 0);
            RECT r{};
            SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r));
            // The rectangle is relative to the list; a null target turns it into screen
            // coordinates, and a RECT is passed as its two corner points.
            MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
            return ClickOn(r, 2);
        }
        return false;
    }
    static std::u16string Folder(HWND box) {
        WCHAR text[300] = {};
        GetDlgItemTextW(box, win::detail::kFileFolder, text, 300);
        return text;
    }

    RecordingOptionsHost m_host;
    std::unique_ptr<CKSConnectConfig> m_config;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
    std::unique_ptr<CKSMruComboBox> m_addresses;
    CKSGeneralPolicy m_policy;
    CKSUserContextList m_users;
};

// The sheet opens with the keyboard on its first page's first control: a space typed at once
// ticks that check box (on the tab strip it would do nothing).
TEST_F(KSOptionsDlgOnScreen, TheFirstKeyTypedReachesTheFirstPagesFirstControl) {
    CKSOptionsDlg sheet(m_addresses.get(), nullptr, &m_host, &m_policy, &m_users);
    std::thread person([&] {
        // Waits until the display shows the window, because the keys go to whatever has the focus
        // there and not to a handle.
        if (!Viewable("Options")) {
            ADD_FAILURE() << "no sheet";
            return;
        }
        HWND window = win::test::WaitForModal(20000);
        HWND page = reinterpret_cast<HWND>(SendMessageW(window, PSM_GETCURRENTPAGEHWND, 0, 0));
        // With no starting control, this gives the page's first tab stop, which is where the focus
        // is expected.
        HWND first = GetNextDlgTabItem(page, nullptr, FALSE);
        ASSERT_NE(first, nullptr);
        // The test looks for a change from this state and not for a tick, so it doesn't depend on
        // what the box showed at first.
        const LRESULT before = SendMessageW(first, BM_GETCHECK, 0, 0);
        EXPECT_TRUE(X({"xdotool", "key", "space"}));
        EXPECT_TRUE(WaitUntil([&] { return SendMessageW(first, BM_GETCHECK, 0, 0) != before; }, std::chrono::seconds(20)));
        EXPECT_TRUE(X({"xdotool", "key", "Escape"}));
        // The space changed the page, so Escape can bring the question; No closes the sheet
        // without storing the change.
        if (HWND question = win::test::WaitForModal(5000, {window})) win::test::PressButton(question, IDNO);
        if (!WaitUntil([&] { return !IsWindow(window); }, std::chrono::seconds(10))) {
            win::test::EndModal(window, IDCANCEL);
            PostMessageW(window, WM_NULL, 0, 0);
        }
    });
    sheet.DoModal();
    person.join();
}

// Goes the whole way with keys and mouse: to the Viewers page, through the folders of the Open box
// to the fake viewer, then Apply, and a check of what was stored.
TEST_F(KSOptionsDlgOnScreen, CtrlTabWalksThePagesAndAViewerIsPickedInTheOpenBox) {
    FakeViewer fake(u"C:\\Viewers\\RDP\\mstsc.exe");
    ASSERT_TRUE(fake.Installed());
    CKSOptionsDlg sheet(m_addresses.get(), nullptr, &m_host, &m_policy, &m_users);
    std::atomic<bool> done{false};
    std::thread person([&] {
        // Its destructor runs on each way out of the thread's function, early returns included. A
        // modal window that is still open after ten seconds is ended there, so that DoModal can
        // return and the join below it doesn't wait for ever.
        struct Ender {
            ~Ender() {
                if (HWND open = win::test::WaitForModal(0)) {
                    if (!WaitUntil([&] { return !IsWindow(open); }, std::chrono::seconds(10))) {
                        win::test::EndModal(open, IDCANCEL);
                        PostMessageW(open, WM_NULL, 0, 0);
                    }
                }
            }
        } ender;
        if (!Viewable("Options")) {
            ADD_FAILURE() << "no sheet";
            return;
        }
        HWND window = win::test::WaitForModal(20000);
        HWND tabs = reinterpret_cast<HWND>(SendMessageW(window, PSM_GETTABCONTROL, 0, 0));
        // Without a USB page this is 3, so the loop presses Ctrl+Tab three times and expects tabs
        // 1, 2 and 3.
        const int viewers = sheet.GetPageIndex(sheet.m_pViewersTab.get());
        for (int i = 1; i <= viewers; ++i) {
            EXPECT_TRUE(X({"xdotool", "key", "ctrl+Tab"}));
            // Each key must have taken effect before the next is sent, so that a failure names the
            // page where the walk stopped.
            EXPECT_TRUE(WaitUntil([&] { return SendMessageW(tabs, TCM_GETCURSEL, 0, 0) == i; }, std::chrono::seconds(20)))
                << "page " << i;
        }
        HWND page = reinterpret_cast<HWND>(SendMessageW(window, PSM_GETCURRENTPAGEHWND, 0, 0));
        EXPECT_TRUE(ClickOn(GetDlgItem(page, 1175)));
        if (!Viewable("Select path to RDP viewer")) {
            ADD_FAILURE() << "no Open box";
            return;
        }
        // The sheet is still modal beneath the box, so it is named as the one to pass over.
        HWND box = win::test::WaitForModal(10000, {window});
        EXPECT_EQ(Folder(box), u"C:\\");
        EXPECT_TRUE(DoubleClickRow(box, u"[Viewers]"));
        // The next search reads the rows of the list, so it has to wait until the box has moved on
        // to the new folder.
        EXPECT_TRUE(WaitUntil([&] { return Folder(box) == u"C:\\Viewers\\"; }, std::chrono::seconds(20)));
        EXPECT_TRUE(DoubleClickRow(box, u"[RDP]"));
        EXPECT_TRUE(WaitUntil([&] { return Folder(box) == u"C:\\Viewers\\RDP\\"; }, std::chrono::seconds(20)));
        // The file chosen with one click, then Open.
        HWND list = GetDlgItem(box, win::detail::kFileList);
        // The last row is taken to be the viewer's file; the name that appears after the click
        // confirms it.
        const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        RECT last{};
        SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(count - 1), reinterpret_cast<LPARAM>(&last));
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&last), 2);
        EXPECT_TRUE(ClickOn(last));
        EXPECT_TRUE(WaitUntil([&] { return TextOf(box, win::detail::kFileName) == u"mstsc.exe"; }, std::chrono::seconds(20)));
        EXPECT_TRUE(ClickOn(GetDlgItem(box, IDOK)));
        EXPECT_TRUE(WaitUntil([&] { return TextOf(page, 1174) == fake.WindowsPath(); }, std::chrono::seconds(20)));
        LOGFONTW font{};
        GetObjectW(reinterpret_cast<HGDIOBJ>(SendDlgItemMessageW(page, 1174, WM_GETFONT, 0, 0)), sizeof font, &font);
        // The font starts zeroed, so a control that reports none has weight 0 and fails here. The
        // newly picked path is expected in bold.
        EXPECT_GE(font.lfWeight, FW_BOLD);

        EXPECT_TRUE(ClickOn(GetDlgItem(window, IDC_PROPSHEET_APPLYNOW)));
        // Each try makes a new config object, so the path comes from the stored settings and not
        // from the page.
        EXPECT_TRUE(WaitUntil([&] { return std::u16string(CKSConnectConfig().GetPath(u"RDP")) == fake.WindowsPath(); },
                              std::chrono::seconds(20)));
        // Applied pages of this sheet keep their mark: Cancel asks, and No leaves.
        EXPECT_TRUE(X({"xdotool", "key", "Escape"}));
        if (HWND question = win::test::WaitForModal(20000, {window})) win::test::PressButton(question, IDNO);
        // Set as the last step, so the check after the join fails if the person gave up on the
        // way.
        done = true;
    });
    sheet.DoModal();
    person.join();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace kes::test
