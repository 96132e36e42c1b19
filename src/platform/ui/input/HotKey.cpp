/*
 * Keeps the registered key combinations in one text file per account, so that separate processes
 * see each other's keys, and matches key presses against it. Registering and unregistering read
 * the file, change the list and write it back under one exclusive file lock; matching takes a
 * shared lock. A matched press is then posted as WM_HOTKEY to the window or thread that holds it.
 * When a screen backend is in use, the combination is grabbed there as well, and grab and file
 * entry are kept in step.
 */
#include "platform/ui/input/HotKey.h"

#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/window/CrossProcess.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace win {
namespace ui_detail {
namespace {

// One line of the table. `started` goes with `pid` so that a later process given the same number
// is not taken for the holder. `modifiers` keeps MOD_NOREPEAT, which is why comparisons mask it
// out.
struct Held {
    DWORD pid = 0;
    unsigned long long started = 0;
    DWORD hwnd = 0;
    DWORD tid = 0;
    int id = 0;
    UINT modifiers = 0;
    UINT vk = 0;
};

// One table per account: other users' keys are apart, as their desktops are; root's keys count
// for everyone.
std::string TablePath(unsigned uid) {
    return PlatformPath(WindowTable::SessionFolder() + "hot-keys-" + std::to_string(uid));
}

// A table file, locked while the object lives.
class Table {
public:
    // Reads the whole table while locked. A writer creates the file when there is none; a reader
    // does not, and then Ok() is false. The lock lasts until the destructor closes the descriptor,
    // so a writer's read, change and Save cannot interleave with another process's.
    Table(unsigned uid, bool write) {
        std::string path = TablePath(uid);
        m_fd = ::open(path.c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0 && ::flock(m_fd, write ? LOCK_EX : LOCK_SH) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd < 0) return;
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            Held h;
            unsigned long pid, hwnd, tid;
            // A line without all seven fields is skipped. "1200 88421 1a 1201 5 3 41" is process
            // 1200 started at 88421, window 0x1a, thread 1201, id 5, Alt+Control (3) and key 0x41.
            if (std::sscanf(line.c_str(), "%lu %llu %lx %lu %d %x %x", &pid, &h.started, &hwnd, &tid, &h.id,
                            &h.modifiers, &h.vk) != 7)
                continue;
            h.pid = static_cast<DWORD>(pid);
            h.hwnd = static_cast<DWORD>(hwnd);
            h.tid = static_cast<DWORD>(tid);
            // An ended process gives its keys back.
            if (!WindowTable::ProcessAlive(h.pid, h.started)) {
                m_dropped = true;
                continue;
            }
            keys.push_back(h);
        }
    }
    ~Table() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    // Needs a table opened for writing. Reading has left the file offset at the end, so the text
    // goes to offset 0 explicitly; a short write counts as failure.
    bool Save() {
        std::string text;
        for (auto& h : keys) {
            char line[128];
            std::snprintf(line, sizeof line, "%lu %llu %lx %lu %d %x %x\n", static_cast<unsigned long>(h.pid),
                          h.started, static_cast<unsigned long>(h.hwnd), static_cast<unsigned long>(h.tid), h.id,
                          h.modifiers, h.vk);
            text += line;
        }
        if (::ftruncate(m_fd, 0) != 0) return false;
        return ::pwrite(m_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }
    std::vector<Held> keys;

private:
    int m_fd = -1;
    bool m_dropped = false;
};

// MOD_NOREPEAT stays out: it changes how a held key repeats, not which combination it is, so two
// registrations differing just in it collide.
constexpr UINT kModifierMask = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN;

}  // namespace

// Looks in the user's own table first and then in root's; the first match wins. A suppressed
// repeat is still returned, with `fire` off, so that the caller swallows the key instead of
// passing it on as ordinary input.
std::optional<HotKeyHit> HotKeys::Match(UINT modifiers, UINT vk, bool repeat) {
    std::vector<unsigned> uids{::geteuid()};
    if (uids[0] != 0) uids.push_back(0);
    for (unsigned uid : uids) {
        Table t(uid, false);
        if (!t.Ok()) continue;
        for (auto& h : t.keys) {
            if (h.vk != vk || (h.modifiers & kModifierMask) != (modifiers & kModifierMask)) continue;
            HotKeyHit hit{h.hwnd, h.tid, h.pid, h.id, h.modifiers & kModifierMask, h.vk, true};
            if (repeat && (h.modifiers & MOD_NOREPEAT)) hit.fire = false;
            return hit;
        }
    }
    return std::nullopt;
}

void HotKeys::Deliver(const HotKeyHit& hit) {
    if (!hit.fire) return;
    // Modifiers go in the low word and the key in the high word: Alt+Control+A (3 and 0x41) gives
    // 0x00410003.
    LPARAM lp = MAKELONG(static_cast<WORD>(hit.modifiers), static_cast<WORD>(hit.vk));
    if (!hit.hwnd) {
        if (hit.pid == GetCurrentProcessId()) PostThreadMessageW(hit.tid, WM_HOTKEY, static_cast<WPARAM>(hit.id), lp);
        return;
    }
    // The holder's window, in this process or another.
    PostMessageW(HandleOf(hit.hwnd), WM_HOTKEY, static_cast<WPARAM>(hit.id), lp);
}

}  // namespace ui_detail

