/*
 * Keeps the menus in one shared table, keyed by the 32-bit value of their handles, and implements
 * creating, loading, editing, querying and destroying them. An item refers to its sub-menu by
 * handle, not by pointer, so the sub-menu is looked up anew at each use. Editing calls turn their
 * arguments into a MenuItem or apply them to an existing one, after finding the place by position
 * or by command. The lookup helpers return raw pointers into the table and take no lock: callers
 * hold Lock() for as long as they use the result, and a pointer to an item does not outlast an
 * insertion or removal in its menu. Templates are built through the same public calls that
 * programs use.
 */
#include "platform/ui/menus/Menu.h"

#include "platform/resources/MenuTemplate.h"
#include "platform/rt/WinError.h"
#include "platform/ui/menus/MenuState.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

#include <cstring>

namespace win {

namespace ui_detail {

// The table is created on first use and not deleted, so it can still be used while static objects
// are being destroyed at exit.
MenuTable& Menus() {
    static MenuTable* table = new MenuTable;
    return *table;
}

// Handles carry only 32 significant bits, which lets a sub-menu's handle be compared with a UINT
// command identifier.
DWORD MenuValue(HMENU menu) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(menu)); }
HMENU MenuHandle(DWORD value) { return reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(value)); }

// Returns null for an unknown handle without setting an error; FindMenuOrFail is the variant that
// sets one.
MenuRec* FindMenu(HMENU menu) {
    auto it = Menus().menus.find(MenuValue(menu));
    return it == Menus().menus.end() ? nullptr : it->second.get();
}

namespace {

// Finds an item by command, this level first and then depth first through the sub-menus, so with
// duplicate identifiers one at this level wins over one further down. The depth limit ends the
// recursion when a menu contains itself.
MenuItem* ByCommand(HMENU menu, UINT id, MenuRec** holder, size_t* index, int depth) {
    MenuRec* m = FindMenu(menu);
    if (!m || depth > 32) return nullptr;
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuItem& it = m->items[i];
        if (!it.sub && it.id == id) {
            if (holder) *holder = m;
            if (index) *index = i;
            return &it;
        }
    }
    // An item that opens a sub-menu is named by the sub-menu's handle; sub-menus are searched
    // after the level's own items.
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuItem& it = m->items[i];
        if (!it.sub) continue;
        if (MenuValue(it.sub) == id) {
            if (holder) *holder = m;
            if (index) *index = i;
            return &it;
        }
        // The level that finds the item fills in holder and index, so they can name a nested menu
        // rather than the one the search began with.
        if (MenuItem* found = ByCommand(it.sub, id, holder, index, depth + 1)) return found;
    }
    return nullptr;
}

// The menu handle a caller named, failing with ERROR_INVALID_MENU_HANDLE.
MenuRec* FindMenuOrFail(HMENU menu) {
    MenuRec* m = FindMenu(menu);
    if (!m) SetLastError(ERROR_INVALID_MENU_HANDLE);
    return m;
}

HMENU NewMenu(bool popup) {
    Guard g(Lock());
    auto m = std::make_unique<MenuRec>();
    m->value = NewHandleValue();
    m->popup = popup;
    // The handle is taken before the record moves into the table, because the local pointer is
    // empty afterwards.
    HMENU h = MenuHandle(m->value);
    Menus().menus.emplace(m->value, std::move(m));
    return h;
}

// Under the lock: the menu and every sub-menu it holds.
void DestroyTree(HMENU menu, int depth) {
    auto it = Menus().menus.find(MenuValue(menu));
    if (it == Menus().menus.end() || depth > 32) return;
    // The record leaves the table before its sub-menus are visited, so a menu that leads back to
    // itself is not found a second time. The local owner keeps the items alive for the loop.
    std::unique_ptr<MenuRec> m = std::move(it->second);
    Menus().menus.erase(it);
    // Removes the window's entry too, so GetSystemMenu does not hand out a handle that no longer
    // exists.
    if (m->systemOf) Menus().systemMenus.erase(m->systemOf);
    for (MenuItem& item : m->items)
        if (item.sub) DestroyTree(item.sub, depth + 1);
}

