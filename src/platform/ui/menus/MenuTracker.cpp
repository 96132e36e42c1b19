// TrackPopupMenuEx: the menu loop, the menu windows ("#32768") and their classic look.
#include "platform/ui/menus/MenuTracker.h"

#include "platform/gdi/Gdi.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <optional>
#include <cwctype>

namespace win {

namespace ui_detail {

// Holds bare pointers to trackers on their threads' stacks; use it only under the lock. The vector
// is never freed, so it remains usable while static objects are destroyed at exit.
std::vector<MenuTracker*>& Trackers() {
    static auto* list = new std::vector<MenuTracker*>;
    return *list;
}

MenuTracker* TrackerOfThread(DWORD tid) {
    for (MenuTracker* t : Trackers())
        if (t->tid == tid) return t;
    return nullptr;
}

// The deepest open level gets the keyboard; a tracker that is already ending no longer counts.
HWND MenuKeyboardWindow() {
    for (MenuTracker* t : Trackers())
        if (!t->levels.empty() && !t->end) return t->levels.back().window;
    return nullptr;
}

namespace {

constexpr int kBorder = 3;
constexpr int kSeparatorHeight = 9;
constexpr int kArrowColumn = 16;
constexpr int kAccelGap = 16;

LPARAM MakeLParam(int lo, int hi) { return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(lo), static_cast<WORD>(hi))); }

// Disabled items can still be selected and highlighted, only separators cannot. Choose tests
// Enabled separately.
bool Selectable(const MenuItem& item) { return !(item.type & MFT_SEPARATOR); }
bool Enabled(const MenuItem& item) { return !(item.state & (MF_GRAYED | MF_DISABLED)); }

// Both fonts are made once and kept for the life of the process, so callers must not delete them.
// If the bold one can't be created, default items fall back to the normal font.
HGDIOBJ MenuFont(bool bold) {
    static HGDIOBJ normal = GetStockObject(DEFAULT_GUI_FONT);
    static HGDIOBJ heavy = [] {
        LOGFONTW lf{};
        GetObjectW(normal, sizeof lf, &lf);
        lf.lfWeight = FW_BOLD;
        return reinterpret_cast<HGDIOBJ>(CreateFontIndirectW(&lf));
    }();
    return bold && heavy ? heavy : normal;
}

// Returns a copy, so callers can measure, draw or send messages without the lock while the menu
// changes. An unknown menu gives an empty list.
std::vector<MenuItem> ItemsOf(HMENU menu) {
    Guard g(Lock());
    MenuRec* m = FindMenu(menu);
    return m ? m->items : std::vector<MenuItem>{};
}

std::u16string Before(const std::u16string& text, char16_t c) { return text.substr(0, text.find(c)); }
std::u16string After(const std::u16string& text, char16_t c) {
    size_t at = text.find(c);
    // The check is needed because npos + 1 wraps to 0, and substr(0) would return the whole text
    // as the shortcut of an item that has none.
    return at == std::u16string::npos ? std::u16string() : text.substr(at + 1);
}

SIZE TextSize(HDC dc, const std::u16string& text, bool bold) {
    HGDIOBJ old = SelectObject(dc, MenuFont(bold));
    RECT r{0, 0, 0, 0};
    std::u16string copy = text;
    SIZE s{0, 0};
    if (!copy.empty()) {
        DrawTextW(dc, copy.data(), static_cast<int>(copy.size()), &r, DT_SINGLELINE | DT_CALCRECT);
        s = {r.right - r.left, r.bottom - r.top};
    }
    // An empty text still needs a line height, so that an item without a label is as tall as its
    // neighbours; it comes from the font's metrics while that font is still selected.
    if (s.cy == 0) {
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        s.cy = tm.tmHeight;
    }
    SelectObject(dc, old);
    return s;
}

// Measures the level's items (WM_MEASUREITEM for owner-drawn ones) and gives the window size.
SIZE Layout(HWND owner, HMENU menu, std::vector<RECT>& rects) {
    // Works on a copy because WM_MEASUREITEM below runs the owner's window procedure, which must
    // not happen under the lock.
    std::vector<MenuItem> items = ItemsOf(menu);
    HDC dc = GetDC(nullptr);
    const int check = GetSystemMetrics(SM_CXMENUCHECK);
    int textWidth = 0, accelWidth = 0, ownerWidth = 0;
    std::vector<int> heights;
    for (const MenuItem& item : items) {
        int h = 0;
        if (item.type & MFT_OWNERDRAW) {
            MEASUREITEMSTRUCT mis{ODT_MENU, 0, item.id, 0, 0, item.data};
            SendMessageW(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&mis));
            ownerWidth = std::max(ownerWidth, static_cast<int>(mis.itemWidth));
            h = static_cast<int>(mis.itemHeight);
        } else if (item.type & MFT_SEPARATOR) {
            h = kSeparatorHeight;
        } else {
            bool bold = (item.state & MFS_DEFAULT) != 0;
            SIZE label = TextSize(dc, Before(item.text, u'\t'), bold);
            SIZE accel = TextSize(dc, After(item.text, u'\t'), bold);
            textWidth = std::max(textWidth, static_cast<int>(label.cx));
            accelWidth = std::max(accelWidth, static_cast<int>(accel.cx));
            // The row must hold both the text with 6 pixels to spare and the check mark with 4: a
            // 16-pixel label and a 15-pixel check give max(22, 19) = 22.
            h = std::max(static_cast<int>(label.cy) + 6, check + 4);
        }
        heights.push_back(h);
    }
    ReleaseDC(nullptr, dc);
    // The shortcut column and its gap exist only if some item has a shortcut. With check 15, text
    // 80 and shortcut 40 the width is 15 + 6 + 80 + 16 + 40 + 16 = 173. PaintItem uses the same
    // 6-pixel gap and arrow column, so change them together.
    int width = check + 6 + textWidth + (accelWidth ? kAccelGap + accelWidth : 0) + kArrowColumn;
    // Owner-drawn items get the width they asked for, and the check column the system adds.
    width = std::max(width, ownerWidth + check);
    width = std::max(width, 40);
    rects.clear();
    // Rectangles are in window coordinates, inside the border. Heights 19, 9 and 19 give rows at 3
    // to 22, 22 to 31 and 31 to 50, and a window 53 high.
    int y = kBorder;
    for (int h : heights) {
        rects.push_back(RECT{kBorder, y, kBorder + width, y + h});
        y += h;
    }
    return SIZE{width + 2 * kBorder, y + kBorder};
}

