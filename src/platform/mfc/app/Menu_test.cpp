/*
 * Tests CMenu against real menus in headless windows: owner-draw dispatch while a menu is tracked,
 * handle ownership, item calls and resource loading. Tracking blocks the test's thread, so Track
 * starts a second thread that waits for the menu, acts on it and expects it to close. The
 * recording menu is used from both threads and guards its lists with a mutex.
 */
#include "platform/mfc/app/Menu.h"

#include "platform/mfc/app/Wnd.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;
using kes::test::WaitUntil;

constexpr UINT kDrawn = 7;
constexpr UINT kTall = 40;

// A menu whose owner-drawn items are tall and drawn by the menu itself.
class CTallMenu : public CMenu {
public:
    // Guards both lists, as the driver thread polls Drawn while the tracking thread adds to them.
    std::mutex lock;
    std::vector<MEASUREITEMSTRUCT> measured;
    std::vector<DRAWITEMSTRUCT> drawn;
    void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) override {
        std::lock_guard<std::mutex> g(lock);
        // Copied before the size is filled in, so the record shows the request as it arrived.
        measured.push_back(*lpMeasureItemStruct);
        lpMeasureItemStruct->itemWidth = 120;
        lpMeasureItemStruct->itemHeight = kTall;
    }
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override {
        std::lock_guard<std::mutex> g(lock);
        drawn.push_back(*lpDrawItemStruct);
    }
    bool Drawn() {
        std::lock_guard<std::mutex> g(lock);
        return !drawn.empty();
    }
};

class FrameworkMenus : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_TRUE(m_owner.CreateEx(0, nullptr, u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300,
                                     nullptr, nullptr));
        SetForegroundWindow(m_owner.m_hWnd);
    }
    void TearDown() override {
        // Track joins the driver itself; this covers a test that ends early, since destroying a
        // joinable std::thread terminates the program.
        if (m_driver.joinable()) m_driver.join();
        m_owner.DestroyWindow();
        // Temporary wrappers made during the test are dropped here, so none reach the next one.
        CWnd::DeleteTempMap();
        CMenu::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // Tracks the menu on this thread while `act` runs on another once it is open.
    UINT_PTR Track(CMenu& menu, const std::function<void()>& act) {
        m_driver = std::thread([act] {
            // If no menu opens in time, the driver gives up without acting.
            if (!win::test::WaitForMenu(20000)) return;
            act();
            if (!WaitUntil([] { return !win::test::ReadOpenMenu(); }, std::chrono::seconds(60))) {
                ADD_FAILURE() << "the menu stayed open";
                // Closes the menu after the failure is noted, so the blocked tracking call can
                // return.
                win::test::DismissMenu();
            }
        });
        // With TPM_RETURNCMD the result is the chosen command rather than a success flag, so
        // choosing kDrawn gives 7.
        BOOL r = menu.TrackPopupMenuEx(TPM_RETURNCMD, 300, 200, &m_owner, nullptr);
        m_driver.join();
        return static_cast<UINT_PTR>(r);
    }
    CWnd m_owner;
    std::thread m_driver;
};

