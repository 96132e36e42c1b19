/*
 * Swaps the cursor through a scope object, whose destructor sets the arrow whatever cursor was
 * showing before.
 */
#include "connect/dialogs/KSWaitCursor.h"

#include "platform/gdi/Gdi.h"
#include "platform/gdi/WinGdi.h"
#include "platform/ui/input/Input.h"

using namespace win;

CKSWaitCursor::CKSWaitCursor() { SetCursor(LoadCursorW(nullptr, IDC_WAIT)); }

CKSWaitCursor::~CKSWaitCursor() {
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    ReleaseCapture();
}
