#include "shared/gui/KSMessageBox.h"

#include "platform/rt/WinError.h"
#include "platform/process/Process.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSWindowPlacement.h"

#include <vector>

CKSMap<win::HWND, bool> KSOpenMessageBoxes(10);
std::mutex KSOpenMessageBoxesLock;

namespace {

const win::WCHAR kPreviousProc[] = u"KSMsgBoxProc";

// Each thread's own hook: two threads opening boxes at once never remove each other's.
thread_local win::HHOOK t_hook = nullptr;

// Puts the box's own procedure back and forgets the box; the procedure, or null when the box
// was not subclassed (any more).
win::WNDPROC Unsubclass(win::HWND window) {
    const auto previous = reinterpret_cast<win::WNDPROC>(win::GetPropW(window, kPreviousProc));
    if (!previous) return nullptr;
    {
        std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
        KSOpenMessageBoxes.RemoveKey(window);
    }
    win::SetWindowLongPtrW(window, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(previous));
    win::RemovePropW(window, kPreviousProc);
    return previous;
}

int ShowHooked(win::HWND owner, const win::WCHAR* text, const win::WCHAR* caption, win::UINT type) {
    t_hook = win::SetWindowsHookExW(win::WH_CBT, KSMsgBoxProc, nullptr, win::GetCurrentThreadId());
    const int answer = win::MessageBoxW(owner, text, caption, type);
    const win::DWORD error = win::GetLastError();
    // A box answered without ever being activated (nobody to see it) leaves the hook behind,
    // which would take the thread's next window for a box.
    if (t_hook) {
        win::UnhookWindowsHookEx(t_hook);
        t_hook = nullptr;
    }
    win::SetLastError(error);
    return answer;
}

}  // namespace

int KSMessageBox(win::HWND owner, const win::WCHAR* text, const win::WCHAR* caption, win::UINT type) {
    const int answer = ShowHooked(owner, text, caption, type);
    // A box destroyed by KSMsgBoxWndProc makes MessageBoxW fail with this error.
    if (answer == 0 && win::GetLastError() == win::ERROR_INVALID_WINDOW_HANDLE) return KSMSGBOX_CLOSED;
    return answer;
}

int KSMessageBoxRaw(win::HWND owner, const win::WCHAR* text, const win::WCHAR* caption, win::UINT type) {
    return ShowHooked(owner, text, caption, type);
}

win::LRESULT KSMsgBoxProc(int code, win::WPARAM wParam, win::LPARAM lParam) {
    if (code != win::HCBT_ACTIVATE) {
        win::CallNextHookEx(t_hook, code, wParam, lParam);
        return 0;
    }
    const auto box = reinterpret_cast<win::HWND>(wParam);
    if (!box) return 0;
    {
        std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
        bool open = false;
        if (KSOpenMessageBoxes.Lookup(box, open)) return 0;
        KSOpenMessageBoxes[box] = true;
    }
    const auto previous = win::SetWindowLongPtrW(box, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(KSMsgBoxWndProc));
    win::SetPropW(box, kPreviousProc, reinterpret_cast<win::HANDLE>(previous));
    if (KSCenterOnCursorMonitor(box)) win::SetForegroundWindow(box);
    if (t_hook) {
        win::UnhookWindowsHookEx(t_hook);
        t_hook = nullptr;
    }
    return 0;
}

win::LRESULT KSMsgBoxWndProc(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    const auto previous = reinterpret_cast<win::WNDPROC>(win::GetPropW(window, kPreviousProc));
    if (!previous) return 0;
    if (message == KSMSGBOX_CLOSE) {
        Unsubclass(window);
        win::DestroyWindow(window);
        return 1;
    }
    // The box ends by another path (a button, its owner going): it leaves the set now, so that
    // no walk sends to a window that is gone.
    if (message == win::WM_NCDESTROY) Unsubclass(window);
    return win::CallWindowProcW(previous, window, message, wParam, lParam);
}

int KSCloseOpenMessageBoxes() {
    std::vector<win::HWND> boxes;
    {
        std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
        for (POSITION at = KSOpenMessageBoxes.GetStartPosition(); at;) {
            win::HWND box = nullptr;
            bool open = false;
            KSOpenMessageBoxes.GetNextAssoc(at, box, open);
            if (open && win::IsWindow(box) && win::IsWindowVisible(box)) boxes.push_back(box);
        }
        for (win::HWND box : boxes) KSOpenMessageBoxes[box] = false;
    }
    // Sent, not posted: each box is destroyed by its own thread before the walk goes on.
    for (win::HWND box : boxes) win::SendMessageW(box, KSMSGBOX_CLOSE, 0, 0);
    return static_cast<int>(boxes.size());
}