// The item that MF_* flags of InsertMenuW/ModifyMenuW describe.
MenuItem ItemOfFlags(UINT flags, UINT_PTR newItem, LPCWSTR text) {
    MenuItem item;
    // State and type bits are stored apart, and bits that only steer the call, such as
    // MF_BYPOSITION and MF_POPUP, are dropped.
    item.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_HILITE | MF_DEFAULT);
    item.type = flags & (MF_MENUBARBREAK | MF_MENUBREAK | MF_OWNERDRAW | MF_SEPARATOR | MF_BITMAP | MF_RIGHTJUSTIFY |
                         MFT_RADIOCHECK);
    if (flags & MF_POPUP) {
        item.sub = reinterpret_cast<HMENU>(newItem);
    } else {
        item.id = static_cast<UINT>(newItem);
    }
    // The meaning of the text argument depends on the flags: an application value for owner-drawn
    // items, a bitmap handle for bitmap items, otherwise a string. Only in the last case is it
    // read as characters, and owner-draw wins if both flags are set.
    if (flags & MF_OWNERDRAW) {
        item.data = reinterpret_cast<ULONG_PTR>(text);
    } else if (flags & MF_BITMAP) {
        item.bitmap = reinterpret_cast<HBITMAP>(const_cast<WCHAR*>(text));
    } else if (!(flags & MF_SEPARATOR) && text) {
        item.text = text;
    }
    return item;
}

bool SubMenuValid(const MenuItem& item) {
    if (!item.sub) return true;
    if (!FindMenu(item.sub)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return false;
    }
    return true;
}

// Common path of the inserting calls. By position the item goes into the named menu itself; by
// command it goes in front of the item found, in whichever menu holds that one.
bool InsertItem(HMENU menu, UINT position, bool byPosition, MenuItem item) {
    Guard g(Lock());
    MenuRec* m = FindMenuOrFail(menu);
    if (!m || !SubMenuValid(item)) return false;
    // The lookup succeeds because SubMenuValid found the same handle under this lock.
    if (item.sub) FindMenu(item.sub)->popup = true;
    if (byPosition) {
        // A position past the end appends: with 3 items, position 9 becomes 3.
        size_t at = position >= m->items.size() ? m->items.size() : position;
        m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
        return true;
    }
    if (position == static_cast<UINT>(-1)) {
        m->items.push_back(std::move(item));
        return true;
    }
    MenuRec* holder = nullptr;
    size_t index = 0;
    if (!ByCommand(menu, position, &holder, &index, 0)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return false;
    }
    holder->items.insert(holder->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    return true;
}

// Reads one level of a menu template; false on a template that runs past its end.
bool ParseLevel(const BYTE*& p, size_t& left, HMENU menu, int depth) {
    // Position and remaining length are references, so after a nested level the caller goes on
    // right behind it. The depth limit bounds the recursion on deeply nested data.
    if (depth > 16) return false;
    // Reads one 16-bit word after checking that two bytes are left. Copying bytes avoids any
    // demand on the alignment of the data.
    auto word = [&](WORD* w) {
        if (left < 2) return false;
        std::memcpy(w, p, 2);
        p += 2;
        left -= 2;
        return true;
    };
    for (;;) {
        WORD option = 0, id = 0;
        if (!word(&option)) return false;
        bool popup = (option & MF_POPUP) != 0;
        // Only command items store an identifier; for a pop-up the text follows the option word
        // directly.
        if (!popup && !word(&id)) return false;
        std::u16string text;
        for (;;) {
            WORD c = 0;
            if (!word(&c)) return false;
            if (!c) break;
            text.push_back(static_cast<char16_t>(c));
        }
        // The template's separators are empty items with id 0.
        UINT flags = option & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_MENUBARBREAK | MF_MENUBREAK | MF_OWNERDRAW |
                               MF_SEPARATOR | MF_RIGHTJUSTIFY);
        if (!popup && id == 0 && text.empty()) flags |= MF_SEPARATOR;
        if (popup) {
            HMENU sub = CreatePopupMenu();
            // The sub-menu is filled before it is attached, so on failure the parent does not know
            // it yet and it has to be destroyed here.
            if (!ParseLevel(p, left, sub, depth + 1)) {
                DestroyMenu(sub);
                return false;
            }
            AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
        } else {
            AppendMenuW(menu, flags, id, text.c_str());
        }
        // MF_END has the same value as MF_HILITE, so it is tested in the raw option word and kept
        // out of the item's flags. On a pop-up item it ends this level only after the nested level
        // has been read.
        if (option & MF_END) return true;
    }
}

