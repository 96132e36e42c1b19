// The framework's menu object over a menu handle. Owner-drawn items of a menu that has an
// object of its own are measured and drawn by that object's MeasureItem/DrawItem when the
// owner's CWnd gets WM_MEASUREITEM/WM_DRAWITEM.
#pragma once
#include "platform/mfc/gdi/GdiHandleMap.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/app/Object.h"
#include "platform/ui/menus/Menu.h"

namespace mfc {

class CWnd;

class CMenu : public CObject {
public:
    CMenu() = default;
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;
    ~CMenu() override;

    HMENU m_hMenu = nullptr;
    operator HMENU() const { return m_hMenu; }
    HMENU GetSafeHmenu() const { return m_hMenu; }

    // The object holding the handle, or a temporary one of this thread, gone at idle time.
    static CMenu* FromHandle(HMENU hMenu);
    static CMenu* FromHandlePermanent(HMENU hMenu);
    static void DeleteTempMap();
    // FALSE for a null handle or when this object already holds one.
    BOOL Attach(HMENU hMenu);
    HMENU Detach();

    BOOL CreateMenu();
    BOOL CreatePopupMenu();
    BOOL LoadMenu(LPCWSTR lpszResourceName);
    BOOL LoadMenu(UINT nIDResource);
    BOOL DestroyMenu();

    CMenu* GetSubMenu(int nPos) const;
    BOOL InsertMenu(UINT nPosition, UINT nFlags, UINT_PTR nIDNewItem = 0, LPCWSTR lpszNewItem = nullptr);
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCWSTR lpszNewItem = nullptr);
    BOOL ModifyMenu(UINT nPosition, UINT nFlags, UINT_PTR nIDNewItem = 0, LPCWSTR lpszNewItem = nullptr);
    BOOL DeleteMenu(UINT nPosition, UINT nFlags);
    BOOL RemoveMenu(UINT nPosition, UINT nFlags);
    UINT EnableMenuItem(UINT nIDEnableItem, UINT nEnable);
    UINT CheckMenuItem(UINT nIDCheckItem, UINT nCheck);
    BOOL SetDefaultItem(UINT uItem, BOOL fByPos = FALSE);
    UINT GetDefaultItem(UINT gmdiFlags, BOOL fByPos = FALSE);
    UINT GetMenuItemCount() const;
    UINT GetMenuItemID(int nPos) const;
    UINT GetMenuState(UINT nID, UINT nFlags) const;
    int GetMenuString(UINT nIDItem, LPWSTR lpString, int nMaxCount, UINT nFlags) const;
    // While the menu is tracked, its owner-drawn items are found through it (see Menu.cpp).
    BOOL TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, const RECT* lpRect = nullptr);
    BOOL TrackPopupMenuEx(UINT fuFlags, int x, int y, CWnd* pWnd, LPTPMPARAMS lptpm);

    virtual void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct);
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);

    // The owner's part: the menu object of an owner-drawn menu item gets the call. FALSE when
    // no menu of the item has an object of its own (the window's default processing then).
    static BOOL DispatchDrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
    static BOOL DispatchMeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct);

private:
    using Map = GdiHandleMap<HMENU, CMenu>;
    static Map& Menus();
};

}  // namespace mfc
