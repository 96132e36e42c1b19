// The main window of a running session program in this process: the tray and its menu, the
// about box, and the ways out (the setup's message, Exit, the end of the session).
#include "desktop/KSKestrovaDesktopDlg.h"

#include "desktop/DesktopTest.h"
#include "desktop/KSAboutDlg.h"
#include "desktop/KSKestrovaDesktop.h"
#include "desktop/KSPrinterManager.h"
#include "platform/gdi/Gdi.h"
#include "platform/rt/Clock.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/security/Identity.h"
#include "platform/shell/NotifyIcon.h"
#include "platform/sync/Wait.h"
#include "platform/sysinfo/Printers.h"
#include "platform/text/Text.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/foundation/KSRegistry.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <optional>
#include <thread>

namespace {

using namespace win;

constexpr DWORD kBound = 20000;  // platform milliseconds

// Runs the real program object and its window on the test's own thread, against a stubbed agent,
// print server and window system. A test calls Start first; messages sent from this thread are
// handled before SendMessageW returns, while posted ones need Pump or PumpUntil. Where a menu or
// modal box would hold this thread, a second thread plays the user.
class DesktopWindow : public kes::test::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        test::ResetWindowSystem();
        test::ResetNotifyIcons();
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // Only the id is kept, because getpwnam returns storage that later calls may overwrite.
        m_uid = nobody->pw_uid;
        detail::PrinterRecord p1;
        p1.name = u"\\\\srv\\p1";
        ASSERT_TRUE(test::SetPrintServerPrinters({p1}));
        // The agent's script holds a single reply, the one to the registration that InitInstance
        // makes.
        ASSERT_NO_FATAL_FAILURE(StartAgentStub(Scenario("[" + RegisterReply() + "]")));
        // Taken last, so the printers and the agent stub are set up under the test's own account
        // and the program then runs as the unprivileged user.
        m_identity.emplace(test::MakeIdentity(u"nobody", m_uid, false));
    }
    // The program started with its user's tray settings.
    void Start(bool tray, bool exitMenu) {
        {
            // Written before InitInstance, since OnInitDialog decides about the tray icon only
            // once, when the window is made.
            CKSRegistry key(u"Software\\Kestrova\\Kestrova Desktop", HKEY_CURRENT_USER, true);
            ASSERT_TRUE(key.WriteDWORD(u"EnableTray", tray ? 1 : 0));
            ASSERT_TRUE(key.WriteDWORD(u"EnableExitMenu", exitMenu ? 1 : 0));
        }
        m_app = std::make_unique<CKSKestrovaDesktop>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        ASSERT_TRUE(m_app->InitInstance()) << AgentLog();
        // Borrowed from the application, so m_dialog and m_hwnd are of no use once m_app is reset;
        // each Start sets them anew.
        m_dialog = static_cast<CKSKestrovaDesktopDlg*>(m_app->m_pMainWnd.get());
        m_hwnd = m_dialog->GetSafeHwnd();
        ASSERT_NE(m_hwnd, nullptr);
    }
    void TearDown() override {
        // The program ends while its user's identity is still in force; only then is the identity
        // dropped and the shared state reset.
        if (m_app) m_app->ExitInstance();
        m_app.reset();
        m_identity.reset();
        // Takes a leftover WM_QUIT from the thread's queue, which the next test would otherwise
        // find.
        QuitPosted();
        test::ResetNotifyIcons();
        test::ResetWindowSystem();
        kes::test::ResetSecurityTokens();
        DesktopTest::TearDown();
    }

    static void Pump() {
        MSG m;
        // The two ranges, 0 to 0x0011 and 0x0013 upward, ask for everything except WM_QUIT
        // (0x0012), which is left for QuitPosted to find.
        while (PeekMessageW(&m, nullptr, 0, WM_QUIT - 1, PM_REMOVE) || PeekMessageW(&m, nullptr, WM_QUIT + 1, 0xFFFFFFFF, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    // Handles messages until the condition holds or kBound runs out. The condition is tested
    // before the deadline, so one met in the last pass still counts.
    static bool PumpUntil(const std::function<bool()>& done) {
        const ULONGLONG end = GetTickCount64() + kBound;
        for (;;) {
            Pump();
            if (done()) return true;
            const ULONGLONG now = GetTickCount64();
            if (now >= end) return false;
            // With no handles given, this sleeps until a message arrives or the remaining time is
            // over; the condition is then looked at again.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        }
    }
    // Whether the exit routine ended the message loop (taking its WM_QUIT).
    static bool QuitPosted() {
        MSG m;
        // PM_REMOVE uses the message up, so a second call is true only if the loop was ended
        // again.
        return PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    }
    static std::vector<std::u16string> Texts(const std::vector<test::MenuItemFacts>& items) {
        std::vector<std::u16string> texts;
        // Separators become "-", so a menu's whole layout compares as one list of texts.
        for (const auto& item : items) texts.push_back(item.separator ? u"-" : item.text);
        return texts;
    }
    // The program connected \\srv\p1 for its user.
    void ConnectPrinter() {
        // Gives the exit something visible to undo: the tests see that DisconnectPrinters ran by
        // this connection being gone.
        ASSERT_TRUE(m_app->m_pPrinterManager->ConnectPrinter(u"\\\\srv\\p1", false));
        ASSERT_EQ(test::PrinterConnections(m_uid).size(), 1u);
    }

    unsigned m_uid = 0;
    std::u16string m_commandLine;
    std::optional<test::ScopedIdentity> m_identity;
    std::unique_ptr<CKSKestrovaDesktop> m_app;
    CKSKestrovaDesktopDlg* m_dialog = nullptr;
    HWND m_hwnd = nullptr;
};

TEST_F(DesktopWindow, WithoutTheTrayOnlyTheSetupsExactRequestEndsTheProgram) {
    ASSERT_NO_FATAL_FAILURE(Start(false, false));
    EXPECT_TRUE(test::NotifyIcons().empty());
    EXPECT_FALSE(IsWindowVisible(m_hwnd));
    ConnectPrinter();
    const UINT message = RegisterWindowMessageW(u"KSDesktopMutex_8E31E6628E974a2e9DEFA954D253DE4E");
    EXPECT_EQ(message, CKSKestrovaDesktopDlg::SetupShutdownMessage());
    struct Case {
        WPARAM w;
        LPARAM l;
    } ignored[] = {{5055, 4320}, {5054, 4321}, {0, 0}};
    for (const Case& c : ignored) EXPECT_EQ(SendMessageW(m_hwnd, message, c.w, c.l), 0);
    Pump();
    EXPECT_FALSE(QuitPosted());
    EXPECT_FALSE(Logged("TRC", "Kestrova Agent Setup initiated shutdown"));

    // Sent from the window's own thread, so the exit has finished when this returns and the checks
    // below need no pumping.
    EXPECT_EQ(SendMessageW(m_hwnd, message, 5055, 4321), 0);
    EXPECT_TRUE(Logged("TRC", "Kestrova Agent Setup initiated shutdown")) << AgentLog();
    EXPECT_TRUE(test::PrinterConnections(m_uid).empty());
    EXPECT_TRUE(QuitPosted());
    // A second way out while the first ran does nothing.
    SendMessageW(m_hwnd, WM_COMMAND, CKSKestrovaDesktopDlg::kCommandExit, 0);
    EXPECT_FALSE(QuitPosted());
}

TEST_F(DesktopWindow, TheSessionsEndRunsTheExitAndItsCancelChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(false, false));
    ConnectPrinter();
    // A wParam of FALSE is a cancelled end: the printer stays connected and no quit is posted.
    EXPECT_EQ(SendMessageW(m_hwnd, mfc::WM_ENDSESSION, FALSE, 0), TRUE);
    EXPECT_FALSE(QuitPosted());
    EXPECT_EQ(test::PrinterConnections(m_uid).size(), 1u);
    // The unsigned literal keeps the value positive in a 64-bit LPARAM; the handler's cast to
    // DWORD gives back 0x80000000, logged with its prefix and eight digits.
    EXPECT_EQ(SendMessageW(m_hwnd, mfc::WM_ENDSESSION, TRUE, static_cast<LPARAM>(0x80000000u)), TRUE);
    EXPECT_TRUE(Logged("TRC", "Desktop session is being ended, reason 0x80000000")) << AgentLog();
    EXPECT_TRUE(Logged("TRC", "OnExit: enter")) << AgentLog();
    EXPECT_TRUE(test::PrinterConnections(m_uid).empty());
    EXPECT_TRUE(QuitPosted());
}

// The menu the tray shows on a right click, as a person sees it (and drawn to a PNG).
TEST_F(DesktopWindow, TheTrayMenuHasItsHeaderAboutAndExitOnlyWhenAllowed) {
    struct Case {
        bool exitMenu;
        std::vector<std::u16string> texts;
    } cases[] = {
        {false, {u"", u"-", u"&About Kestrova Desktop"}},
        {true, {u"", u"-", u"&About Kestrova Desktop", u"&Exit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitMenu);
        // The second case needs a fresh program, because the tray settings are written before the
        // start; the old one and its icon go first.
        if (m_app) {
            m_app->ExitInstance();
            m_app.reset();
            test::ResetNotifyIcons();
        }
        ASSERT_NO_FATAL_FAILURE(Start(true, c.exitMenu));
        const auto icons = test::NotifyIcons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].id, CKSKestrovaDesktopDlg::kTrayMenu);
        EXPECT_EQ(icons[0].tip, u"Kestrova Desktop");
        EXPECT_EQ(icons[0].callbackMessage, CKSKestrovaDesktopDlg::kTrayCallback);

        std::optional<test::OpenMenuFacts> seen;
        const std::string png = RootPath() + "/tray-menu-" + std::to_string(c.exitMenu) + ".png";
        bool drawn = false, dark = false;
        // An open menu runs its own loop on the thread that shows it, so another thread has to
        // read, draw and dismiss it.
        std::thread person([&] {
            if (!test::WaitForMenu(kBound)) return;
            seen = test::ReadOpenMenu();
            // The header's gradient starts black at its left.
            if (seen) dark = kes::test::WaitUntil([&] {
                // Retried for up to 20 seconds, since a menu can be open before it is painted.
                // Each channel may reach 0x3F, which leaves room for the gradient having moved a
                // little from black at x = 8.
                const COLORREF pixel = test::WindowPixel(seen->window, 8, 8);
                return GetRValue(pixel) < 0x40 && GetGValue(pixel) < 0x40 && GetBValue(pixel) < 0x40;
            }, std::chrono::seconds(20));
            if (seen) drawn = test::WriteWindowPng(seen->window, png);
            test::DismissMenu();
        });
        ASSERT_TRUE(test::RightClickNotifyIcon(m_hwnd, CKSKestrovaDesktopDlg::kTrayMenu));
        // Both halves are needed: "no menu open" is also true before the menu has appeared, so the
        // facts must have been read first.
        const bool closed = PumpUntil([&] { return seen.has_value() && !test::WaitForMenu(0); });
        // After the join nothing else writes to the captured results, and the checks below can
        // read them.
        person.join();
        ASSERT_TRUE(closed);
        ASSERT_TRUE(seen);
        EXPECT_EQ(Texts(seen->items), c.texts);
        // The header is drawn by the tray's menu, in its colours.
        EXPECT_TRUE(seen->items[0].ownerDraw);
        CKSMenu& owner = m_dialog->m_trayIcon.GetMenu();
        ASSERT_EQ(owner.m_Headers.GetSize(), 1);
        EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(owner.m_Headers[0].text)), u"Kestrova Desktop");
        EXPECT_EQ(owner.m_Headers[0].textColor, static_cast<COLORREF>(0x00A5FF));
        EXPECT_FALSE(seen->items[2].grayed);
        EXPECT_TRUE(dark);
        EXPECT_TRUE(drawn);
        // Other icons' messages are not the tray's.
        EXPECT_EQ(SendMessageW(m_hwnd, CKSKestrovaDesktopDlg::kTrayCallback, 136, WM_RBUTTONUP), 0);
    }
}

