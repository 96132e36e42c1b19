/*
 * Checks the menu calls against a headless window system: loading templates, editing items,
 * tracking a pop-up and drawing it. TrackPopupMenuEx holds its thread until the menu closes, so
 * Track calls it on the test's thread while a second thread waits for the open menu and then acts
 * by key, mouse or win::test's choices. The owner window's procedure records in globals what the
 * menu loop sends it. The cases compare those records with what they expect, mostly after the menu
 * has closed, so a case must clear them before it counts messages anew.
 */
#include "platform/ui/menus/Menu.h"

#include "platform/gdi/Gdi.h"
#include "platform/resources/MenuTemplate.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

// The tray menu's shape: a pop-up holding items, a separator and a nested pop-up.
const MenuResource kTrayMenu(135, {{u"Tray", 0, MF_POPUP,
                                    {{u"&Open", 32771},
                                     {u"", 0, MF_SEPARATOR},
                                     {u"&Settings", 0, MF_POPUP, {{u"&Network", 32790}, {u"&Locked", 32791, MF_GRAYED}}},
                                     {u"E&xit\tAlt+X", 57665}}}});

// Holds only the messages of OwnerProc's first group, so a case can compare the whole recorded
// sequence with an expected one.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Guards the four records below: the owner's procedure writes them on the thread that runs the
// menu, while a driver thread may read them with the menu still open.
std::mutex g_lock;
std::vector<Seen> g_seen;
std::vector<MEASUREITEMSTRUCT> g_measured;
std::vector<DRAWITEMSTRUCT> g_drawn;
// The answer and last error of the second TrackPopupMenuEx in WM_APP. The initial -1 equals
// neither TRUE nor FALSE, so a WM_APP that never came cannot pass for a refusal. SetUp leaves this
// one as it is.
std::pair<BOOL, DWORD> g_nested{-1, 0};

LRESULT OwnerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
    case WM_ENTERMENULOOP:
    case WM_EXITMENULOOP:
    case WM_INITMENUPOPUP:
    case WM_COMMAND:
    case WM_SYSCOMMAND: {
        // The guard ends with this case's block, before DefWindowProcW below. That call may send
        // this procedure further messages on the same thread, and std::mutex cannot be locked
        // twice by one thread.
        std::lock_guard<std::mutex> g(g_lock);
        g_seen.push_back({m, wp, lp});
        break;
    }
    case WM_APP: {
        // Arrives while the menu is open: the loop dispatches other messages. A second menu of
        // the thread is refused.
        HMENU other = CreatePopupMenu();
        AppendMenuW(other, MF_STRING, 1, u"x");
        // Cleared so that the code read below comes from the refused call; it is read before
        // DestroyMenu, which could replace it.
        SetLastError(0);
        BOOL nested = TrackPopupMenuEx(other, TPM_RETURNCMD, 0, 0, w, nullptr);
        DWORD error = GetLastError();
        DestroyMenu(other);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_nested = {nested, error};
        }
        // Ends the outer menu, which is still open around this message. The case that posts WM_APP
        // relies on it to make Track return.
        EndMenu();
        return 0;
    }
    case WM_MEASUREITEM: {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
        // The height comes back in the drawing test: the item's rectangle must be 18 high there
        // too. The copy is recorded after both sizes are set.
        mis->itemWidth = 120;
        mis->itemHeight = 18;
        std::lock_guard<std::mutex> g(g_lock);
        g_measured.push_back(*mis);
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        // A colour the test can find again by reading a pixel of the menu window. The record is
        // added after the fill, so a thread that finds g_drawn filled knows the owner has already
        // painted. The recorded hDC is of no use once the message is answered.
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        FillRect(dis->hDC, &dis->rcItem, red);
        DeleteObject(reinterpret_cast<HGDIOBJ>(red));
        std::lock_guard<std::mutex> g(g_lock);
        g_drawn.push_back(*dis);
        return TRUE;
    }
    default: break;
    }
    // The test's owner stays: a chosen Close is only recorded.
    if (m == WM_SYSCOMMAND && wp == SC_CLOSE) return 0;
    return DefWindowProcW(w, m, wp, lp);
}