// Alignment moves the point first, then the screen limits apply. On a 1920-pixel screen a
// 200-pixel menu at x 1900 would end at 2100, so it opens at 1700. Nothing is placed left of or
// above 0, even a menu larger than the screen.
POINT Place(SIZE size, int x, int y, UINT flags) {
    if (flags & TPM_CENTERALIGN) x -= size.cx / 2;
    else if (flags & TPM_RIGHTALIGN) x -= size.cx;
    if (flags & TPM_VCENTERALIGN) y -= size.cy / 2;
    else if (flags & TPM_BOTTOMALIGN) y -= size.cy;
    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    // A menu that would run off the screen opens to the other side of the point.
    if (x + size.cx > sw) x = std::max(0, x - size.cx);
    if (y + size.cy > sh) y = std::max(0, y - size.cy);
    return POINT{std::max(0, x), std::max(0, y)};
}

// Sends synchronously into the owner's procedure, so the lock must not be held here. The owner may
// destroy itself in an earlier notification, hence the IsWindow test on each call.
void Notify(const MenuTracker& t, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!(t.flags & TPM_NONOTIFY) && IsWindow(t.owner)) SendMessageW(t.owner, message, wParam, lParam);
}

void SelectItem(MenuTracker& t, size_t level, int index) {
    HMENU menu = nullptr;
    HWND window = nullptr;
    std::vector<MenuItem> items;
    {
        Guard g(Lock());
        // An unchanged selection returns early, so mouse moves within one item cause neither
        // repaints nor repeated WM_MENUSELECT messages.
        if (level >= t.levels.size() || t.levels[level].selected == index) return;
        t.levels[level].selected = index;
        menu = t.levels[level].menu;
        window = t.levels[level].window;
    }
    InvalidateRect(window, nullptr, TRUE);
    items = ItemsOf(menu);
    if (index >= 0 && static_cast<size_t>(index) < items.size()) {
        const MenuItem& item = items[static_cast<size_t>(index)];
        UINT f = (item.type | item.state | (item.sub ? MF_POPUP : 0)) & 0xFFFF;
        if (t.windowMenu) f |= MF_SYSMENU;
        // WM_MENUSELECT identifies an item with a sub-menu by its position and any other item by
        // its command id; MF_POPUP in the flags tells the owner which one it got.
        Notify(t, WM_MENUSELECT, MAKELONG(static_cast<WORD>(item.sub ? index : item.id), static_cast<WORD>(f)),
               reinterpret_cast<LPARAM>(menu));
    }
}

