/*
 * Tests CKSDialog against headless windows, with help requests, monitors and touch keyboard
 * commands observed or set through test hooks. A dialog is made from one shared template, messages
 * or calls are sent to it, and the recorded requests or the window's rectangle and styles are
 * compared with expected values. KSDialogPlacementTest builds on KSDialogTest and keeps one dialog
 * open for the whole test. The request record is shared state, so it is cleared before each test
 * and again between cases that count requests.
 */
#include "shared/gui/KSDialog.h"

#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/TouchKeyboardWindow.h"

#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr UINT kDialogId = 4301;
constexpr int kName = 1021, kOther = 1022, kHidden = 1023, kEdit = 1024;
constexpr DWORD kNameHelp = 0x00C0FFEE;
constexpr DWORD kPopup = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

// Name carries a help id and Other carries none. The hidden text lacks WS_VISIBLE but has help id
// 77, so a request made for it can be told from one for a visible control.
const DialogDecl kDecl{
    .style = kPopup,
    .cx = 200,
    .cy = 100,
    .caption = u"Dialog",
    .pointSize = 8,
    .face = u"MS Shell Dlg",
    .items = {
        {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK, .style = WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON,
         .x = 140, .y = 80, .cx = 50, .cy = 14},
        {.classAtom = kButtonAtom, .text = u"Name", .id = kName, .style = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
         .x = 10, .y = 10, .cx = 50, .cy = 14, .helpId = kNameHelp},
        {.classAtom = kButtonAtom, .text = u"Other", .id = kOther, .style = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
         .x = 80, .y = 10, .cx = 50, .cy = 14},
        {.classAtom = kStaticAtom, .text = u"", .id = kHidden, .style = WS_CHILD, .x = 10, .y = 40, .cx = 50,
         .cy = 14, .helpId = 77},
        {.classAtom = kEditAtom, .text = u"", .id = kEdit, .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP,
         .x = 80, .y = 40, .cx = 50, .cy = 14},
    },
};
// Stands after kDecl, from which it is built, because objects in one file are initialised in
// order. Its image also feeds CreateIndirect in the hit-test case.
const DialogResource kTemplate(kDialogId, kDecl);

// The dialog as a client's dialog derives it, context help switched as the test asks.
class CTestDialog : public CKSDialog {
public:
    // The flag has to be set before Create, since OnInitDialog reads it while the window is being
    // made.
    explicit CTestDialog(bool contextHelp) : CKSDialog(kDialogId) { m_bContextHelp = contextHelp; }
    CTestDialog() = default;
};

// Gives a test an application object with a known help file, which is where KSWinHelpPair gets the
// path, and an empty request record.
class KSDialogTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_app.m_pszHelpFilePath = u"C:\\Kestrova\\KestrovaConnect.HLP";
        win::test::ClearHelpRequests();
    }
    void TearDown() override {
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    static HWND Item(const mfc::CWnd& dialog, int id) { return GetDlgItem(dialog.m_hWnd, id); }
    static POINT CentreOnScreen(HWND window) {
        RECT r{};
        GetWindowRect(window, &r);
        return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    // Packs two signed 16-bit values: x = -2 travels as 0xFFFE, and the receiver must widen it
    // through short to get -2 back.
    static LPARAM Packed(POINT p) { return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(p.x), static_cast<WORD>(p.y))); }
    // The help request the platform makes for F1 on a control.
    static void PressF1(HWND control) { SendMessageW(control, WM_KEYDOWN, VK_F1, 0); }

    mfc::CWinApp m_app{u"Dialog Test"};
};

TEST_F(KSDialogTest, F1AsksForTheControlsHelpOnlyWithContextHelpOn) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        win::test::ClearHelpRequests();
        CTestDialog dialog(on);
        ASSERT_TRUE(dialog.Create(kDialogId));
        EXPECT_EQ((dialog.GetExStyle() & WS_EX_CONTEXTHELP) != 0, on);
        PressF1(Item(dialog, kName));
        const auto requests = win::test::HelpRequests();
        if (!on) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].command, HELP_WM_HELP);
            EXPECT_EQ(requests[0].window, Item(dialog, kName));
            EXPECT_EQ(requests[0].file, u"C:\\Kestrova\\KestrovaConnect.HLP");
            EXPECT_EQ(requests[0].pairs, (std::vector<DWORD>{kName, kNameHelp, 0, 0}));
        }
        dialog.DestroyWindow();
    }
}

