#include "agent_config/KSTabCtrlEx.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSPropertyPage.h"
#include "shared/gui/KSPropertySheet.h"
#include "support/HeadlessWindows.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace kes::test {
namespace {

using namespace win;

const DialogResource kPage(4801, DialogDecl{.style = WS_CHILD | WS_CAPTION | DS_SETFONT, .cx = 200, .cy = 100,
                                            .caption = u"Page", .pointSize = 8, .face = u"MS Shell Dlg"});

// A page that can refuse to be left.
class CLeavePage : public CKSPropertyPage {
public:
    CLeavePage() : CKSPropertyPage(4801) {}
    BOOL OnKillActive() override { return mayLeave ? CKSPropertyPage::OnKillActive() : FALSE; }
    bool mayLeave = true;
};

class CCountingTab : public CKSTabCtrlEx {
public:
    void OnTabSelected(int index) override { selected.push_back(index); }
    std::vector<int> selected;
};

class KSTabCtrlExTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        for (auto& page : m_pages) m_sheet.AddPage(&page);
        ASSERT_TRUE(m_sheet.Create());
        ASSERT_TRUE(m_tab.SubclassSheetTab(&m_sheet));
        Pump();
    }
    void TearDown() override {
        if (m_sheet.m_hWnd) m_sheet.DestroyWindow();
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    POINT TabCentre(int index) {
        RECT r{};
        EXPECT_TRUE(m_tab.GetItemRect(index, &r));
        POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        ClientToScreen(m_tab.m_hWnd, &p);
        return p;
    }
    // The darkest grey level within a tab, as the sheet's window shows it.
    int Darkest(int index) {
        RECT r{};
        m_tab.GetItemRect(index, &r);
        MapWindowPoints(m_tab.m_hWnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
        RECT sheet{};
        GetWindowRect(m_sheet.m_hWnd, &sheet);
        int darkest = 255;
        // Inside the tab's edges: the text alone.
        for (int y = r.top + 3; y < r.bottom - 1; ++y)
            for (int x = r.left + 3; x < r.right - 3; ++x) {
                const COLORREF c = win::test::WindowPixel(m_sheet.m_hWnd, x - sheet.left, y - sheet.top);
                darkest = std::min(darkest, (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3);
            }
        return darkest;
    }

    mfc::CWinApp m_app{u"Tab Test"};
    CLeavePage m_pages[3];
    CKSPropertySheet m_sheet{u"Log Settings"};
    CCountingTab m_tab;
};

TEST_F(KSTabCtrlExTest, TheSheetsTabIsTakenOverOnceAndDrawnByItsOwner) {
    EXPECT_EQ(m_tab.GetItemCount(), 3);
    EXPECT_TRUE(m_tab.GetStyle() & TCS_OWNERDRAWFIXED);
    EXPECT_TRUE(m_tab.SubclassSheetTab(&m_sheet));   // already ours
    EXPECT_FALSE(m_tab.SubclassSheetTab(nullptr));
}

TEST_F(KSTabCtrlExTest, ADisabledTabIsPassedOverByTheArrowsAndRefusedToTheMouse) {
    ASSERT_TRUE(m_tab.EnableItem(2, false));
    ASSERT_TRUE(m_sheet.SetActivePage(1));
    EXPECT_EQ(m_tab.GetCurSel(), 1);
    SetFocus(m_tab.m_hWnd);
    m_tab.selected.clear();
    win::test::PressKey(VK_RIGHT);
    Pump();
    EXPECT_EQ(m_tab.GetCurSel(), 0);
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0);
    EXPECT_EQ(m_tab.selected, std::vector<int>{2});   // the tab asked for, before it moved on
    win::test::PressKey(VK_LEFT);
    Pump();
    EXPECT_EQ(m_tab.GetCurSel(), 1);   // back over the disabled tab at the end

    m_tab.selected.clear();
    const POINT third = TabCentre(2);
    win::test::Click(third.x, third.y);
    Pump();
    EXPECT_EQ(m_tab.GetCurSel(), 1);
    EXPECT_EQ(m_sheet.GetActiveIndex(), 1);
    EXPECT_TRUE(m_tab.selected.empty());
    const POINT first = TabCentre(0);
    win::test::Click(first.x, first.y);
    Pump();
    EXPECT_EQ(m_tab.GetCurSel(), 0);
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0);
    EXPECT_EQ(m_tab.selected, std::vector<int>{0});

    // A page that may not be left keeps the selection whichever way it is asked.
    m_pages[0].mayLeave = false;
    const POINT second = TabCentre(1);
    win::test::Click(second.x, second.y);
    win::test::PressKey(VK_RIGHT);
    Pump();
    EXPECT_EQ(m_tab.GetCurSel(), 0);
    EXPECT_EQ(m_sheet.GetActiveIndex(), 0);
}