// Closes from the deepest level up until `keep` levels remain: 0 closes everything, 1 leaves the
// top menu. Each level leaves the list under the lock before its owner is notified and its window
// destroyed, so other threads never find a level whose window is going away. The size is read
// again on every pass because the owner's code runs in between.
void CloseLevelsAbove(MenuTracker& t, size_t keep) {
    for (;;) {
        MenuLevel gone;
        {
            Guard g(Lock());
            if (t.levels.size() <= keep) return;
            gone = t.levels.back();
            t.levels.pop_back();
        }
        Notify(t, WM_UNINITMENUPOPUP, reinterpret_cast<WPARAM>(gone.menu), 0);
        DestroyWindow(gone.window);
    }
}

// A sub-menu gives `leftEdge`, its parent's left side: one that does not fit to the right of x
// ends there instead, beside its parent rather than over the parent's items.
bool OpenLevel(MenuTracker& t, HMENU menu, int x, int y, UINT placeFlags, int indexInParent,
               std::optional<int> leftEdge = std::nullopt) {
    // Comes before the layout because owners fill in or change the menu while handling this
    // message; measuring earlier would use outdated items. The high word tells them whether it is
    // the window menu.
    Notify(t, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MakeLParam(indexInParent, t.windowMenu ? 1 : 0));
    std::vector<RECT> rects;
    SIZE size = Layout(t.owner, menu, rects);
    // If the parent spans 1700 to 1850 on a 1920-pixel screen, x is 1847 and leftEdge 1703. A
    // 120-pixel sub-menu would reach 1967, so it starts at 1583 and ends at 1703, overlapping only
    // the parent's border.
    if (leftEdge && x + size.cx > GetSystemMetrics(SM_CXSCREEN)) x = std::max(0, *leftEdge - static_cast<int>(size.cx));
    POINT at = Place(size, x, y, placeFlags);
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, reinterpret_cast<LPCWSTR>(kMenuAtom), u"",
                                  WS_POPUP | WS_CLIPSIBLINGS, at.x, at.y, size.cx, size.cy, t.owner, nullptr, nullptr,
                                  nullptr);
    if (!window) return false;
    {
        Guard g(Lock());
        MenuLevel level;
        level.menu = menu;
        level.window = window;
        level.rects = std::move(rects);
        // The level is recorded before the window is shown, since painting looks up its menu and
        // rectangles in the tracker by window.
        t.levels.push_back(std::move(level));
        NoteChange();
    }
    // Shown without activation, so the active window keeps its state while the menu is open.
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    return true;
}

// Opens the sub-menu of the level's selected item, when it has one.
bool OpenSelectedSubMenu(MenuTracker& t, size_t level, bool selectFirst) {
    HMENU sub = nullptr;
    RECT item{}, win{};
    int index = -1;
    {
        Guard g(Lock());
        if (level >= t.levels.size()) return false;
        const MenuLevel& l = t.levels[level];
        index = l.selected;
        MenuRec* m = FindMenu(l.menu);
        if (!m || index < 0 || static_cast<size_t>(index) >= m->items.size()) return false;
        const MenuItem& it = m->items[static_cast<size_t>(index)];
        if (!it.sub || !Enabled(it) || !FindMenu(it.sub)) return false;
        // Keeps an open sub-menu in place while the mouse moves over its parent item; otherwise it
        // would be closed and reopened on each move.
        if (level + 1 < t.levels.size() && t.levels[level + 1].menu == it.sub) return true;
        sub = it.sub;
        item = l.rects[static_cast<size_t>(index)];
    }
    // Another item's sub-menu may still be open at the next level and has to go before the new
    // level is appended.
    CloseLevelsAbove(t, level + 1);
    GetWindowRect(t.levels[level].window, &win);
    // Moving up by the border lines the sub-menu's first row up with the parent item, since rows
    // start kBorder below the window's top.
    const int x = win.right - kBorder, y = win.top + item.top - kBorder;
    if (!OpenLevel(t, sub, x, y, TPM_LEFTALIGN | TPM_TOPALIGN, index, win.left + kBorder)) return false;
    if (selectFirst) {
        std::vector<MenuItem> items = ItemsOf(sub);
        for (size_t i = 0; i < items.size(); ++i)
            if (Selectable(items[i])) {
                SelectItem(t, level + 1, static_cast<int>(i));
                break;
            }
    }
    return true;
}

