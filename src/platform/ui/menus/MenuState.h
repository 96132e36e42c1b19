// The menu objects behind the menu functions. Not for the system's code; guarded by the window
// system's lock, which is never held while a window procedure runs.
#pragma once
#include "platform/ui/menus/Menu.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace win::ui_detail {

struct MenuItem {
    UINT type = MFT_STRING;   // MFT_*
    UINT state = 0;           // MFS_*
    UINT id = 0;
    HMENU sub = nullptr;
    ULONG_PTR data = 0;
    HBITMAP bitmap = nullptr;
    std::u16string text;
};

struct MenuRec {
    DWORD value = 0;
    bool popup = false;
    HWND systemOf = nullptr;   // the window whose window menu this is
    std::vector<MenuItem> items;
};

struct MenuTable {
    std::unordered_map<DWORD, std::unique_ptr<MenuRec>> menus;
    std::unordered_map<HWND, HMENU> systemMenus;
};

// Under the lock.
MenuTable& Menus();
MenuRec* FindMenu(HMENU menu);
// The item the flags name (MF_BYPOSITION or MF_BYCOMMAND, the latter searched through the
// sub-menus as well); null when there is none.
MenuItem* FindMenuItem(HMENU menu, UINT item, UINT flags, MenuRec** holder = nullptr, size_t* index = nullptr);
DWORD MenuValue(HMENU menu);
HMENU MenuHandle(DWORD value);

// Not under the lock: opens the window's window menu at its top-left corner, as Alt+Space does.
void TrackWindowMenu(HWND window);
// The procedure of the menu windows ("#32768").
LRESULT MenuWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
constexpr ATOM kMenuAtom = 0x8000;
// Under the lock: the window a tracked menu takes the keyboard with, or null.
HWND MenuKeyboardWindow();

}  // namespace win::ui_detail