TEST_F(KSDialogTest, ARightClickAsksForTheControlUnderItButNotOutsideTheClientArea) {
    // Context help is off, yet requests are expected: OnContextMenu does not look at the flag.
    CTestDialog dialog(false);
    ASSERT_TRUE(dialog.Create(kDialogId));
    ShowWindow(dialog.m_hWnd, SW_SHOW);
    POINT origin{0, 0};
    // The origin in screen coordinates makes the edge cases exact: origin.x - 2 becomes client x
    // -2, which OnContextMenu hands to Default.
    ClientToScreen(dialog.m_hWnd, &origin);
    POINT hidden = CentreOnScreen(Item(dialog, kHidden));
    struct Case {
        const char* what;
        HWND window;
        POINT at;
        std::vector<DWORD> pairs;   // empty: no request
    } cases[] = {
        {"left of the client area", dialog.m_hWnd, {origin.x - 2, origin.y + 20}, {}},
        // Even with a control named, a point outside the client area asks nothing.
        {"left of the client area, for a control", Item(dialog, kName), {origin.x - 2, origin.y + 20}, {}},
        {"above the client area, for a control", Item(dialog, kName), {origin.x + 20, origin.y - 2}, {}},
        {"from the keyboard", Item(dialog, kName), {-1, -1}, {}},
        {"on a hidden control", dialog.m_hWnd, hidden, {kHidden, 77, 0, 0}},
        {"named by the message", Item(dialog, kName), CentreOnScreen(Item(dialog, kOther)), {kName, kNameHelp, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::test::ClearHelpRequests();
        // The named window decides. In the last case the point lies over Other, but the message
        // names Name, so Name's pair is asked for. In the hidden case the message names the
        // dialog, so the child under the point is looked up.
        SendMessageW(dialog.m_hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(c.window), Packed(c.at));
        const auto requests = win::test::HelpRequests();
        if (c.pairs.empty()) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, HELP_CONTEXTMENU);
        EXPECT_EQ(requests[0].window, c.window);
        EXPECT_EQ(requests[0].pairs, c.pairs);
    }
    dialog.DestroyWindow();
}

TEST_F(KSDialogTest, TheHelpHitTestAnswersOnlyForADialogWithAHelpId) {
    CTestDialog numbered(false);
    ASSERT_TRUE(numbered.Create(kDialogId));
    CTestDialog fromMemory;
    ASSERT_TRUE(fromMemory.CreateIndirect(kTemplate.Image().data()));
    EXPECT_EQ(fromMemory.m_nIDHelp, 0u);

    RECT name{};
    GetWindowRect(Item(numbered, kName), &name);
    // Three pixels inside the Name button, then turned into client coordinates, which is what the
    // hit test takes.
    POINT at{name.left + 3, name.top + 3};
    ScreenToClient(numbered.m_hWnd, &at);

    // The point is the same for both dialogs, so the zero answer comes from the help id alone: the
    // handler returns before it looks for a child.
    EXPECT_EQ(SendMessageW(fromMemory.m_hWnd, mfc::WM_HELPHITTEST, 0, Packed(at)), 0);
    EXPECT_TRUE(win::test::HelpRequests().empty());

    EXPECT_EQ(SendMessageW(numbered.m_hWnd, mfc::WM_HELPHITTEST, 0, Packed(at)), -2);
    const auto requests = win::test::HelpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, HELP_WM_HELP);
    EXPECT_EQ(requests[0].window, Item(numbered, kName));
    EXPECT_EQ(requests[0].pairs, (std::vector<DWORD>{kName, kNameHelp, 0, 0}));
    numbered.DestroyWindow();
    fromMemory.DestroyWindow();
}