// The level and item at a screen point; false when the point is on no menu window.
bool HitTest(MenuTracker& t, POINT screen, size_t* level, int* index) {
    // Searches from the deepest level back, because a sub-menu may overlap its parent and the one
    // on top must win. A point on a menu's border returns true with index -1, which keeps it
    // distinct from a click outside.
    for (size_t i = t.levels.size(); i-- > 0;) {
        RECT wr{};
        HWND window;
        std::vector<RECT> rects;
        {
            Guard g(Lock());
            window = t.levels[i].window;
            rects = t.levels[i].rects;
        }
        if (!GetWindowRect(window, &wr)) continue;
        if (screen.x < wr.left || screen.x >= wr.right || screen.y < wr.top || screen.y >= wr.bottom) continue;
        *level = i;
        *index = -1;
        POINT c{screen.x - wr.left, screen.y - wr.top};
        for (size_t k = 0; k < rects.size(); ++k)
            if (c.x >= rects[k].left && c.x < rects[k].right && c.y >= rects[k].top && c.y < rects[k].bottom)
                *index = static_cast<int>(k);
        return true;
    }
    return false;
}

// Either opens a sub-menu or ends the loop with the item's command. The sub-menu opened is that of
// the level's current selection, not of `index`, which is why Mnemonic calls SelectItem first.
void Choose(MenuTracker& t, size_t level, int index) {
    std::vector<MenuItem> items;
    {
        Guard g(Lock());
        if (level >= t.levels.size()) return;
        MenuRec* m = FindMenu(t.levels[level].menu);
        if (!m) return;
        items = m->items;
    }
    if (index < 0 || static_cast<size_t>(index) >= items.size()) return;
    const MenuItem& item = items[static_cast<size_t>(index)];
    if (item.sub) {
        OpenSelectedSubMenu(t, level, true);
        return;
    }
    // Separators and disabled items choose nothing; the menu stays open.
    if (!Selectable(item) || !Enabled(item)) return;
    Guard g(Lock());
    t.chosen = item.id;
    t.end = true;
}

// Moves through the deepest level, wrapping at the ends and passing over separators. With four
// items, going up from 0 gives (0 - 1 + 4) % 4 = 3. With no selection, down starts at the first
// item and up at the last. At most n tries, so a menu of separators only changes nothing.
void MoveSelection(MenuTracker& t, int step) {
    size_t level = t.levels.size() - 1;
    std::vector<MenuItem> items = ItemsOf(t.levels[level].menu);
    if (items.empty()) return;
    int n = static_cast<int>(items.size());
    int at = t.levels[level].selected;
    for (int tries = 0; tries < n; ++tries) {
        at = at < 0 ? (step > 0 ? 0 : n - 1) : (at + step + n) % n;
        if (Selectable(items[static_cast<size_t>(at)])) {
            SelectItem(t, level, at);
            return;
        }
    }
}

std::u16string Folded(std::u16string_view s) {
    std::u16string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char16_t>(std::towlower(c)) : c);
    return out;
}

