/*
 * Wraps menu handles in CMenu objects and passes owner-draw requests to the object that owns the
 * menu. A handle map links handles to objects: Attach and Detach keep the permanent entries, and
 * FromHandle can also give temporary ones. Tracking records the menu in a per-thread stack for as
 * long as it is open, and DispatchMeasureItem searches that stack. DispatchDrawItem needs no
 * search, because a draw request carries the menu's handle.
 */
#include "platform/mfc/app/Menu.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Wnd.h"

#include <vector>

namespace mfc {
namespace {

// The menus this thread tracks through CMenu, the innermost last: an owner-drawn item's
// measure request names only its command, so its menu is looked up in them.
std::vector<HMENU>& Tracked() {
    thread_local std::vector<HMENU> menus;
    return menus;
}

// Ties the stack entry to a scope, so the push and the pop stay paired however tracking ends.
struct TrackScope {
    explicit TrackScope(HMENU menu) { Tracked().push_back(menu); }
    ~TrackScope() { Tracked().pop_back(); }
    TrackScope(const TrackScope&) = delete;
    TrackScope& operator=(const TrackScope&) = delete;
};

// The menu (this one or a sub-menu) holding an owner-drawn item with the command.
HMENU FindOwnerDrawn(HMENU menu, UINT id, int depth = 0) {
    // Bounds the recursion, so a very deep or circular chain of sub-menus cannot run it without
    // end.
    if (depth > 16) return nullptr;
    int count = win::GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        if (HMENU sub = win::GetSubMenu(menu, i)) {
            if (HMENU found = FindOwnerDrawn(sub, id, depth + 1)) return found;
            continue;
        }
        if (win::GetMenuItemID(menu, i) != id) continue;
        UINT state = win::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        // A failed state query returns -1, which has every bit set and would pass the MF_OWNERDRAW
        // test, so it is ruled out first.
        if (state != static_cast<UINT>(-1) && (state & MF_OWNERDRAW)) return menu;
    }
    return nullptr;
}

}  // namespace

CMenu::Map& CMenu::Menus() {
    static Map map([](CMenu& menu, HMENU handle) { menu.m_hMenu = handle; });
    return map;
}

// The object owns its handle: a menu that now belongs to someone else, such as a parent menu, must
// be detached before this runs.
CMenu::~CMenu() { DestroyMenu(); }

CMenu* CMenu::FromHandle(HMENU hMenu) { return Menus().FromHandle<CMenu>(hMenu); }

CMenu* CMenu::FromHandlePermanent(HMENU hMenu) { return Menus().FromPermanent(hMenu); }

void CMenu::DeleteTempMap() { Menus().DeleteTemps(); }

BOOL CMenu::Attach(HMENU hMenu) {
    if (hMenu == nullptr || m_hMenu != nullptr) return FALSE;
    m_hMenu = hMenu;
    // From here on a lookup of the handle finds this object, which owner-draw dispatch depends on.
    Menus().SetPermanent(hMenu, this);
    return TRUE;
}

HMENU CMenu::Detach() {
    HMENU hMenu = m_hMenu;
    // The map entry goes while the handle is still known; the caller then owns the menu.
    if (hMenu != nullptr) Menus().RemovePermanent(hMenu, this);
    m_hMenu = nullptr;
    return hMenu;
}

// The check comes before the creation, so no new menu is left without an owner when the object
// already holds one. If creation fails, Attach turns the null handle into FALSE.
BOOL CMenu::CreateMenu() { return m_hMenu == nullptr ? Attach(win::CreateMenu()) : FALSE; }
BOOL CMenu::CreatePopupMenu() { return m_hMenu == nullptr ? Attach(win::CreatePopupMenu()) : FALSE; }

BOOL CMenu::LoadMenu(LPCWSTR lpszResourceName) {
    if (m_hMenu != nullptr) return FALSE;
    return Attach(win::LoadMenuW(AfxGetResourceHandle(), lpszResourceName));
}

BOOL CMenu::LoadMenu(UINT nIDResource) { return LoadMenu(MAKEINTRESOURCEW(nIDResource)); }

BOOL CMenu::DestroyMenu() {
    if (m_hMenu == nullptr) return FALSE;
    // Detach runs first, so the map does not keep an entry for a destroyed handle.
    return win::DestroyMenu(Detach());
}

// The result may be a temporary object, so it should not be kept beyond DeleteTempMap.
CMenu* CMenu::GetSubMenu(int nPos) const { return FromHandle(win::GetSubMenu(m_hMenu, nPos)); }