TEST_F(FrameworkMenus, AnOwnerDrawnItemIsMeasuredAndDrawnByItsMenusObjectWhileTracked) {
    CTallMenu menu;
    ASSERT_TRUE(menu.CreatePopupMenu());
    ASSERT_TRUE(menu.AppendMenu(MF_STRING, 1, u"&Plain"));
    // For an owner-drawn item the text argument is free data, which comes back as itemData in the
    // measure and draw requests.
    ASSERT_TRUE(menu.AppendMenu(MF_OWNERDRAW, kDrawn, reinterpret_cast<LPCWSTR>(0xABC)));
    UINT_PTR r = Track(menu, [&] {
        // Waits for a draw before choosing, because the choice closes the menu and might otherwise
        // come before any drawing.
        EXPECT_TRUE(WaitUntil([&] { return menu.Drawn(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(win::test::ChooseMenuItem(kDrawn));
    });
    EXPECT_EQ(r, kDrawn);
    std::lock_guard<std::mutex> g(menu.lock);
    // One request is expected for the one owner-drawn item; the plain string item must not cause
    // another.
    ASSERT_EQ(menu.measured.size(), 1u);
    EXPECT_EQ(menu.measured[0].itemID, kDrawn);
    EXPECT_EQ(menu.measured[0].itemData, 0xABCu);
    ASSERT_FALSE(menu.drawn.empty());
    const DRAWITEMSTRUCT& d = menu.drawn.front();
    EXPECT_EQ(d.CtlType, ODT_MENU);
    EXPECT_EQ(d.itemID, kDrawn);
    EXPECT_EQ(d.itemData, 0xABCu);
    EXPECT_EQ(d.hwndItem, reinterpret_cast<HWND>(menu.m_hMenu));
    EXPECT_EQ(d.rcItem.bottom - d.rcItem.top, static_cast<int>(kTall)) << "the menu's own measure is used";
}

// The tracked menu is `top`, so the measure request must be resolved by searching down into its
// sub-menu.
TEST_F(FrameworkMenus, TheItemOfASubMenuGoesToTheSubMenusObject) {
    CMenu top;
    CTallMenu sub;
    ASSERT_TRUE(top.CreatePopupMenu());
    ASSERT_TRUE(sub.CreatePopupMenu());
    ASSERT_TRUE(sub.AppendMenu(MF_OWNERDRAW, kDrawn, reinterpret_cast<LPCWSTR>(0xDEF)));
    ASSERT_TRUE(top.AppendMenu(MF_STRING, 1, u"&First"));
    ASSERT_TRUE(top.AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(sub.m_hMenu), u"&More"));
    UINT_PTR r = Track(top, [&] {
        // Matches the mnemonic in "&More".
        win::test::TypeText(u"m");   // opens the sub-menu
        EXPECT_TRUE(WaitUntil([&] { return sub.Drawn(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(win::test::ChooseMenuItem(kDrawn));
    });
    EXPECT_EQ(r, kDrawn);
    std::lock_guard<std::mutex> g(sub.lock);
    ASSERT_EQ(sub.measured.size(), 1u);
    EXPECT_EQ(sub.measured[0].itemData, 0xDEFu);
    ASSERT_FALSE(sub.drawn.empty());
    // The draw request names the sub-menu that holds the item, not the menu being tracked.
    EXPECT_EQ(sub.drawn.front().hwndItem, reinterpret_cast<HWND>(sub.m_hMenu));
    // `sub` is declared after `top` and so destroyed first; without this its destructor would
    // destroy a menu that `top` still contains.
    sub.Detach();   // the top menu destroys its sub-menu
}

TEST_F(FrameworkMenus, TemporaryMenuObjectsLetGoOfTheirHandleAndOwnedOnesDestroyIt) {
    HMENU handle = nullptr;
    HMENU subHandle = nullptr;
    {
        CMenu menu;
        ASSERT_TRUE(menu.CreatePopupMenu());
        handle = menu.m_hMenu;
        EXPECT_EQ(CMenu::FromHandle(handle), &menu);
        HMENU other = win::CreatePopupMenu();
        EXPECT_FALSE(menu.Attach(other)) << "it already holds one";
        // The refused Attach took no ownership, so the test must destroy this menu itself.
        win::DestroyMenu(other);
        ASSERT_TRUE(menu.AppendMenu(MF_STRING, 1, u"One"));
        subHandle = win::CreatePopupMenu();
        ASSERT_TRUE(win::AppendMenuW(subHandle, MF_STRING, 2, u"Two"));
        ASSERT_TRUE(menu.AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(subHandle), u"Sub"));

        CMenu* sub = menu.GetSubMenu(1);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->m_hMenu, subHandle);
        EXPECT_EQ(menu.GetSubMenu(1), sub) << "one temporary object per handle until the clean-up";
        // GetSubMenu made only a temporary object, which the permanent lookup does not report.
        EXPECT_EQ(CMenu::FromHandlePermanent(subHandle), nullptr);
        EXPECT_EQ(sub->GetMenuItemID(0), 2u);
        // `sub` must not be used after this, so the checks below go through the raw handle and the
        // parent.
        CMenu::DeleteTempMap();
        EXPECT_TRUE(win::IsMenu(subHandle)) << "the clean-up must not destroy the menu";
        EXPECT_EQ(menu.GetMenuItemCount(), 2u);
    }
    EXPECT_FALSE(win::IsMenu(handle));
    // The sub-menu was never destroyed directly: it went with its parent when `menu` left the
    // scope.
    EXPECT_FALSE(win::IsMenu(subHandle));
}

TEST_F(FrameworkMenus, ItemStateCallsAnswerThePreviousState) {
    CMenu menu;
    ASSERT_TRUE(menu.CreatePopupMenu());
    ASSERT_TRUE(menu.AppendMenu(MF_STRING, 10, u"&Ten"));
    // Inserted in front, so command 5 is at position 0 and command 10 at position 1; the later
    // checks rely on this order.
    ASSERT_TRUE(menu.InsertMenu(0, MF_BYPOSITION | MF_STRING, 5, u"Five"));
    EXPECT_EQ(menu.GetMenuItemID(0), 5u);
    EXPECT_EQ(menu.CheckMenuItem(10, MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(menu.CheckMenuItem(10, MF_UNCHECKED), MF_CHECKED);
    EXPECT_EQ(menu.EnableMenuItem(5, MF_GRAYED), MF_ENABLED);
    EXPECT_EQ(menu.EnableMenuItem(5, MF_ENABLED), MF_GRAYED);
    // No item has command 99, and the failure comes back as -1 converted to UINT.
    EXPECT_EQ(menu.EnableMenuItem(99, MF_GRAYED), static_cast<UINT>(-1));
    EXPECT_TRUE(menu.SetDefaultItem(10));
    EXPECT_EQ(menu.GetDefaultItem(0), 10u);
    // The same default item is named by position here, 1, where the call above gave its command,
    // 10.
    EXPECT_EQ(menu.GetDefaultItem(0, TRUE), 1u);
    char16_t text[16] = {};
    // The ampersand counts as a character, so "&Ten" has a length of 4.
    EXPECT_EQ(menu.GetMenuString(10, text, 16, MF_BYCOMMAND), 4);
    EXPECT_EQ(std::u16string(text), u"&Ten");
    // The item's command changes from 10 to 11 along with its text, while its position stays 1.
    EXPECT_TRUE(menu.ModifyMenu(10, MF_BYCOMMAND | MF_STRING, 11, u"Eleven"));
    EXPECT_EQ(menu.GetMenuItemID(1), 11u);
    EXPECT_TRUE(menu.DeleteMenu(0, MF_BYPOSITION));
    EXPECT_EQ(menu.GetMenuItemCount(), 1u);
}

TEST_F(FrameworkMenus, LoadMenuReadsTheResourceModulesTemplateOnce) {
    CMenu bar;
    ASSERT_TRUE(bar.LoadMenu(135));
    // The refused second load must leave the first menu in place, which the count below confirms.
    EXPECT_FALSE(bar.LoadMenu(135)) << "it holds one already";
    ASSERT_EQ(bar.GetMenuItemCount(), 1u);
    CMenu* tray = bar.GetSubMenu(0);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->GetMenuItemCount(), 4u);
    CMenu missing;
    EXPECT_FALSE(missing.LoadMenu(4242));
    // A failed load leaves the object empty, with no handle for its destructor to destroy.
    EXPECT_EQ(missing.m_hMenu, nullptr);
}

}  // namespace
