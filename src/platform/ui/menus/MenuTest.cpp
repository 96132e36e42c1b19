/*
 * Lets another thread inspect and steer a running menu loop under the window system's lock. The
 * readers copy menu records into plain facts, which stay usable once the lock is gone. The
 * choosers check their target against such a copy, leave a request in the tracker and wake its
 * thread; the menu loop carries the request out later, so true means accepted, not finished.
 */
#include "platform/ui/menus/MenuTest.h"

#include "platform/sync/SyncInternal.h"
#include "platform/ui/menus/MenuTracker.h"
#include "platform/ui/window/WindowSystem.h"

#include <cwctype>

namespace win::test {

using namespace ui_detail;

namespace {

// Caller holds the lock. The depth limit ends the recursion for a menu that contains itself:
// depths 0 to 32 are read, anything deeper comes back empty.
std::vector<MenuItemFacts> Read(HMENU menu, int depth) {
    std::vector<MenuItemFacts> out;
    MenuRec* m = FindMenu(menu);
    if (!m || depth > 32) return out;
    for (const MenuItem& it : m->items) {
        MenuItemFacts f;
        f.text = it.text;
        f.id = it.id;
        f.type = it.type;
        f.state = it.state;
        f.data = it.data;
        f.separator = (it.type & MFT_SEPARATOR) != 0;
        f.ownerDraw = (it.type & MFT_OWNERDRAW) != 0;
        f.grayed = (it.state & (MF_GRAYED | MF_DISABLED)) != 0;
        f.checked = (it.state & MF_CHECKED) != 0;
        f.isDefault = (it.state & MFS_DEFAULT) != 0;
        f.subMenu = it.sub;
        if (it.sub) f.items = Read(it.sub, depth + 1);
        out.push_back(std::move(f));
    }
    return out;
}

// The tracker lives on the stack of the thread running the menu, so the pointer is good only while
// the caller keeps the lock.
MenuTracker* FirstOpen() {
    for (MenuTracker* t : Trackers())
        if (!t->levels.empty() && !t->end && t->ready) return t;
    return nullptr;
}

// A grayed item is skipped together with its sub-menu, so a command below it counts as unreachable
// even if it is enabled itself.
bool FindEnabled(const std::vector<MenuItemFacts>& items, UINT id) {
    for (const MenuItemFacts& f : items) {
        if (f.grayed || f.separator) continue;
        if (!f.subMenu && f.id == id) return true;
        if (f.subMenu && FindEnabled(f.items, id)) return true;
    }
    return false;
}

// "Save && E&xit\tCtrl+Q" becomes "save & exit": the tab cuts the shortcut, a doubled '&' yields
// one, a single '&' vanishes.
std::u16string Plain(const std::u16string& text) {
    std::u16string out;
    std::u16string label = text.substr(0, text.find(u'\t'));
    for (size_t i = 0; i < label.size(); ++i) {
        char16_t c = label[i];
        if (c == u'&') {
            if (i + 1 < label.size() && label[i + 1] == u'&') ++i;
            else continue;
            c = u'&';
        }
        out.push_back(c < 0x80 ? static_cast<char16_t>(std::towlower(c)) : c);
    }
    return out;
}

void Ask(MenuTracker& t) {
    if (auto q = QueueOf(t.tid)) Wake(*q, QS_POSTMESSAGE);
}

}  // namespace

std::vector<MenuItemFacts> ReadMenu(HMENU menu) {
    Guard g(Lock());
    return Read(menu, 0);
}

HWND WaitForMenu(DWORD milliseconds) {
    auto deadline = sync_detail::DeadlineAfter(milliseconds);
    Guard g(Lock());
    for (;;) {
        if (MenuTracker* t = FirstOpen()) return t->levels.front().window;
        // Waiting releases the lock, which lets the menu thread open its menu and signal. Without
        // a deadline this waits for as long as it takes.
        if (!deadline) ChangeSignal().wait(g);
        else if (ChangeSignal().wait_until(g, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline)
            return nullptr;
    }
}

std::optional<OpenMenuFacts> ReadOpenMenu() {
    Guard g(Lock());
    MenuTracker* t = FirstOpen();
    if (!t) return std::nullopt;
    OpenMenuFacts f;
    f.menu = t->levels.front().menu;
    f.window = t->levels.front().window;
    f.owner = t->owner;
    f.threadId = t->tid;
    f.flags = t->flags;
    for (const MenuLevel& l : t->levels) f.levels.push_back(l.menu);
    f.items = Read(f.menu, 0);
    return f;
}

bool ChooseMenuItem(UINT id) {
    Guard g(Lock());
    MenuTracker* t = FirstOpen();
    if (!t || !FindEnabled(Read(t->levels.front().menu, 0), id)) return false;
    t->testChoice = id;
    Ask(*t);
    return true;
}

bool ChooseMenuItemByText(const std::vector<std::u16string>& path) {
    Guard g(Lock());
    MenuTracker* t = FirstOpen();
    if (!t || path.empty()) return false;
    std::vector<MenuItemFacts> items = Read(t->levels.front().menu, 0);
    for (size_t step = 0; step < path.size(); ++step) {
        const MenuItemFacts* found = nullptr;
        for (const MenuItemFacts& f : items)
            if (!f.separator && Plain(f.text) == Plain(path[step])) {
                found = &f;
                break;
            }
        // The first item with a matching text decides; a later duplicate is not tried.
        if (!found || found->grayed) return false;
        bool last = step + 1 == path.size();
        // Every step but the last must name an item with a sub-menu, and the last must name one
        // without.
        if (last != !found->subMenu) return false;
        if (last) {
            t->testChoice = found->id;
            Ask(*t);
            return true;
        }
        // The found item is owned by the list about to be replaced, so its children are copied out
        // first.
        std::vector<MenuItemFacts> next = found->items;
        items = std::move(next);
    }
    return false;
}

bool DismissMenu() {
    Guard g(Lock());
    MenuTracker* t = FirstOpen();
    if (!t) return false;
    t->testDismiss = true;
    Ask(*t);
    return true;
}

}  // namespace win::test
