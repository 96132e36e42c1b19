/*
 * Turns a help request on a dialog into one WinHelpW call for one control. The hit test finds the
 * child under the point and asks for its help itself, while a context-menu caller takes the
 * control from KSContextMenuControl and passes its ids to KSWinHelpPair.
 */
#include "shared/gui/KSContextHelp.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"

void KSWinHelpPair(win::HWND window, win::UINT command, win::DWORD controlId, win::DWORD helpId) {
    const win::DWORD table[4] = {controlId, helpId, 0, 0};
    mfc::CWinApp* app = mfc::AfxGetApp();
    win::WinHelpW(window, app != nullptr ? app->m_pszHelpFilePath : nullptr, command,
                  reinterpret_cast<win::ULONG_PTR>(table));
}

win::HWND KSContextMenuControl(win::HWND dialog, win::HWND asked, win::POINT screen) {
    if (asked != dialog) return asked;
    win::ScreenToClient(dialog, &screen);
    // Over bare dialog surface ChildWindowFromPoint answers the dialog itself; null means the
    // point is outside it.
    return win::ChildWindowFromPoint(dialog, screen);
}

win::LRESULT KSAnswerHelpHitTest(win::HWND dialog, win::UINT dialogHelpId, win::LPARAM lParam) {
    if (dialogHelpId == 0) return 0;
    // The casts to short keep the sign: a low word of 0xFFFE is -2, not 65534.
    const win::POINT at{static_cast<short>(win::LOWORD(static_cast<win::DWORD_PTR>(lParam))),
                        static_cast<short>(win::HIWORD(static_cast<win::DWORD_PTR>(lParam)))};
    if (win::HWND control = win::ChildWindowFromPoint(dialog, at))
        KSWinHelpPair(control, win::HELP_WM_HELP, static_cast<win::DWORD>(win::GetDlgCtrlID(control)),
                      win::GetWindowContextHelpId(control));
    return -2;
}