HMENU LoadTemplate(const void* data, size_t size) {
    if (!data || size < 4) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const BYTE* p = static_cast<const BYTE*>(data);
    MENUITEMTEMPLATEHEADER header;
    std::memcpy(&header, p, sizeof header);
    // The offset counts from the end of the 4-byte header. With size 20 and offset 4, reading
    // starts at byte 8 with 12 bytes left.
    if (header.versionNumber != 0 || size - 4 < header.offset) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    p += 4 + header.offset;
    size_t left = size - 4 - header.offset;
    HMENU menu = CreateMenu();
    // Destroying the root also removes the sub-menus already attached. The error is set after
    // that, so the cleanup cannot replace it.
    if (!ParseLevel(p, left, menu, 0)) {
        DestroyMenu(menu);
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return menu;
}

// MF_POPUP is derived from the sub-menu handle, as it is not stored with the type.
UINT FlagsOf(const MenuItem& item) {
    UINT f = item.type | item.state;
    if (item.sub) f |= MF_POPUP;
    return f;
}

}  // namespace

// MF_BYCOMMAND is zero, so a search by command is simply one without MF_BYPOSITION. By position
// only this menu's own items count; by command its sub-menus are searched as well. A failure sets
// no error here.
MenuItem* FindMenuItem(HMENU menu, UINT item, UINT flags, MenuRec** holder, size_t* index) {
    if (flags & MF_BYPOSITION) {
        MenuRec* m = FindMenu(menu);
        if (!m || item >= m->items.size()) return nullptr;
        if (holder) *holder = m;
        if (index) *index = item;
        return &m->items[item];
    }
    return ByCommand(menu, item, holder, index, 0);
}

}  // namespace ui_detail

using namespace ui_detail;

HMENU CreateMenu() { return NewMenu(false); }
HMENU CreatePopupMenu() { return NewMenu(true); }

HMENU LoadMenuIndirectW(const void* menuTemplate) {
    // The template's length is not given: it ends where its last level ends.
    return LoadTemplate(menuTemplate, static_cast<size_t>(-1) / 2);
}

HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name) {
    HRSRC res = FindResourceW(instance, name, RT_MENU);
    if (!res) return nullptr;
    HGLOBAL data = LoadResource(instance, res);
    if (!data) return nullptr;
    // The resource's size bounds the parsing, unlike in LoadMenuIndirectW.
    return LoadTemplate(LockResource(data), SizeofResource(instance, res));
}

BOOL DestroyMenu(HMENU menu) {
    Guard g(Lock());
    if (!FindMenuOrFail(menu)) return FALSE;
    DestroyTree(menu, 0);
    return TRUE;
}

BOOL IsMenu(HMENU menu) {
    Guard g(Lock());
    return FindMenu(menu) ? TRUE : FALSE;
}

HMENU GetSubMenu(HMENU menu, int position) {
    Guard g(Lock());
    // Negative positions are refused before the cast, which would turn them into large unsigned
    // values.
    MenuItem* item = position < 0 ? nullptr : FindMenuItem(menu, static_cast<UINT>(position), MF_BYPOSITION);
    return item ? item->sub : nullptr;
}

