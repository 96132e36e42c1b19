// A thread's share of the input state: its input messages, key state, focus and mouse tracking.
// Not for the system's code; guarded by the window system's lock like the queue that holds it.
#pragma once
#include "platform/ui/input/InputDefs.h"

#include <array>
#include <cstdint>
#include <deque>

namespace win::ui_detail {

// One input message on its way. Key messages are complete when queued; mouse messages are
// hit-tested on the receiving thread when it looks at them ("cooked").
struct InputEvent {
    std::uint64_t seq = 0;
    bool mouse = false;
    bool cooked = false;
    bool cooking = false;   // being hit-tested further up this thread's stack
    HWND hwnd = nullptr;    // the target (for the window filter)
    UINT raw = 0;           // mouse: the client message it is (WM_MOUSEMOVE, WM_LBUTTONDOWN, ...)
    WPARAM mk = 0;          // mouse: the MK_* state and the X button in the high word
    POINT pt{};             // screen
    DWORD time = 0;
    MSG msg{};              // once cooked
    BYTE vk = 0;            // key: the generic key and the side's key, for the key state
    BYTE sideVk = 0;
    bool up = false;
};

struct MouseTracking {
    HWND hwnd = nullptr;
    DWORD flags = 0;   // TME_HOVER, TME_LEAVE, TME_NONCLIENT
    DWORD hoverTime = 0;
    RECT hoverRect{};
};

struct ThreadInput {
    std::deque<InputEvent> events;
    std::array<BYTE, 256> keys{};   // 0x80 down, 0x01 toggled; in step with the messages taken
    HWND focus = nullptr;
    MouseTracking tracking;
};

// Not under the lock: one event on the input path (hooks, key state, routing); `injected` marks
// it for the hooks as SendInput's.
void InjectInput(const INPUT& input, bool injected);
// Under the lock: the window holding the mouse capture, whatever its thread (the screen backend).
HWND CaptureWindow();

}  // namespace win::ui_detail
