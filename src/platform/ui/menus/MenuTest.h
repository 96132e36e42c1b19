// Test hooks for menus: read a menu or the open pop-up menu, and choose in it or dismiss it as a
// person would, from any thread. Production code never calls these.
#pragma once
#include "platform/ui/menus/Menu.h"

#include <optional>
#include <string>
#include <vector>

namespace win::test {

struct MenuItemFacts {
    std::u16string text;
    UINT id = 0;
    UINT type = 0;    // MFT_*
    UINT state = 0;   // MFS_*
    ULONG_PTR data = 0;
    bool separator = false;
    bool ownerDraw = false;
    bool grayed = false;   // MF_GRAYED or MF_DISABLED
    bool checked = false;
    bool isDefault = false;
    HMENU subMenu = nullptr;
    std::vector<MenuItemFacts> items;   // the sub-menu's
};

struct OpenMenuFacts {
    HMENU menu = nullptr;
    HWND window = nullptr;   // the top menu's window
    HWND owner = nullptr;
    DWORD threadId = 0;
    UINT flags = 0;
    std::vector<HMENU> levels;   // the open menus, the top one first
    std::vector<MenuItemFacts> items;
};

std::vector<MenuItemFacts> ReadMenu(HMENU menu);
// Waits (platform milliseconds) until a pop-up menu is open; its top window, or null.
HWND WaitForMenu(DWORD milliseconds);
// The first open pop-up menu of the process.
std::optional<OpenMenuFacts> ReadOpenMenu();
// Chooses the enabled item with the command anywhere in the open menu; false when there is none.
bool ChooseMenuItem(UINT id);
// Chooses by texts ('&' and what follows a tab left out, case ignored) through the sub-menus.
bool ChooseMenuItemByText(const std::vector<std::u16string>& path);
bool DismissMenu();

}  // namespace win::test