using namespace ui_detail;

BOOL RegisterHotKey(HWND window, int id, UINT modifiers, UINT virtualKey) {
    DWORD tid = CurrentTid();
    if (window) {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->tid != tid) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return FALSE;
        }
    }
    if (!virtualKey || virtualKey > 0xFF || (modifiers & ~(kModifierMask | MOD_NOREPEAT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    unsigned uid = ::geteuid();
    auto taken = [&](const std::vector<Held>& keys) {
        for (auto& h : keys)
            if (h.vk == virtualKey && (h.modifiers & kModifierMask) == (modifiers & kModifierMask)) return true;
        return false;
    };
    // Root's table is only read here, and its lock is dropped at the end of this block, before the
    // user's own table is locked.
    if (uid != 0) {
        Table root(0, false);
        if (root.Ok() && taken(root.keys)) {
            SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
            return FALSE;
        }
    }
    // Held until the function returns, so two processes asking for the same combination cannot
    // both find it free.
    Table t(uid, true);
    if (!t.Ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (taken(t.keys)) {
        SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
        return FALSE;
    }
    // On a screen the combination is grabbed for the whole screen; another X client may hold it.
    std::shared_ptr<Backend> screen;
    if (ScreenChosen() && ScreenReady()) screen = ScreenBackend();
    // Grabbed before the entry is saved, so a refusal by the screen leaves the table untouched. If
    // saving fails, the grab is undone below.
    if (screen && !screen->GrabHotKey(modifiers & kModifierMask, virtualKey)) {
        SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
        return FALSE;
    }
    DWORD pid = GetCurrentProcessId();
    Held h{pid, WindowTable::ProcessStart(pid), ValueOf(window), tid, id, modifiers, virtualKey};
    t.keys.push_back(h);
    if (!t.Save()) {
        if (screen) screen->UngrabHotKey(modifiers & kModifierMask, virtualKey);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL UnregisterHotKey(HWND window, int id) {
    Table t(::geteuid(), true);
    DWORD pid = GetCurrentProcessId();
    DWORD hwnd = ValueOf(window);
    DWORD tid = CurrentTid();
    for (auto it = t.keys.begin(); it != t.keys.end(); ++it) {
        if (it->pid != pid || it->hwnd != hwnd || it->id != id) continue;
        // Without a window the id belongs to the thread, so another thread of this process may
        // hold the same id for itself.
        if (!hwnd && it->tid != tid) continue;
        // Copied out because the erase below invalidates the iterator, and the ungrab still needs
        // both values.
        const UINT modifiers = it->modifiers & kModifierMask, vk = it->vk;
        t.keys.erase(it);
        if (!t.Save()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (auto screen = ScreenBackend()) screen->UngrabHotKey(modifiers, vk);
        return TRUE;
    }
    SetLastError(ERROR_HOTKEY_NOT_REGISTERED);
    return FALSE;
}

}  // namespace win
