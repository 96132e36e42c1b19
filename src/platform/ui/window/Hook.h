// Window hooks: WH_CBT, per thread or (with a module) for every thread of the process, and the
// low-level WH_KEYBOARD_LL and WH_MOUSE_LL, for every thread and called on the installing one
// (through its message loop) for each input event, which a nonzero answer swallows. A CBT hook
// answering nonzero to HCBT_CREATEWND, HCBT_DESTROYWND or HCBT_ACTIVATE refuses the step.
#pragma once
#include "platform/ui/window/WinUser.h"

namespace win {

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

}  // namespace win
