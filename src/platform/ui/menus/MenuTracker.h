// The pop-up menus being tracked: one tracker per TrackPopupMenuEx call, on the stack of the
// thread that runs its menu loop. Not for the system's code; guarded by the window system's lock.
#pragma once
#include "platform/ui/menus/MenuState.h"

#include <optional>
#include <vector>

namespace win::ui_detail {

struct MenuLevel {
    HMENU menu = nullptr;
    HWND window = nullptr;
    std::vector<RECT> rects;   // the items' rectangles in the window's client coordinates
    int selected = -1;
};

struct MenuTracker {
    DWORD tid = 0;
    HWND owner = nullptr;
    UINT flags = 0;
    bool windowMenu = false;
    std::vector<MenuLevel> levels;   // the top menu first
    bool end = false;
    // Set once the top menu is shown and holds the capture: what a person sees as open takes input.
    bool ready = false;
    UINT chosen = 0;
    std::optional<UINT> testChoice;  // win::test's choice, carried out by the loop
    bool testDismiss = false;
};

// Under the lock: the trackers of the process, the first opened first.
std::vector<MenuTracker*>& Trackers();
MenuTracker* TrackerOfThread(DWORD tid);

}  // namespace win::ui_detail