// A popup of a known outer size, made by the dialog base.
class KSDialogPlacementTest : public KSDialogTest {
protected:
    void SetUp() override {
        KSDialogTest::SetUp();
        ASSERT_TRUE(m_dialog.Create(kDialogId));
    }
    void TearDown() override {
        m_dialog.DestroyWindow();
        KSDialogTest::TearDown();
    }
    // Also moves the window to 5,5, so a case that leaves the position alone can be told by those
    // coordinates.
    void Resize(int w, int h) {
        SetWindowPos(m_dialog.m_hWnd, nullptr, 5, 5, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    RECT Rect() const {
        RECT r{};
        GetWindowRect(m_dialog.m_hWnd, &r);
        return r;
    }
    CTestDialog m_dialog{false};
};

TEST_F(KSDialogPlacementTest, CentringKeepsTheDialogInsideTheWorkAreaUnderTheCursor) {
    // The expected corner is the work area's corner plus half the spare room. Width 300 in 1024
    // gives 362, and height 201 in 768 gives 283.5, cut to 283. On the second monitor x is 1024 +
    // 362 = 1386 and y is (738 - 200) / 2 = 269. A 1200 x 900 dialog would start at -88,-66, so it
    // is held at 0,0.
    struct Case {
        RECT work;
        POINT cursor;
        SIZE size;
        POINT expected;
    } cases[] = {
        {{0, 0, 1024, 768}, {500, 400}, {1200, 900}, {0, 0}},
        {{0, 0, 1024, 768}, {500, 400}, {300, 201}, {362, 283}},
        {{1024, 0, 2048, 738}, {1500, 10}, {300, 200}, {1386, 269}},
    };
    // An entry is the monitor's rectangle, its work area and whether it is the primary. The second
    // work area is 30 shorter than its monitor, so centring on the full monitor would give y = 284
    // and fail.
    ASSERT_TRUE(win::test::SetMonitors({{{0, 0, 1024, 768}, {0, 0, 1024, 768}, true},
                                        {{1024, 0, 2048, 768}, {1024, 0, 2048, 738}, false}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.cx << "x" << c.size.cy);
        ASSERT_TRUE(SetCursorPos(c.cursor.x, c.cursor.y));
        Resize(c.size.cx, c.size.cy);
        m_dialog.CenterOnCursorMonitor();
        const RECT r = Rect();
        EXPECT_EQ(r.left, c.expected.x);
        EXPECT_EQ(r.top, c.expected.y);
        EXPECT_EQ(r.right - r.left, c.size.cx);
        EXPECT_EQ(r.bottom - r.top, c.size.cy);
    }
}

TEST_F(KSDialogPlacementTest, ASavedPlacementIsAppliedOnlyWhereItStillMeetsTheWorkArea) {
    // With the size kept, the saved corner 100,50 plus the current 320 x 240 gives 420,290. On the
    // removed monitor the saved left edge 1200 lies beyond the work area's right edge 1024, so the
    // window stays at 5,5; without keepSize it still takes the saved size 400 x 300, hence
    // 405,305.
    struct Case {
        const char* what;
        RECT saved;
        bool keepSize;
        bool applied;
        RECT expected;
    } cases[] = {
        {"on the monitor", {100, 50, 500, 350}, false, true, {100, 50, 500, 350}},
        {"on the monitor, size kept", {100, 50, 500, 350}, true, true, {100, 50, 420, 290}},
        {"on a removed monitor", {1200, 50, 1600, 350}, false, false, {5, 5, 405, 305}},
        {"on a removed monitor, size kept", {1200, 50, 1600, 350}, true, false, {5, 5, 325, 245}},
    };
    ASSERT_TRUE(win::test::SetMonitors({{{0, 0, 1024, 768}, {0, 0, 1024, 738}, true}}));
    ASSERT_TRUE(SetCursorPos(2000, 300));   // past the edge: the nearest monitor
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Resize(320, 240);
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        placement.showCmd = SW_SHOWNORMAL;
        placement.rcNormalPosition = c.saved;
        EXPECT_EQ(m_dialog.RestoreWindowPlacement(&placement, c.keepSize), c.applied);
        // An applied record has its show command turned to 0, which is SW_HIDE, so restoring does
        // not show the window; a refused record keeps its value.
        EXPECT_EQ(placement.showCmd, c.applied ? 0u : static_cast<UINT>(SW_SHOWNORMAL));
        const RECT r = Rect();
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
        EXPECT_FALSE(IsWindowVisible(m_dialog.m_hWnd));
    }
}

TEST_F(KSDialogPlacementTest, SetDefaultButtonMovesTheDefaultStyleAndAnswersThePreviousDefault) {
    // The low four bits hold the button type, so window style bits and other button flags do not
    // disturb the comparison.
    auto style = [&](int id) { return static_cast<DWORD>(GetWindowLongPtrW(Item(m_dialog, id), GWL_STYLE)) & 0x0F; };
    const DWORD first = static_cast<DWORD>(SendMessageW(m_dialog.m_hWnd, DM_GETDEFID, 0, 0));
    EXPECT_EQ(LOWORD(first), IDOK);
    EXPECT_EQ(m_dialog.SetDefaultButton(kName), first);
    EXPECT_EQ(LOWORD(SendMessageW(m_dialog.m_hWnd, DM_GETDEFID, 0, 0)), kName);
    EXPECT_EQ(style(kName), static_cast<DWORD>(BS_DEFPUSHBUTTON));
    EXPECT_EQ(style(IDOK), static_cast<DWORD>(BS_PUSHBUTTON));

    EXPECT_EQ(LOWORD(m_dialog.SetDefaultButton(kOther)), kName);
    EXPECT_EQ(style(kOther), static_cast<DWORD>(BS_DEFPUSHBUTTON));
    EXPECT_EQ(style(kName), static_cast<DWORD>(BS_PUSHBUTTON));
}

TEST_F(KSDialogTest, AnEditGettingTheFocusCallsTheTouchKeyboard) {
    TouchKeyboardWindow keyboard;
    ASSERT_TRUE(keyboard.Made());
    CTestDialog dialog(false);
    ASSERT_TRUE(dialog.Create(kDialogId));
    ShowWindow(dialog.m_hWnd, SW_SHOW);
    // The focus is parked on a button so that the later SetFocus on the edit is a real change; an
    // edit that already had it would send no EN_SETFOCUS.
    SetFocus(Item(dialog, kName));
    Pump();
    keyboard.Commands().clear();   // the dialog may have given the edit the focus when it showed
    SetFocus(Item(dialog, kOther));
    Pump();
    EXPECT_TRUE(keyboard.Commands().empty());   // a button is no edit field
    SetFocus(Item(dialog, kEdit));
    EXPECT_TRUE(PumpUntil([&] { return !keyboard.Commands().empty(); }));
    EXPECT_EQ(keyboard.Commands(), std::vector<WPARAM>{10021});   // no docking state saved
    dialog.DestroyWindow();
}

}  // namespace
}  // namespace kes::test