int GetMenuItemCount(HMENU menu) {
    Guard g(Lock());
    MenuRec* m = FindMenuOrFail(menu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
    Guard g(Lock());
    MenuItem* item = position < 0 ? nullptr : FindMenuItem(menu, static_cast<UINT>(position), MF_BYPOSITION);
    if (!item || item->sub) return static_cast<UINT>(-1);
    return item->id;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    Guard g(Lock());
    MenuItem* it = FindMenuItem(menu, item, flags);
    if (!it) return static_cast<UINT>(-1);
    UINT f = FlagsOf(*it);
    if (it->sub) {
        // A sub-menu can have been destroyed on its own while the item still names it; its count
        // is then 0.
        MenuRec* sub = FindMenu(it->sub);
        // Only the low byte of the flags survives. A plain sub-menu item with 3 entries gives 0x10
        // | 3 << 8 = 0x0310.
        f = (f & 0xFF) | (static_cast<UINT>(sub ? sub->items.size() : 0) << 8);
    }
    return f;
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR text, int maxCount, UINT flags) {
    Guard g(Lock());
    MenuItem* it = FindMenuItem(menu, item, flags);
    if (!it) {
        if (text && maxCount > 0) text[0] = 0;
        return 0;
    }
    int n = static_cast<int>(it->text.size());
    // A null buffer asks for the length, without the terminator.
    if (!text) return n;
    if (maxCount <= 0) return 0;
    // Leaves room for the terminator: "Open" with maxCount 3 copies "Op" and returns 2.
    if (n > maxCount - 1) n = maxCount - 1;
    std::memcpy(text, it->text.data(), static_cast<size_t>(n) * sizeof(WCHAR));
    text[n] = 0;
    return n;
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR newItem, LPCWSTR text) {
    return InsertItem(menu, position, (flags & MF_BYPOSITION) != 0, ItemOfFlags(flags, newItem, text)) ? TRUE : FALSE;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR newItem, LPCWSTR text) {
    // As a position, -1 lies past the end of the list, so InsertItem appends.
    return InsertItem(menu, static_cast<UINT>(-1), true, ItemOfFlags(flags, newItem, text)) ? TRUE : FALSE;
}

BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR newItem, LPCWSTR text) {
    MenuItem next = ItemOfFlags(flags, newItem, text);
    Guard g(Lock());
    // The new sub-menu is checked before the old one is touched, so a bad handle leaves the item
    // as it was.
    if (!FindMenuOrFail(menu) || !SubMenuValid(next)) return FALSE;
    MenuItem* it = FindMenuItem(menu, position, flags);
    if (!it) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // A sub-menu replaced by something else is destroyed, as the item owned it.
    if (it->sub && it->sub != next.sub) DestroyTree(it->sub, 0);
    if (next.sub) FindMenu(next.sub)->popup = true;
    *it = std::move(next);
    return TRUE;
}