// Takes g_lock itself, so the caller must not hold it. The copy lets the comparison run without
// the lock.
std::vector<UINT> SeenMessages() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<UINT> out;
    for (const Seen& s : g_seen) out.push_back(s.message);
    return out;
}

// Sends one half of a key press; a full press takes two calls, down and then up.
void SendKey(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
}

// Gives each test a visible foreground owner window, whose procedure is OwnerProc, and a driver
// thread for what happens while a menu blocks the test's thread.
class Menus : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        {
            std::lock_guard<std::mutex> g(g_lock);
            // The records are globals and outlive the fixture object, so what an earlier test left
            // must go before the new window gets its first messages.
            g_seen.clear();
            g_measured.clear();
            g_drawn.clear();
        }
        RegisterTestClass(u"MenuOwner", OwnerProc);
        m_owner = CreateWindowExW(0, u"MenuOwner", u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300,
                                  nullptr, nullptr, TestModule(), nullptr);
        ASSERT_NE(m_owner, nullptr);
        // Keyboard input goes to the foreground window's thread, which the tests with keys depend
        // on.
        SetForegroundWindow(m_owner);
    }
    void TearDown() override {
        // A test that starts m_driver itself may leave by a failed ASSERT before its own join;
        // destroying a thread that is still joinable would end the process. After Track the thread
        // is already joined and this does nothing.
        if (m_driver.joinable()) m_driver.join();
        DestroyWindow(m_owner);
        HeadlessWindows::TearDown();
    }

    // Tracks the menu on this thread while `act` runs on another once the menu is open.
    UINT_PTR Track(HMENU menu, UINT flags, std::function<void()> act) {
        // The thread must start before TrackPopupMenuEx, which returns only once the menu has
        // closed. An ASSERT inside `act` leaves only `act`, so the wait below still runs and
        // closes a menu that was left open.
        m_driver = std::thread([act] {
            if (!win::test::WaitForMenu(20000)) return;
            act();
            // A menu that the action left open fails the case instead of holding the test forever.
            if (!WaitUntil([] { return !win::test::ReadOpenMenu(); }, std::chrono::seconds(60))) {
                ADD_FAILURE() << "the menu stayed open";
                win::test::DismissMenu();
            }
        });
        // With TPM_RETURNCMD the BOOL carries the chosen command's id, or 0 for none; without it,
        // only whether the call succeeded.
        BOOL r = TrackPopupMenuEx(menu, flags, m_at.x, m_at.y, m_owner, nullptr);
        // Joined before returning, so `act` may capture the test's locals by reference and the
        // test may read what it wrote there without a lock.
        m_driver.join();
        return static_cast<UINT_PTR>(r);
    }

    POINT m_at{300, 200};   // where Track opens the menu

    HWND m_owner = nullptr;
    std::thread m_driver;
};

TEST_F(Menus, LoadsATemplateWithAPopupAndASeparator) {
    HMENU bar = LoadMenuW(nullptr, MAKEINTRESOURCEW(135));
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(GetMenuItemCount(bar), 1);
    HMENU tray = GetSubMenu(bar, 0);
    ASSERT_NE(tray, nullptr);
    // An item that opens a sub-menu has no command id, and GetMenuItemID answers -1 for it.
    EXPECT_EQ(GetMenuItemID(bar, 0), static_cast<UINT>(-1));
    ASSERT_EQ(GetMenuItemCount(tray), 4);
    EXPECT_EQ(GetMenuItemID(tray, 0), 32771u);
    EXPECT_EQ(GetMenuState(tray, 1, MF_BYPOSITION), MF_SEPARATOR);
    EXPECT_EQ(GetMenuItemID(tray, 3), 57665u);
    HMENU settings = GetSubMenu(tray, 2);
    ASSERT_NE(settings, nullptr);
    // A sub-menu item's state carries the sub-menu's item count in its high byte.
    EXPECT_EQ(GetMenuState(tray, 2, MF_BYPOSITION), MF_POPUP | (2u << 8));
    // By command the search goes into the sub-menus.
    EXPECT_EQ(GetMenuState(bar, 32791, MF_BYCOMMAND), MF_GRAYED);
    WCHAR text[64];
    // The text counts as stored, with the ampersand and the tab: 5 for "E&xit", 1 for the tab and
    // 5 for "Alt+X" make 11, without the terminator.
    EXPECT_EQ(GetMenuStringW(bar, 57665, text, 64, MF_BYCOMMAND), 11);
    EXPECT_EQ(std::u16string(text), u"E&xit\tAlt+X");
    // Room for 4 characters includes the terminator, so 3 of "&Open" are copied and 3 is the
    // answer.
    EXPECT_EQ(GetMenuStringW(tray, 0, text, 4, MF_BYPOSITION), 3);
    EXPECT_EQ(std::u16string(text), u"&Op");
    // The same template read straight from memory instead of by resource id must give the same
    // menu, nested pop-up included.
    HMENU same = LoadMenuIndirectW(kTrayMenu.Image().data());
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(GetMenuItemCount(GetSubMenu(same, 0)), 4);
    EXPECT_EQ(GetMenuState(same, 32791, MF_BYCOMMAND), MF_GRAYED);
    DestroyMenu(same);
    EXPECT_TRUE(DestroyMenu(bar));
    EXPECT_FALSE(IsMenu(tray)) << "sub-menus go with their menu";
    EXPECT_FALSE(IsMenu(settings));
}

