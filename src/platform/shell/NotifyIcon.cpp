/*
 * Keeps the process's notification icons in one mutex-guarded list and turns clicks on them into
 * posted window messages. Shell_NotifyIconW checks and applies a change under the area's lock,
 * then, with that lock released, a snapshot of the list goes to the screen backend if there is
 * one. Clicks come from the backend's tray events or from the test functions, and both go through
 * Post. Lookups and snapshots prune first, so the icon of a dead window is neither found nor
 * listed.
 */
#include "platform/shell/NotifyIcon.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace win {

namespace {

struct Icon {
    test::NotifyIconFacts facts;
};

struct Area {
    // Taken before `lock` where both are held, as in ToScreen; the reverse order elsewhere could
    // deadlock.
    std::mutex pushing;   // one hand-over to the screen at a time, in the order of the changes
    std::mutex lock;
    std::vector<Icon> icons;
    int failAdds = 0;
};

Area& TheArea() {
    static Area* area = new Area;
    return *area;
}

// Under the area's lock: icons whose windows are gone leave the area.
void Prune(Area& a) {
    a.icons.erase(std::remove_if(a.icons.begin(), a.icons.end(), [](const Icon& i) { return !IsWindow(i.facts.window); }),
                  a.icons.end());
}

// The pointer goes into the vector: it holds only while the lock is kept and nothing is added or
// erased.
Icon* Find(Area& a, HWND window, UINT id) {
    for (Icon& i : a.icons)
        if (i.facts.window == window && i.facts.id == id) return &i;
    return nullptr;
}

// The field's text up to its terminator, or all of it when the caller left none.
template <size_t N>
std::u16string Text(const WCHAR (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n]) ++n;
    return std::u16string(field, n);
}

void Apply(test::NotifyIconFacts& f, const NOTIFYICONDATAW& d) {
    if (d.uFlags & NIF_MESSAGE) f.callbackMessage = d.uCallbackMessage;
    if (d.uFlags & NIF_ICON) f.icon = d.hIcon;
    if (d.uFlags & NIF_TIP) f.tip = Text(d.szTip);
    // Bits outside the mask keep their value: state 3 with mask 1 and dwState 0 becomes 2, so the
    // icon is shown again and NIS_SHAREDICON stays.
    if (d.uFlags & NIF_STATE) f.state = (f.state & ~d.dwStateMask) | (d.dwState & d.dwStateMask);
    if (d.uFlags & NIF_INFO) {
        f.balloonText = Text(d.szInfo);
        f.balloonTitle = Text(d.szInfoTitle);
        f.balloonFlags = d.dwInfoFlags;
        f.balloonTimeout = d.uTimeout;
    }
}

// The shortest record accepted ends just before guidItem; fields a caller leaves out from there on
// are zero in the copy.
constexpr DWORD kOldestSize = offsetof(NOTIFYICONDATAW, guidItem);

// Posts the mouse messages to the icon's window in the form of its version.
bool Post(HWND window, UINT id, std::initializer_list<UINT> messages) {
    test::NotifyIconFacts f;
    {
        Area& a = TheArea();
        std::lock_guard<std::mutex> g(a.lock);
        Prune(a);
        Icon* icon = Find(a, window, id);
        if (!icon) return false;
        // A copy, so that the cursor query and the posting below run without the area's lock.
        f = icon->facts;
    }
    // An icon without a callback message still counts as clicked: true, with nothing posted.
    if (!f.callbackMessage) return true;
    POINT pt{};
    GetCursorPos(&pt);
    for (UINT m : messages) {
        if (f.version >= NOTIFYICON_VERSION_4) {
            WPARAM at = MAKELONG(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y));
            // With id 135 a WM_RBUTTONUP (0x0205) gives 0x00870205; only the low 16 bits of the id
            // fit here.
            PostMessageW(window, f.callbackMessage, at, static_cast<LPARAM>(MAKELONG(static_cast<WORD>(m), static_cast<WORD>(id))));
        } else {
            PostMessageW(window, f.callbackMessage, id, static_cast<LPARAM>(m));
        }
    }
    return true;
}


void ForgetAndAnnounce();