namespace {

// Changes only the fields selected in the mask, so the same code fills a new item and edits an
// existing one. MIIM_TYPE is applied first and resets type, bitmap and text together; the narrower
// masks after it then override their single field.
void ApplyInfo(MenuItem& item, const MENUITEMINFOW& info) {
    if (info.fMask & MIIM_TYPE) {
        item.type = info.fType;
        item.bitmap = nullptr;
        item.text.clear();
        // With MIIM_TYPE the kind of item decides whether dwTypeData is a bitmap handle or a
        // string.
        if (info.fType & MFT_BITMAP) {
            item.bitmap = reinterpret_cast<HBITMAP>(info.dwTypeData);
        } else if (!(info.fType & (MFT_SEPARATOR | MFT_OWNERDRAW)) && info.dwTypeData) {
            item.text = info.dwTypeData;
        }
    }
    // Under this mask a bitmap is given by MIIM_BITMAP instead, so the bitmap type bit is not
    // stored.
    if (info.fMask & MIIM_FTYPE) item.type = info.fType & ~MFT_BITMAP;
    // A null string clears the text.
    if (info.fMask & MIIM_STRING) item.text = info.dwTypeData ? std::u16string(info.dwTypeData) : std::u16string();
    if (info.fMask & MIIM_BITMAP) item.bitmap = info.hbmpItem;
    if (info.fMask & MIIM_STATE) item.state = info.fState;
    if (info.fMask & MIIM_ID) item.id = info.wID;
    // Only the handle is exchanged; the sub-menu named before stays in the table, whereas
    // ModifyMenuW destroys it.
    if (info.fMask & MIIM_SUBMENU) item.sub = info.hSubMenu;
    if (info.fMask & MIIM_DATA) item.data = info.dwItemData;
}

// The smallest accepted size is the structure without its last field, hbmpItem. The size is
// checked before the callers read any other field.
bool InfoSizeValid(const MENUITEMINFOW* info) {
    if (!info || info->cbSize < offsetof(MENUITEMINFOW, hbmpItem) || info->cbSize > sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info) {
    if (!InfoSizeValid(info)) return FALSE;
    MenuItem next;
    ApplyInfo(next, *info);
    return InsertItem(menu, item, byPosition != FALSE, std::move(next)) ? TRUE : FALSE;
}

BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOW info) {
    if (!InfoSizeValid(info)) return FALSE;
    Guard g(Lock());
    if (!FindMenuOrFail(menu)) return FALSE;
    MenuItem* it = FindMenuItem(menu, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
    if (!it) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    UINT mask = info->fMask;
    // The bitmap bit is worked out from the stored handle, and only for callers that use the
    // combined MIIM_TYPE form.
    if (mask & (MIIM_TYPE | MIIM_FTYPE)) info->fType = it->type | (it->bitmap && (mask & MIIM_TYPE) ? MFT_BITMAP : 0);
    if (mask & MIIM_STATE) info->fState = it->state;
    // An item that opens a sub-menu reports the sub-menu's handle value, the same number that
    // finds it by command.
    if (mask & MIIM_ID) info->wID = it->sub ? MenuValue(it->sub) : it->id;
    if (mask & MIIM_SUBMENU) info->hSubMenu = it->sub;
    if (mask & MIIM_DATA) info->dwItemData = it->data;
    if (mask & MIIM_BITMAP) info->hbmpItem = it->bitmap;
    // Check-mark bitmaps are not kept, so both are reported as null.
    if (mask & MIIM_CHECKMARKS) info->hbmpChecked = info->hbmpUnchecked = nullptr;
    if (mask & (MIIM_STRING | MIIM_TYPE)) {
        if ((mask & MIIM_TYPE) && (it->type & (MFT_SEPARATOR | MFT_OWNERDRAW))) {
            info->cch = 0;
        } else {
            UINT n = static_cast<UINT>(it->text.size());
            // Without a buffer, or with cch 0, the caller gets the full length and can allocate
            // length + 1. With one, cch becomes the number copied: "Save" with cch 3 gives "Sa"
            // and 2. Testing for cch above 0 also keeps cch - 1 from wrapping around.
            if (info->dwTypeData && info->cch > 0) {
                UINT copy = n < info->cch - 1 ? n : info->cch - 1;
                std::memcpy(info->dwTypeData, it->text.data(), copy * sizeof(WCHAR));
                info->dwTypeData[copy] = 0;
                info->cch = copy;
            } else {
                info->cch = n;
            }
        }
    }
    return TRUE;
}

BOOL SetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info) {
    if (!InfoSizeValid(info)) return FALSE;
    Guard g(Lock());
    if (!FindMenuOrFail(menu)) return FALSE;
    MenuItem* it = FindMenuItem(menu, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
    if (!it) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Checked before ApplyInfo, so an unknown sub-menu handle leaves every field of the item
    // unchanged.
    if ((info->fMask & MIIM_SUBMENU) && info->hSubMenu && !FindMenu(info->hSubMenu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    ApplyInfo(*it, *info);
    if (it->sub) FindMenu(it->sub)->popup = true;
    return TRUE;
}

namespace {

// Shared by DeleteMenu and RemoveMenu, which differ only in the fate of the sub-menu. By command
// the item may be taken from a nested menu, hence the erase through holder.
BOOL TakeOut(HMENU menu, UINT position, UINT flags, bool destroySub) {
    Guard g(Lock());
    if (!FindMenuOrFail(menu)) return FALSE;
    MenuRec* holder = nullptr;
    size_t index = 0;
    if (!FindMenuItem(menu, position, flags, &holder, &index)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // The handle is saved first, because the item no longer exists after the erase.
    HMENU sub = holder->items[index].sub;
    holder->items.erase(holder->items.begin() + static_cast<std::ptrdiff_t>(index));
    if (sub && destroySub) DestroyTree(sub, 0);
    return TRUE;
}

}  // namespace

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) { return TakeOut(menu, position, flags, true); }
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) { return TakeOut(menu, position, flags, false); }

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
    Guard g(Lock());
    // The one argument carries both the new state and the choice between position and command.
    MenuItem* it = FindMenuItem(menu, item, enable);
    if (!it) return -1;
    UINT before = it->state & (MF_GRAYED | MF_DISABLED);
    // Both bits are cleared first, so passing MF_ENABLED, which is zero, enables the item.
    it->state = (it->state & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return static_cast<BOOL>(before);
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
    Guard g(Lock());
    MenuItem* it = FindMenuItem(menu, item, check);
    if (!it) return static_cast<DWORD>(-1);
    DWORD before = it->state & MF_CHECKED;
    it->state = (it->state & ~MF_CHECKED) | (check & MF_CHECKED);
    return before;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    Guard g(Lock());
    MenuRec* m = FindMenuOrFail(menu);
    if (!m) return FALSE;
    MenuItem* chosen = nullptr;
    if (item != static_cast<UINT>(-1)) {
        // Only the menu's own items can be its default.
        if (byPosition) {
            if (item < m->items.size()) chosen = &m->items[item];
        } else {
            for (MenuItem& it : m->items)
                if ((it.sub ? MenuValue(it.sub) : it.id) == item) {
                    chosen = &it;
                    break;
                }
        }
        // Failing before the loop below keeps the previous default in place.
        if (!chosen) {
            SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
            return FALSE;
        }
    }
    // Clearing every item first leaves at most one default after this call.
    for (MenuItem& it : m->items) it.state &= ~MFS_DEFAULT;
    if (chosen) chosen->state |= MFS_DEFAULT;
    return TRUE;
}

namespace {

// The first item marked as default decides the answer. With GMDI_GOINTOPOPUPS the default of its
// sub-menu is preferred, and a position returned then counts within that sub-menu.
UINT DefaultOf(HMENU menu, UINT byPosition, UINT flags, int depth) {
    MenuRec* m = FindMenu(menu);
    if (!m || depth > 32) return static_cast<UINT>(-1);
    for (size_t i = 0; i < m->items.size(); ++i) {
        const MenuItem& it = m->items[i];
        if (!(it.state & MFS_DEFAULT)) continue;
        // MFS_DISABLED covers two bits, so either the grayed or the disabled one rules the item
        // out unless the caller accepts disabled items.
        if ((it.state & MFS_DISABLED) && !(flags & GMDI_USEDISABLED)) return static_cast<UINT>(-1);
        if (it.sub && (flags & GMDI_GOINTOPOPUPS)) {
            UINT inner = DefaultOf(it.sub, byPosition, flags, depth + 1);
            if (inner != static_cast<UINT>(-1)) return inner;
        }
        if (byPosition) return static_cast<UINT>(i);
        // By command, an item that opens a sub-menu has no command identifier to return.
        return it.sub ? static_cast<UINT>(-1) : it.id;
    }
    return static_cast<UINT>(-1);
}

}  // namespace

UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT flags) {
    Guard g(Lock());
    if (!FindMenuOrFail(menu)) return static_cast<UINT>(-1);
    return DefaultOf(menu, byPosition, flags, 0);
}

HMENU GetSystemMenu(HWND window, BOOL revert) {
    {
        Guard g(Lock());
        if (!FindOrFail(window)) return nullptr;
        // Window menus leave with their windows.
        for (auto s = Menus().systemMenus.begin(); s != Menus().systemMenus.end();) {
            // The next iterator is taken beforehand, because DestroyTree erases the current entry
            // from this same table.
            auto next = std::next(s);
            if (!Find(s->first)) DestroyTree(s->second, 0);
            s = next;
        }
        auto it = Menus().systemMenus.find(window);
        if (it != Menus().systemMenus.end()) {
            if (!revert) return it->second;
            DestroyTree(it->second, 0);
            return nullptr;
        }
        if (revert) return nullptr;
    }
    // The menu is built with the lock released, as the calls used here each take it themselves.
    // What was checked above may therefore have changed by the end.
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, SC_RESTORE, u"&Restore");
    AppendMenuW(menu, MF_STRING, SC_MOVE, u"&Move");
    AppendMenuW(menu, MF_STRING, SC_SIZE, u"&Size");
    AppendMenuW(menu, MF_STRING, SC_MINIMIZE, u"Mi&nimize");
    AppendMenuW(menu, MF_STRING, SC_MAXIMIZE, u"Ma&ximize");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, SC_CLOSE, u"&Close\tAlt+F4");
    SetMenuDefaultItem(menu, SC_CLOSE, FALSE);
    Guard g(Lock());
    // Both the new menu and the window are looked up again, since another thread could have
    // destroyed either in the meantime.
    MenuRec* m = FindMenu(menu);
    if (!m || !Find(window)) return nullptr;
    auto [it, added] = Menus().systemMenus.emplace(window, menu);
    if (!added) {
        // Another thread made it first.
        DestroyTree(menu, 0);
        return it->second;
    }
    // Set only once the entry is in the table. A menu that lost the race has no window recorded,
    // so destroying it above does not erase the winner's entry.
    m->systemOf = window;
    return menu;
}

}  // namespace win