// Looks for the letter after the first single '&' of each item in the deepest level; the first
// match is selected and chosen at once. In "Save && E&xit" the doubled '&' is skipped and 'x'
// counts. A disabled match is highlighted but the menu stays open.
void Mnemonic(MenuTracker& t, char16_t c) {
    size_t level = t.levels.size() - 1;
    std::vector<MenuItem> items = ItemsOf(t.levels[level].menu);
    char16_t want = Folded(std::u16string(1, c))[0];
    for (size_t i = 0; i < items.size(); ++i) {
        const std::u16string& text = items[i].text;
        for (size_t k = 0; k + 1 < text.size(); ++k) {
            if (text[k] != u'&') continue;
            if (text[k + 1] == u'&') {
                ++k;
                continue;
            }
            if (Folded(text.substr(k + 1, 1))[0] == want) {
                SelectItem(t, level, static_cast<int>(i));
                Choose(t, level, static_cast<int>(i));
                return;
            }
            break;
        }
    }
}

// A chosen value of 0 means that no command was picked. The loop notices `end` at its next pass;
// the windows are closed after it.
void Dismiss(MenuTracker& t) {
    Guard g(Lock());
    t.chosen = 0;
    t.end = true;
}

// Expects at least one open level, which RunLoop checks before it takes each message.
void HandleKey(MenuTracker& t, const MSG& msg) {
    size_t top = t.levels.size() - 1;
    if (msg.message == WM_CHAR || msg.message == WM_SYSCHAR) {
        // Control characters, such as those from Enter or Escape, are below 0x20 and are no
        // mnemonics; those keys are handled as key-down messages.
        if (msg.wParam >= 0x20) Mnemonic(t, static_cast<char16_t>(msg.wParam));
        return;
    }
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return;
    switch (msg.wParam) {
    case VK_ESCAPE:
        // `top` is the deepest level's index, so keeping `top` levels closes just that one. Escape
        // goes back one menu at a time and ends tracking only from the first.
        if (top > 0) CloseLevelsAbove(t, top);
        else Dismiss(t);
        break;
    case VK_MENU:
    case VK_F10: Dismiss(t); break;
    case VK_UP: MoveSelection(t, -1); break;
    case VK_DOWN: MoveSelection(t, 1); break;
    case VK_LEFT:
        if (top > 0) CloseLevelsAbove(t, top);
        break;
    case VK_RIGHT: OpenSelectedSubMenu(t, top, true); break;
    case VK_RETURN: {
        int sel = t.levels[top].selected;
        if (sel < 0) Dismiss(t);
        else Choose(t, top, sel);
        break;
    }
    default:
        // Other keys are translated so that a letter comes back through the loop as WM_CHAR and
        // reaches Mnemonic.
        TranslateMessage(&msg);
        break;
    }
}

void HandleMouse(MenuTracker& t, const MSG& msg) {
    size_t level = 0;
    int index = -1;
    // Uses the message's screen position rather than its window, because capture sends the mouse
    // messages to the top menu's window even when the pointer is over a sub-menu.
    bool on = HitTest(t, msg.pt, &level, &index);
    switch (msg.message) {
    case WM_MOUSEMOVE:
        // Leaving the menus, or crossing a border, keeps the selection and the open sub-menus as
        // they are.
        if (!on) break;
        if (index >= 0) {
            SelectItem(t, level, index);
            if (!OpenSelectedSubMenu(t, level, false)) CloseLevelsAbove(t, level + 1);
        }
        break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
    case WM_NCMBUTTONDOWN:
        // A press anywhere else dismisses the menu.
        if (!on) Dismiss(t);
        else if (index >= 0) {
            SelectItem(t, level, index);
            OpenSelectedSubMenu(t, level, false);
        }
        break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
        // The right button chooses only if the caller asked for it with TPM_RIGHTBUTTON; the left
        // one always may.
        if (msg.message == WM_RBUTTONUP && !(t.flags & TPM_RIGHTBUTTON)) break;
        if (on && index >= 0) Choose(t, level, index);
        break;
    default: break;
    }
}

bool IsMouseMessage(UINT m) {
    return (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) || (m >= WM_NCMOUSEMOVE && m <= WM_NCMBUTTONDBLCLK);
}

// Under the lock: carries out what win::test asked for.
bool TestRequest(MenuTracker& t, std::optional<UINT>* choice) {
    if (t.testDismiss) {
        t.testDismiss = false;
        t.end = true;
        t.chosen = 0;
        return true;
    }
    if (t.testChoice) {
        *choice = t.testChoice;
        t.testChoice.reset();
        return true;
    }
    return false;
}

