// The application's Shift+F1 help mode: the help cursor until the next click, whose window is
// asked for its help context with WM_HELPHITTEST.
#pragma once
#include "platform/mfc/app/RuntimeClass.h"

namespace mfc {

class CWinApp;

// Runs the mode on the calling thread with the capture on `captureWindow`. A click asks the
// window under it (lParam: the point in its client coordinates); a positive answer is shown with
// the application's WinHelp (HELP_CONTEXT), 0 or a negative one (-2: the window asked for help
// itself) ends the mode without a request. Escape, a right click or a lost capture end it too.
// TRUE when a click was answered with a context.
BOOL AfxRunHelpMode(CWinApp* app, HWND captureWindow);

}  // namespace mfc
