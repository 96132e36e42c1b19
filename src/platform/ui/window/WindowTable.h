// The session's window table: every process's top-level windows, kept in files under the platform
// root so that other processes can find, enumerate and address them, and the session's
// foreground window. Each process writes its own file; readers drop the files of ended processes.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/ui/window/WinUser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win::ui_detail {

struct TableEntry {
    DWORD hwnd = 0;
    DWORD pid = 0;       // the process owning the window
    DWORD tid = 0;
    DWORD via = 0;       // the process of ours that takes its messages (the owner, or a test's)
    bool foreign = false;   // a program of its own, not of this window system
    bool visible = false;
    bool enabled = true;
    RECT rect{};
    std::u16string className;
    std::u16string title;
};

// A window that win::test registered for another program; what reached it is recorded here.
struct ForeignRecord {
    TableEntry entry;
    std::vector<MSG> messages;
    bool broughtForward = false;
    // Another X client's window kept by the screen backend: its messages go to the X window, and
    // it is not published (every process sees the screen itself).
    std::uint32_t screenWindow = 0;
};
// Under the lock.
std::vector<ForeignRecord>& Foreigns();
ForeignRecord* FindForeign(DWORD hwnd);

class WindowTable {
public:
    // Under the lock: writes this process's file when its top-level windows changed since the
    // last write.
    static void Publish();
    // Not under the lock: the windows of the other processes of the session, topmost first.
    static std::vector<TableEntry> Others();
    // Not under the lock: another process's window (or a foreign window), if it is one.
    static std::optional<TableEntry> Lookup(HWND hwnd);
    // Not under the lock: every top-level window of the session, topmost first (this process's
    // live ones from its own state).
    static std::vector<HWND> SessionOrder();
    // Not under the lock: the session's foreground window as last set by any process, and its
    // process; nothing when none was set or its process ended.
    static void SetForeground(HWND hwnd, DWORD pid);
    static std::optional<std::pair<HWND, DWORD>> Foreground();
    // Not under the lock: this process's first window thread waits for input with an empty queue.
    static void NoteInputIdle();
    // Not under the lock: the calling thread waits for input with an empty queue; the first time
    // one with windows does, it is noted.
    static void WaitingForInput();
    // Not under the lock: has the process said so? Nothing when it is not a process of ours
    // (it has no file under the root and does not run this window system).
    static std::optional<bool> InputIdle(DWORD pid);
    // The session's folder below the root ("ui/session-1/").
    static std::string SessionFolder();
    // True when the process with that id runs and started at `started` (0: any start).
    static bool ProcessAlive(DWORD pid, unsigned long long started = 0);
    static unsigned long long ProcessStart(DWORD pid);
};

}  // namespace win::ui_detail