// Runs on the tracking thread until `end` is set, and returns the command or 0. Keyboard and mouse
// messages go to the menu whatever window they were meant for; the rest are dispatched normally,
// so the thread's other windows still paint and get timers.
UINT RunLoop(MenuTracker& t) {
    bool quit = false;
    int quitCode = 0;
    for (;;) {
        std::optional<UINT> choice;
        {
            Guard g(Lock());
            TestRequest(t, &choice);
            if (choice) {
                t.chosen = *choice;
                t.end = true;
            }
            // The owner or the menu window can be destroyed by any message handled in the loop;
            // tracking ends then, and the handlers below can count on an open level.
            if (!Find(t.owner) || t.levels.empty() || !Find(t.levels.front().window)) t.end = true;
            if (t.end) break;
        }
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            {
                Guard g(Lock());
                // PeekMessageW also runs procedures for sent messages, and one of them may have
                // called EndMenu without leaving a message behind. Without this second look
                // WaitMessage could sleep with the end already requested.
                if (t.end || t.testDismiss || t.testChoice) continue;
            }
            WaitMessage();
            continue;
        }
        if (msg.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(msg.wParam);
            Dismiss(t);
            continue;
        }
        if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) {
            HandleKey(t, msg);
            continue;
        }
        if (IsMouseMessage(msg.message)) {
            HandleMouse(t, msg);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The loop removed WM_QUIT from the queue, so it is posted again with its exit code for the
    // caller's own message loop to see.
    if (quit) PostQuitMessage(quitCode);
    Guard g(Lock());
    return t.chosen;
}

void DrawCheck(HDC dc, const RECT& r, COLORREF color) {
    HGDIOBJ pen = reinterpret_cast<HGDIOBJ>(CreatePen(PS_SOLID, 1, color));
    HGDIOBJ old = SelectObject(dc, pen);
    int cx = (r.left + r.right) / 2 - 3, cy = (r.top + r.bottom) / 2;
    // The same stroke drawn three times, one pixel lower each time, gives the mark its thickness.
    for (int k = 0; k < 3; ++k) {
        MoveToEx(dc, cx, cy - 1 + k, nullptr);
        LineTo(dc, cx + 2, cy + 1 + k);
        LineTo(dc, cx + 7, cy - 4 + k);
    }
    SelectObject(dc, old);
    DeleteObject(pen);
}

void DrawArrow(HDC dc, const RECT& r, COLORREF color) {
    HGDIOBJ pen = reinterpret_cast<HGDIOBJ>(CreatePen(PS_SOLID, 1, color));
    HGDIOBJ old = SelectObject(dc, pen);
    int x = r.right - kArrowColumn + 5, cy = (r.top + r.bottom) / 2;
    // LineTo leaves out its end point, so the columns are 7, 5, 3 and 1 pixels high: a solid
    // triangle pointing right.
    for (int k = 0; k < 4; ++k) {
        MoveToEx(dc, x + k, cy - 3 + k, nullptr);
        LineTo(dc, x + k, cy + 4 - k);
    }
    SelectObject(dc, old);
    DeleteObject(pen);
}

