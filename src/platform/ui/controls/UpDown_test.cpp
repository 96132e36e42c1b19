/*
 * Drives a real up-down control, with an edit field as its buddy, through messages and mouse
 * clicks. The arrows take the edit field as buddy on creation, and the tests then compare the
 * edit's text with the positions set or stepped to. ParentProc records each step notification and
 * scroll message in g_told and refuses steps while g_refuse is set. Both globals outlive a test,
 * so SetUp resets them before the windows are made.
 */
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace win;

std::vector<std::pair<UINT, int>> g_told;   // UDN_DELTAPOS (its delta) and WM_VSCROLL (its position)
bool g_refuse = false;

LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == UDN_DELTAPOS) {
        // Recorded before the answer, so a refused step is still listed, without a WM_VSCROLL
        // after it.
        g_told.emplace_back(UDN_DELTAPOS, reinterpret_cast<NMUPDOWN*>(l)->iDelta);
        return g_refuse ? 1 : 0;
    }
    if (m == WM_VSCROLL) {
        g_told.emplace_back(WM_VSCROLL, static_cast<short>(HIWORD(w)));
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

class UpDownTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_told.clear();
        g_refuse = false;
        ASSERT_NE(RegisterTestClass(u"KesUpDownParent", ParentProc), 0);
        m_parent = CreateWindowExW(0, u"KesUpDownParent", u"", WS_POPUP | WS_VISIBLE, 50, 50, 300, 200, nullptr,
                                   nullptr, TestModule(), nullptr);
        // Created right before the arrows, because UDS_AUTOBUDDY takes the preceding sibling as
        // buddy.
        m_edit = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 10, 100, 20, m_parent,
                                 reinterpret_cast<HMENU>(1508), nullptr, nullptr);
        m_arrows = CreateWindowExW(0, UPDOWN_CLASSW, u"",
                                   WS_CHILD | WS_VISIBLE | UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT, 0, 0, 16,
                                   20, m_parent, reinterpret_cast<HMENU>(2000), nullptr, nullptr);
        ASSERT_NE(m_arrows, nullptr);
        Pump();
    }
    void TearDown() override {
        // Destroys the edit field and the arrows too, as they are its children.
        DestroyWindow(m_parent);
        HeadlessWindows::TearDown();
    }
    std::u16string EditText() const {
        WCHAR text[32] = {};
        GetWindowTextW(m_edit, text, 32);
        return text;
    }
    void ClickArrow(bool up) {
        RECT r{};
        GetWindowRect(m_arrows, &r);
        // Three pixels in from the top or bottom edge falls well inside the half that belongs to
        // that arrow.
        win::test::Click((r.left + r.right) / 2, up ? r.top + 3 : r.bottom - 3);
        Pump();
    }
    HWND m_parent = nullptr, m_edit = nullptr, m_arrows = nullptr;
};

TEST_F(UpDownTest, ItSitsAtItsBuddysRightEdgeAndWritesThePositionIntoIt) {
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(m_arrows, UDM_GETBUDDY, 0, 0)), m_edit);
    RECT edit{}, arrows{};
    GetWindowRect(m_edit, &edit);
    GetWindowRect(m_arrows, &arrows);
    // The edit shrinks from 100 to 100 - 16 + 2 = 86, and the arrows overlap it by 2 and end 14
    // beyond it.
    EXPECT_EQ(arrows.right, edit.right + 16 - 2);   // the buddy gave up the arrows' width
    EXPECT_EQ(arrows.top, edit.top);
    SendMessageW(m_arrows, UDM_SETRANGE32, 0, 2000);
    // Starts outside the expected values, so the checks show that both were written.
    int low = -1, high = -1;
    SendMessageW(m_arrows, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high));
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 2000);
    SendMessageW(m_arrows, UDM_SETPOS32, 0, 1500);
    EXPECT_EQ(EditText(), u"1,500");
    if (const char* keep = std::getenv("KES_KEEP_PNG")) {
        Pump();
        win::test::WriteWindowPng(m_parent, keep);
    }
    SendMessageW(m_arrows, UDM_SETPOS32, 0, 5000);   // kept in the range
    EXPECT_EQ(EditText(), u"2,000");
    // What the user typed is the position.
    SetWindowTextW(m_edit, u"42");
    // Starts as TRUE, so the FALSE below must come from the control.
    BOOL failed = TRUE;
    EXPECT_EQ(SendMessageW(m_arrows, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&failed)), 42);
    EXPECT_FALSE(failed);
    SetWindowTextW(m_edit, u"x");
    SendMessageW(m_arrows, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&failed));
    EXPECT_TRUE(failed);
}

TEST_F(UpDownTest, TheArrowsStepWithinTheRangeAndTheParentMayRefuse) {
    SendMessageW(m_arrows, UDM_SETRANGE32, 1, 3);
    SendMessageW(m_arrows, UDM_SETPOS32, 0, 2);
    ClickArrow(true);
    EXPECT_EQ(EditText(), u"3");
    ClickArrow(true);   // at the top: nothing
    EXPECT_EQ(EditText(), u"3");
    ClickArrow(false);
    EXPECT_EQ(EditText(), u"2");
    // Four entries for three clicks: the click at the top sends neither message, and each of the
    // other two sends its delta and then the new position.
    EXPECT_EQ(g_told, (std::vector<std::pair<UINT, int>>{{UDN_DELTAPOS, 1}, {WM_VSCROLL, 3}, {UDN_DELTAPOS, -1},
                                                         {WM_VSCROLL, 2}}));
    g_refuse = true;
    ClickArrow(false);
    EXPECT_EQ(EditText(), u"2");
    // A refusal leaves the position as well as the text at 2.
    EXPECT_EQ(SendMessageW(m_arrows, UDM_GETPOS32, 0, 0), 2);
}

}  // namespace
