/*
 * Turns each test action into INPUT records and hands them one by one to InjectInput with the
 * injected mark off. Two helpers build a single mouse or key event, and the public drivers are
 * short sequences of them. Pointer moves start from the current cursor position. Nothing here
 * pumps messages, so a test must do that before it looks at what arrived.
 */
#include "platform/rt/Clock.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/input/KeyboardLayout.h"
#include "platform/ui/window/WindowSystem.h"

namespace win::test {

using namespace ui_detail;

namespace {

void Mouse(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0, DWORD time = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi = {dx, dy, data, flags, time, 0};
    InjectInput(in, false);
}

void Key(int vk, bool up, DWORD extra = 0, WORD scan = 0) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki = {static_cast<WORD>(vk), scan, (up ? KEYEVENTF_KEYUP : 0) | extra, 0, 0};
    InjectInput(in, false);
}

DWORD DownFlag(Button b) {
    return b == Button::Left ? MOUSEEVENTF_LEFTDOWN : b == Button::Right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_MIDDLEDOWN;
}
DWORD UpFlag(Button b) {
    return b == Button::Left ? MOUSEEVENTF_LEFTUP : b == Button::Right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_MIDDLEUP;
}

void MoveTo(int x, int y, DWORD time = 0) {
    POINT at{};
    GetCursorPos(&at);
    // A relative move of exactly the distance: the point is not rounded through 0..65535.
    Mouse(MOUSEEVENTF_MOVE, x - at.x, y - at.y, 0, time);
}

}  // namespace

void MoveMouse(int x, int y) { MoveTo(x, y); }
void MouseDown(Button button) { Mouse(DownFlag(button)); }
void MouseUp(Button button) { Mouse(UpFlag(button)); }

void Click(int x, int y, Button button) {
    MoveTo(x, y);
    Mouse(DownFlag(button));
    Mouse(UpFlag(button));
}

void RightClick(int x, int y) { Click(x, y, Button::Right); }

void DoubleClick(int x, int y) {
    DWORD t = GetTickCount();
    MoveTo(x, y, t);
    for (int i = 0; i < 2; ++i) {
        Mouse(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, t);
        Mouse(MOUSEEVENTF_LEFTUP, 0, 0, 0, t);
    }
}

void Drag(POINT from, POINT to, int steps) {
    MoveTo(from.x, from.y);
    Mouse(MOUSEEVENTF_LEFTDOWN);
    // Also keeps the division below from dividing by zero.
    if (steps < 1) steps = 1;
    // Multiplying before dividing makes the last move land exactly on the target: 0 to 10 in 4
    // steps gives 2, 5, 7, 10.
    for (int i = 1; i <= steps; ++i)
        MoveTo(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    Mouse(MOUSEEVENTF_LEFTUP);
}

// The signed distance travels in the low word only: -2 clicks is -240, sent as 0xFF10.
void Wheel(int clicks) { Mouse(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(static_cast<WORD>(clicks * WHEEL_DELTA))); }

void KeyDown(int virtualKey) { Key(virtualKey, false); }
void KeyUp(int virtualKey) { Key(virtualKey, true); }

void PressKeys(const std::vector<int>& virtualKeys) {
    for (int vk : virtualKeys) Key(vk, false);
    // Reverse order keeps a modifier held until the keys pressed after it are up.
    for (auto it = virtualKeys.rbegin(); it != virtualKeys.rend(); ++it) Key(*it, true);
}

void PressKey(int virtualKey) { PressKeys({virtualKey}); }

void TypeText(const std::u16string& text) {
    for (char16_t ch : text) {
        BYTE vk = 0;
        bool shift = false;
        if (KeyOfChar(ch, &vk, &shift)) {
            if (shift) PressKeys({VK_SHIFT, vk});
            else PressKey(vk);
            continue;
        }
        // With KEYEVENTF_UNICODE the character rides in the scan code field and the virtual key is
        // 0. A surrogate pair goes as two such characters.
        Key(0, false, KEYEVENTF_UNICODE, ch);
        Key(0, true, KEYEVENTF_UNICODE, ch);
    }
}

}  // namespace win::test