void PaintItem(HDC dc, HWND owner, HMENU menu, const MenuItem& item, RECT r, bool selected) {
    const int check = GetSystemMetrics(SM_CXMENUCHECK);
    if (item.type & MFT_OWNERDRAW) {
        DRAWITEMSTRUCT dis{};
        dis.CtlType = ODT_MENU;
        dis.itemID = item.id;
        dis.itemAction = ODA_DRAWENTIRE;
        dis.itemState = (selected ? ODS_SELECTED : 0) | ((item.state & MF_GRAYED) ? ODS_GRAYED : 0) |
                        ((item.state & MF_DISABLED) ? ODS_DISABLED : 0) | ((item.state & MF_CHECKED) ? ODS_CHECKED : 0) |
                        ((item.state & MFS_DEFAULT) ? ODS_DEFAULT : 0);
        // For menus this field carries the menu handle, not a window.
        dis.hwndItem = reinterpret_cast<HWND>(menu);
        dis.hDC = dc;
        dis.rcItem = r;
        dis.itemData = item.data;
        // The owner may select its own fonts, colors or clipping; restoring the context keeps them
        // from affecting the items drawn next.
        int saved = SaveDC(dc);
        SendMessageW(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&dis));
        RestoreDC(dc, saved);
        return;
    }
    if (item.type & MFT_SEPARATOR) {
        RECT line{r.left + 1, (r.top + r.bottom) / 2 - 1, r.right - 1, (r.top + r.bottom) / 2 + 1};
        DrawEdge(dc, &line, EDGE_ETCHED, BF_TOP);
        return;
    }
    bool enabled = Enabled(item);
    bool hot = selected;
    FillRect(dc, &r, GetSysColorBrush(hot ? COLOR_HIGHLIGHT : COLOR_MENU));
    COLORREF text = !enabled ? GetSysColor(COLOR_GRAYTEXT) : GetSysColor(hot ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT);
    if (item.state & MF_CHECKED) DrawCheck(dc, RECT{r.left, r.top, r.left + check + 4, r.bottom}, text);
    if (item.sub) DrawArrow(dc, r, text);
    HGDIOBJ oldFont = SelectObject(dc, MenuFont((item.state & MFS_DEFAULT) != 0));
    SetBkMode(dc, TRANSPARENT);
    RECT tr{r.left + check + 6, r.top, r.right - kArrowColumn, r.bottom};
    std::u16string label = Before(item.text, u'\t'), accel = After(item.text, u'\t');
    auto draw = [&](COLORREF c, int dx) {
        SetTextColor(dc, c);
        RECT a{tr.left + dx, tr.top + dx, tr.right + dx, tr.bottom + dx};
        DrawTextW(dc, label.data(), static_cast<int>(label.size()), &a, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        if (!accel.empty())
            DrawTextW(dc, accel.data(), static_cast<int>(accel.size()), &a, DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
    };
    // Classic grayed text is engraved: a highlight copy under the gray one.
    if (!enabled && !hot) draw(GetSysColor(COLOR_3DHIGHLIGHT), 1);
    draw(text, 0);
    SelectObject(dc, oldFont);
}

// Copies everything it needs under the lock and draws afterwards, because owner-drawn items send
// WM_DRAWITEM to the owner.
void PaintMenuWindow(HWND window) {
    HWND owner = nullptr;
    HMENU menu = nullptr;
    std::vector<RECT> rects;
    int selected = -1;
    std::vector<MenuItem> items;
    {
        Guard g(Lock());
        for (MenuTracker* t : Trackers())
            for (const MenuLevel& l : t->levels)
                if (l.window == window) {
                    owner = t->owner;
                    menu = l.menu;
                    rects = l.rects;
                    selected = l.selected;
                }
        if (MenuRec* m = FindMenu(menu)) items = m->items;
    }
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client{};
    GetClientRect(window, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_MENU));
    RECT edge = client;
    DrawEdge(dc, &edge, EDGE_RAISED, BF_RECT);
    // Stops at the shorter list: the menu may have gained or lost items since Layout made the
    // rectangles.
    for (size_t i = 0; i < items.size() && i < rects.size(); ++i)
        PaintItem(dc, owner, menu, items[i], rects[i], static_cast<int>(i) == selected && Selectable(items[i]));
    EndPaint(window, &ps);
}

}  // namespace

LRESULT MenuWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: PaintMenuWindow(window); return 0;
    // WM_PAINT fills the whole client area itself, so erasing first would only add flicker.
    case WM_ERASEBKGND: return 1;
    // A click in the menu must not take activation from the owner's window.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