TEST_F(Menus, RefusesCutTemplates) {
    std::vector<BYTE> image = kTrayMenu.Image();
    // Each cut keeps the front of the image, so the refusal is checked near the start, in the
    // middle and with just the last two bytes gone.
    for (size_t cut : {size_t{3}, size_t{6}, image.size() / 2, image.size() - 2}) {
        // Declared before `res`, so the bytes outlive the resource that is given a pointer to
        // them. Both go at the end of each turn, before id 777 is used again.
        std::vector<BYTE> part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        DataResource res(nullptr, RT_MENU, MAKEINTRESOURCEW(777), part.data(), static_cast<DWORD>(part.size()));
        SetLastError(0);
        EXPECT_EQ(LoadMenuW(nullptr, MAKEINTRESOURCEW(777)), nullptr) << "cut at " << cut;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << "cut at " << cut;
    }
}

TEST_F(Menus, EditsItemsByCommandAndPosition) {
    HMENU m = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuW(m, MF_STRING, 10, u"Ten"));
    ASSERT_TRUE(AppendMenuW(m, MF_STRING, 30, u"Thirty"));
    // By command, 30 names the item to insert before: Ten, Twenty, Thirty. The next insertion at
    // position 0 gives Sub, Ten, Twenty, Thirty, which is why position 2 is command 20 below.
    ASSERT_TRUE(InsertMenuW(m, 30, MF_BYCOMMAND | MF_STRING, 20, u"Twenty"));
    ASSERT_TRUE(InsertMenuW(m, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"Sub"));
    // Added after `sub` was attached: the parent refers to the sub-menu itself, so searches from
    // `m` by command find 40.
    ASSERT_TRUE(AppendMenuW(sub, MF_STRING | MF_CHECKED, 40, u"Forty"));
    EXPECT_FALSE(InsertMenuW(m, 99, MF_BYCOMMAND, 50, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_MENU_ITEM_NOT_FOUND);
    EXPECT_EQ(GetMenuItemCount(m), 4);
    EXPECT_EQ(GetMenuItemID(m, 2), 20u);

    // The answer is the state before the change: first MF_ENABLED, which is 0, then the MF_GRAYED
    // set by this call. Only -1 means that the item was not found.
    EXPECT_EQ(EnableMenuItem(m, 40, MF_BYCOMMAND | MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
    EXPECT_EQ(EnableMenuItem(m, 40, MF_BYCOMMAND | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(m, 99, MF_BYCOMMAND), -1);
    EXPECT_EQ(CheckMenuItem(m, 40, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
    EXPECT_EQ(CheckMenuItem(m, 7, MF_BYPOSITION), static_cast<DWORD>(-1));

    // Replaces the item in place, id included: 10 becomes 11 at position 1. For an owner-drawn
    // item the last argument is the owner's data and not a text, so 0x5A comes back in dwItemData.
    ASSERT_TRUE(ModifyMenuW(m, 10, MF_BYCOMMAND | MF_OWNERDRAW | MF_DISABLED, 11, reinterpret_cast<LPCWSTR>(0x5A)));
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_DATA;
    ASSERT_TRUE(GetMenuItemInfoW(m, 1, TRUE, &info));
    EXPECT_EQ(info.fType, MFT_OWNERDRAW);
    EXPECT_EQ(info.fState, MF_DISABLED);
    EXPECT_EQ(info.wID, 11u);
    EXPECT_EQ(info.dwItemData, 0x5Au);

    WCHAR buf[8];
    info = {};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    // A null buffer asks for the length alone, 6 for "Thirty". With a buffer, cch is its size with
    // the terminator, so 4 yields "Thi".
    info.dwTypeData = nullptr;
    ASSERT_TRUE(GetMenuItemInfoW(m, 30, FALSE, &info));
    EXPECT_EQ(info.cch, 6u);
    info.dwTypeData = buf;
    info.cch = 4;
    ASSERT_TRUE(GetMenuItemInfoW(m, 30, FALSE, &info));
    EXPECT_EQ(std::u16string(buf), u"Thi");
    info.fMask = MIIM_STRING | MIIM_ID;
    info.dwTypeData = const_cast<LPWSTR>(u"Tres");
    info.wID = 3;
    // The item is found by its old id, 30, and given the new one, 3, in the same call. It stays at
    // position 3.
    ASSERT_TRUE(SetMenuItemInfoW(m, 30, FALSE, &info));
    EXPECT_EQ(GetMenuItemID(m, 3), 3u);
    MENUITEMINFOW added{};
    added.cbSize = sizeof added;
    added.fMask = MIIM_STRING | MIIM_ID;
    added.wID = 5;
    added.dwTypeData = const_cast<LPWSTR>(u"Five");
    // The TRUE makes 0 a position and not a command. Sub moves from position 0 to 1, where the
    // removal below expects it.
    ASSERT_TRUE(InsertMenuItemW(m, 0, TRUE, &added));
    EXPECT_EQ(GetMenuItemID(m, 0), 5u);

    // RemoveMenu only detaches the sub-menu, so it can be inserted again; DeleteMenu destroys it
    // along with the item. That is why command 40, which lived in it, is no longer found
    // afterwards.
    EXPECT_TRUE(RemoveMenu(m, 1, MF_BYPOSITION));
    EXPECT_TRUE(IsMenu(sub)) << "a removed sub-menu stays the caller's";
    ASSERT_TRUE(InsertMenuW(m, 1, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"Sub"));
    EXPECT_TRUE(DeleteMenu(m, 1, MF_BYPOSITION));
    EXPECT_FALSE(IsMenu(sub)) << "a deleted sub-menu is destroyed";
    EXPECT_FALSE(DeleteMenu(m, 40, MF_BYCOMMAND));
    EXPECT_TRUE(DestroyMenu(m));
    EXPECT_FALSE(DestroyMenu(m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
}

TEST_F(Menus, DefaultItemsByCommandAndPosition) {
    HMENU top = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    AppendMenuW(top, MF_STRING, 1, u"One");
    AppendMenuW(top, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"Sub");
    AppendMenuW(sub, MF_STRING, 21, u"TwentyOne");
    AppendMenuW(sub, MF_STRING | MF_GRAYED, 22, u"TwentyTwo");
    EXPECT_EQ(GetMenuDefaultItem(top, FALSE, GMDI_GOINTOPOPUPS), static_cast<UINT>(-1)) << "no default anywhere";

    ASSERT_TRUE(SetMenuDefaultItem(top, 1, TRUE));   // the sub-menu item
    ASSERT_TRUE(SetMenuDefaultItem(sub, 21, FALSE));
    // With GMDI_GOINTOPOPUPS the search goes from top's default, the sub-menu item at position 1,
    // into `sub` and finds 21 at position 0. Without the flag it stops at the sub-menu item
    // itself: position 1, and -1 as a command.
    struct Case {
        UINT byPosition;
        UINT flags;
        UINT expected;
    } cases[] = {
        {FALSE, GMDI_GOINTOPOPUPS, 21},
        {TRUE, GMDI_GOINTOPOPUPS, 0},   // the position within the sub-menu
        {TRUE, 0, 1},
        {FALSE, 0, static_cast<UINT>(-1)},   // a sub-menu item has no command
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetMenuDefaultItem(top, c.byPosition, c.flags), c.expected) << c.byPosition << " " << c.flags;

    // Making 22 the default takes the mark from 21. As 22 is grayed, it is reported only with
    // GMDI_USEDISABLED.
    ASSERT_TRUE(SetMenuDefaultItem(sub, 22, FALSE));
    EXPECT_EQ(GetMenuDefaultItem(sub, FALSE, 0), static_cast<UINT>(-1)) << "a disabled default";
    EXPECT_EQ(GetMenuDefaultItem(sub, FALSE, GMDI_USEDISABLED), 22u);
    EXPECT_EQ(GetMenuState(sub, 21, MF_BYCOMMAND) & MF_DEFAULT, 0u) << "one default per menu";
    // An item of -1 removes the default, so even GMDI_USEDISABLED finds none.
    ASSERT_TRUE(SetMenuDefaultItem(sub, static_cast<UINT>(-1), FALSE));
    EXPECT_EQ(GetMenuDefaultItem(sub, FALSE, GMDI_USEDISABLED), static_cast<UINT>(-1));
    // A default sub-menu item without a default inside: no command, but a position.
    EXPECT_EQ(GetMenuDefaultItem(top, FALSE, GMDI_GOINTOPOPUPS), static_cast<UINT>(-1));
    EXPECT_EQ(GetMenuDefaultItem(top, TRUE, GMDI_GOINTOPOPUPS), 1u);
    EXPECT_FALSE(SetMenuDefaultItem(sub, 99, FALSE));
    DestroyMenu(top);
}

TEST_F(Menus, TrackingAnswersOrPostsTheCommand) {
    HMENU bar = LoadMenuW(nullptr, MAKEINTRESOURCEW(135));
    HMENU tray = GetSubMenu(bar, 0);
    auto escape = [] {
        SendKey(VK_ESCAPE, false);
        SendKey(VK_ESCAPE, true);
    };
    auto choose = [] { EXPECT_TRUE(win::test::ChooseMenuItem(32790)); };
    // With TPM_RETURNCMD the answer is the command, or 0 when nothing was chosen. Without it the
    // answer is TRUE even after Escape, and a choice shows only in the posted WM_COMMAND.
    struct Case {
        const char* name;
        UINT flags;
        std::function<void()> act;
        UINT_PTR answer;
        UINT posted;   // WM_COMMAND's id, 0 for none
    } cases[] = {
        {"chosen, returned", TPM_RETURNCMD, choose, 32790, 0},
        {"escape, returned", TPM_RETURNCMD, escape, 0, 0},
        {"chosen, posted", 0, choose, TRUE, 32790},
        {"escape, not posted", 0, escape, TRUE, 0},
        {"chosen, no notification", TPM_NONOTIFY, choose, TRUE, 0},
        {"dismissed by the test", TPM_RETURNCMD, [] { EXPECT_TRUE(win::test::DismissMenu()); }, 0, 0},
        {"ended by the owner", 0, [this] { PostMessageW(m_owner, WM_APP, 0, 0); }, TRUE, 0},
    };
    for (const Case& c : cases) {
        {
            // All cases share one test, so SetUp's clearing does not help here.
            std::lock_guard<std::mutex> g(g_lock);
            g_seen.clear();
        }
        EXPECT_EQ(Track(tray, c.flags, c.act), c.answer) << c.name;
        EXPECT_EQ(win::test::ReadOpenMenu(), std::nullopt) << c.name;
        // WM_COMMAND is posted and not sent: it still waits in the thread's queue when Track
        // returns and reaches OwnerProc only when pumped.
        Pump();
        std::vector<UINT> seen = SeenMessages();
        std::vector<UINT> expected;
        // WM_INITMENUPOPUP is expected once even when 32790 is chosen, which lies in the sub-menu:
        // ChooseMenuItem does not open the sub-menu on the way. TPM_NONOTIFY silences all of these
        // and WM_COMMAND too.
        if (!(c.flags & TPM_NONOTIFY)) expected = {WM_ENTERMENULOOP, WM_INITMENUPOPUP, WM_EXITMENULOOP};
        if (c.posted) expected.push_back(WM_COMMAND);
        EXPECT_EQ(seen, expected) << c.name;
        std::lock_guard<std::mutex> g(g_lock);
        // WM_COMMAND is expected last, so back() is the one to look at. The check for empty keeps
        // a case that already failed from reading an empty vector.
        if (c.posted && !g_seen.empty()) {
            EXPECT_EQ(g_seen.back().wParam, c.posted) << c.name;
        }
    }
    EXPECT_EQ(win::test::WaitForMenu(0), nullptr);
    {
        // Filled by the loop's last case, whose WM_APP tried to open a second menu, so this has to
        // stay after the loop.
        std::lock_guard<std::mutex> g(g_lock);
        EXPECT_EQ(g_nested, std::make_pair(FALSE, ERROR_POPUP_ALREADY_ACTIVE));
    }
    SetLastError(0);
    // No driver runs for these two calls, since each must fail before a menu opens: a null owner,
    // then a handle that is no menu.
    EXPECT_FALSE(TrackPopupMenuEx(tray, TPM_RETURNCMD, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(TrackPopupMenuEx(reinterpret_cast<HMENU>(0x7FFFFFF0), TPM_RETURNCMD, 0, 0, m_owner, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
    DestroyMenu(bar);
}

TEST_F(Menus, MouseAndKeyboardNavigation) {
    HMENU bar = LoadMenuW(nullptr, MAKEINTRESOURCEW(135));
    HMENU tray = GetSubMenu(bar, 0);
    // The menu opens at (300, 200): its first item lies a few pixels inside.
    auto clickFirst = [] {
        // The click is worked out from the window's actual rectangle, so it does not depend on
        // where exactly the menu was placed.
        auto open = win::test::ReadOpenMenu();
        ASSERT_TRUE(open);
        RECT r{};
        GetWindowRect(open->window, &r);
        win::test::Click(r.left + 20, r.top + 8);
    };
    // The point (20, 20) is outside the menu at (300, 200) and also outside the owner, which
    // begins at (100, 100).
    auto clickOutside = [] { win::test::Click(20, 20); };
    auto keysIntoSubMenu = [] {
        // Down past the separator to the sub-menu, Right opens it on its first item, Enter chooses.
        for (int vk : {VK_DOWN, VK_DOWN, VK_RIGHT, VK_RETURN}) win::test::PressKey(vk);
    };
    // Goes one item further than the keys above, from Network down to the grayed Locked, where
    // Enter must do nothing. Two Escapes are needed because each closes one level.
    auto grayedByKeys = [] {
        for (int vk : {VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN}) win::test::PressKey(vk);
        // The grayed item chose nothing: the menu is still open and goes on Escape.
        win::test::PressKey(VK_ESCAPE);   // closes the sub-menu
        win::test::PressKey(VK_ESCAPE);   // closes the menu
    };
    // The letter after the ampersand in "E&xit" chooses that item without Enter.
    auto mnemonic = [] { win::test::TypeText(u"x"); };
    // The path matches "&Settings" and "&Network" although its case differs and it has no
    // ampersands.
    auto byText = [] { EXPECT_TRUE(win::test::ChooseMenuItemByText({u"settings", u"NETWORK"})); };
    struct Case {
        const char* name;
        std::function<void()> act;
        UINT_PTR answer;
    } cases[] = {
        {"click on the first item", clickFirst, 32771},
        {"click elsewhere", clickOutside, 0},
        {"keys into the sub-menu", keysIntoSubMenu, 32790},
        {"Enter on a grayed item", grayedByKeys, 0},
        {"mnemonic", mnemonic, 57665},
        {"by text path", byText, 32790},
    };
    for (const Case& c : cases) EXPECT_EQ(Track(tray, TPM_RETURNCMD, c.act), c.answer) << c.name;
    DestroyMenu(bar);
}

// The menu windows open now, by their left edge.
std::vector<RECT> MenuWindowRects() {
    // The callback captures nothing, as EnumWindows takes a plain function pointer, so the vector
    // travels through the LPARAM. "#32768" is the system's class name for menu windows.
    std::vector<RECT> rects;
    EnumWindows(
        [](HWND w, LPARAM out) -> BOOL {
            WCHAR name[16]{};
            GetClassNameW(w, name, 16);
            if (std::u16string(name) == u"#32768" && IsWindowVisible(w)) {
                RECT r{};
                GetWindowRect(w, &r);
                reinterpret_cast<std::vector<RECT>*>(out)->push_back(r);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&rects));
    return rects;
}

// A sub-menu with no room to the right of its parent opens to the parent's left, beside it.
TEST_F(Menus, ASubMenuWithoutRoomOnTheRightEndsAtItsParentsLeftEdge) {
    ASSERT_TRUE(win::test::SetMonitors({{.rect = {0, 0, 1280, 1024}, .primary = true}}));
    HMENU top = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    AppendMenuW(sub, MF_STRING, 11, u"One");
    AppendMenuW(top, MF_STRING, 10, u"A rather long first item of the menu");
    AppendMenuW(top, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"More");
    // On a screen 1280 wide, 1275 leaves 5 pixels to the right, so the sub-menu has to go left;
    // 300 leaves plenty and checks the usual side.
    for (const POINT at : {POINT{1275, 200}, POINT{300, 200}}) {
        SCOPED_TRACE(at.x);
        m_at = at;
        std::vector<RECT> rects;
        const UINT_PTR chosen = Track(top, TPM_RETURNCMD, [&] {
            for (int vk : {VK_DOWN, VK_DOWN, VK_RIGHT}) win::test::PressKey(vk);
            // The rectangles have to be taken while both windows are up, before Enter closes them.
            // The predicate stores each reading, so `rects` keeps the last one, and after a
            // timeout the size check below fails.
            WaitUntil([&] { return (rects = MenuWindowRects()).size() == 2; }, std::chrono::seconds(20));
            win::test::PressKey(VK_RETURN);
        });
        EXPECT_EQ(chosen, 11u);
        ASSERT_EQ(rects.size(), 2u);
        // The parent is the wider one.
        const RECT parent = rects[0].right - rects[0].left > rects[1].right - rects[1].left ? rects[0] : rects[1];
        // The same comparison with its results swapped, so parent and child are always different
        // windows.
        const RECT child = rects[0].right - rects[0].left > rects[1].right - rects[1].left ? rects[1] : rects[0];
        EXPECT_LE(child.right, 1280);
        if (at.x > 1000) {
            // Together these two allow the child's right edge at most 4 pixels either side of the
            // parent's left edge: beside it, neither covering it nor far away.
            EXPECT_LE(child.right, parent.left + 4) << child.left << ".." << child.right << " over " << parent.left;
            EXPECT_GE(child.right, parent.left - 4);
        } else {
            EXPECT_GE(child.left, parent.right - 4);
        }
    }
    DestroyMenu(top);
}

TEST_F(Menus, TestChoicesRefuseWhatAPersonCouldNotChoose) {
    HMENU bar = LoadMenuW(nullptr, MAKEINTRESOURCEW(135));
    HMENU tray = GetSubMenu(bar, 0);
    UINT_PTR r = Track(tray, TPM_RETURNCMD, [] {
        auto open = win::test::ReadOpenMenu();
        ASSERT_TRUE(open);
        ASSERT_EQ(open->items.size(), 4u);
        EXPECT_TRUE(open->items[1].separator);
        ASSERT_EQ(open->items[2].items.size(), 2u);
        EXPECT_TRUE(open->items[2].items[1].grayed);
        // A refused choice must leave the menu open, since the next ones need it. Only the last
        // one, 57665, closes it and becomes Track's answer.
        EXPECT_FALSE(win::test::ChooseMenuItem(32791)) << "grayed";
        EXPECT_FALSE(win::test::ChooseMenuItem(4242)) << "not there";
        EXPECT_FALSE(win::test::ChooseMenuItemByText({u"Settings"})) << "a sub-menu is no command";
        EXPECT_FALSE(win::test::ChooseMenuItemByText({u"Settings", u"Locked"}));
        EXPECT_TRUE(win::test::ChooseMenuItem(57665));
    });
    EXPECT_EQ(r, 57665u);
    DestroyMenu(bar);
}

TEST_F(Menus, OwnerDrawnItemsAreMeasuredAndDrawnByTheOwner) {
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING, 1, u"&Plain item");
    AppendMenuW(m, MF_OWNERDRAW | MF_DISABLED, 7, reinterpret_cast<LPCWSTR>(0xABC));
    AppendMenuW(m, MF_STRING | MF_CHECKED | MF_DEFAULT, 2, u"Checked default");
    AppendMenuW(m, MF_STRING | MF_GRAYED, 3, u"Grayed\tCtrl+G");
    const std::string png = RootPath() + "/menu.png";
    UINT_PTR r = Track(m, TPM_RETURNCMD, [&] {
        // An open menu need not be painted yet, so the picture and the pixel wait for the owner's
        // first WM_DRAWITEM.
        bool drawn = WaitUntil([] {
            std::lock_guard<std::mutex> g(g_lock);
            return !g_drawn.empty();
        }, std::chrono::seconds(20));
        EXPECT_TRUE(drawn);
        auto open = win::test::ReadOpenMenu();
        ASSERT_TRUE(open);
        EXPECT_TRUE(win::test::WriteWindowPng(open->window, png));
        // The owner's red fill is in the menu window where the item is.
        RECT item;
        {
            // The rectangle is copied and the lock given up before the pixel is read, because
            // OwnerProc needs g_lock if the menu paints again meanwhile.
            std::lock_guard<std::mutex> g(g_lock);
            item = g_drawn.front().rcItem;
        }
        EXPECT_EQ(win::test::WindowPixel(open->window, item.left + 10, item.top + 5), RGB(255, 0, 0));
        EXPECT_TRUE(win::test::DismissMenu());
    });
    EXPECT_EQ(r, 0u);
    std::lock_guard<std::mutex> g(g_lock);
    // One of the four items is owner-drawn, so the owner is asked for one size only, while drawing
    // may be asked for more than once.
    ASSERT_EQ(g_measured.size(), 1u);
    EXPECT_EQ(g_measured[0].CtlType, ODT_MENU);
    EXPECT_EQ(g_measured[0].itemID, 7u);
    EXPECT_EQ(g_measured[0].itemData, 0xABCu);
    ASSERT_FALSE(g_drawn.empty());
    const DRAWITEMSTRUCT& d = g_drawn.front();
    EXPECT_EQ(d.CtlType, ODT_MENU);
    EXPECT_EQ(d.itemID, 7u);
    EXPECT_EQ(d.itemData, 0xABCu);
    // MF_DISABLED without MF_GRAYED must arrive as disabled only. The mask leaves out state bits
    // this test does not care about.
    EXPECT_EQ(d.itemState & (ODS_DISABLED | ODS_GRAYED | ODS_SELECTED), ODS_DISABLED);
    // For menus hwndItem carries the menu's handle and not a window's.
    EXPECT_EQ(d.hwndItem, reinterpret_cast<HWND>(m));
    EXPECT_EQ(d.rcItem.bottom - d.rcItem.top, 18);
    DestroyMenu(m);
}

TEST_F(Menus, AltSpaceOpensTheWindowMenu) {
    // Track does not fit here, as the menu is opened by the window's own handling of Alt+Space.
    // Its loop runs inside PumpUntil below, so the choice must again come from another thread.
    m_driver = std::thread([] {
        if (!win::test::WaitForMenu(20000)) return;
        auto open = win::test::ReadOpenMenu();
        ASSERT_TRUE(open);
        ASSERT_EQ(open->items.size(), 7u);
        EXPECT_TRUE(open->items[0].grayed) << "Restore of a window that is neither minimized nor maximized";
        EXPECT_TRUE(open->items[6].isDefault);
        EXPECT_TRUE(win::test::ChooseMenuItemByText({u"Close"}));
    });
    win::test::PressKeys({VK_MENU, VK_SPACE});
    // Looks through the whole record, because the WM_SYSCOMMAND that opens the menu may come
    // before the one for Close.
    ASSERT_TRUE(PumpUntil([] {
        std::lock_guard<std::mutex> g(g_lock);
        for (const Seen& s : g_seen)
            if (s.message == WM_SYSCOMMAND && s.wParam == SC_CLOSE) return true;
        return false;
    }, 20000));
    m_driver.join();
    // The owner is still there to ask, since OwnerProc swallows SC_CLOSE. With TRUE, GetSystemMenu
    // resets the window menu and answers null.
    EXPECT_EQ(GetMenuItemCount(GetSystemMenu(m_owner, FALSE)), 7);
    EXPECT_EQ(GetSystemMenu(m_owner, TRUE), nullptr);
}

}  // namespace
}  // namespace kes::test
