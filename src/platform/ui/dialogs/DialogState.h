// What the dialog manager keeps per dialog. Not for the system's code.
#pragma once
#include "platform/gdi/WinGdi.h"
#include "platform/ui/window/WinUser.h"

#include <memory>

namespace win::ui_detail {

struct DialogState {
    HFONT font = nullptr;
    bool ownsFont = false;
    int baseX = 0;   // dialog base units of the font
    int baseY = 0;
    WORD defId = 0;
    HWND savedFocus = nullptr;
    bool firstFocusPending = false;   // savedFocus is WM_INITDIALOG's choice, not yet given the focus
    bool modal = false;
};

// The dialog's state, or null when the window is no dialog made by the dialog manager.
std::shared_ptr<DialogState> DialogStateOf(HWND dialog);
// Dialog base units (x in the low word, y in the high word) of a font; null is the system font.
LONG FontBaseUnits(HFONT font);
// Sends WM_COMMAND for a button id as a click of that button would (nothing for a disabled one).
void SendCommandOf(HWND dialog, int id);

}  // namespace win::ui_detail