void TrackWindowMenu(HWND window) {
    HMENU menu = GetSystemMenu(window, FALSE);
    if (!menu) return;
    bool zoomed = IsZoomed(window), iconic = IsIconic(window);
    DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    // The states are worked out anew at each opening. A maximized window gets Restore enabled and
    // Move, Size and Maximize grayed; Minimize then depends on WS_MINIMIZEBOX alone.
    EnableMenuItem(menu, SC_RESTORE, MF_BYCOMMAND | ((zoomed || iconic) ? MF_ENABLED : MF_GRAYED));
    EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | (zoomed ? MF_GRAYED : MF_ENABLED));
    EnableMenuItem(menu, SC_SIZE, MF_BYCOMMAND | ((style & WS_THICKFRAME) && !zoomed && !iconic ? MF_ENABLED : MF_GRAYED));
    EnableMenuItem(menu, SC_MINIMIZE, MF_BYCOMMAND | ((style & WS_MINIMIZEBOX) && !iconic ? MF_ENABLED : MF_GRAYED));
    EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | ((style & WS_MAXIMIZEBOX) && !zoomed ? MF_ENABLED : MF_GRAYED));
    RECT r{};
    GetWindowRect(window, &r);
    // The high bit marks the window menu's tracker (its commands are WM_SYSCOMMAND).
    UINT command = static_cast<UINT>(TrackPopupMenuEx(menu, TPM_RETURNCMD | 0x80000000u, r.left, r.top, window, nullptr));
    // TPM_RETURNCMD brings the command back as the result, so it is sent here. The window may have
    // been destroyed while the menu was open.
    if (command && IsWindow(window)) SendMessageW(window, WM_SYSCOMMAND, command, 0);
}

}  // namespace ui_detail

using namespace ui_detail;

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, LPTPMPARAMS) {
    // Our own bit: the window menu, whose commands are WM_SYSCOMMAND.
    const bool windowMenu = (flags & 0x80000000u) != 0;
    flags &= ~0x80000000u;
    // The tracker is on this stack and Trackers() keeps its address. Every return after push_back
    // must therefore come after the erase below; the error returns all come before it.
    MenuTracker t;
    t.tid = CurrentTid();
    t.owner = owner;
    t.flags = flags;
    t.windowMenu = windowMenu;
    {
        Guard g(Lock());
        if (!FindMenu(menu)) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        Window* w = Find(owner);
        if (!w || w->tid != t.tid) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // One menu per thread, unless the caller allows nesting with TPM_RECURSE.
        if (TrackerOfThread(t.tid) && !(flags & TPM_RECURSE)) {
            SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
            return FALSE;
        }
        Trackers().push_back(&t);
    }
    Notify(t, WM_ENTERMENULOOP, TRUE, 0);
    Notify(t, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    HWND oldCapture = GetCapture();
    UINT chosen = 0;
    if (OpenLevel(t, menu, x, y, flags, 0)) {
        // Capture brings in mouse messages from outside the menus too, so a press elsewhere in the
        // thread's windows can dismiss them.
        SetCapture(t.levels.front().window);
        {
            Guard g(Lock());
            // Set only once the window is shown and has the capture; until then the test hooks
            // don't see this menu. NoteChange wakes a waiting WaitForMenu.
            t.ready = true;
            NoteChange();
        }
        chosen = RunLoop(t);
    }
    // Also runs when the first level failed to open; then there is nothing to close.
    CloseLevelsAbove(t, 0);
    {
        Guard g(Lock());
        auto& list = Trackers();
        list.erase(std::remove(list.begin(), list.end(), &t), list.end());
        NoteChange();
    }
    // The earlier capture is given back only if nobody took it in the meantime and its window
    // still exists.
    if (GetCapture() == nullptr && oldCapture && IsWindow(oldCapture)) SetCapture(oldCapture);
    // Flags of 0xFFFF with a null menu tell the owner that the menu has closed, so it can clear
    // any help text for the selection.
    Notify(t, WM_MENUSELECT, MAKELONG(0, 0xFFFF), 0);
    Notify(t, WM_EXITMENULOOP, TRUE, 0);
    // With TPM_RETURNCMD the result is the command, 0 after a dismissal. Otherwise the command is
    // posted, so the owner handles it after this call, and TRUE only says that the menu was shown
    // or tried.
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    if (chosen && !(flags & TPM_NONOTIFY) && IsWindow(owner))
        PostMessageW(owner, windowMenu ? WM_SYSCOMMAND : WM_COMMAND, chosen, 0);
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    return TrackPopupMenuEx(menu, flags, x, y, owner, nullptr);
}

// Only marks the calling thread's tracker; its loop closes the windows when it next checks `end`.
// FALSE if the thread tracks no menu.
BOOL EndMenu() {
    Guard g(Lock());
    MenuTracker* t = TrackerOfThread(CurrentTid());
    if (!t) return FALSE;
    t->end = true;
    t->chosen = 0;
    return TRUE;
}

}  // namespace win
