// Test hooks: windows of other programs (viewers do not use this window system), standing in the
// session's window table for a process id. What other processes post or send to one is recorded.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <string>
#include <vector>

namespace win::test {

struct ForeignWindow {
    DWORD processId = 0;
    std::u16string title;
    std::u16string className;
    RECT rect{};
    bool visible = true;
};

// A handle unique in the session; the entry goes with this process or the program's.
HWND RegisterForeignWindow(const ForeignWindow& window);
void UnregisterForeignWindow(HWND window);
// What reached it so far, oldest first, and whether it was brought to the foreground.
std::vector<MSG> ForeignWindowMessages(HWND window);
bool ForeignWindowBroughtForward(HWND window);

}  // namespace win::test
