/*
 * Tests CKSPropertySheet with one empty page on headless windows. The help test sends WM_HELP to
 * the sheet's own buttons and tab control and reads the recorded requests; the placement test sets
 * up a single monitor and checks where the sheet ends up.
 */
#include "shared/gui/KSPropertySheet.h"

#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSPropertyPage.h"
#include "support/HeadlessWindows.h"

#include <vector>

namespace kes::test {
namespace {

using namespace win;

// No items: the page is there only to give the sheet something to hold.
const DialogResource kPage(4401, DialogDecl{.style = WS_CHILD | DS_SETFONT, .cx = 200, .cy = 100, .pointSize = 8,
                                            .face = u"MS Shell Dlg"});

class KSPropertySheetTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_app.m_pszHelpFilePath = u"C:\\Kestrova\\KestrovaConnect.HLP";
        win::test::ClearHelpRequests();
        m_sheet.AddPage(&m_page);
        ASSERT_TRUE(m_sheet.Create());
    }
    void TearDown() override {
        if (m_sheet.m_hWnd) m_sheet.DestroyWindow();
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // The page is declared before the sheet that is given its address, so it is destroyed after
    // it.
    mfc::CWinApp m_app{u"Sheet Test"};
    CKSPropertyPage m_page{4401};
    CKSPropertySheet m_sheet{u"Options", nullptr, 0, TRUE};
};

// Each help id is the control id plus 0x10000: OK is 1 and gives 0x10001, Apply is 0x3021 and
// gives 0x13021. The style check shows that the TRUE passed to the constructor reached the window.
TEST_F(KSPropertySheetTest, TheSheetsOwnControlsAreAskedForWithTheirIdsAbove0x10000) {
    EXPECT_NE(m_sheet.GetExStyle() & WS_EX_CONTEXTHELP, 0u);
    struct Case {
        int control;
        DWORD helpId;
    } cases[] = {{IDOK, 0x10001}, {IDCANCEL, 0x10002}, {IDC_PROPSHEET_APPLYNOW, 0x13021},
                 {IDC_PROPSHEET_TABCONTROL, 0x13020}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        HWND control = GetDlgItem(m_sheet.m_hWnd, c.control);
        ASSERT_NE(control, nullptr);
        win::test::ClearHelpRequests();
        // F1 on the control: its default handling hands the request to the sheet.
        HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, c.control, control, 0, {0, 0}};
        // Sent to the control and not to the sheet, so the path up to the parent is tested too.
        SendMessageW(control, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
        const auto requests = win::test::HelpRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, HELP_WM_HELP);
        EXPECT_EQ(requests[0].window, control);
        EXPECT_EQ(requests[0].file, u"C:\\Kestrova\\KestrovaConnect.HLP");
        EXPECT_EQ(requests[0].pairs, (std::vector<DWORD>{static_cast<DWORD>(c.control), c.helpId, 0, 0}));
    }
    // A menu item's help is not the sheet's.
    win::test::ClearHelpRequests();
    HELPINFO menu{sizeof(HELPINFO), HELPINFO_MENUITEM, 7, nullptr, 0, {0, 0}};
    // TRUE although nothing was asked for: the sheet counts the message as handled.
    EXPECT_EQ(SendMessageW(m_sheet.m_hWnd, WM_HELP, 0, reinterpret_cast<LPARAM>(&menu)), TRUE);
    EXPECT_TRUE(win::test::HelpRequests().empty());
}

TEST_F(KSPropertySheetTest, TheSheetIsPlacedByTheDialogsRules) {
    ASSERT_TRUE(win::test::SetMonitors({{{0, 0, 1024, 768}, {0, 0, 1024, 768}, true}}));
    ASSERT_TRUE(SetCursorPos(100, 100));
    // Larger than the 1024 by 768 monitor on purpose. Plain centring would put the corner at -88,
    // -66; the expected 0, 0 shows that the top left stays on the screen.
    SetWindowPos(m_sheet.m_hWnd, nullptr, 0, 0, 1200, 900, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    m_sheet.CenterOnCursorMonitor();
    RECT r{};
    GetWindowRect(m_sheet.m_hWnd, &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);

    WINDOWPLACEMENT gone{};
    gone.length = sizeof gone;
    gone.showCmd = SW_SHOWNORMAL;
    // Starts at x 2000, well to the right of the monitor's edge at 1024. The position is refused
    // and the answer is false, but the size of 400 by 300 is still taken.
    gone.rcNormalPosition = {2000, 0, 2400, 300};
    EXPECT_FALSE(m_sheet.RestoreWindowPlacement(&gone, false));
    GetWindowRect(m_sheet.m_hWnd, &r);
    EXPECT_EQ(r.right - r.left, 400);
    EXPECT_EQ(r.bottom - r.top, 300);
    WINDOWPLACEMENT here = gone;
    // The same size, now wholly on the monitor, so the position is applied as well.
    here.rcNormalPosition = {10, 20, 410, 320};
    EXPECT_TRUE(m_sheet.RestoreWindowPlacement(&here, false));
    // The call writes to the caller's structure: showCmd is 0 afterwards, so a caller that still
    // needs it must keep a copy.
    EXPECT_EQ(here.showCmd, 0u);
    GetWindowRect(m_sheet.m_hWnd, &r);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 20);
}

}  // namespace
}  // namespace kes::test
