// Test hooks of the window system: finding windows and reading their facts. Production code
// never calls these.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <optional>
#include <string>
#include <vector>

namespace win::test {

struct WindowFacts {
    HWND hwnd = nullptr;
    std::u16string className;
    std::u16string text;
    HWND parent = nullptr;   // null for top-level windows
    HWND owner = nullptr;
    DWORD threadId = 0;
    DWORD processId = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect{};     // screen
    RECT client{};   // client coordinates
    bool visible = false;
    bool enabled = false;
    bool inModalLoop = false;
};

// Every field that is set must match; class and text ignoring case.
struct WindowQuery {
    std::optional<std::u16string> className;
    std::optional<std::u16string> text;
    std::optional<HWND> owner;
    std::optional<DWORD> threadId;
    std::optional<DWORD> processId;
    bool topLevelOnly = false;
};

std::vector<HWND> FindWindows(const WindowQuery& query);
// The first match, or null.
HWND FindWindowMatching(const WindowQuery& query);
// Waits (platform milliseconds) until a window matches; null when none did in time.
HWND WaitForWindow(const WindowQuery& query, DWORD milliseconds);
std::optional<WindowFacts> ReadWindow(HWND window);

// Every window that exists (the desktop aside), and the windows that run a modal loop.
std::vector<HWND> LiveWindows();
std::vector<HWND> ModalLoopWindows();

// Back to a fresh window system for the next test: application classes are unregistered and
// hooks removed. Windows that still exist are left alone (the caller reports them).
void ResetWindowSystem();

}  // namespace win::test