TEST_F(KSTabCtrlExTest, ADisabledTabIsDrawnInTheGreyTextColour) {
    ASSERT_TRUE(m_tab.EnableItem(2, false));
    Pump();
    // Text in the button-text colour (black) reaches near black; grey text stops near its grey.
    const COLORREF grey = GetSysColor(COLOR_GRAYTEXT);
    const int greyLevel = (GetRValue(grey) + GetGValue(grey) + GetBValue(grey)) / 3;
    EXPECT_LT(Darkest(1), 60);
    EXPECT_GE(Darkest(2), greyLevel - 10);
    EXPECT_LT(Darkest(2), greyLevel + 40);
    ASSERT_TRUE(win::test::WriteWindowPng(m_sheet.m_hWnd, std::string(std::getenv("KESTROVA_ROOT")) + "/tabs.png"));
    if (const char* keep = std::getenv("KES_KEEP_PNG")) win::test::WriteWindowPng(m_sheet.m_hWnd, keep);
    ASSERT_TRUE(m_tab.EnableItem(2, true));
    Pump();
    EXPECT_LT(Darkest(2), 60);
}

TEST_F(KSTabCtrlExTest, EnablingAndDisablingAnswerAsTheStateAllows) {
    int position = -1;
    EXPECT_TRUE(m_tab.EnableItem(0, true));   // already enabled
    EXPECT_TRUE(m_tab.IsItemEnabled(0));
    EXPECT_TRUE(m_tab.EnableItem(2, false));
    EXPECT_TRUE(m_tab.EnableItem(1, false));
    EXPECT_TRUE(m_tab.EnableItem(2, false));   // already disabled: the list stays as it was
    EXPECT_FALSE(m_tab.IsItemEnabled(2, &position));
    EXPECT_EQ(position, 0);
    EXPECT_FALSE(m_tab.IsItemEnabled(1, &position));
    EXPECT_EQ(position, 1);
    EXPECT_FALSE(m_tab.EnableItem(3, false));
    EXPECT_FALSE(m_tab.EnableItem(-1, true));
    EXPECT_FALSE(m_tab.IsItemEnabled(3));
    // The selected tab with no other enabled tab to go to.
    EXPECT_EQ(m_tab.GetCurSel(), 0);
    EXPECT_FALSE(m_tab.EnableItem(0, false));
    EXPECT_TRUE(m_tab.IsItemEnabled(0));
    EXPECT_EQ(m_tab.GetCurSel(), 0);
    // With one to go to, the selection moves there first and the sheet follows.
    EXPECT_TRUE(m_tab.EnableItem(2, true));
    EXPECT_TRUE(m_tab.EnableItem(0, false));
    EXPECT_EQ(m_tab.GetCurSel(), 2);
    EXPECT_EQ(m_sheet.GetActiveIndex(), 2);
}

TEST_F(KSTabCtrlExTest, FindNextEnabledAndSetCurSelMoveOnOnlyToNeighbours) {
    ASSERT_TRUE(m_tab.EnableItem(1, false));
    struct Find {
        int start;
        bool forward;
        int found;
    } finds[] = {{1, true, 2}, {1, false, 0}, {2, true, 2}, {0, false, 0}, {3, true, -1}};
    for (const Find& f : finds) EXPECT_EQ(m_tab.FindNextEnabled(f.start, f.forward), f.found) << f.start;

    struct Select {
        int current, requested;
        LRESULT result;
        int selected;
    } selects[] = {
        {0, 1, 0, 2},    // one to the right: forward
        {2, 1, 0, 0},    // one to the left: backward
        {0, 2, 0, 2},    // enabled: as asked, answering the previous selection
        {2, 0, 2, 0},
    };
    for (const Select& s : selects) {
        SCOPED_TRACE(s.requested);
        m_tab.SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(s.current));
        EXPECT_EQ(m_tab.GetCurSel(), s.current);
        EXPECT_EQ(m_tab.SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(s.requested)), s.result);
        EXPECT_EQ(m_tab.GetCurSel(), s.selected);
    }
    // Five tabs: a jump of three to a disabled tab is refused.
    m_tab.InsertItem(3, u"Four");
    m_tab.InsertItem(4, u"Five");
    m_tab.SendMessage(TCM_SETCURSEL, 4);
    EXPECT_EQ(m_tab.SendMessage(TCM_SETCURSEL, 1), -1);
    EXPECT_EQ(m_tab.GetCurSel(), 4);
    m_tab.DeleteItem(4);
    m_tab.DeleteItem(3);
}

}  // namespace
}  // namespace kes::test