TEST_F(DesktopWindow, TheAboutBoxIsOneAtATimeWithOkAloneAndTheInstalledOptions) {
    {
        // The agent's sign-on makes an installed option.
        m_identity.reset();
        // The machine-wide key is written between two identities, under the test's own account;
        // the user's identity is taken again before the program starts.
        CKSRegistry key(kes::test::kAgentKey, HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"SignOnEnabled", 1));
        m_identity.emplace(test::MakeIdentity(u"nobody", m_uid, false));
    }
    ASSERT_NO_FATAL_FAILURE(Start(true, true));
    HWND box = nullptr;
    // secondOpened starts as true, so a thread that gives up early can't pass for a second box
    // that stayed away.
    bool okCentred = false, cancelHidden = false, secondOpened = true;
    std::u16string caption, options;
    std::optional<test::OpenMenuFacts> menu;
    // The test's thread sits in the about box's modal loop all this while, so everything done to
    // the box happens here.
    std::thread person([&] {
        box = test::WaitForModal(kBound);
        if (!box) return;
        WCHAR text[128] = {};
        GetWindowTextW(box, text, 128);
        caption = text;
        HWND ok = GetDlgItem(box, IDOK), cancel = GetDlgItem(box, IDCANCEL);
        RECT sheet{}, button{};
        GetClientRect(box, &sheet);
        GetWindowRect(ok, &button);
        POINT at{button.left, button.top};
        ScreenToClient(box, &at);
        const int width = button.right - button.left;
        // Centred means equal margins within a pixel, which allows for integer division: a button
        // 75 wide in a sheet 300 wide belongs at (300 - 75) / 2 = 112, and 111 to 113 pass.
        okCentred = std::abs(at.x - (sheet.right - width) / 2) <= 1;
        // The button must exist and be hidden; a missing one fails too.
        cancelHidden = cancel && !IsWindowVisible(cancel);
        // The installed options are the page's edit box (2126).
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if (HWND edit = GetDlgItem(child, 2126)) {
                // GetDlgItem finds direct children only, and the edit box belongs to a page inside
                // the box, hence the walk over the box's children.
                WCHAR lines[512] = {};
                GetWindowTextW(edit, lines, 512);
                options = lines;
            }
        // The tray's menu meanwhile: About greyed.
        PostMessageW(m_hwnd, CKSKestrovaDesktopDlg::kTrayCallback, CKSKestrovaDesktopDlg::kTrayMenu, WM_RBUTTONUP);
        // The click was posted, not sent: a sent one would hold this thread until the menu closed,
        // and this thread is the one that closes it.
        if (test::WaitForMenu(kBound)) {
            menu = test::ReadOpenMenu();
            test::DismissMenu();
        }
        // A second About opens nothing.
        PostMessageW(m_hwnd, WM_COMMAND, CKSKestrovaDesktopDlg::kCommandAbout, 0);
        // The open box is passed along so that only another one counts. The wait is short because
        // a passing run uses all of it.
        secondOpened = test::WaitForModal(300, {box}) != nullptr;
        // Ends DoModal, which lets the SendMessageW below return.
        test::PressButton(box, IDOK);
    });
    // Returns only when the box has closed, because OnAbout runs it modally inside this call.
    SendMessageW(m_hwnd, WM_COMMAND, CKSKestrovaDesktopDlg::kCommandAbout, 0);
    person.join();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(caption, u"About Kestrova Desktop");
    EXPECT_TRUE(okCentred);
    EXPECT_TRUE(cancelHidden);
    EXPECT_NE(options.find(u"Single sign-on for PCoIP and VNC"), std::u16string::npos) << Utf16ToUtf8(options);
    ASSERT_TRUE(menu);
    ASSERT_GE(menu->items.size(), 3u);
    EXPECT_TRUE(menu->items[2].grayed);
    EXPECT_FALSE(secondOpened);
    EXPECT_FALSE(m_dialog->m_bAboutOpen);
    // Starts as a non-null value, so the null found afterwards must come from the map: the closed
    // box keeps its number there without a window.
    HWND entry = reinterpret_cast<HWND>(1);
    EXPECT_TRUE(KSOpenWindows().Lookup(CKSAboutDlg::kOpenWindowNumber, entry));
    EXPECT_EQ(entry, nullptr);

    // Exit from the menu runs the exit routine.
    ConnectPrinter();
    std::thread chooser([] {
        if (test::WaitForMenu(kBound)) test::ChooseMenuItem(CKSKestrovaDesktopDlg::kCommandExit);
    });
    ASSERT_TRUE(test::RightClickNotifyIcon(m_hwnd, CKSKestrovaDesktopDlg::kTrayMenu));
    // OnExit is logged at the routine's start, but it runs on this thread inside Pump, so the
    // routine has finished by the time the condition is tested.
    const bool exited = PumpUntil([&] { return Logged("TRC", "OnExit: enter"); });
    chooser.join();
    EXPECT_TRUE(exited) << AgentLog();
    EXPECT_TRUE(test::PrinterConnections(m_uid).empty());
    EXPECT_TRUE(QuitPosted());
}

}  // namespace