BOOL CMenu::InsertMenu(UINT nPosition, UINT nFlags, UINT_PTR nIDNewItem, LPCWSTR lpszNewItem) {
    return win::InsertMenuW(m_hMenu, nPosition, nFlags, nIDNewItem, lpszNewItem);
}
BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCWSTR lpszNewItem) {
    return win::AppendMenuW(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
}
BOOL CMenu::ModifyMenu(UINT nPosition, UINT nFlags, UINT_PTR nIDNewItem, LPCWSTR lpszNewItem) {
    return win::ModifyMenuW(m_hMenu, nPosition, nFlags, nIDNewItem, lpszNewItem);
}
BOOL CMenu::DeleteMenu(UINT nPosition, UINT nFlags) { return win::DeleteMenu(m_hMenu, nPosition, nFlags); }
BOOL CMenu::RemoveMenu(UINT nPosition, UINT nFlags) { return win::RemoveMenu(m_hMenu, nPosition, nFlags); }
UINT CMenu::EnableMenuItem(UINT nIDEnableItem, UINT nEnable) {
    return static_cast<UINT>(win::EnableMenuItem(m_hMenu, nIDEnableItem, nEnable));
}
UINT CMenu::CheckMenuItem(UINT nIDCheckItem, UINT nCheck) {
    return static_cast<UINT>(win::CheckMenuItem(m_hMenu, nIDCheckItem, nCheck));
}
BOOL CMenu::SetDefaultItem(UINT uItem, BOOL fByPos) {
    return win::SetMenuDefaultItem(m_hMenu, uItem, static_cast<UINT>(fByPos));
}
UINT CMenu::GetDefaultItem(UINT gmdiFlags, BOOL fByPos) {
    // The system call takes the by-position flag before the other flags, the reverse of this
    // method's order.
    return win::GetMenuDefaultItem(m_hMenu, static_cast<UINT>(fByPos), gmdiFlags);
}
UINT CMenu::GetMenuItemCount() const { return static_cast<UINT>(win::GetMenuItemCount(m_hMenu)); }
UINT CMenu::GetMenuItemID(int nPos) const { return win::GetMenuItemID(m_hMenu, nPos); }
UINT CMenu::GetMenuState(UINT nID, UINT nFlags) const { return win::GetMenuState(m_hMenu, nID, nFlags); }
int CMenu::GetMenuString(UINT nIDItem, LPWSTR lpString, int nMaxCount, UINT nFlags) const {
    return win::GetMenuStringW(m_hMenu, nIDItem, lpString, nMaxCount, nFlags);
}

BOOL CMenu::TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, const RECT* lpRect) {
    // Must live through the call below, since measure requests arrive while it is tracking the
    // menu.
    TrackScope scope(m_hMenu);
    return win::TrackPopupMenu(m_hMenu, nFlags, x, y, 0, CWnd::SafeHwnd(pWnd), lpRect);
}

BOOL CMenu::TrackPopupMenuEx(UINT fuFlags, int x, int y, CWnd* pWnd, LPTPMPARAMS lptpm) {
    TrackScope scope(m_hMenu);
    return win::TrackPopupMenuEx(m_hMenu, fuFlags, x, y, CWnd::SafeHwnd(pWnd), lptpm);
}

// A menu with owner-drawn items is a derived class that sizes and draws them.
void CMenu::MeasureItem(LPMEASUREITEMSTRUCT) {}
void CMenu::DrawItem(LPDRAWITEMSTRUCT) {}

BOOL CMenu::DispatchDrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) {
    // For menu items hwndItem holds the menu's handle rather than a window's. Only a permanent
    // object will do, as a temporary one has no drawing code of its own.
    CMenu* menu = FromHandlePermanent(reinterpret_cast<HMENU>(lpDrawItemStruct->hwndItem));
    if (menu == nullptr) return FALSE;
    menu->DrawItem(lpDrawItemStruct);
    return TRUE;
}

BOOL CMenu::DispatchMeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
    const std::vector<HMENU>& tracked = Tracked();
    // The innermost menu is searched first, so with the same command in two tracked menus the one
    // opened last gets the request.
    for (auto at = tracked.rbegin(); at != tracked.rend(); ++at) {
        HMENU holder = FindOwnerDrawn(*at, lpMeasureItemStruct->itemID);
        if (holder == nullptr) continue;
        CMenu* menu = FromHandlePermanent(holder);
        // The search stops at the first menu that holds the item, even when it has no object;
        // outer menus are not tried.
        if (menu == nullptr) return FALSE;
        menu->MeasureItem(lpMeasureItemStruct);
        return TRUE;
    }
    return FALSE;
}

}  // namespace mfc
