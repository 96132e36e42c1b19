#include "platform/ui/window/ModalLoop.h"

#include "platform/rt/WinError.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

namespace win {

using namespace ui_detail;

namespace {
bool DialogKeys(HWND window, MSG* msg) { return IsDialogMessageW(window, msg) != FALSE; }
}  // namespace

BOOL RunModalLoop(HWND window, HWND owner, INT_PTR* result, bool dialogKeys) {
    return RunModalLoopFiltered(window, owner, result, dialogKeys ? DialogKeys : nullptr);
}

BOOL RunModalLoopFiltered(HWND window, HWND owner, INT_PTR* result, bool (*filter)(HWND window, MSG* msg)) {
    ModalLoopHooks hooks;
    if (filter) hooks.filter = [window, filter](MSG& msg) { return filter(window, &msg); };
    return RunModalLoop(window, owner, result, hooks);
}

BOOL RunModalLoop(HWND window, HWND owner, INT_PTR* result, const ModalLoopHooks& hooks) {
    auto q = CurrentQueue();
    {
        Guard g(Lock());
        Window* w = Find(window);
        if (!w || w->tid != q->tid) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        ++w->modalDepth;   // an end asked for before the loop runs counts
        w->modalIdle = false;
        NoteChange();
    }
    // The first time the queue is empty (after the idle work that shows an MFC dialog) the loop
    // counts as settled: what was queued before it, and its first showing, are done.
    bool settled = false;
    auto settle = [&] {
        if (settled) return;
        settled = true;
        Guard g(Lock());
        if (Window* w = Find(window)) w->modalIdle = true;
        NoteChange();
    };
    bool disabledOwner = owner && IsWindowEnabled(owner);
    if (disabledOwner) EnableWindow(owner, FALSE);

    bool quit = false;
    int quitCode = 0;
    bool ended = false;
    INT_PTR value = 0;
    bool idle = static_cast<bool>(hooks.idle);
    LONG idleCount = 0;
    for (;;) {
        {
            Guard g(Lock());
            Window* w = Find(window);
            if (!w) break;
            if (w->modalEnd) {
                ended = true;
                value = w->modalResult;
                break;
            }
        }
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // A message sent while peeking may have ended the loop; its wake-up is spent.
            {
                Guard g(Lock());
                Window* w = Find(window);
                if (!w || w->modalEnd) continue;
            }
            if (idle) {
                if (!hooks.idle(idleCount++)) idle = false;
                settle();
                continue;
            }
            settle();
            // Modal loops: woken by sent messages too, since one (another thread's) may destroy
            // the window or end the loop, which WaitMessage would go on waiting past.
            WaitOnQueue(q, QS_ALLINPUT, false, nullptr, std::nullopt);
            continue;
        }
        if (msg.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (hooks.idle && msg.message != WM_PAINT && msg.message != 0x0118) {
            idle = true;
            idleCount = 0;
        }
        if (hooks.filter && hooks.filter(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    {
        Guard g(Lock());
        if (Window* w = Find(window)) {
            --w->modalDepth;
            w->modalIdle = w->modalDepth > 0;   // an outer loop of the same window had settled
            if (ended) w->modalEnd = false;
        }
        NoteChange();
    }
    if (disabledOwner) EnableWindow(owner, TRUE);
    if (quit) PostQuitMessage(quitCode);
    if (!ended) {
        SetLastError(quit ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (result) *result = value;
    return TRUE;
}

BOOL EndModalLoop(HWND window, INT_PTR result) {
    Guard g(Lock());
    Window* w = FindOrFail(window);
    if (!w) return FALSE;
    w->modalEnd = true;
    w->modalResult = result;
    // The loop may be waiting: give it a look.
    if (auto q = QueueOf(w->tid)) Wake(*q, QS_POSTMESSAGE);
    return TRUE;
}

}  // namespace win