// Hands the icons as they are now to the screen, which docks them in its tray if it has one.
void ToScreen() {
    auto screen = ui_detail::ScreenBackend();
    if (!screen) return;
    Area& a = TheArea();
    static std::once_flag hooked;
    // Hooked on the first call that finds a screen; calls without one have returned above and
    // leave the flag unset.
    std::call_once(hooked, [] {
        ui_detail::TrayEvents events;
        events.click = [](HWND window, UINT id, UINT message) { Post(window, id, {message}); };
        events.arrived = [] { ForgetAndAnnounce(); };
        ui_detail::SetTrayEvents(std::move(events));
    });
    // Held from the snapshot until the hand-over ends. Otherwise two threads could take snapshots
    // in one order and deliver them in the other, leaving the screen with the older list.
    std::lock_guard<std::mutex> p(a.pushing);
    std::vector<ui_detail::TrayIcon> icons;
    {
        std::lock_guard<std::mutex> g(a.lock);
        Prune(a);
        for (const Icon& i : a.icons)
            icons.push_back({i.facts.window, i.facts.id, i.facts.icon, (i.facts.state & NIS_HIDDEN) != 0});
    }
    screen->TrayIcons(icons);
}

// The taskbar starts again: every icon is gone and "TaskbarCreated" is posted to every top-level
// window of the process, whose owners add theirs again.
void ForgetAndAnnounce() {
    {
        Area& a = TheArea();
        std::lock_guard<std::mutex> g(a.lock);
        a.icons.clear();
    }
    // The emptied list goes out before the announcement, so icons added in reply are not wiped by
    // it.
    ToScreen();
    UINT created = RegisterWindowMessageW(u"TaskbarCreated");
    DWORD pid = GetCurrentProcessId();
    std::vector<HWND> tops;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&tops));
    for (HWND w : tops) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid) PostMessageW(w, created, 0, 0);
    }
}

}  // namespace

namespace {

BOOL Change(DWORD message, PNOTIFYICONDATAW data) {
    // Checked before the copy, since cbSize decides how many bytes memcpy reads and writes.
    if (!data || data->cbSize < kOldestSize || data->cbSize > sizeof(NOTIFYICONDATAW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The record is copied first: the caller's may be shorter than ours.
    NOTIFYICONDATAW d{};
    std::memcpy(&d, data, data->cbSize);
    if (!IsWindow(d.hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Area& a = TheArea();
    std::lock_guard<std::mutex> g(a.lock);
    Prune(a);
    Icon* icon = Find(a, d.hWnd, d.uID);
    switch (message) {
    case NIM_ADD: {
        if (icon || a.failAdds > 0) {
            // A duplicate key is refused anyway and does not use up a scripted failure.
            if (!icon) --a.failAdds;
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Icon added;
        added.facts.window = d.hWnd;
        added.facts.id = d.uID;
        Apply(added.facts, d);
        a.icons.push_back(std::move(added));
        return TRUE;
    }
    case NIM_MODIFY:
        if (!icon) break;
        Apply(icon->facts, d);
        return TRUE;
    case NIM_DELETE:
        if (!icon) break;
        a.icons.erase(a.icons.begin() + (icon - a.icons.data()));
        return TRUE;
    case NIM_SETFOCUS:
        if (!icon) break;
        for (Icon& i : a.icons) i.facts.focused = false;
        icon->facts.focused = true;
        return TRUE;
    case NIM_SETVERSION:
        // uVersion shares its storage with uTimeout, so it is read as a version for this message
        // alone.
        if (!icon || d.uVersion > NOTIFYICON_VERSION_4) break;
        icon->facts.version = d.uVersion;
        return TRUE;
    default: break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // namespace

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    const BOOL done = Change(message, data);
    // Change has released the area's lock by now; ToScreen locks it again, and std::mutex is not
    // recursive.
    if (done) ToScreen();
    return done;
}

namespace test {

std::vector<NotifyIconFacts> NotifyIcons() {
    Area& a = TheArea();
    std::lock_guard<std::mutex> g(a.lock);
    Prune(a);
    std::vector<NotifyIconFacts> out;
    for (const Icon& i : a.icons) out.push_back(i.facts);
    return out;
}

bool ClickNotifyIcon(HWND window, UINT id) {
    return Post(window, id, {WM_LBUTTONDOWN, WM_LBUTTONUP});
}

bool RightClickNotifyIcon(HWND window, UINT id) { return Post(window, id, {WM_RBUTTONDOWN, WM_RBUTTONUP}); }

bool DoubleClickNotifyIcon(HWND window, UINT id) {
    return Post(window, id, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
}

void FailNotifyIconAdds(int count) {
    Area& a = TheArea();
    std::lock_guard<std::mutex> g(a.lock);
    a.failAdds = count;
}

void RestartTaskbar() { ForgetAndAnnounce(); }

// Unlike RestartTaskbar, this posts no message to the windows, and it drops scripted failures too.
void ResetNotifyIcons() {
    Area& a = TheArea();
    {
        std::lock_guard<std::mutex> g(a.lock);
        a.icons.clear();
        a.failAdds = 0;
    }
    ToScreen();
}

}  // namespace test

}  // namespace win
