/*
 * Runs a nested message loop that holds the mouse capture until a click, a cancelling input, a
 * lost capture or WM_QUIT ends it. The click is turned into a screen point, the window there is
 * asked for its context, and a positive answer goes to the application's WinHelp. The ways out of
 * the loop share the clean-up of capture and cursor below it.
 */
#include "platform/mfc/app/HelpMode.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"

namespace mfc {

BOOL AfxRunHelpMode(CWinApp* app, HWND captureWindow) {
    if (app == nullptr || captureWindow == nullptr) return FALSE;
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_HELP));
    SetCapture(captureWindow);
    BOOL answered = FALSE;
    for (;;) {
        MSG msg;
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            // GetMessageW has consumed WM_QUIT, so it is posted again for the outer loop to end as
            // well.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (GetCapture() != captureWindow) break;
        if (msg.message == WM_KEYDOWN && msg.wParam == static_cast<WPARAM>(VK_ESCAPE)) break;
        if (msg.message == WM_RBUTTONDOWN || msg.message == WM_NCRBUTTONDOWN) break;
        if (msg.message == WM_LBUTTONDOWN || msg.message == WM_NCLBUTTONDOWN) {
            // The casts to short keep the sign: a low word of 0xFFF6 means -10, not 65526.
            POINT point{static_cast<short>(LOWORD(static_cast<DWORD_PTR>(msg.lParam))),
                        static_cast<short>(HIWORD(static_cast<DWORD_PTR>(msg.lParam)))};
            // A client click carries client coordinates, while a non-client click is already in
            // screen coordinates.
            if (msg.message == WM_LBUTTONDOWN) ClientToScreen(msg.hwnd, &point);
            ReleaseCapture();
            HWND target = WindowFromPoint(point);
            if (target == nullptr) break;
            ScreenToClient(target, &point);
            auto context = static_cast<LONG_PTR>(SendMessageW(target, WM_HELPHITTEST, 0,
                                                              static_cast<LPARAM>(MAKELONG(static_cast<WORD>(point.x),
                                                                                           static_cast<WORD>(point.y)))));
            if (context > 0) {
                app->WinHelp(static_cast<DWORD_PTR>(context), HELP_CONTEXT);
                answered = TRUE;
            }
            break;
        }
        // Mouse input belongs to the mode; everything else goes on.
        if ((msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) || msg.message == WM_SETCURSOR) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        // A dispatched message may have changed the cursor, so the help cursor is set again.
        SetCursor(LoadCursorW(nullptr, IDC_HELP));
    }
    // Only the mode's own capture is released; one that another window has taken since is left
    // alone.
    if (GetCapture() == captureWindow) ReleaseCapture();
    SetCursor(previous);
    return answered;
}

}  // namespace mfc
