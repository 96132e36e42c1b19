// Hot keys: key combinations held session-wide by a window (or a thread); pressing one posts
// WM_HOTKEY to its holder and the key goes nowhere else.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <optional>

namespace win {

constexpr UINT WM_HOTKEY = 0x0312;
constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_WIN = 0x0008;
constexpr UINT MOD_NOREPEAT = 0x4000;
constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
constexpr DWORD ERROR_HOTKEY_NOT_REGISTERED = 1419;

// ERROR_HOTKEY_ALREADY_REGISTERED when anyone in the session holds the combination;
// ERROR_INVALID_WINDOW_HANDLE for a window that is not this thread's.
BOOL RegisterHotKey(HWND window, int id, UINT modifiers, UINT virtualKey);
// ERROR_HOTKEY_NOT_REGISTERED when this process holds no such key.
BOOL UnregisterHotKey(HWND window, int id);

}  // namespace win

namespace win::ui_detail {

struct HotKeyHit {
    DWORD hwnd = 0;
    DWORD tid = 0;
    DWORD pid = 0;
    int id = 0;
    UINT modifiers = 0;   // MOD_* without MOD_NOREPEAT
    UINT vk = 0;
    bool fire = true;     // false: an auto-repeat of a MOD_NOREPEAT key, swallowed without a message
};

class HotKeys {
public:
    // Not taking the window lock: the hot key the press makes, if any (`repeat`: the key was
    // already down).
    static std::optional<HotKeyHit> Match(UINT modifiers, UINT vk, bool repeat);
    // Not under the lock: posts WM_HOTKEY to the holder.
    static void Deliver(const HotKeyHit& hit);
};

}  // namespace win::ui_detail
