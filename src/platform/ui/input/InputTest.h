// win::test input drivers: they go the way a person's input goes (through the low-level hooks,
// not marked injected), to whatever window is at the point or has the focus. They return once
// the events are queued; the receiving thread handles them in its message loop.
#pragma once
#include "platform/ui/input/InputDefs.h"

#include <string>
#include <vector>

namespace win::test {

enum class Button { Left, Right, Middle };

void MoveMouse(int x, int y);
void MouseDown(Button button = Button::Left);
void MouseUp(Button button = Button::Left);
// Move there, press and release.
void Click(int x, int y, Button button = Button::Left);
void RightClick(int x, int y);
// Two clicks with one time stamp, so they fall within the double-click time.
void DoubleClick(int x, int y);
// Press at `from`, move to `to` in `steps` moves, release there.
void Drag(POINT from, POINT to, int steps = 4);
// Wheel clicks (positive: away from the user) at the cursor.
void Wheel(int clicks);
void KeyDown(int virtualKey);
void KeyUp(int virtualKey);
// Presses the keys in order and releases them in reverse ({VK_SHIFT, VK_F10}).
void PressKeys(const std::vector<int>& virtualKeys);
void PressKey(int virtualKey);
// Each character as the US keyboard types it (with Shift where needed), others as VK_PACKET.
void TypeText(const std::u16string& text);

}  // namespace win::test
